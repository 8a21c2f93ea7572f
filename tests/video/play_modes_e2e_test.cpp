// Play modes of the real binary on the emulated board against the picture on screen: a request
// to finish the loop (devamp) or to play once takes effect at the end of the pass that is on
// screen when it arrives, not passes later, for H.264 and HEVC clips of every profile the media
// writer makes. The clips' frames carry their number, read back from snapshots. Also a
// cross-fade from H.264 to HEVC, and a ".h265" file that is neither.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "media_h264.h"
#include "show.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Rgb kNext = {200, 40, 40};

constexpr Rgb kBackground = {40, 90, 160};  // the clip writer's

struct Format {
  const char* codec = "h264";
  const char* profile = "";
  const char* pix_fmt = "";
};

// A numbered clip at the screen's size, on the writer's plain background. With noise in the lower
// left quarter its bytes are those of a real clip (kilobytes a frame), so a pass spans many of the
// decoder's input buffers.
void numbered_clip(const Show& show, const std::string& player_path, int frames, int fps, bool noise,
                   const Format& format = {}) {
  media::ClipOptions o;
  o.width = show.width();
  o.height = show.height();
  o.frames = frames;
  o.fps = fps;
  o.codec = format.codec;
  o.profile = format.profile;
  o.pix_fmt = format.pix_fmt;
  o.draw = [noise](int n, media::Picture& pic) {
    if (noise) {
      std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
      for (int y = pic.height / 4; y < pic.height; ++y)
        for (int x = 0; x < pic.width / 2; ++x) {
          const uint32_t v = rng();
          uint8_t* px = pic.at(x, y);
          px[0] = uint8_t(v), px[1] = uint8_t(v >> 8), px[2] = uint8_t(v >> 16);
        }
    }
    media::frame_code_draw(pic, n);
  };
  std::string error;
  ASSERT_TRUE(media::write_h264_clip(show.host(player_path), o, &error)) << error;
}

// The writer's background where the clip has neither noise nor number.
bool background_right(const test::Screen& s) {
  const int x = s.width * 3 / 4, y = s.height * 3 / 4;
  return s.width > 0 && std::abs(s.r(x, y) - kBackground.r) <= 16 && std::abs(s.g(x, y) - kBackground.g) <= 16 &&
         std::abs(s.b(x, y) - kBackground.b) <= 16;
}

// The frame number on screen, -1 when none can be read (another picture, or mid-change).
int frame_on(const test::Screen& s) {
  if (s.width == 0) return -1;
  return media::frame_code_read(s.rgb.data(), s.width, s.height, 0, 0, s.width, s.height);
}

enum class Request { Devamp, PlayOnceAndFreeze };

struct Case {
  const char* name;
  bool noise;
  int frames, fps;
  Request request;
  int pass;      // 1-based pass of the loop in which the request is sent
  int from, to;  // ... while the screen shows a frame in [from, to]
  Format format = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlayModes : public ::testing::TestWithParam<Case> {};

TEST_P(PlayModes, RequestTakesEffectAtTheEndOfThePassOnScreen) {
  const Case& c = GetParam();
  Show show;
  numbered_clip(show, std::string("/image/001.") + (std::string(c.format.codec) == "hevc" ? "h265" : "h264"), c.frames,
                c.fps, c.noise, c.format);
  show.clip("/image/002.h264", kNext);
  auto p = show.start(launch(4));  // devamp is decoded in personality 4
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console console;
  console.file = 1;
  ASSERT_TRUE(send(*p, console));
  ASSERT_TRUE(p->wait_line("In video thread A...  layer = 5")) << p->transcript();

  // Follow the loop until the requested moment; a pass begins where the number goes down. Each
  // whole pass seen takes its own time: no restart, no stall.
  int pass = 1, last = -1, at_request = -1;
  bool colour_seen = false;
  std::optional<Clock::time_point> pass_start;
  const auto give_up = Clock::now() + 60s + std::chrono::seconds(c.pass * c.frames / c.fps);
  while (Clock::now() < give_up) {
    auto s = p->snapshot();
    ASSERT_TRUE(s) << p->transcript();
    const int n = frame_on(*s);
    if (n < 0) continue;
    colour_seen = colour_seen || background_right(*s);
    if (last >= 0 && n < last) {
      ++pass;
      if (pass_start) {
        const auto took = Clock::now() - *pass_start;
        EXPECT_GT(took, std::chrono::milliseconds(1000 * c.frames / c.fps / 2)) << "pass " << pass - 1;
        EXPECT_LT(took, std::chrono::milliseconds(1000 * c.frames / c.fps) + 3s) << "pass " << pass - 1;
      }
      pass_start = Clock::now();
    }
    last = n;
    if (pass == c.pass && n >= c.from && n <= c.to) {
      at_request = n;
      break;
    }
    ASSERT_LE(pass, c.pass) << "the request window of pass " << c.pass << " was never sampled";
  }
  ASSERT_GE(at_request, 0) << "pass " << pass << ", frame " << last;
  EXPECT_TRUE(colour_seen) << "the clip's background was never its colour";

  const size_t mark = p->mark();
  const auto sent = Clock::now();
  if (c.request == Request::Devamp) {
    console.control = 130;
    console.file = 2;
  } else {
    console.control = 129;
  }
  ASSERT_TRUE(send(*p, console));

  // From the request on, the loop's numbers only go up: it never starts another pass. It ends in
  // the next clip (devamp) or holding its last frame (play once and freeze).
  std::vector<int> seen{at_request};
  bool ended = false;
  while (!ended && Clock::now() < sent + 60s) {
    auto s = p->snapshot();
    ASSERT_TRUE(s) << p->transcript();
    if (c.request == Request::Devamp && near(*s, kNext)) {
      ended = true;
      break;
    }
    const int n = frame_on(*s);
    if (n < 0) continue;
    ASSERT_GE(n, seen.back()) << "a new pass began after the request, at frame " << seen.back() << "\n"
                              << p->transcript();
    if (n != seen.back()) seen.push_back(n);
    ended = c.request == Request::PlayOnceAndFreeze && n == c.frames - 1 &&
            p->find("entering wait for event EOS (A)...", mark) >= 0;
  }
  ASSERT_TRUE(ended) << "frames seen after the request ended at " << seen.back() << "\n" << p->transcript();
  // The rest of the pass took its own time, not more: one pass at most plus generous slack. Under
  // the emulator the next clip's start (a new decoder up to its first picture) alone takes seconds.
  const auto took = Clock::now() - sent;
  const auto slack = test::emulator_prefix().empty() ? 5s : 20s;
  EXPECT_LT(took, std::chrono::milliseconds(1000 * (c.frames - at_request) / c.fps) + slack);
  // One end-of-file decision after the request, and it saw the request.
  EXPECT_EQ(p->count("video_a test for EOF.", mark), 1) << p->transcript();
  EXPECT_EQ(
      p->count(c.request == Request::Devamp ? "play_flag=0 vampit_flag_a=1" : "play_flag=1 vampit_flag_a=0", mark), 1)
      << p->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Clips, PlayModes,
    ::testing::Values(
        // 4 s and 3 s passes of realistic size: early in the first pass, late in the second.
        Case{"devamp_early_in_the_first_pass", true, 100, 25, Request::Devamp, 1, 10, 40},
        Case{"play_once_late_in_the_second_pass", true, 75, 25, Request::PlayOnceAndFreeze, 2, 40, 52},
        // A short plain clip, whole in one input buffer: decided pass by pass once it loops.
        Case{"short_clip_devamp_in_the_third_pass", false, 25, 25, Request::Devamp, 3, 2, 8},
        // The same for every kind of clip the media writer makes.
        Case{"h264_high_devamp", true, 75, 25, Request::Devamp, 1, 10, 30, {"h264", "high"}},
        Case{"h264_high_play_once", true, 50, 25, Request::PlayOnceAndFreeze, 2, 15, 27, {"h264", "high"}},
        Case{"h264_high10_422_devamp", true, 75, 25, Request::Devamp, 1, 10, 30, {"h264", "high422", "yuv422p10le"}},
        Case{"h264_high10_422_play_once",
             true,
             50,
             25,
             Request::PlayOnceAndFreeze,
             2,
             15,
             27,
             {"h264", "high422", "yuv422p10le"}},
        Case{"hevc_main_devamp", true, 75, 25, Request::Devamp, 1, 10, 30, {"hevc"}},
        Case{"hevc_main_play_once", true, 50, 25, Request::PlayOnceAndFreeze, 2, 15, 27, {"hevc"}},
        Case{"hevc_main10_devamp", true, 75, 25, Request::Devamp, 1, 10, 30, {"hevc", "main10", "yuv420p10le"}},
        Case{"hevc_main10_play_once",
             true,
             50,
             25,
             Request::PlayOnceAndFreeze,
             2,
             15,
             27,
             {"hevc", "main10", "yuv420p10le"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codecs, CrossFadeFromH264ToHevc) {
  Show show;
  show.clip("/image/001.h264", colour_of(1));
  media::ClipOptions o;
  o.width = 64;
  o.height = 36;
  o.frames = 48;
  o.fps = 50;
  o.codec = "hevc";
  const Rgb c2 = colour_of(2);
  o.draw = [c2](int, media::Picture& pic) { pic.fill_rect(0, 0, pic.width, pic.height, {c2.r, c2.g, c2.b, 255}); };
  std::string error;
  ASSERT_TRUE(media::write_h264_clip(show.host("/image/002.h265"), o, &error)) << error;
  auto p = show.start(launch(4));  // video cross-fades
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  std::string seen;
  ASSERT_TRUE(wait_screen(*p, colour_of(1), &seen)) << seen;
  const size_t mark = p->mark();
  c.file = 2;
  c.fade = 3;
  ASSERT_TRUE(send(*p, c));
  ASSERT_TRUE(p->wait_line("In video thread B...  layer = 6", test::kDefaultTimeout, mark)) << p->transcript();
  ASSERT_TRUE(p->wait_line("fade in thread starting", test::kDefaultTimeout, mark)) << p->transcript();
  ASSERT_TRUE(wait_screen(*p, c2, &seen)) << seen;
  ASSERT_TRUE(p->wait_line("...leaving video_decode_a thread", test::kDefaultTimeout, mark)) << p->transcript();
}

// The decoder says so in its own line; the cue loop's "invalid file type" (which means the error
// picture follows) is not printed.
TEST(Codecs, RandomBytesNamedH265GiveTheDecodersLineAndKeepThePicture) {
  Show show;
  show.still("/image/001.jpg", colour_of(1));
  std::mt19937 rng(17);
  std::string random(200000, '\0');
  for (char& b : random) b = char(rng());
  std::ofstream(show.host("/image/002.h265"), std::ios::binary) << random;
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  std::string seen;
  ASSERT_TRUE(wait_screen(*p, colour_of(1), &seen)) << seen;
  const size_t mark = p->mark();
  c.file = 2;
  ASSERT_TRUE(send(*p, c));
  ASSERT_TRUE(p->wait_line("In video thread A...  layer = 6", test::kDefaultTimeout, mark)) << p->transcript();
  ASSERT_TRUE(p->wait_line("video_decode: the clip is neither", test::kDefaultTimeout, mark)) << p->transcript();
  // The player loops the file; the still stays on screen meanwhile, and the line is not repeated.
  ASSERT_TRUE(p->wait_line("video_a test for EOF.", test::kDefaultTimeout, mark)) << p->transcript();
  auto s = p->snapshot();
  ASSERT_TRUE(s);
  EXPECT_TRUE(near(*s, colour_of(1))) << describe(*s);
  EXPECT_EQ(p->count("video_decode: the clip is neither", mark), 1) << p->transcript();
  EXPECT_EQ(p->count("we've got an invalid file type!!!!", mark), 0) << p->transcript();
}

}  // namespace
}  // namespace vt::e2e
