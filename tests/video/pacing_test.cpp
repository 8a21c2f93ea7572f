// Clock states and the scheduler's pacing decisions on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "omx/clock.h"
#include "omx/video_scheduler.h"

namespace vt::omx {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct FakeTime {
  SteadyClock::time_point t = SteadyClock::time_point(std::chrono::seconds(1000));
  NowFn fn() {
    return [this] { return t; };
  }
};

OMX_TIME_CONFIG_CLOCKSTATETYPE clock_state(OMX_TIME_CLOCKSTATE s, OMX_U32 mask = OMX_CLOCKPORT0, OMX_TICKS start = 0) {
  OMX_TIME_CONFIG_CLOCKSTATETYPE c;
  init_struct(c);
  c.eState = s;
  c.nWaitMask = mask;
  c.nStartTime = start;
  return c;
}

const uint8_t kPixel[16] = {};

FramePtr picture(OMX_TICKS pts, OMX_U32 flags = 0) {
  auto f = std::make_shared<Frame>();
  f->width = 2;
  f->height = 2;
  f->format = AV_PIX_FMT_YUV420P;
  f->data[0] = kPixel;
  f->pts = pts;
  f->flags = flags;
  return f;
}

FramePtr end_mark(OMX_TICKS pts) {
  auto f = std::make_shared<Frame>();
  f->pts = pts;
  f->flags = OMX_BUFFERFLAG_EOS;
  return f;
}

// Runs the pacer as the component would: look, then sleep until the wake deadline. Result: each
// presented frame's pts with the fake time it was handed on at.
struct Presented {
  OMX_TICKS pts;
  bool eos;
  SteadyClock::time_point at;
};
std::vector<Presented> run_until_idle(FramePacer& pacer, ClockState& clock, FakeTime& time, int max_steps = 1000) {
  std::vector<Presented> out;
  for (int i = 0; i < max_steps; ++i) {
    FramePacer::Step s = pacer.advance(time.t, &clock);
    for (auto& f : s.present) out.push_back({f->pts, !f->has_picture(), time.t});
    if (!s.wake) break;
    EXPECT_GT(*s.wake, time.t);
    time.t = *s.wake;
  }
  return out;
}

TEST(Clock, WaitsForStartTimeOfEveryMaskedPortAndStartsAtTheEarliest) {
  FakeTime time;
  ClockState clock(time.fn());
  int changes = 0;
  const int token = clock.subscribe([&] { ++changes; });
  EXPECT_FALSE(clock.media_time());  // stopped at first

  ASSERT_EQ(clock.set_state(clock_state(OMX_TIME_ClockStateWaitingForStartTime, OMX_CLOCKPORT0 | OMX_CLOCKPORT1)),
            OMX_ErrorNone);
  EXPECT_EQ(changes, 1);
  clock.start_time(0x4, 0);  // a port not waited for
  clock.start_time(OMX_CLOCKPORT0, 500000);
  time.t += milliseconds(30);
  EXPECT_FALSE(clock.media_time());
  EXPECT_EQ(clock.state(), OMX_TIME_ClockStateWaitingForStartTime);
  clock.start_time(OMX_CLOCKPORT1, 200000);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(clock.media_time(), 200000);
  time.t += milliseconds(40);
  EXPECT_EQ(clock.media_time(), 240000);
  EXPECT_EQ(clock.wall_time(300000), time.t + milliseconds(60));

  // Stopped halts it; start-time reports while stopped change nothing.
  clock.set_state(clock_state(OMX_TIME_ClockStateStopped));
  EXPECT_FALSE(clock.media_time());
  EXPECT_FALSE(clock.wall_time(0));
  clock.start_time(OMX_CLOCKPORT0, 0);
  EXPECT_FALSE(clock.media_time());

  // Running starts at once from nStartTime.
  clock.set_state(clock_state(OMX_TIME_ClockStateRunning, 0, 7000000));
  EXPECT_EQ(clock.media_time(), 7000000);
  OMX_TIME_CONFIG_CLOCKSTATETYPE got;
  init_struct(got);
  clock.get_state(&got);
  EXPECT_EQ(got.eState, OMX_TIME_ClockStateRunning);
  EXPECT_EQ(got.nStartTime, 7000000);

  OMX_TIME_CONFIG_CLOCKSTATETYPE bad = clock_state(OMX_TIME_ClockStateRunning);
  bad.eState = static_cast<OMX_TIME_CLOCKSTATE>(77);
  EXPECT_EQ(clock.set_state(bad), OMX_ErrorBadParameter);
  clock.unsubscribe(token);
  clock.set_state(clock_state(OMX_TIME_ClockStateStopped));
  EXPECT_EQ(changes, 4);
}

TEST(Pacer, StartsAtTheFirstStartTimeFrameAndFollowsTheFrameTimes) {
  FakeTime time;
  ClockState clock(time.fn());
  clock.set_state(clock_state(OMX_TIME_ClockStateWaitingForStartTime));
  FramePacer pacer;
  // 25 fps from a start time of 3 s, as the decoder stamps a clip, across a loop point: the
  // times simply go on.
  const OMX_TICKS base = 3000000;
  for (int k = 0; k < 60; ++k) pacer.push(picture(base + k * 40000, k == 0 ? OMX_BUFFERFLAG_STARTTIME : 0));
  pacer.push(end_mark(base + 60 * 40000));

  const auto t0 = time.t;
  const auto out = run_until_idle(pacer, clock, time);
  ASSERT_EQ(out.size(), 61u);
  for (int k = 0; k < 60; ++k) {
    EXPECT_EQ(out[k].pts, base + k * 40000);
    EXPECT_EQ(out[k].at, t0 + microseconds(k * 40000)) << k;
  }
  // The end mark goes on with the last frame, not a frame later.
  EXPECT_TRUE(out[60].eos);
  EXPECT_EQ(out[60].at, out[59].at);
  EXPECT_EQ(pacer.stats().presented, 60u);
  EXPECT_EQ(pacer.stats().dropped, 0u);
  EXPECT_EQ(pacer.stats().late, 0u);
}

TEST(Pacer, HoldsWhileTheClockWaitsOrIsStopped) {
  FakeTime time;
  ClockState clock(time.fn());
  clock.set_state(clock_state(OMX_TIME_ClockStateWaitingForStartTime));
  FramePacer pacer;
  // Without a start-time frame the waiting clock never starts: nothing goes, no deadline.
  pacer.push(picture(0));
  FramePacer::Step s = pacer.advance(time.t, &clock);
  EXPECT_TRUE(s.present.empty());
  EXPECT_FALSE(s.wake);
  pacer.clear();

  pacer.push(picture(0, OMX_BUFFERFLAG_STARTTIME));
  pacer.push(picture(40000));
  pacer.push(picture(80000));
  s = pacer.advance(time.t, &clock);
  ASSERT_EQ(s.present.size(), 1u);
  ASSERT_TRUE(s.wake);

  // Stopped: the due frame stays, and no deadline is set; the clock's change wakes the component.
  time.t += milliseconds(100);
  clock.set_state(clock_state(OMX_TIME_ClockStateStopped));
  s = pacer.advance(time.t, &clock);
  EXPECT_TRUE(s.present.empty());
  EXPECT_FALSE(s.wake);
  EXPECT_EQ(pacer.size(), 2u);

  // Running again from media time 40 ms: frame 40 ms goes now, 80 ms 40 ms later.
  clock.set_state(clock_state(OMX_TIME_ClockStateRunning, 0, 40000));
  s = pacer.advance(time.t, &clock);
  ASSERT_EQ(s.present.size(), 1u);
  EXPECT_EQ(s.present[0]->pts, 40000);
  ASSERT_TRUE(s.wake);
  EXPECT_EQ(*s.wake, time.t + milliseconds(40));
}

TEST(Pacer, LateFramesAreSkippedOrCountedAndTheLastFrameAlwaysShows) {
  struct Case {
    const char* name;
    bool drop_late;
    milliseconds jump;
    std::vector<OMX_TICKS> presented;
    uint64_t dropped, late;
  } cases[] = {
      // At 130 ms frames 0..120 are due: the picture catches up to 120.
      {"drop", true, milliseconds(130), {120000}, 3, 0},
      // Without dropping all go at once, three of them late.
      {"keep", false, milliseconds(130), {0, 40000, 80000, 120000}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    ClockState clock(time.fn());
    clock.set_state(clock_state(OMX_TIME_ClockStateRunning, 0, 0));
    FramePacer::Options opt;
    opt.drop_late = c.drop_late;
    opt.max_downstream = 100;
    FramePacer pacer(opt);
    for (int k = 0; k < 5; ++k) pacer.push(picture(k * 40000));
    time.t += c.jump;
    FramePacer::Step s = pacer.advance(time.t, &clock);
    std::vector<OMX_TICKS> got;
    for (auto& f : s.present) got.push_back(f->pts);
    EXPECT_EQ(got, c.presented);
    EXPECT_EQ(pacer.stats().dropped, c.dropped);
    EXPECT_EQ(pacer.stats().late, c.late);
    ASSERT_TRUE(s.wake);
    EXPECT_EQ(*s.wake, clock.wall_time(160000));
  }

  // Far behind at the end of the stream: the last frame and the end mark still go.
  FakeTime time;
  ClockState clock(time.fn());
  clock.set_state(clock_state(OMX_TIME_ClockStateRunning, 0, 0));
  FramePacer pacer;
  pacer.push(picture(0));
  pacer.push(picture(40000));
  pacer.push(end_mark(80000));
  time.t += milliseconds(500);
  FramePacer::Step s = pacer.advance(time.t, &clock);
  ASSERT_EQ(s.present.size(), 2u);
  EXPECT_EQ(s.present[0]->pts, 40000);
  EXPECT_TRUE(s.present[1]->flags & OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(s.dropped, 1);
}

TEST(Pacer, WaitsForABusyRendererThenCatchesUp) {
  FakeTime time;
  ClockState clock(time.fn());
  clock.set_state(clock_state(OMX_TIME_ClockStateRunning, 0, 0));
  FramePacer pacer;  // at most two frames waiting at the renderer
  for (int k = 0; k < 4; ++k) pacer.push(picture(k * 40000));
  FramePacer::Step s = pacer.advance(time.t, &clock, 2);
  EXPECT_TRUE(s.present.empty());
  EXPECT_FALSE(s.wake);  // the renderer taking a frame wakes the component
  s = pacer.advance(time.t, &clock, 1);
  ASSERT_EQ(s.present.size(), 1u);
  EXPECT_EQ(s.present[0]->pts, 0);
  // The renderer was busy for 90 ms: frame 40 ms is skipped, 80 ms shows.
  time.t += milliseconds(90);
  s = pacer.advance(time.t, &clock, 0);
  ASSERT_EQ(s.present.size(), 1u);
  EXPECT_EQ(s.present[0]->pts, 80000);
  EXPECT_EQ(s.dropped, 1);
}

TEST(Pacer, WithoutClockOrTimeFramesPassAtOnce) {
  FakeTime time;
  ClockState clock(time.fn());
  clock.set_state(clock_state(OMX_TIME_ClockStateStopped));
  FramePacer pacer;
  pacer.push(picture(123456789, OMX_BUFFERFLAG_TIME_UNKNOWN));
  pacer.push(picture(0));
  FramePacer::Step s = pacer.advance(time.t, &clock);
  ASSERT_EQ(s.present.size(), 1u);  // the untimed one; the timed one waits for the clock
  s = pacer.advance(time.t, nullptr);
  EXPECT_EQ(s.present.size(), 1u);
  EXPECT_EQ(pacer.size(), 0u);
}

}  // namespace
}  // namespace vt::omx
