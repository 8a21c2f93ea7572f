// The vistrane binary on the emulated board: colour wash, PNG overlay and dimmer seen in snapshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "media_jpeg.h"
#include "media_png.h"

namespace {

using namespace std::chrono_literals;
using vt::media::Picture;
using vt::media::PngKind;
using vt::media::Rgba;
using vt::test::Player;
using vt::test::Screen;
using vt::test::TempDir;

// Channels of one frame: 0 dimmer, 1 folder, 2 file, 5-7 colour, 8 colour opacity, 9 control, 10 png, 11 png opacity.
struct Console {
  uint8_t dimmer = 255;
  uint8_t folder = 0;  // 0: the internal one
  uint8_t file = 0;
  uint8_t r = 0, g = 0, b = 0, wash = 0, control = 0, png = 0, png_alpha = 0;
  std::array<uint8_t, 16> channels() const {
    return {dimmer, folder, file, 0, 0, r, g, b, wash, control, png, png_alpha, 0, 0, 0, 0};
  }
};

struct Rgb {
  int r, g, b;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The player's resident-memory high-water mark in MiB, from /proc (-1 when unreadable).
long peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

bool near(const Screen& s, int x, int y, Rgb c, int tol = 2) {
  return std::abs(s.r(x, y) - c.r) <= tol && std::abs(s.g(x, y) - c.g) <= tol && std::abs(s.b(x, y) - c.b) <= tol;
}

std::string describe(const Screen& s, int x, int y) {
  return std::to_string(s.r(x, y)) + "," + std::to_string(s.g(x, y)) + "," + std::to_string(s.b(x, y));
}

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(vt::test::vistrane_binary().empty()) << "no vistrane binary";
    std::string error;
    ASSERT_TRUE(vt::media::make_internal_png(dir_ / "image", &error)) << error;
    dir_.mkdir("usb/png");
  }

  void usb_png(const std::string& name, const Picture& pic) {
    std::string error;
    ASSERT_TRUE(vt::media::write_png(dir_ / ("usb/png/" + name), pic, PngKind::Rgba, &error)) << error;
  }

  // The player, owned by the fixture so that TearDown can look at everything it printed.
  Player* start(std::vector<std::string> extra = {}, std::string output = "headless",
                std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> args = {
        "--dmx",      "raw:" + (dir_ / "dmx.sock"), "--root", dir_.path(), "--usb", dir_ / "usb", "--display", output,
        "--snapshot", dir_ / "screen.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    player_ = std::make_unique<Player>(Player::Options{args, env, {}});
    return player_.get();
  }

  void TearDown() override {
    if (!player_) return;
    player_->stop();
    for (const char* report :
         {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
      EXPECT_EQ(player_->count(report), 0) << player_->transcript();
    player_.reset();
  }

  // Sends the console's frame and takes snapshots until `pred` holds (or 30 s pass).
  std::optional<Screen> until(Player& p, const Console& c, const std::function<bool(const Screen&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<Screen> last;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!p.send_channels(c.channels())) return std::nullopt;
      last = p.snapshot();
      if (last && pred(*last)) return last;
      if (!p.running()) break;
    }
    if (last) last_seen_ = describe(*last, last->width / 2, last->height / 2);
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<Player> player_;
  std::string last_seen_;
};

TEST_F(Display, WashDimmerAndOverlayFollowTheConsole) {
  Picture pic(1920, 1080, Rgba{0, 0, 0, 0});
  pic.fill_rect(0, 0, 960, 1080, Rgba{0, 0, 255, 255});   // opaque blue left half
  pic.fill_rect(960, 0, 960, 540, Rgba{0, 255, 0, 128});  // half-transparent green top right
  usb_png("007_logo.png", pic);
  auto p = start();
  ASSERT_TRUE(p->wait_line("All dispmanx resources have been created", 30s)) << p->transcript();
  auto black = p->snapshot();
  ASSERT_TRUE(p->wait_line("Mount success...", 30s)) << p->transcript();
  ASSERT_TRUE(black) << p->transcript();
  ASSERT_EQ(black->width, 1920);
  EXPECT_TRUE(near(*black, 960, 540, {0, 0, 0}, 0));

  // Dimmer channel 255 shows what lies below: the red wash.
  Console c;
  c.r = 255, c.wash = 255;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 100, 900, {255, 0, 0}, 0); })) << last_seen_;

  // The overlay: centred, at the PNG channel's opacity, with its own alpha.
  c.png = 7, c.png_alpha = 255;
  auto s = until(*p, c, [](const Screen& s) { return near(s, 100, 900, {0, 0, 255}); });
  ASSERT_TRUE(s) << last_seen_ << p->transcript();
  EXPECT_TRUE(near(*s, 1800, 100, {127, 128, 0})) << describe(*s, 1800, 100);
  EXPECT_TRUE(near(*s, 1800, 900, {255, 0, 0})) << describe(*s, 1800, 900);
  c.png_alpha = 128;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 100, 900, {127, 0, 128}); })) << last_seen_;

  // Control 64: the wash in front of the pictures, still behind the overlay.
  c.control = 64, c.png_alpha = 255;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 100, 900, {0, 0, 255}); })) << last_seen_;

  // Dimmer 128 over a white wash: mid grey.
  c.png = 0, c.control = 0, c.g = 255, c.b = 255, c.dimmer = 128;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 100, 900, {127, 127, 127}); })) << last_seen_;
  c.dimmer = 0;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 100, 900, {0, 0, 0}, 0); })) << last_seen_;
  EXPECT_TRUE(p->running());
}

// Control 64 puts the wash in front of the pictures (layer 65530), any other value behind them.
TEST_F(Display, ControlSixtyFourPutsTheWashInFrontOfThePictures) {
  std::string error;
  ASSERT_TRUE(vt::media::write_jpeg(dir_ / "image/001.jpg", Picture(320, 180, Rgba{0, 255, 0, 255}), 95,
                                    vt::media::JpegKind::Baseline, &error))
      << error;
  Picture pic(1920, 1080, Rgba{0, 0, 0, 0});
  pic.fill_rect(0, 0, 200, 200, Rgba{0, 0, 255, 255});
  usb_png("007_corner.png", pic);
  auto p = start();
  ASSERT_TRUE(p->wait_line("Mount success...", 30s)) << p->transcript();
  Console c;
  c.file = 1, c.r = 255, c.wash = 255, c.png = 7, c.png_alpha = 255;
  auto green = [](const Screen& s) { return near(s, 960, 540, {0, 255, 0}, 8) && near(s, 100, 100, {0, 0, 255}); };
  auto red = [](const Screen& s) { return near(s, 960, 540, {255, 0, 0}, 0) && near(s, 100, 100, {0, 0, 255}); };
  ASSERT_TRUE(until(*p, c, green)) << last_seen_ << p->transcript();
  c.control = 64;
  ASSERT_TRUE(until(*p, c, red)) << last_seen_;
  c.control = 65;
  ASSERT_TRUE(until(*p, c, green)) << last_seen_;
}

// --test-picture puts the named picture over the running show from the start (for focusing
// without a desk): the colour bars stay in front of a red wash the console asks for.
TEST_F(Display, TestPictureFromTheCommandLineCoversTheShow) {
  auto p = start({"--test-picture", "bars"});
  ASSERT_TRUE(p->wait_line("All dispmanx resources have been created", 30s)) << p->transcript();
  Console c;
  c.r = 255, c.wash = 255;
  const std::vector<Rgb> bars = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  auto shows_bars = [&](const Screen& s) {
    for (size_t i = 0; i < bars.size(); ++i)
      if (!near(s, int(i) * 240 + 120, 540, bars[i], 0)) return false;
    return true;
  };
  ASSERT_TRUE(until(*p, c, shows_bars)) << last_seen_ << p->transcript();
  EXPECT_TRUE(p->running());
}

// Pictures that cannot be shown give the error picture (red cross over the middle).
TEST_F(Display, ErrorPictureWithItsMessages) {
  usb_png("007_small.png", Picture(1280, 720, Rgba{0, 0, 255, 255}));
  dir_.write_file("usb/png/008_logo.jpg", std::string("\xff\xd8\xff\xe0 this is not a png"));
  usb_png("009_logo.gif", Picture(1920, 1080, Rgba{0, 0, 255, 255}));
  auto p = start();
  // Without a stick the first selection would already resolve to the error picture.
  ASSERT_TRUE(p->wait_line("Mount success...", 30s)) << p->transcript();
  struct Case {
    uint8_t png;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {7, {"loadpngfilename=/vistrane/png/007_small.png  width=1280  height=720"}},
      {8, {"The filename is: /vistrane/png/008_logo.jpg", "we've got a png!!!!!"}},
      {9, {"The filename is: /vistrane/png/009_logo.gif", "we've got an invalid file type!!!!"}},
  };
  Console c;
  c.png_alpha = 255;
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.png));
    // Through the blank picture, so each error picture is a new one.
    c.png = 0;
    ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 960, 540, {0, 0, 0}, 0); })) << last_seen_;
    const size_t mark = p->mark();
    c.png = k.png;
    ASSERT_TRUE(until(*p, c,
                      [](const Screen& s) {
                        return near(s, 960, 540, {255, 0, 0}, 0);
                      }))
        << last_seen_ << p->transcript();
    for (const std::string& line : k.lines) EXPECT_TRUE(p->wait_line(line, 10s, mark)) << line;
  }
  EXPECT_TRUE(p->running());
}

// PNG optimisers write RGB, grey and palette files: each shows on the blank picture's RGBA
// resources, opaque where it has no alpha, and the player goes on.
TEST_F(Display, EveryColourTypeOfOverlayShows) {
  Picture pic(1920, 1080, Rgba{204, 204, 204, 255});
  pic.fill_rect(960, 0, 960, 1080, Rgba{51, 51, 51, 255});
  pic.fill_rect(0, 0, 100, 100, Rgba{0, 0, 0, 0});
  struct Case {
    PngKind kind;
    bool alpha;
  };
  const Case cases[] = {
      {PngKind::Rgb, false},     {PngKind::Grey, false},       {PngKind::Grey4, false}, {PngKind::GreyAlpha, true},
      {PngKind::Palette, false}, {PngKind::PaletteTrns, true}, {PngKind::Rgb16, false}, {PngKind::Rgba16, true},
  };
  uint8_t number = 10;
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(
        vt::media::write_png(dir_ / ("usb/png/0" + std::to_string(number++) + "_kind.png"), pic, c.kind, &error))
        << error;
  }
  auto p = start();
  ASSERT_TRUE(p->wait_line("Mount success...", 30s)) << p->transcript();
  Console c;
  c.r = 255, c.wash = 255, c.png_alpha = 255;
  number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(k.kind));
    c.png = 0;
    ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 960, 540, {255, 0, 0}, 0); })) << last_seen_;
    c.png = number++;
    const Rgb corner = k.alpha ? Rgb{255, 0, 0} : Rgb{0, 0, 0};
    ASSERT_TRUE(until(
        *p, c,
        [&](const Screen& s) {
          return near(s, 500, 500, {204, 204, 204}) && near(s, 1500, 500, {51, 51, 51}) && near(s, 50, 50, corner, 0);
        }))
        << last_seen_ << p->transcript();
  }
  EXPECT_EQ(p->count("file_error.png"), 0) << p->transcript();
  EXPECT_TRUE(p->running());
}

// Decompression bombs on the stick, made by the test, a few KB each: stills declaring more pixels,
// coefficient memory or scans than any photo, and an overlay whose text chunks inflate to 800 MB.
// Each costs nothing: stills show the error picture with a line, the overlay shows, the next cue
// is taken.
TEST_F(Display, DecompressionBombsCostNothing) {
  using vt::media::JpegKind;
  dir_.mkdir("usb/vistrane001");
  std::string error;
  ASSERT_TRUE(vt::media::write_jpeg(dir_ / "image/file_error.jpg", Picture(320, 180, Rgba{255, 0, 0, 255}), 95,
                                    JpegKind::Baseline, &error))
      << error;
  ASSERT_TRUE(vt::media::write_jpeg(dir_ / "usb/vistrane001/004_good.jpg", Picture(320, 180, Rgba{0, 255, 0, 255}), 95,
                                    JpegKind::Baseline, &error))
      << error;
  ASSERT_TRUE(vt::media::write_jpeg(dir_ / "small.jpg", Picture(64, 64, Rgba{0, 0, 255, 255}), 90,
                                    JpegKind::Progressive, &error))
      << error;
  const std::string small = file_bytes(dir_ / "small.jpg");
  const std::vector<uint8_t> progressive(small.begin(), small.end());
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    dir_.write_file("usb/vistrane001/" + name, std::string(bytes.begin(), bytes.end()));
  };
  put("001_huge.jpg", vt::media::jpeg_declaring(progressive, 65500, 65500));
  put("002_coefficients.jpg", vt::media::jpeg_declaring(progressive, 16000, 16000));
  put("003_scans.jpg", vt::media::jpeg_with_extra_scans(progressive, 400));
  Picture overlay(1920, 1080, Rgba{0, 0, 0, 0});
  overlay.fill_rect(0, 0, 200, 200, Rgba{0, 0, 255, 255});
  ASSERT_TRUE(vt::media::write_png(dir_ / "plain.png", overlay, PngKind::Rgba, &error)) << error;
  dir_.write_file("usb/png/007_text.png",
                  vt::media::png_with_chunks(file_bytes(dir_ / "plain.png"), vt::media::png_ztxt_chunk(7900000), 100));

  auto p = start();
  ASSERT_TRUE(p->wait_line("Mount success...", 30s)) << p->transcript();
  const long at_start = peak_mib(p->pid());
  Console c;
  c.folder = 1;
  auto red = [](const Screen& s) { return near(s, 960, 540, {255, 0, 0}, 8); };
  for (uint8_t file : {1, 2, 3}) {
    SCOPED_TRACE(int(file));
    c.file = 0;  // through black, so each error picture is a new one
    ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 960, 540, {0, 0, 0}, 0); })) << last_seen_;
    const size_t mark = p->mark();
    c.file = file;
    ASSERT_TRUE(until(*p, c, red)) << last_seen_ << p->transcript();
    EXPECT_TRUE(p->wait_line("image_decode: picture refused: ", 10s, mark)) << p->transcript();
  }
  c.png = 7, c.png_alpha = 255;
  auto overlay_on_red = [](const Screen& s) {
    return near(s, 100, 100, {0, 0, 255}) && near(s, 960, 540, {255, 0, 0}, 8);
  };
  ASSERT_TRUE(until(*p, c, overlay_on_red)) << last_seen_ << p->transcript();
  // The next cue is acted on at once.
  c.file = 4;
  const auto cue = std::chrono::steady_clock::now();
  ASSERT_TRUE(until(*p, c,
                    [](const Screen& s) {
                      return near(s, 960, 540, {0, 255, 0}, 8);
                    }))
      << last_seen_ << p->transcript();
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cue);
  RecordProperty("next_cue_ms", int(taken.count()));
  const long peak = peak_mib(p->pid());
  RecordProperty("peak_mib", int(peak));
  RecordProperty("start_mib", int(at_start));
  // A bomb decoded would take gigabytes. Under a sanitizer, freed blocks stay held a while (ASan's
  // quarantine, TSan's shadow), so the snapshots this test takes count there too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kAllowedMib = 600;
#else
  constexpr long kAllowedMib = 200;
#endif
  EXPECT_LT(peak, at_start + kAllowedMib) << "MiB at the peak, " << at_start << " after start-up";
  EXPECT_TRUE(p->running());
}

// 800 x 600 with the 720 variant: wash and dimmer cover the display, the overlay sits at (-240, -60).
TEST_F(Display, Resolution800x600With720Variant) {
  Picture pic(1280, 720, Rgba{0, 0, 0, 0});
  pic.fill_rect(240, 60, 8, 8, Rgba{0, 0, 255, 255});
  pic.fill_rect(1032, 652, 8, 8, Rgba{0, 255, 0, 255});
  usb_png("007_marks.png", pic);
  auto p = start({"--resolution", "4"});
  ASSERT_TRUE(p->wait_line("Display is 800 x 600", 60s)) << p->transcript();
  ASSERT_TRUE(p->wait_line("Mount success...", 30s)) << p->transcript();
  Console c;
  c.r = 255, c.wash = 255, c.png = 7, c.png_alpha = 255;
  auto s = until(*p, c, [](const Screen& s) {
    return s.width == 800 && near(s, 0, 0, {0, 0, 255}, 0) && near(s, 799, 599, {0, 255, 0}, 0);
  });
  ASSERT_TRUE(s) << last_seen_ << p->transcript();
  EXPECT_TRUE(near(*s, 400, 300, {255, 0, 0}, 0));
  EXPECT_TRUE(near(*s, 799, 0, {255, 0, 0}, 0));
  EXPECT_TRUE(near(*s, 0, 599, {255, 0, 0}, 0));
  c.dimmer = 0;
  s = until(*p, c, [](const Screen& s) {
    return near(s, 0, 0, {0, 0, 0}, 0) && near(s, 799, 599, {0, 0, 0}, 0) && near(s, 400, 300, {0, 0, 0}, 0);
  });
  EXPECT_TRUE(s) << last_seen_;
}

// The window output (SDL's offscreen driver stands in for a display) composes the same screen, and
// the window's quit event (SDL raises it for SIGTERM too) ends the player with status 0.
TEST_F(Display, WindowOutputAndItsQuitEvent) {
  auto p = start({}, "window", {{"SDL_VIDEODRIVER", "offscreen"}});
  ASSERT_TRUE(p->wait_line("All dispmanx resources have been created", 30s)) << p->transcript();
  Console c;
  c.g = 255, c.wash = 255;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 960, 540, {0, 255, 0}, 0); })) << last_seen_;
  EXPECT_EQ(p->stop(30s), 0) << p->transcript();
}

// Without a readable blank overlay picture the set-up cannot size the overlay resources and stops
// on its assertion, in release builds too. (A missing one is named before start-up on the
// emulated board: tests/control.)
TEST_F(Display, UnreadableBlankPictureEndsTheSetUpInAnAssertion) {
  std::ofstream(dir_ / "image/png/000_blank.png", std::ios::trunc) << "not a PNG";
  auto p = start();
  EXPECT_EQ(p->wait_exit(60s), 134) << p->transcript();
  EXPECT_EQ(p->count("error loading png file - loadPng()"), 1) << p->transcript();
  EXPECT_EQ(p->count("Assertion `pngresource1 != 0' failed."), 1) << p->transcript();
  EXPECT_EQ(p->count("All dispmanx resources have been created"), 0);
}

// Without a display, auto runs headless.
TEST_F(Display, AutoWithoutADisplayRunsHeadless) {
  auto p = start({}, "auto", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(p->wait_line("All dispmanx resources have been created", 30s)) << p->transcript();
  Console c;
  c.b = 255, c.wash = 255;
  ASSERT_TRUE(until(*p, c, [](const Screen& s) { return near(s, 960, 540, {0, 0, 255}, 0); })) << last_seen_;
  EXPECT_EQ(p->count("display: "), 0) << p->transcript();
}

}  // namespace
