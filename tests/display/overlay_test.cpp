// Overlay layers in process: set-up, update loop passes and the PNG loader, on the headless screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "defines.h"
#include "dim_color.h"
#include "dim_color720.h"
#include "fixtures.h"
#include "io/board.h"
#include "media_png.h"
#include "overlay_layers.h"
#include "png_overlay.h"

namespace {

using vt::dispmanx::capture;
using vt::dispmanx::Screen;
using vt::media::Picture;
using vt::media::PngKind;
using vt::media::Rgba;

struct Rgb {
  int r, g, b;
};

void expect_pixel(const Screen& s, int x, int y, Rgb want, int tol = 1) {
  EXPECT_NEAR(s.r(x, y), want.r, tol) << "at " << x << "," << y;
  EXPECT_NEAR(s.g(x, y), want.g, tol) << "at " << x << "," << y;
  EXPECT_NEAR(s.b(x, y), want.b, tol) << "at " << x << "," << y;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The internal pictures, made once for the whole suite.
class Overlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new vt::display_test::Dir();
    std::string error;
    ASSERT_TRUE(vt::media::make_internal_png(*root_ / "image", &error)) << error;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::remove_all(*root_ / "usb");
    root_->mkdir("usb/png");
    io::Config c;
    c.root = root_->path();
    c.usb = *root_ / "usb";
    io::reset_for_test(c);
    ASSERT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", 0, nullptr), 0);
    vt::dispmanx::reset_for_test();
    for (auto* v : {&dimmer, &color_r, &color_g, &color_b, &color_a, &color_flag, &png_select, &png_alpha}) *v = 0;
    gotpng_flag = 0;
    png_loader_reset_for_test();
    loop_ = OverlayLoopState{};
  }

  // Set-up of a variant, returning what it printed.
  std::string init(OverlayVariant v) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(v == OverlayVariant::V1080 ? dim_color_init() : dim_color_init720(), 0);
    return ::testing::internal::GetCapturedStdout();
  }

  // Runs loader and overlay passes until both are idle, as their threads would. Result: output.
  std::string settle(OverlayVariant v) {
    ::testing::internal::CaptureStdout();
    while (png_loader_pass(v) | overlay_pass(v, &loop_)) {
    }
    return ::testing::internal::GetCapturedStdout();
  }

  void set(u8a& var, uint8_t value) {
    pthread_mutex_lock(&dmx_mutex);
    var = value;
    pthread_mutex_unlock(&dmx_mutex);
  }

  void write_usb_png(const std::string& name, const Picture& pic, PngKind kind = PngKind::Rgba) {
    std::string error;
    ASSERT_TRUE(vt::media::write_png(*root_ / ("usb/png/" + name), pic, kind, &error)) << error;
  }

  static vt::display_test::Dir* root_;
  OverlayLoopState loop_;
};
vt::display_test::Dir* Overlay::root_ = nullptr;

TEST_F(Overlay, BlackAfterSetUpThenTheFirstPassShowsWhatLiesBelow) {
  set(color_r, 255);
  set(color_a, 255);
  const std::string out = init(OverlayVariant::V1080);
  EXPECT_NE(out.find("Display is 1920 x 1080\n"), std::string::npos) << out;
  EXPECT_NE(out.find("All dispmanx resources have been created\n"), std::string::npos) << out;
  EXPECT_EQ(vt::dispmanx::element_count(), 3);
  EXPECT_EQ(vt::dispmanx::resource_count(), 5);
  Screen s = capture();
  ASSERT_EQ(s.width, 1920);
  for (auto [x, y] : {std::pair{0, 0}, {960, 540}, {1919, 1079}}) expect_pixel(s, x, y, {0, 0, 0}, 0);

  // Dimmer channel 255 (dimmer 0): the black layer goes, the red wash shows.
  settle(OverlayVariant::V1080);
  s = capture();
  for (auto [x, y] : {std::pair{0, 0}, {960, 540}, {1919, 1079}}) expect_pixel(s, x, y, {255, 0, 0}, 0);

  // Nothing changed: a pass applies nothing; a change undone before the pass neither.
  EXPECT_FALSE(overlay_pass(OverlayVariant::V1080, &loop_));
  set(color_g, 9);
  set(color_g, 0);
  EXPECT_FALSE(overlay_pass(OverlayVariant::V1080, &loop_));
}

TEST_F(Overlay, BlackWashAtOpacityZeroOverNothingIsBlack) {
  init(OverlayVariant::V1080);
  settle(OverlayVariant::V1080);
  expect_pixel(capture(), 500, 500, {0, 0, 0}, 0);
}

// Control 64 (color_flag 1) puts the wash in front of the pictures, behind the overlay and dimmer.
TEST_F(Overlay, ColourWashInFrontOrBehindThePictures) {
  init(OverlayVariant::V1080);
  // A green picture on layer 5, as a player would show it.
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 1, 1, nullptr);
  uint8_t green[3] = {0, 255, 0};
  VC_RECT_T one{0, 0, 1, 1}, src{0, 0, 1 << 16, 1 << 16}, dst{0, 0, 1920, 1080};
  ASSERT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 3, green, &one), 0);
  DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
  VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 255, 0};
  ASSERT_NE(vc_dispmanx_element_add(u, display, 5, &dst, res, &src, 0, &alpha, nullptr, DISPMANX_NO_ROTATE), 0u);
  ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);

  set(color_r, 255);
  set(color_a, 255);
  struct Step {
    uint8_t flag;
    uint8_t dimmer;
    Rgb want;
  };
  const Step steps[] = {
      {0, 0, {0, 255, 0}},  // behind the picture
      {1, 0, {255, 0, 0}},  // in front
      {1, 255, {0, 0, 0}},  // the dimmer is in front of it
      {2, 0, {0, 255, 0}},  // any other value: behind again
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(::testing::Message() << "flag " << int(st.flag) << " dimmer " << int(st.dimmer));
    set(color_flag, st.flag);
    set(dimmer, st.dimmer);
    settle(OverlayVariant::V1080);
    expect_pixel(capture(), 100, 100, st.want, 0);
  }
}

TEST_F(Overlay, DimmerOverAWhiteWash) {
  init(OverlayVariant::V1080);
  set(color_r, 255);
  set(color_g, 255);
  set(color_b, 255);
  set(color_a, 255);
  struct Case {
    int channel;
    int grey;
  };
  for (const Case c : {Case{128, 127}, Case{0, 0}, Case{255, 255}, Case{64, 64}}) {
    SCOPED_TRACE(c.channel);
    set(dimmer, uint8_t(255 - c.channel));  // the decoder inverts the channel
    settle(OverlayVariant::V1080);
    expect_pixel(capture(), 1000, 600, {c.grey, c.grey, c.grey}, 2);
  }
}

// A full-size RGBA picture: blue left half, transparent right half with a half-transparent band.
Picture overlay_picture(int w, int h) {
  Picture pic(w, h, Rgba{0, 0, 0, 0});
  pic.fill_rect(0, 0, w / 2, h, Rgba{0, 0, 255, 255});
  pic.fill_rect(w / 2, h / 4, w / 2, h / 4, Rgba{0, 255, 0, 128});
  return pic;
}

TEST_F(Overlay, PngOverlayCentredAtItsOpacityWithItsOwnAlpha) {
  write_usb_png("007_logo.png", overlay_picture(1920, 1080));
  init(OverlayVariant::V1080);
  set(color_r, 255);
  set(color_a, 255);
  set(png_select, 7);
  set(png_alpha, 255);
  const std::string out = settle(OverlayVariant::V1080);
  EXPECT_NE(out.find("Directory selected is: /vistrane/png/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The filename is: /vistrane/png/007_logo.png\n"), std::string::npos) << out;
  EXPECT_NE(out.find("we've got a png!!!!!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("loadpngfilename=/vistrane/png/007_logo.png  width=1920  height=1080\n"), std::string::npos);
  Screen s = capture();
  expect_pixel(s, 10, 10, {0, 0, 255});          // opaque picture
  expect_pixel(s, 1900, 10, {255, 0, 0});        // transparent: the wash shows
  expect_pixel(s, 1900, 300, {127, 128, 0}, 2);  // half-transparent green over red

  set(png_alpha, 128);
  settle(OverlayVariant::V1080);
  s = capture();
  expect_pixel(s, 10, 10, {127, 0, 128}, 2);
  expect_pixel(s, 1900, 300, {191, 64, 0}, 2);

  // Back to 0: the blank picture from the internal folder.
  set(png_select, 0);
  settle(OverlayVariant::V1080);
  expect_pixel(capture(), 10, 10, {255, 0, 0}, 0);
}

// Pictures that cannot be shown give the error picture (red frame and cross, transparent elsewhere).
TEST_F(Overlay, ErrorPictureReplacesWhatCannotBeShown) {
  // A PNG whose header announces 100000 x 100000 pixels (a few bytes long).
  std::string error;
  ASSERT_TRUE(vt::media::write_png(*root_ / "usb/png/tmp.png", Picture(2, 2), PngKind::Rgb, &error));
  std::ifstream in(*root_ / "usb/png/tmp.png", std::ios::binary);
  std::string huge((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(*root_ / "usb/png/tmp.png");
  for (int i : {16, 20}) huge[i] = 0, huge[i + 1] = 0x01, huge[i + 2] = char(0x86), huge[i + 3] = char(0xa0);
  const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(huge.data()) + 12, 17);
  for (int i = 0; i < 4; ++i) huge[29 + i] = char(crc >> (24 - 8 * i));

  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"1280x720 in the 1080 variant",
       [&] { write_usb_png("007_small.png", overlay_picture(1280, 720)); },
       {"loadpngfilename=/vistrane/png/007_small.png  width=1280  height=720"}},
      {"jpeg named .jpg",
       [&] { root_->write_file("usb/png/007_logo.jpg", "\xff\xd8\xff\xe0 JFIF not png"); },
       {"The filename is: /vistrane/png/007_logo.jpg", "we've got a png!!!!!",
        "loadpngfilename=/vistrane/png/007_logo.jpg  width=0  height=0"}},
      {"gif name",
       [&] { write_usb_png("007_logo.gif", overlay_picture(1920, 1080)); },
       {"The filename is: /vistrane/png/007_logo.gif", "we've got an invalid file type!!!!",
        "loadpngfilename=/image/png/file_error.png  width=1920  height=1080"}},
      {"no file", [] {}, {"The filename is: /image/png/file_error.png"}},
      {"header announcing a huge picture",
       [&] { root_->write_file("usb/png/007_big.png", huge); },
       {"loadpngfilename=/vistrane/png/007_big.png  width=100000  height=100000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.make();
    init(OverlayVariant::V1080);
    set(png_select, 7);
    set(png_alpha, 255);
    ::testing::internal::CaptureStderr();
    const std::string out = settle(OverlayVariant::V1080);
    ::testing::internal::GetCapturedStderr();
    for (const std::string& line : c.lines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    Screen s = capture();
    expect_pixel(s, 960, 540, {255, 0, 0}, 0);  // the cross
    expect_pixel(s, 2, 500, {255, 0, 0}, 0);    // the frame
    expect_pixel(s, 960, 200, {0, 0, 0}, 0);    // transparent between
    // The number counts as loaded: not retried until it changes.
    EXPECT_FALSE(png_loader_pass(OverlayVariant::V1080));
  }
}

// Every colour type shows on the blank picture's RGBA resources: what has no alpha is opaque.
// Greys 204 and 51 survive every kind, 4-bit grey included.
TEST_F(Overlay, EveryColourTypeShows) {
  Picture pic(1920, 1080, Rgba{204, 204, 204, 255});
  pic.fill_rect(960, 0, 960, 1080, Rgba{51, 51, 51, 255});
  pic.fill_rect(0, 0, 100, 100, Rgba{0, 0, 0, 0});  // transparent where the kind has alpha
  struct Case {
    PngKind kind;
    bool alpha;
  };
  const Case cases[] = {
      {PngKind::Rgba, true},        {PngKind::Rgb, false},      {PngKind::Grey, false},
      {PngKind::Grey4, false},      {PngKind::GreyAlpha, true}, {PngKind::Palette, false},
      {PngKind::PaletteTrns, true}, {PngKind::Rgb16, false},    {PngKind::Rgba16, true},
  };
  init(OverlayVariant::V1080);
  set(color_r, 255);
  set(color_a, 255);
  set(png_alpha, 255);
  uint8_t number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind));
    write_usb_png(std::string("0").append(std::to_string(number)).append("_kind.png"), pic, c.kind);
    set(png_select, number++);
    const std::string out = settle(OverlayVariant::V1080);
    EXPECT_EQ(out.find("file_error.png"), std::string::npos) << out;
    Screen s = capture();
    expect_pixel(s, 500, 500, {204, 204, 204}, 1);
    expect_pixel(s, 1500, 500, {51, 51, 51}, 1);
    if (c.alpha)
      expect_pixel(s, 50, 50, {255, 0, 0}, 0);  // the wash shows through
    else
      expect_pixel(s, 50, 50, {0, 0, 0}, 0);
  }
}

// When even the error picture cannot be brought to the resources, nothing is handed over: the
// overlay on screen stays and the loop is not asked to write what the compositor would refuse.
TEST_F(Overlay, AnUnusableErrorPictureLeavesTheOverlayAsItIs) {
  write_usb_png("005_a.png", Picture(1920, 1080, Rgba{0, 0, 255, 255}));
  write_usb_png("006_small.png", Picture(64, 64, Rgba{0, 255, 0, 255}));
  const std::string error_png = *root_ / "image/png/file_error.png";
  const std::string kept = error_png + ".kept";
  std::filesystem::rename(error_png, kept);
  struct Restore {
    std::string from, to;
    ~Restore() { std::filesystem::rename(from, to); }
  } restore{kept, error_png};
  init(OverlayVariant::V1080);
  set(png_alpha, 255);
  set(png_select, 5);
  settle(OverlayVariant::V1080);
  expect_pixel(capture(), 500, 500, {0, 0, 255}, 0);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"too small",
       [&] {
         vt::media::write_png(error_png, Picture(64, 64, Rgba{255, 0, 0, 255}), PngKind::Rgba);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    set(png_select, 6);
    const std::string out = settle(OverlayVariant::V1080);
    EXPECT_NE(out.find("error picture /image/png/file_error.png cannot be shown - overlay unchanged\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(gotpng_flag, 0);
    expect_pixel(capture(), 500, 500, {0, 0, 255}, 0);
    set(png_select, 5);
    settle(OverlayVariant::V1080);
  }
}

TEST_F(Overlay, NumbersAboveTwoHundredComeFromTheInternalFolder) {
  write_usb_png("201_usb.png", overlay_picture(1920, 1080));
  init(OverlayVariant::V1080);
  set(png_select, 201);
  const std::string out = settle(OverlayVariant::V1080);
  EXPECT_NE(out.find("Directory selected is: /image/png/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The filename is: /image/png/file_error.png\n"), std::string::npos) << out;
}

// 720 variant on an 800 x 600 display: wash and dimmer cover it, the overlay lands at (-240, -60).
TEST_F(Overlay, Variant720OnA800x600Display) {
  Picture pic(1280, 720, Rgba{0, 0, 0, 0});
  pic.fill_rect(240, 60, 10, 10, Rgba{0, 0, 255, 255});
  pic.fill_rect(1030, 650, 10, 10, Rgba{0, 255, 0, 255});
  write_usb_png("007_marks.png", pic);
  vt::dispmanx::set_mode(800, 600);
  const std::string out = init(OverlayVariant::V720);
  EXPECT_NE(out.find("Display is 800 x 600\n"), std::string::npos) << out;
  set(color_r, 255);
  set(color_a, 255);
  set(png_select, 7);
  set(png_alpha, 255);
  const std::string loaded = settle(OverlayVariant::V720);
  EXPECT_NE(loaded.find("loadpngfilename=/vistrane/png/007_marks.png  width=1280  height=720\n"), std::string::npos)
      << loaded;
  Screen s = capture();
  ASSERT_EQ(s.width, 800);
  expect_pixel(s, 0, 0, {0, 0, 255}, 0);      // picture pixel (240, 60)
  expect_pixel(s, 799, 599, {0, 255, 0}, 0);  // picture pixel (1039, 659)
  expect_pixel(s, 400, 300, {255, 0, 0}, 0);  // the wash everywhere else
  expect_pixel(s, 799, 0, {255, 0, 0}, 0);
  set(dimmer, 255);
  settle(OverlayVariant::V720);
  s = capture();
  for (auto [x, y] : {std::pair{0, 0}, {799, 599}, {400, 300}}) expect_pixel(s, x, y, {0, 0, 0}, 0);
}

TEST_F(Overlay, Variant720RefusesA1080Picture) {
  write_usb_png("009_big.png", overlay_picture(1920, 1080));
  vt::dispmanx::set_mode(1280, 720);
  init(OverlayVariant::V720);
  set(png_select, 9);
  set(png_alpha, 255);
  const std::string out = settle(OverlayVariant::V720);
  EXPECT_NE(out.find("loadpngfilename=/vistrane/png/009_big.png  width=1920  height=1080\n"), std::string::npos);
  expect_pixel(capture(), 640, 360, {255, 0, 0}, 0);
}

// The overlay thread, the PNG loader and a console changing values, all at once.
TEST_F(Overlay, LoopAndLoaderRunConcurrently) {
  write_usb_png("005_a.png", Picture(1920, 1080, Rgba{0, 0, 255, 255}));
  write_usb_png("006_b.png", Picture(1920, 1080, Rgba{0, 255, 0, 255}));
  vt::dispmanx::set_mode(320, 180);  // small screen: sanitizer builds compose it quickly
  init(OverlayVariant::V1080);
  std::atomic<bool> stop{false};
  std::thread overlay([&] {
    OverlayLoopState loop;
    while (!stop) overlay_pass(OverlayVariant::V1080, &loop);
  });
  ::testing::internal::CaptureStdout();
  std::thread loader([&] {
    while (!stop) png_loader_pass(OverlayVariant::V1080);
  });
  for (int i = 0; i < 30; ++i) {
    pthread_mutex_lock(&dmx_mutex);
    png_select = uint8_t(i % 2 ? 5 : 6);
    png_alpha = uint8_t(100 + i);
    color_r = uint8_t(i * 8);
    color_a = 255;
    dimmer = 0;
    pthread_mutex_unlock(&dmx_mutex);
    capture();
  }
  set(png_select, 5);
  set(png_alpha, 255);
  // Settled once the loader has nothing pending and the picture on screen is the last one chosen.
  bool settled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    Screen s = capture();
    settled = gotpng_flag == 0 && s.b(10, 10) == 255 && s.g(10, 10) == 0;
    if (!settled) std::this_thread::yield();
  }
  stop = true;
  overlay.join();
  loader.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(settled);
}

}  // namespace
