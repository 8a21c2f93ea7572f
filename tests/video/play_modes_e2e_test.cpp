// Play modes of the real binary on the emulated board against the picture on screen: a request
// to finish the loop (devamp) or to play once takes effect at the end of the pass that is on
// screen when it arrives, not passes later. The clips' frames carry their number, read back from
// snapshots.
#include <gtest/gtest.h>

#include <chrono>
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

// A numbered clip at the screen's size. With noise under the number its bytes are those of a real
// clip (tens of kilobytes a frame), so a pass spans many of the decoder's input buffers.
void numbered_clip(const Show& show, const std::string& player_path, int frames, int fps, bool noise) {
  media::ClipOptions o;
  o.width = show.width();
  o.height = show.height();
  o.frames = frames;
  o.fps = fps;
  o.draw = [noise](int n, media::Picture& pic) {
    if (noise) {
      std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
      for (size_t i = 0; i < pic.rgba.size(); i += 4) {
        const uint32_t v = rng();
        pic.rgba[i] = uint8_t(v), pic.rgba[i + 1] = uint8_t(v >> 8), pic.rgba[i + 2] = uint8_t(v >> 16);
      }
    }
    media::frame_code_draw(pic, n);
  };
  std::string error;
  ASSERT_TRUE(media::write_h264_clip(show.host(player_path), o, &error)) << error;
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
  int pass;                // 1-based pass of the loop in which the request is sent
  int from, to;            // ... while the screen shows a frame in [from, to]
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlayModes : public ::testing::TestWithParam<Case> {};

TEST_P(PlayModes, RequestTakesEffectAtTheEndOfThePassOnScreen) {
  const Case& c = GetParam();
  Show show;
  numbered_clip(show, "/image/001.h264", c.frames, c.fps, c.noise);
  show.clip("/image/002.h264", kNext);
  auto p = show.start(launch(4));  // devamp is decoded in personality 4
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console console;
  console.file = 1;
  ASSERT_TRUE(send(*p, console));
  ASSERT_TRUE(p->wait_line("In video thread A...  layer = 5")) << p->transcript();

  // Follow the loop until the requested moment; a pass begins where the number goes down.
  int pass = 1, last = -1, at_request = -1;
  const auto give_up = Clock::now() + 60s + std::chrono::seconds(c.pass * c.frames / c.fps);
  while (Clock::now() < give_up) {
    auto s = p->snapshot();
    ASSERT_TRUE(s) << p->transcript();
    const int n = frame_on(*s);
    if (n < 0) continue;
    if (last >= 0 && n < last) ++pass;
    last = n;
    if (pass == c.pass && n >= c.from && n <= c.to) {
      at_request = n;
      break;
    }
    ASSERT_LE(pass, c.pass) << "the request window of pass " << c.pass << " was never sampled";
  }
  ASSERT_GE(at_request, 0) << "pass " << pass << ", frame " << last;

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
  // The rest of the pass took its own time, not more: one pass at most plus generous slack.
  const auto took = Clock::now() - sent;
  EXPECT_LT(took, std::chrono::milliseconds(1000 * (c.frames - at_request) / c.fps) + 5s);
  // One end-of-file decision after the request, and it saw the request.
  EXPECT_EQ(p->count("video_a test for EOF.", mark), 1) << p->transcript();
  EXPECT_EQ(p->count(c.request == Request::Devamp ? "play_flag=0 vampit_flag_a=1" : "play_flag=1 vampit_flag_a=0",
                     mark),
            1)
      << p->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Clips, PlayModes,
    ::testing::Values(
        // 4 s and 3 s passes of realistic size: early in the first pass, late in the second.
        Case{"devamp_early_in_the_first_pass", true, 100, 25, Request::Devamp, 1, 10, 40},
        Case{"play_once_late_in_the_second_pass", true, 75, 25, Request::PlayOnceAndFreeze, 2, 45, 60},
        // A short plain clip, whole in one input buffer: decided pass by pass once it loops.
        Case{"short_clip_devamp_in_the_third_pass", false, 25, 25, Request::Devamp, 3, 2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::e2e
