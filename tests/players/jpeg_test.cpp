// Still-image player on the emulated board and the headless display: cut, fade over the previous
// picture, leaving during a fade, the fallback picture, undecodable files, and many cycles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "dispmanx/dispmanx.h"
#include "jpeg.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "player_common.h"
#include "player_env.h"
#include "stdout_capture.h"

namespace {

using namespace players_test;
using Clock = std::chrono::steady_clock;

using JpegPlayer = PlayerTest;

TEST_F(JpegPlayer, CutShowsOpaqueAndRetiresThePrevious) {
  // The record names slot C as the previous picture although no player runs there; its exit flag
  // alone shows that the cut retired it.
  auto rec = make_record(jpeg_fixture("red.jpg", {255, 0, 0}), 5, 0, JPEG_C);
  PlayerThread p;
  p.start(jpeg_decode_a, &rec);
  ASSERT_GE(line("...in jpeg_a thread...  layer = 5"), 0);
  // The log line comes before the picture is necessarily on screen, so the colour is polled rather
  // than read once.
  EXPECT_TRUE(wait_until([] { return near(centre_colour(), 255, 0, 0); }));
  EXPECT_TRUE(wait_until([] { return read_exit(JPEG_C) == 1; }));
  EXPECT_EQ(rec.alpha, 255);
  EXPECT_EQ(alpha_val[JPEG_A], 255);
  EXPECT_FALSE(p.ended);  // held until its own exit flag

  raise_exit(JPEG_A);
  ASSERT_TRUE(p.join());
  EXPECT_GE(line("...leaving jpeg_decode_a thread"), 0);
  // Counting starts at from_, so output from earlier tests cannot match. With fade time 0 no fade
  // thread may start at all.
  EXPECT_EQ(out().count("fade in thread starting alpha = 0  current screen = 1", from_), 0);
  EXPECT_TRUE(wait_until([] { return near(centre_colour(), 0, 0, 0, 10); }));
}

TEST_F(JpegPlayer, FadeRisesOverThePreviousPictureThenRetiresIt) {
  // The console has to match the red record, source 1, select 2 and time 30, because a fade stops
  // where it stands once the console selects another file. Blue has fade time 0 and is cut in.
  set_console(1, 2, 30);
  auto blue = make_record(jpeg_fixture("blue.jpg", {0, 0, 255}), 5, 0, NO_IMAGE, 1, 1);
  auto red = make_record(jpeg_fixture("red.jpg", {255, 0, 0}), 6, 30, JPEG_A, 1, 2);
  PlayerThread a, b;
  a.start(jpeg_decode_a, &blue);
  // Blue must be visible before the second player starts, or the mix checked below would have
  // nothing beneath it.
  ASSERT_TRUE(wait_until([] { return near(centre_colour(), 0, 0, 255); }));

  b.start(jpeg_decode_b, &red);
  ASSERT_GE(line("jpeg b image init myalpha = 0"), 0);
  ASSERT_GE(line("fade in thread starting alpha = 0  current screen = 2"), 0);

  // Mid-fade: the new layer is partly opaque over the old picture, which stays fully there.
  ASSERT_TRUE(wait_until([] { return alpha_val[JPEG_B] >= 100; }));
  // The published opacity can run ahead of the display, so the mix is polled. With red at opacity
  // a over solid blue, red is a and blue is 255 - a: at 100 that gives 100 and 155. The sum stays
  // near 255 only while the lower picture is undimmed.
  vt::media::Rgba mix{};
  ASSERT_TRUE(wait_until([&] {
    mix = centre_colour();
    return mix.r > 60 && mix.b > 60;
  }));
  EXPECT_LT(mix.g, 30);
  EXPECT_NEAR(mix.r + mix.b, 255, 40);  // the old picture still opaque beneath
  EXPECT_EQ(read_exit(JPEG_A), 0);

  // At the end of the ramp the previous slot is told to leave and leaves.
  ASSERT_TRUE(wait_until([] { return read_exit(JPEG_A) == 1; }));
  EXPECT_EQ(alpha_val[JPEG_B], 255);
  // The test never raises slot A's flag itself; the finished fade does, and that alone must let
  // this player end.
  ASSERT_TRUE(a.join());
  EXPECT_TRUE(wait_until([] { return near(centre_colour(), 255, 0, 0); }));

  raise_exit(JPEG_B);
  ASSERT_TRUE(b.join());
  EXPECT_GE(line("...leaving jpeg_decode_b thread"), 0);
}

TEST_F(JpegPlayer, ExitDuringFadeStopsItAndLeavesThePreviousAlone) {
  // At 126 the ramp needs 255 * 126 = 32130 sub-steps, which leaves ample time to interrupt it
  // after the first alpha step.
  set_console(1, 1, 126);
  auto rec = make_record(jpeg_fixture("red.jpg", {255, 0, 0}), 7, 126, JPEG_A);
  PlayerThread c;
  c.start(jpeg_decode_c, &rec);
  ASSERT_GE(line("jpeg c image init myalpha = 0"), 0);
  ASSERT_GE(line("fade in thread starting alpha = 0  current screen = 3"), 0);
  ASSERT_TRUE(wait_until([] { return alpha_val[JPEG_C] >= 1; }));

  // The clock starts before the flag is raised, so the measured time covers the whole exit.
  auto t0 = Clock::now();
  raise_exit(JPEG_C);
  ASSERT_TRUE(c.join());
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 150ms);  // the pause before the teardown
  // The player ends its own fade through time_quit, the flag the fade-in samples, and the fade
  // then stops without reaching its end value.
  EXPECT_EQ(time_quit[JPEG_C], 1);
  EXPECT_EQ(read_exit(JPEG_A), 0);  // the stopped fade retires nobody
  EXPECT_LT(alpha_val[JPEG_C], 255);
  EXPECT_GE(line("...leaving jpeg_decode_c thread"), 0);
}

// Stands in for thread creation and reports failure the way pthread_create does, by its return
// value. EAGAIN is 11 on Linux, the number expected in the message.
int refuse_thread(pthread_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(JpegPlayer, FadeThatCannotStartCutsIn) {
  set_console(1, 1, 126);
  vt::players::set_fade_hooks({nullptr, nullptr, refuse_thread});
  auto rec = make_record(jpeg_fixture("red.jpg", {255, 0, 0}), 6, 126, JPEG_A);
  PlayerThread b;
  b.start(jpeg_decode_b, &rec);
  ASSERT_GE(line("cannot start fade in thread (error 11) - cutting in"), 0);
  // Opaque at once and the previous picture told to leave, as a cut does.
  EXPECT_TRUE(wait_until([] { return near(centre_colour(), 255, 0, 0); }));
  EXPECT_TRUE(wait_until([] { return read_exit(JPEG_A) == 1; }));
  EXPECT_EQ(alpha_val[JPEG_B], 255);
  EXPECT_EQ(out().count("fade in thread starting", from_), 0);
  raise_exit(JPEG_B);
  ASSERT_TRUE(b.join());
  // The hooks are global, so they are cleared here for the fades of later tests.
  vt::players::clear_fade_hooks();
}

TEST_F(JpegPlayer, MissingFileShowsTheErrorPicture) {
  auto rec = make_record("/image/nothere.jpg", 5, 0, NO_IMAGE);
  PlayerThread p;
  p.start(jpeg_decode_a, &rec);
  ASSERT_GE(line("File /image/nothere.jpg not found."), 0);
  // Green (0, 200, 0) is the colour of the error picture; the fallback occupies the slot like any
  // other picture until the exit flag is raised.
  EXPECT_TRUE(wait_until([] { return near(centre_colour(), 0, 200, 0); }));
  raise_exit(JPEG_A);
  ASSERT_TRUE(p.join());
  // Falling back to the error picture must not print the message a second time.
  EXPECT_EQ(out().count("File /image/nothere.jpg not found.", from_), 1);
}

TEST_F(JpegPlayer, EntriesThatAreNoStillShowTheErrorPictureWithoutBlocking) {
  const std::string dir = image_dir();
  // Each refused entry that exists says why on stderr; the player's own line stays as it is.
  const struct {
    const char* name;
    // Creates the entry at the given path. An ASSERT that fails in here leaves only this function,
    // and the loop body carries on.
    std::function<void(const std::string&)> make;
    // The end of the player's own message, appended to "File /image/<name> " to form the full
    // expected line.
    const char* line;
    const char* why;  // on stderr
  } cases[] = {
      {"fifo.jpg", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not found.", "is a FIFO"},
      {"zero.jpg", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, "not found.",
       "leads to a character device"},
      {"folder.jpg", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "not found.", "is a folder"},
      {"loop.jpg", [](const std::string& p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); }, "not found.",
       "is a loop of links"},
      {"gone.jpg", [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent/x.jpg", p.c_str()), 0); }, "not found.",
       "is a link to something that does not exist"},
      {"huge.jpg",
       [](const std::string& p) {
         // The temporary stream creates an empty file and closes it at once; truncate then extends
         // it to 67108865 bytes, one more than 64 MiB, the smallest size that must be refused.
         std::ofstream{p};
         ASSERT_EQ(truncate(p.c_str(), (64 << 20) + 1), 0);  // sparse: costs no disk
       },
       "is larger than 64 MiB - showing the error picture", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = out().size();
    // Every case reuses slot A, so the exit flag raised by the one before has to be cleared or the
    // next player would leave immediately.
    reset_shared_state();
    const std::string path = dir + "/" + c.name;
    // Removes what an aborted run may have left, since mkfifo, symlink and mkdir fail on an
    // existing name. A link is removed itself, not its target, so /dev/zero is not touched.
    std::filesystem::remove_all(path);
    c.make(path);
    auto rec = make_record(std::string("/image/") + c.name, 5, 0, NO_IMAGE);
    // Capture begins before the player starts, so that the reason it prints while opening the file
    // is not missed.
    testing::internal::CaptureStderr();
    PlayerThread p;
    p.start(jpeg_decode_a, &rec);
    // The result is stored and asserted only after the capture has been collected. An ASSERT at
    // this point could return with stderr still redirected and the player still running.
    const long at = line(std::string("File /image/") + c.name + " " + c.line);
    EXPECT_TRUE(wait_until([] { return near(centre_colour(), 0, 200, 0); }));
    raise_exit(JPEG_A);
    const bool joined = p.join();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(at, 0);
    ASSERT_TRUE(joined);
    if (c.why) {
      EXPECT_NE(err.find(std::string("io: /image/") + c.name + " " + c.why), std::string::npos) << err;
    }
    std::filesystem::remove_all(path);
  }

  // Links are followed in an operator's root: one that stays inside it, and one to a picture
  // outside it (a media library linked in).
  const std::string outside = std::string(P_tmpdir) + "/vt_players_outside_" + std::to_string(getpid()) + ".jpg";
  jpeg_fixture("target.jpg", {255, 0, 0});
  std::filesystem::copy_file(dir + "/target.jpg", outside, std::filesystem::copy_options::overwrite_existing);
  // A relative target is resolved from the folder that holds the link, so this one stays inside
  // the image root; the next link is absolute and leads out of it.
  ASSERT_EQ(symlink("target.jpg", (dir + "/link.jpg").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/outside.jpg").c_str()), 0);
  for (const char* name : {"/image/link.jpg", "/image/outside.jpg"}) {
    SCOPED_TRACE(name);
    from_ = out().size();
    reset_shared_state();
    auto rec = make_record(name, 5, 0, NO_IMAGE);
    PlayerThread p;
    p.start(jpeg_decode_a, &rec);
    EXPECT_TRUE(wait_until([] { return near(centre_colour(), 255, 0, 0); }));
    raise_exit(JPEG_A);
    ASSERT_TRUE(p.join());
    EXPECT_EQ(out().count("not found.", from_), 0);
  }
  std::filesystem::remove(outside);
}

TEST_F(JpegPlayer, MissingFileNameIsPrintedWithControlCharactersEscaped) {
  // The name holds a line break followed by a complete message about another file. Printed raw, it
  // would look like a second, genuine line.
  auto rec = make_record("/image/no\nFile /image/x.jpg not found.\r", 5, 0, NO_IMAGE);
  PlayerThread p;
  p.start(jpeg_decode_a, &rec);
  ASSERT_GE(line("File /image/no\\nFile /image/x.jpg not found.\\r not found."), 0);
  raise_exit(JPEG_A);
  ASSERT_TRUE(p.join());
  // The escaped line still contains this text in its middle, so the count of 0 is about lines of
  // their own, not about substrings.
  EXPECT_EQ(out().count("File /image/x.jpg not found.", from_), 0);  // no forged line
}

TEST_F(JpegPlayer, UndecodableFileHoldsItsSlot) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The length 10 is needed because the bytes include a zero: built from the plain literal, the
  // string would end after the first four bytes.
  const Case cases[] = {
      {"empty.jpg", ""},
      {"garbage.jpg", std::string(5000, '\x5a')},
      {"truncated.jpg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = out().size();
    reset_shared_state();
    auto rec = make_record(raw_fixture(c.name, c.bytes), 5, 0, JPEG_B);
    PlayerThread p;
    // Taken before the start, so the whole decoder wait falls inside the measurement; the limit of
    // 900 ms leaves a margin below the nominal 1000.
    auto t0 = Clock::now();
    p.start(jpeg_decode_a, &rec);
    ASSERT_GE(line("Port settings did not change. ret=-1"), 0);
    EXPECT_GE(Clock::now() - t0, 900ms);  // the decoder's 1000 ms wait
    // Still held, with its (empty) layer, and cut as a good picture would be.
    EXPECT_TRUE(wait_until([] { return read_exit(JPEG_B) == 1; }));
    // A failed decode must not end the thread: the player keeps its slot until its own exit flag
    // is raised, just as with a good picture.
    EXPECT_FALSE(p.ended);
    raise_exit(JPEG_A);
    ASSERT_TRUE(p.join());
    EXPECT_GE(line("...leaving jpeg_decode_a thread"), 0);
  }
}

TEST_F(JpegPlayer, MissingErrorPictureEndsWithNothingTouched) {
  // With an empty root the error picture is missing as well, so the player has nothing to show and
  // must end on its own; no exit flag is raised before the join.
  use_empty_root(true);
  // 77 is neither end of a ramp, so a player that set the opacity to 0 or 255 before giving up
  // would be noticed.
  alpha_val[JPEG_B] = 77;
  auto rec = make_record("/image/nothere.jpg", 5, 0, JPEG_A);
  PlayerThread p;
  p.start(jpeg_decode_b, &rec);
  ASSERT_TRUE(p.join());
  EXPECT_GE(line("File /image/nothere.jpg not found."), 0);
  EXPECT_EQ(alpha_val[JPEG_B], 77);
  EXPECT_EQ(read_exit(JPEG_A), 0);
  EXPECT_EQ(vt::dispmanx::element_count(), base_elements_);
  // This early end skips the normal way out, and so its closing message too.
  EXPECT_EQ(out().count("...leaving jpeg_decode_b thread", from_), 0);
  use_empty_root(false);
}

TEST_F(JpegPlayer, ComponentThatCannotBeCreatedEndsTheThreadCleanly) {
  const struct {
    const char* component;
    const char* message;
  } cases[] = {{"image_decode", "failure to create image_decode component..."},
               {"video_render", "failure to create video_render component..."}};
  auto path = jpeg_fixture("red.jpg", {255, 0, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    from_ = out().size();
    reset_shared_state();
    // A factory that returns a null pointer makes the creation of this one component fail, while
    // the other keeps working.
    vt::omx::register_factory(c.component, [] { return std::shared_ptr<vt::omx::Component>(); });
    auto rec = make_record(path, 5, 0, JPEG_B);
    PlayerThread p;
    p.start(jpeg_decode_a, &rec);
    ASSERT_TRUE(p.join());
    // The override is dropped within the same round, since the video_render case needs
    // image_decode to be available again.
    vt::omx::register_factory(c.component, nullptr);
    EXPECT_GE(line(c.message), 0);
    EXPECT_EQ(read_exit(JPEG_B), 0);  // the previous picture stays
    EXPECT_EQ(vt::omx::live_components(), 0);
    EXPECT_EQ(vt::omx::core_refcount(), 0);
  }
}

TEST_F(JpegPlayer, ManyCutsAndFadesLeaveNothingBehind) {
  void* (*const routines[3])(void*) = {jpeg_decode_a, jpeg_decode_b, jpeg_decode_c};
  const std::string files[3] = {jpeg_fixture("c0.jpg", {255, 0, 0}), jpeg_fixture("c1.jpg", {0, 255, 0}),
                                jpeg_fixture("c2.jpg", {0, 0, 255})};
  // The threads receive pointers to these records, so the array outlives the loop rounds, and a
  // record is rewritten only after the player that used it has been joined.
  IMAGE_DATA_TYPE_T recs[3];
  PlayerThread players[3];
  set_console(1, 1, 1);
  uint8_t prev = NO_IMAGE;
  for (int i = 0; i < 200; ++i) {
    int k = i % 3;
    uint8_t slot = static_cast<uint8_t>(JPEG_A + k);
    // From the fourth round on, this slot was already told to leave two rounds earlier by its
    // successor, so raising the flag again changes nothing. In the first three rounds no player
    // has run yet and join must still succeed.
    raise_exit(slot);
    ASSERT_TRUE(players[k].join()) << "cycle " << i;
    pthread_mutex_lock(&flag_mutex);
    // Cleared after the join and before the start: earlier, the old player could miss its signal;
    // later, the new one could leave at once.
    exit_flag[slot] = 0;
    pthread_mutex_unlock(&flag_mutex);
    // The layer grows with i, from 5 to 204, so each picture lies above the one it replaces. Even
    // rounds cut and odd ones fade with time 1, which matches the console set above.
    recs[k] = make_record(files[k], 5 + i, (i % 2) ? 1 : 0, prev);
    players[k].start(routines[k], &recs[k]);
    // Cut or fade done: the previous picture is told to leave.
    ASSERT_TRUE(wait_until([prev] { return read_exit(prev) == 1; })) << "cycle " << i;
    prev = slot;
  }
  // The last two pictures are still held when the loop ends, or at least the newest one is, so all
  // three slots are told to leave before the joins.
  for (int k = 0; k < 3; ++k) raise_exit(static_cast<uint8_t>(JPEG_A + k));
  for (auto& p : players) ASSERT_TRUE(p.join());
}

}  // namespace
