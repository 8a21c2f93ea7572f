// Fade engine: steps, write thinning, following the console's fade time, the ends of a fade and
// the flags they raise. The sub-step sleep and the alpha publish go through the engine's seams,
// so the writes and sub-steps are counted exactly and the tests run at full speed.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "defines.h"
#include "player_common.h"
#include "stdout_capture.h"
#include "time.h"

namespace {

struct Write {
  uint8_t slot;
  uint8_t alpha;
  long sleeps;  // sub-steps slept before this write
};

// Fade threads run one at a time in these tests; each test joins its fade before looking.
std::vector<Write> writes;
std::vector<timespec> deadlines;
std::function<void(long)> on_sleep;  // called with the number of the sub-step just slept (1-based)

void fake_sleep(const timespec& deadline) {
  deadlines.push_back(deadline);
  if (on_sleep) on_sleep(static_cast<long>(deadlines.size()));
}

void record_write(uint8_t slot, uint8_t alpha) { writes.push_back({slot, alpha, static_cast<long>(deadlines.size())}); }

void set_console(uint8_t source, uint8_t select, uint32_t time) {
  pthread_mutex_lock(&dmx_mutex);
  image_source = source;
  image_select = select;
  time_val = time;
  pthread_mutex_unlock(&dmx_mutex);
}

class Fade : public ::testing::Test {
 protected:
  void SetUp() override {
    players_test::out();
    writes.clear();
    deadlines.clear();
    on_sleep = nullptr;
    for (int i = 0; i < SLOT_COUNT; ++i) {
      alpha_val[i] = 0;
      exit_flag[i] = 0;
      time_quit[i] = 0;
    }
    vt::players::set_fade_hooks({fake_sleep, record_write});
  }
  void TearDown() override { vt::players::clear_fade_hooks(); }

  // Runs a fade of slot `cur` (previous `prev`) with fade time `t` on its own thread to its end.
  TIME_DATA_TYPE_T run(void* (*routine)(void*), uint8_t cur, uint8_t prev, uint32_t t, uint8_t start_alpha) {
    set_console(7, 3, t);
    alpha_val[cur] = start_alpha;
    TIME_DATA_TYPE_T rec{};
    rec.time = t;
    rec.source = 7;
    rec.select = 3;
    rec.prev_screen = prev;
    rec.current_screen = cur;
    pthread_t th;
    EXPECT_EQ(pthread_create(&th, nullptr, routine, &rec), 0);
    pthread_join(th, nullptr);
    return rec;
  }
};

TEST(FadeThinning, WritesPerRampFollowTheFadeTime) {
  struct Case {
    uint32_t t;
    int every;
    int writes;
  };
  const Case cases[] = {{1, 5, 51},  {7, 5, 51},   {8, 4, 64},   {11, 4, 64},  {12, 3, 85},
                        {15, 3, 85}, {16, 2, 128}, {29, 2, 128}, {30, 1, 255}, {45, 1, 255}};
  for (const Case& c : cases) {
    for (bool in : {true, false}) {
      SCOPED_TRACE("T=" + std::to_string(c.t) + (in ? " fade-in" : " fade-out"));
      writes.clear();
      deadlines.clear();
      on_sleep = nullptr;
      vt::players::set_fade_hooks({fake_sleep, record_write});
      set_console(7, 3, c.t);
      exit_flag[JPEG_A] = exit_flag[JPEG_B] = 0;
      alpha_val[JPEG_B] = in ? 0 : 255;
      TIME_DATA_TYPE_T rec{};
      rec.time = c.t;
      rec.source = 7;
      rec.select = 3;
      rec.prev_screen = JPEG_A;
      rec.current_screen = JPEG_B;
      pthread_t th;
      ASSERT_EQ(pthread_create(&th, nullptr, in ? do_fade_in : do_fade_out, &rec), 0);
      pthread_join(th, nullptr);
      vt::players::clear_fade_hooks();

      ASSERT_EQ(static_cast<int>(writes.size()), c.writes);
      EXPECT_EQ(static_cast<long>(deadlines.size()), 255L * c.t);
      for (size_t i = 0; i < writes.size(); ++i) {
        int steps = in ? writes[i].alpha : 255 - writes[i].alpha;
        EXPECT_EQ(writes[i].slot, JPEG_B);
        // Every k-th step, and the last one always.
        if (i + 1 < writes.size()) {
          EXPECT_EQ(steps, static_cast<int>(i + 1) * c.every);
        }
        EXPECT_EQ(writes[i].sleeps, static_cast<long>(steps) * c.t);
      }
      EXPECT_EQ(writes.back().alpha, in ? 255 : 0);
      EXPECT_EQ(alpha_val[JPEG_B], in ? 255 : 0);
      EXPECT_EQ(exit_flag[JPEG_A], 1);
      EXPECT_EQ(exit_flag[JPEG_B], in ? 0 : 1);
    }
  }
}

TEST_F(Fade, SubStepsFollowAbsoluteDeadlines) {
  run(do_fade_in, JPEG_A, NO_IMAGE, 30, 0);
  ASSERT_EQ(deadlines.size(), 255u * 30u);
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  for (size_t i = 1; i < deadlines.size(); ++i)
    ASSERT_EQ(ns(deadlines[i]) - ns(deadlines[i - 1]), vt::players::kFadeSubStepNs) << "sub-step " << i;
}

TEST_F(Fade, RaisedFadeTimeAppliesAtTheNextSubStep) {
  // Five sub-steps into the first step the console moves from 10 to 100: that step already
  // lasts 100 sub-steps, and from then on every step is written.
  on_sleep = [](long n) {
    if (n == 5) set_console(7, 3, 100);
  };
  TIME_DATA_TYPE_T rec = run(do_fade_in, JPEG_B, JPEG_A, 10, 0);
  EXPECT_EQ(rec.time, 100u);
  ASSERT_EQ(writes.size(), 255u);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].alpha, i + 1);
    EXPECT_EQ(writes[i].sleeps, 100L * static_cast<long>(i + 1));
  }
}

TEST_F(Fade, FadeTimeZeroFinishesTheRampAtOnce) {
  // Halfway through step 2 of T = 40 the fade time drops to 0: no further sub-step, the skip
  // counter arms at the next step (every 5th written) and the end value and flags follow.
  on_sleep = [](long n) {
    if (n == 60) set_console(7, 3, 0);
  };
  run(do_fade_in, JPEG_B, JPEG_A, 40, 0);
  EXPECT_EQ(deadlines.size(), 61u);  // the sub-step that sees the change still sleeps
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].alpha, 1);
  EXPECT_EQ(writes[1].alpha, 6);  // steps 2..6 counted by the skip counter armed at step 2
  EXPECT_EQ(writes.back().alpha, 255);
  EXPECT_EQ(alpha_val[JPEG_B], 255);
  EXPECT_EQ(exit_flag[JPEG_A], 1);
}

TEST_F(Fade, EndsWhereItStands) {
  struct Case {
    const char* what;
    bool fade_in;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"file number", true, [] { set_console(7, 4, 30); }},
      {"folder number", true, [] { set_console(8, 3, 30); }},
      {"time_quit", true, [] { time_quit[JPEG_B] = 1; }},
      {"file number (fade-out)", false, [] { set_console(7, 4, 30); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    on_sleep = [&c](long n) {
      if (n == 30 * 40 + 5) c.change();
    };
    run(c.fade_in ? do_fade_in : do_fade_out, JPEG_B, JPEG_A, 30, c.fade_in ? 0 : 255);
    // Stopped at the next sample: 40 steps written, no more writes, nobody told to leave.
    EXPECT_EQ(deadlines.size(), 30u * 40u + 5u);
    ASSERT_EQ(writes.size(), 40u);
    EXPECT_EQ(alpha_val[JPEG_B], c.fade_in ? 40 : 215);
    EXPECT_EQ(exit_flag[JPEG_A], 0);
    EXPECT_EQ(exit_flag[JPEG_B], 0);
  }
}

TEST_F(Fade, FadeOutIgnoresTimeQuit) {
  time_quit[JPEG_B] = 1;
  run(do_fade_out, JPEG_B, NO_IMAGE, 1, 255);
  EXPECT_EQ(alpha_val[JPEG_B], 0);
  EXPECT_EQ(exit_flag[JPEG_B], 1);
}

TEST_F(Fade, StartAtTheEndValueFinishesAtOnce) {
  size_t from = players_test::out().size();
  run(do_fade_in, JPEG_C, JPEG_B, 50, 255);
  EXPECT_TRUE(deadlines.empty());
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(exit_flag[JPEG_B], 1);
  EXPECT_EQ(time_quit[JPEG_B], 1);  // stops the previous picture's own fade-in
  EXPECT_GE(players_test::out().wait_line("fade in thread starting alpha = 255  current screen = 3", from), 0);

  SetUp();
  run(do_fade_out, NO_IMAGE, NO_IMAGE, 50, 0);
  EXPECT_TRUE(deadlines.empty());
  EXPECT_EQ(exit_flag[NO_IMAGE], 1);
}

TEST_F(Fade, StartingFadeInStopsThePreviousFadeIn) {
  // The fade of slot A would run for an hour and a half; a fade-in of slot B over it sets
  // time_quit[A] and A stops within a sub-step.
  vt::players::clear_fade_hooks();
  set_console(7, 3, 65535);
  TIME_DATA_TYPE_T a{};
  a.time = 65535;
  a.source = 7;
  a.select = 3;
  a.prev_screen = NO_IMAGE;
  a.current_screen = JPEG_A;
  pthread_t ta;
  ASSERT_EQ(pthread_create(&ta, nullptr, do_fade_in, &a), 0);
  ASSERT_GE(players_test::out().wait_line("fade in thread starting alpha = 0  current screen = 1"), 0);

  // B is already opaque, so its fade-in ends at once; its start stops A where it stands.
  TIME_DATA_TYPE_T b = a;
  b.prev_screen = JPEG_A;
  b.current_screen = JPEG_B;
  alpha_val[JPEG_B] = 255;
  pthread_t tb;
  ASSERT_EQ(pthread_create(&tb, nullptr, do_fade_in, &b), 0);
  pthread_join(tb, nullptr);
  pthread_join(ta, nullptr);  // A ended by time_quit[A]
  EXPECT_EQ(alpha_val[JPEG_B], 255);
  EXPECT_EQ(exit_flag[JPEG_A], 1);
  EXPECT_EQ(exit_flag[NO_IMAGE], 0);  // A did not finish
}

}  // namespace
