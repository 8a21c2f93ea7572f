// Video player on the emulated board and the headless display: looping, play once with and
// without freeze, leaving while feeding and during the end-of-stream wait, the devamp handshake,
// cut timing, hostile files and many cycles.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "media_h264.h"
#include "newnewvideo.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "omx/video_scheduler.h"
#include "player_common.h"
#include "player_env.h"
#include "stdout_capture.h"

namespace {

using namespace players_test;
using Clock = std::chrono::steady_clock;

const vt::media::Rgba kBackground{40, 90, 160, 255};

std::string clip_fixture(const std::string& name, int frames, int fps) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  vt::media::ClipOptions clip_options;
  clip_options.width = kScreenW;
  clip_options.height = kScreenH;
  clip_options.fps = fps;
  clip_options.frames = frames;
  std::string err;
  if (!vt::media::write_h264_clip(image_dir() + "/" + name, clip_options, &err)) {
    ADD_FAILURE() << name << ": " << err;
  }
  return made[name] = "/image/" + name;
}

// A clip of noise pictures: large in bytes, so the decoder's input buffers hold little of it and
// a request to finish the loop is not queued behind many passes.
std::string noise_clip_fixture(const std::string& name, int frames, int fps) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  vt::media::ClipOptions clip_options;
  clip_options.width = kScreenW;
  clip_options.height = kScreenH;
  clip_options.fps = fps;
  clip_options.frames = frames;
  clip_options.draw = [](int n, vt::media::Picture& pic) {
    std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
    for (size_t i = 0; i < pic.rgba.size(); i += 4) {
      uint32_t v = rng();
      pic.rgba[i] = static_cast<uint8_t>(v);
      pic.rgba[i + 1] = static_cast<uint8_t>(v >> 8);
      pic.rgba[i + 2] = static_cast<uint8_t>(v >> 16);
      pic.rgba[i + 3] = 255;
    }
  };
  std::string err;
  if (!vt::media::write_h264_clip(image_dir() + "/" + name, clip_options, &err)) {
    ADD_FAILURE() << name << ": " << err;
  }
  return made[name] = "/image/" + name;
}

bool something_on_screen() { return !near(centre_colour(), 0, 0, 0, 4); }

// Frame number on screen, or -1 when no coded frame is shown.
int frame_on_screen() {
  auto s = vt::dispmanx::capture();
  if (s.width == 0) return -1;
  vt::media::Rgba c{s.r(s.width / 2, s.height / 2), s.g(s.width / 2, s.height / 2), s.b(s.width / 2, s.height / 2)};
  if (!near(c, kBackground.r, kBackground.g, kBackground.b, 24)) return -1;  // no clip picture
  return vt::media::frame_code_read(s.rgb.data(), s.width, s.height, 0, 0, s.width, s.height);
}

// The frame number on screen and the composition it was read from; n is -1 when unknown (no clip
// picture, or the screen changed while it was read).
struct Sample {
  int n = -1;
  uint64_t composition = 0;
};
Sample sample_screen() {
  vt::dispmanx::Probe before, after;
  if (!vt::dispmanx::probe(0, 0, &before)) return {};
  const int n = frame_on_screen();
  if (!vt::dispmanx::probe(0, 0, &after) || after.frame != before.frame) return {};
  return {n, before.frame};
}

void set_flags(uint8_t play, uint8_t freeze, uint8_t devamp) {
  pthread_mutex_lock(&dmx_mutex);
  play_flag = play;
  freeze_flag = freeze;
  devamp_flag = devamp;
  pthread_mutex_unlock(&dmx_mutex);
}

class VideoPlayer : public PlayerTest {
 protected:
  void TearDown() override {
    PlayerTest::TearDown();
    for (uint8_t s = VIDEO_A; s <= VIDEO_C; ++s) EXPECT_FALSE(vt::players::video_running(s));
  }
};

TEST_F(VideoPlayer, LoopPlaysOnWithoutGapOrRebuild) {
  // Longer than what a frame-threaded decoder holds back, so the first pass already shows.
  constexpr int kFrames = 24;
  auto rec = make_record(clip_fixture("loop24.h264", kFrames, 12), 5, 0, NO_IMAGE);
  PlayerThread p;
  p.start(video_decode_a, &rec);
  ASSERT_GE(line("In video thread A...  layer = 5"), 0);

  // Watch three passes: every change of the frame number between two consecutive compositions is
  // one step forward. A loaded machine may starve this sampler past a composition, or make the
  // scheduler skip a frame that is already late; neither is a gap in the stream, so those changes
  // are not judged.
  std::vector<int> seen;
  uint64_t last_composition = 0;
  const uint64_t dropped_before = vt::omx::scheduler_totals().dropped;
  int passes = 0;
  auto end = Clock::now() + 60s;
  while (passes < 3 && Clock::now() < end) {
    const Sample now = sample_screen();
    if (now.n >= 0 && (seen.empty() || seen.back() != now.n)) {
      const bool judged = !seen.empty() && now.composition == last_composition + 1 &&
                          vt::omx::scheduler_totals().dropped == dropped_before;
      if (judged) {
        ASSERT_EQ(now.n, (seen.back() + 1) % kFrames) << "after frame " << seen.back();
      }
      seen.push_back(now.n);
      if (now.n == kFrames - 1) ++passes;
    }
    if (now.n >= 0) last_composition = now.composition;
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_EQ(passes, 3);
  EXPECT_GE(out().count("video_a test for EOF. play_flag=0 vampit_flag_a=0  ", from_), 2);
  EXPECT_EQ(out().count("In video thread A...  layer = 5", from_), 1);
  EXPECT_EQ(vt::omx::live_components(), 4);  // the same pipeline throughout
  EXPECT_EQ(out().count("entering wait for event EOS (A)...", from_), 0);

  raise_exit(VIDEO_A);
  ASSERT_TRUE(p.join());
  EXPECT_GE(line("...leaving video_decode_a thread "), 0);
}

TEST_F(VideoPlayer, PlayOnceEndsOrFreezes) {
  // More frames than a frame-threaded decoder holds back before its first picture.
  constexpr int kFrames = 30;
  auto path = clip_fixture("once30.h264", kFrames, 30);
  for (int freeze : {0, 1}) {
    SCOPED_TRACE(freeze ? "freeze" : "no freeze");
    from_ = out().size();
    reset_shared_state();
    set_flags(1, static_cast<uint8_t>(freeze), 0);
    auto rec = make_record(path, 5, 0, NO_IMAGE);
    PlayerThread p;
    p.start(video_decode_b, &rec);
    ASSERT_GE(line("video_b test for EOF. play_flag=1 vampit_flag_b=0  "), 0);
    ASSERT_GE(line("entering wait for event EOS (B)..."), 0);
    if (!freeze) {
      ASSERT_TRUE(p.join());  // ends by itself after the last frame
      EXPECT_GE(line("...leaving video_decode_b thread "), 0);
      EXPECT_TRUE(wait_until([] { return near(centre_colour(), 0, 0, 0, 10); }));
      continue;
    }
    // Holds the last frame, follows the alpha, and leaves only on the exit flag.
    EXPECT_TRUE(wait_until([] { return frame_on_screen() == kFrames - 1; }));
    EXPECT_TRUE(wait_until([] { return vampdone_flag_b == 1; }));
    EXPECT_FALSE(p.ended);
    pthread_mutex_lock(&dmx_mutex);
    alpha_val[VIDEO_B] = 64;
    pthread_mutex_unlock(&dmx_mutex);
    EXPECT_TRUE(
        wait_until([] { return near(centre_colour(), kBackground.r / 4, kBackground.g / 4, kBackground.b / 4, 12); }));
    EXPECT_FALSE(p.ended);
    raise_exit(VIDEO_B);
    ASSERT_TRUE(p.join());
    EXPECT_GE(line("...leaving video_decode_b thread "), 0);
  }
}

TEST_F(VideoPlayer, ExitWhileFeedingSkipsTheEndOfStream) {
  auto rec = make_record(clip_fixture("long250.h264", 250, 25), 5, 0, NO_IMAGE);
  PlayerThread p;
  p.start(video_decode_c, &rec);
  ASSERT_GE(line("In video thread C...   layer = 5"), 0);
  ASSERT_TRUE(wait_until([] { return frame_on_screen() >= 2; }));
  auto t0 = Clock::now();
  raise_exit(VIDEO_C);
  ASSERT_TRUE(p.join());
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_GE(line("...leaving video_decode_c thread "), 0);
  EXPECT_EQ(out().count("entering wait for event EOS (C)...", from_), 0);
  EXPECT_EQ(vampdone_flag_c, 1);
}

TEST_F(VideoPlayer, ExitDuringTheEndOfStreamWait) {
  // Playing once, the file is fed long before its frames are shown; the wait for the last frame
  // is cut short by the exit flag.
  set_flags(1, 0, 0);
  auto rec = make_record(clip_fixture("long250.h264", 250, 25), 5, 0, NO_IMAGE);
  PlayerThread p;
  p.start(video_decode_a, &rec);
  ASSERT_GE(line("entering wait for event EOS (A)..."), 0);
  ASSERT_LT(frame_on_screen(), 200);
  auto t0 = Clock::now();
  raise_exit(VIDEO_A);
  ASSERT_GE(line("breaking out of EOS (A) wait!!"), 0);
  auto seen_after = Clock::now() - t0;
  EXPECT_GE(line("video_decode flush command port 130 result = 0"), 0);
  EXPECT_GE(line("video_decode flush command port 131 result = 0"), 0);
  ASSERT_TRUE(p.join());
  EXPECT_LT(seen_after, 5s);  // seen at the next 250 ms slice (generous for loaded machines)
}

TEST_F(VideoPlayer, DevampLetsTheLoopFinishFirst) {
  auto loop = make_record(noise_clip_fixture("noise24.h264", 24, 24), 5, 0, NO_IMAGE);
  auto next = make_record(clip_fixture("once30.h264", 30, 30), 6, 0, VIDEO_A);
  PlayerThread a, b;
  a.start(video_decode_a, &loop);
  ASSERT_TRUE(wait_until(something_on_screen));

  set_flags(0, 0, 1);
  b.start(video_decode_b, &next);
  int eos = line("entering wait for event EOS (A)...");
  ASSERT_GE(eos, 0);
  int start_b = line("In video thread B...  layer = 6");
  ASSERT_GE(start_b, 0);
  EXPECT_GT(start_b, eos);  // B opened its file only once A played out
  EXPECT_GE(line("video_a test for EOF. play_flag=0 vampit_flag_a=1  "), 0);
  // B's cut retires A, which was holding its last frame.
  ASSERT_TRUE(a.join());
  EXPECT_EQ(vampdone_flag_a, 1);
  raise_exit(VIDEO_B);
  ASSERT_TRUE(b.join());
}

TEST_F(VideoPlayer, DevampOfAnEndedPredecessorStartsAtOnce) {
  // Slot C's player is gone, yet its flags say it still plays out (the handshake's stale state).
  vampdone_flag_c = 0;
  vampdone_flag_b = 0;
  set_flags(0, 0, 1);
  auto rec = make_record(clip_fixture("once30.h264", 30, 30), 5, 0, VIDEO_C);
  PlayerThread p;
  p.start(video_decode_a, &rec);
  ASSERT_GE(line("In video thread A...  layer = 5", 10s), 0);
  raise_exit(VIDEO_A);
  ASSERT_TRUE(p.join());
}

TEST_F(VideoPlayer, ExitDuringTheVampWaitEndsIt) {
  auto loop = make_record(clip_fixture("long250.h264", 250, 25), 5, 0, NO_IMAGE);
  PlayerThread a;
  a.start(video_decode_a, &loop);
  ASSERT_TRUE(wait_until([] { return frame_on_screen() >= 0; }));

  // B asks the looping A to vamp out, then is told to leave while it waits.
  set_flags(0, 0, 1);
  auto next = make_record(clip_fixture("once30.h264", 30, 30), 6, 0, VIDEO_A);
  PlayerThread b;
  b.start(video_decode_b, &next);
  ASSERT_TRUE(wait_until([] { return vampit_flag_a == 1; }));
  raise_exit(VIDEO_B);
  ASSERT_TRUE(b.join());
  EXPECT_EQ(out().count("In video thread B...  layer = 6", from_), 0);
  EXPECT_EQ(vampit_flag_a, 0);  // the request is withdrawn: A goes on looping
  EXPECT_FALSE(a.ended);
  raise_exit(VIDEO_A);
  ASSERT_TRUE(a.join());
}

int refuse_thread(pthread_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(VideoPlayer, FadeThatCannotStartCutsIn) {
  set_console(1, 1, 126);
  vt::players::set_fade_hooks({nullptr, nullptr, refuse_thread});
  auto rec = make_record(clip_fixture("loop24.h264", 24, 12), 6, 126, JPEG_A);
  PlayerThread b;
  b.start(video_decode_b, &rec);
  ASSERT_GE(line("cannot start fade in thread (error 11) - cutting in"), 0);
  // Opaque at once and the previous picture told to leave, as a cut does.
  EXPECT_TRUE(wait_until([] { return frame_on_screen() >= 0; }));
  EXPECT_TRUE(wait_until([] { return read_exit(JPEG_A) == 1; }));
  EXPECT_EQ(out().count("fade in thread starting", from_), 0);
  raise_exit(VIDEO_B);
  ASSERT_TRUE(b.join());
  vt::players::clear_fade_hooks();
}

TEST_F(VideoPlayer, HostileFilesNeitherCrashNorHang) {
  std::mt19937 rng(1234);
  std::string random(3000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  auto junk = make_record(raw_fixture("random.h264", random), 5, 0, JPEG_A);
  auto empty = make_record(raw_fixture("empty.h264", ""), 6, 0, JPEG_B);
  auto tiny = make_record(clip_fixture("once30.h264", 30, 30), 7, 0, JPEG_C);  // shorter than one buffer
  PlayerThread a, b, c;
  a.start(video_decode_a, &junk);
  b.start(video_decode_b, &empty);
  c.start(video_decode_c, &tiny);

  // The valid short clip is shown and cuts; the others never announce a format, so their
  // previous slots are not told to leave, and each pass waits for it at the end of the file.
  EXPECT_TRUE(wait_until([] { return read_exit(JPEG_C) == 1; }));
  ASSERT_GE(line("video_a test for EOF. play_flag=0 vampit_flag_a=0  "), 0);
  ASSERT_GE(line("video_b test for EOF. play_flag=0 vampit_flag_b=0  "), 0);
  EXPECT_EQ(read_exit(JPEG_A), 0);
  EXPECT_EQ(read_exit(JPEG_B), 0);
  EXPECT_FALSE(a.ended);
  EXPECT_FALSE(b.ended);
  EXPECT_FALSE(c.ended);

  for (uint8_t s : {VIDEO_A, VIDEO_B, VIDEO_C}) raise_exit(s);
  EXPECT_TRUE(a.join());
  EXPECT_TRUE(b.join());
  EXPECT_TRUE(c.join());
}

TEST_F(VideoPlayer, StreamWithoutAPictureLeavesPromptlyWhenTold) {
  // Such a player waits up to 10 s for a format at each end of file; told to leave meanwhile, it
  // must not keep the slot rotation's join waiting that long.
  std::mt19937 rng(99);
  std::string random(3000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"zero.h264", ""}, {"noise.h264", random}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = out().size();
    reset_shared_state();
    auto rec = make_record(raw_fixture(c.name, c.bytes), 5, 0, JPEG_A);
    PlayerThread p;
    p.start(video_decode_a, &rec);
    ASSERT_GE(line("In video thread A...  layer = 5"), 0);
    // Raised before or during the wait (the file ends at once), the flag is seen at the wait.
    const auto t0 = Clock::now();
    raise_exit(VIDEO_A);
    ASSERT_TRUE(p.join());
    EXPECT_LT(Clock::now() - t0, 2s) << "the join waited for the end-of-file wait";
    EXPECT_GE(line("...leaving video_decode_a thread "), 0);
  }
}

TEST_F(VideoPlayer, SetUpFailureTouchesOnlyWhatWasCreated) {
  auto path = clip_fixture("loop24.h264", 24, 12);
  for (const char* component : {"video_decode", "video_render", "clock", "video_scheduler"}) {
    SCOPED_TRACE(component);
    from_ = out().size();
    reset_shared_state();
    vt::omx::register_factory(component, [] { return std::shared_ptr<vt::omx::Component>(); });
    auto rec = make_record(path, 5, 0, JPEG_A);
    PlayerThread p;
    p.start(video_decode_a, &rec);
    ASSERT_TRUE(p.join());  // straight to leaving, silently
    vt::omx::register_factory(component, nullptr);
    EXPECT_GE(line("...leaving video_decode_a thread "), 0);
    EXPECT_EQ(out().count("video_a test for EOF. play_flag=0 vampit_flag_a=0  ", from_), 0);
    EXPECT_EQ(read_exit(JPEG_A), 0);
    EXPECT_EQ(vampdone_flag_a, 1);
    EXPECT_EQ(vt::omx::live_components(), 0);
    EXPECT_EQ(vt::omx::core_refcount(), 0);
  }
}

TEST_F(VideoPlayer, CutsAndFadesThroughTheSlotsLeaveNothingBehind) {
  void* (*const routines[3])(void*) = {video_decode_a, video_decode_b, video_decode_c};
  auto path = clip_fixture("loop24.h264", 24, 12);
  IMAGE_DATA_TYPE_T recs[3];
  PlayerThread players[3];
  set_console(1, 1, 1);
  uint8_t prev = NO_IMAGE;
  for (int i = 0; i < 30; ++i) {
    int k = i % 3;
    uint8_t slot = static_cast<uint8_t>(VIDEO_A + k);
    raise_exit(slot);
    ASSERT_TRUE(players[k].join()) << "cycle " << i;
    pthread_mutex_lock(&flag_mutex);
    exit_flag[slot] = 0;
    pthread_mutex_unlock(&flag_mutex);
    recs[k] = make_record(path, 5 + i, (i % 2) ? 1 : 0, prev);
    players[k].start(routines[k], &recs[k]);
    ASSERT_TRUE(wait_until([prev] { return read_exit(prev) == 1; })) << "cycle " << i;
    prev = slot;
  }
  for (int k = 0; k < 3; ++k) raise_exit(static_cast<uint8_t>(VIDEO_A + k));
  for (auto& p : players) ASSERT_TRUE(p.join());
}

}  // namespace
