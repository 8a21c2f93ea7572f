// The cue loop and the slot rotation, run in-process on the emulated board with stand-in players
// (doubles.h): the console's values are written into the shared control state, the loop thread
// picks them up, and the stand-ins record what the rotation started and told to leave.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "defines.h"
#include "doubles.h"
#include "host/watchdog.h"
#include "image.h"
#include "io/board.h"

namespace fs = std::filesystem;
using cue_doubles::Event;
using cue_doubles::EventType;
using cue_doubles::recorder;

namespace {

// Upper limit for the polling waits below. They return as soon as their condition holds, so a
// passing test does not spend this time.
constexpr auto kWait = std::chrono::seconds(20);

// The three values change under one lock, so a reader that takes dmx_mutex cannot see a mixture.
// Going from 1/1 to 2/2 without it could show 2/1, which the loop would take for a cue of its own.
void set_console(uint8_t folder, uint8_t file, uint32_t fade) {
  pthread_mutex_lock(&dmx_mutex);
  image_source = folder;
  image_select = file;
  time_val = fade;
  pthread_mutex_unlock(&dmx_mutex);
}

// One byte is enough because these tests depend on names and not on picture data. The temporary
// stream is closed at the end of the statement, so the file exists when the call returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Names of a host folder in the order readdir lists them.
std::vector<std::string> listing(const fs::path& dir) {
  // The order is left unsorted because tests compare it with the order in which the loop meets the
  // names. "." and ".." are included, so callers pick out names by prefix or by exact match.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

// Gives each test its own host folder, a reset board and reset doubles. The loop is not started
// here: a test first mounts the stick, creates files and sets flags, then calls start_loop(),
// sends cues with cue() or set_console(), and checks the recorder or the printed lines. TearDown()
// stops the loop even if the test left early.
class CueLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vt-cue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "image/image720");
    fs::create_directories(root_ / "mnt/BOOT");
    fs::create_directories(root_ / "usb");
    // Both error pictures are needed: the 1080 loop falls back to /image/file_error.jpg, the 720
    // loop to /image/image720/file_error.jpg.
    touch(root_ / "image/file_error.jpg");
    touch(root_ / "image/image720/file_error.jpg");
    touch(root_ / "mnt/BOOT/VersionNumber.jpg");
    io::Config c;
    c.root = root_.string();
    // This host folder is what appears as /vistrane once mount_stick() has run. Files put in it
    // earlier become visible to the loop with the mount.
    c.usb = (root_ / "usb").string();
    io::reset_for_test(c);
    cue_doubles::reset();
    // Clears what the test before left on the console, so the loop does not begin by sampling an
    // old cue.
    set_console(0, 0, 0);
    sn_flag = 0;
    xfade_flag = 0;
    for (auto& e : exit_flag) e = 0;
    // The loop's lines go to a file of the test, read back by output().
    fflush(stdout);
    // Keeps the real standard output for TearDown(). The flush just before it sends text buffered
    // earlier to that output instead of into this test's file.
    saved_stdout_ = dup(1);
    int fd = ::open((root_ / "stdout.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Redirecting descriptor 1 itself also catches lines printed by the loop thread. The file
    // stays open through descriptor 1 after fd is closed.
    dup2(fd, 1);
    ::close(fd);
  }

  // The order matters: the loop is joined before its files and its output are taken away, buffered
  // lines are flushed into the test's file before descriptor 1 is restored, and output() reads
  // that file before the folder is removed.
  void TearDown() override {
    stop_loop();
    cue_test::reset();
    fflush(stdout);
    dup2(saved_stdout_, 1);
    ::close(saved_stdout_);
    if (HasFailure()) fprintf(stderr, "---- printed during the test:\n%s----\n", output().c_str());
    fs::remove_all(root_);
  }

  // A failed ASSERT leaves this helper but not the calling test, which then goes on and fails at
  // its first cue from the stick.
  void mount_stick() {
    ASSERT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", 0, nullptr), 0);
    ASSERT_TRUE(io::emu_mounted());
  }

  // Folder N on the stick (host path), created unless `create` is false.
  fs::path folder(int n, bool create = true) {
    // Three digits with leading zeros, so folder 1 is vistrane001, seen by the player as
    // /vistrane/vistrane001.
    char name[32];
    snprintf(name, sizeof name, "vistrane%03d", n);
    fs::path p = root_ / "usb" / name;
    if (create) fs::create_directories(p);
    return p;
  }

  // stop_ is cleared before the thread exists, so the new loop cannot see an earlier stop request.
  // variant720 is captured by value because the parameter is gone once this function returns.
  void start_loop(bool variant720 = false) {
    stop_ = false;
    loop_ = std::thread([this, variant720] { cue_test::run_loop(variant720, stop_); });
  }

  // Does nothing if the loop was never started or has already been joined, so TearDown() can call
  // it unconditionally. The join is required: destroying a std::thread that is still joinable ends
  // the process.
  void stop_loop() {
    if (!loop_.joinable()) return;
    stop_ = true;
    loop_.join();
  }

  // Waits until the loop has run `n` more cycles, i.e. has sampled the console at least n-1 times.
  void settle(int n = 3) {
    // The cycle under way at the call may have sampled the console already, hence one sample fewer
    // than cycles. With n = 3 and the counter at 10 this returns at 13, after at least two fresh
    // samples.
    const uint64_t target = cue_test::cycles() + n;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (cue_test::cycles() < target) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "cue loop stalled";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Sends a cue and waits for the start it causes; returns its record.
  IMAGE_DATA_TYPE_T cue(uint8_t folder, uint8_t file, uint32_t fade) {
    // Counted before the console changes. Otherwise a quick start could already be in the count
    // and the wait would run to its time-out. The count is also the zero-based index of the new
    // start: after two starts, nth_start(ev, 2) is the third.
    const int before = cue_doubles::count(recorder().events(), EventType::Start);
    set_console(folder, file, fade);
    const Event* e = nullptr;
    // Declared out here because e points into this copy of the events and must stay valid until
    // the record is returned by value.
    std::vector<Event> ev;
    bool ok = recorder().wait(
        [&](const std::vector<Event>& all) { return cue_doubles::count(all, EventType::Start) > before; });
    EXPECT_TRUE(ok) << "no player started for folder " << int(folder) << " file " << int(file);
    ev = recorder().events();
    e = cue_doubles::nth_start(ev, before);
    // Without a start the caller gets a zeroed record, so its own checks fail normally instead of
    // reading through a null pointer.
    return e ? e->rec : IMAGE_DATA_TYPE_T{};
  }

  // Searches from the newest event backwards. The result is 0 if nothing has started yet.
  uint8_t last_start_slot() {
    auto ev = recorder().events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it)
      if (it->type == EventType::Start) return it->slot;
    return 0;
  }

  // nth counts from zero: wait_ended(JPEG_A, 1) waits for the second player in that slot to end.
  bool wait_ended(int slot, int nth = 0) {
    return recorder().wait(
        [&](const std::vector<Event>& ev) { return cue_doubles::index_of(ev, EventType::End, slot, nth) >= 0; });
  }

  // Looks at the record as it is now, without waiting, and stays true once a player of the slot
  // has ended, even if a newer one is running there. A check for false therefore often follows
  // settle(), which gives a wrong loop time to act.
  bool ended(int slot) { return cue_doubles::count(recorder().events(), EventType::End, slot) > 0; }

  // Everything printed so far in this test.
  std::string output() {
    // Lines may still sit in the stdio buffer, so they are flushed before the file is read from
    // its beginning.
    fflush(stdout);
    std::ifstream f(root_ / "stdout.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa"
    // occurs twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  // Succeeds with n or more occurrences, counted from the beginning of the test. To wait for a
  // repeated line, pass the total and not the increase.
  bool wait_output(const std::string& what, int n = 1) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (occurrences(output(), what) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  fs::path root_;
  // Atomic because the test thread sets it while the loop thread reads it.
  std::atomic<bool> stop_{false};
  std::thread loop_;
  // Holds the original standard output between SetUp() and TearDown().
  int saved_stdout_ = -1;
};

// ---- Rotation: slots, layers, history and fade time of the first cues.

struct Step {
  const char* file;  // entry in folder 1 that the cue selects (file number = index + 1)
  uint32_t fade;
  uint8_t slot;
  int32_t layer;
  uint8_t previous;
  // Fade time the player is given. It differs from fade where the rotation turns a fade into a
  // cut, as in a video after a video with crossfades off: 20 becomes 0.
  uint32_t record_time;
};

// The steps run in order in one loop, so the expected slot, layer and previous picture of a step
// depend on the steps before it.
struct RotationCase {
  const char* name;
  uint8_t xfade;
  std::vector<Step> steps;
};

// Lets GoogleTest show the case's name in messages instead of a dump of its bytes. It has to be in
// the namespace of the type to be found.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public CueLoop, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, SlotsLayersHistoryAndFadeTime) {
  const RotationCase& c = GetParam();
  // Set after SetUp() has cleared it and before the loop starts, so the first cue already sees it.
  xfade_flag = c.xfade;
  mount_stick();
  fs::path dir = folder(1);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    char name[64];
    // Index 0 with "_a.jpg" gives "001_a.jpg", which file number 1 selects.
    snprintf(name, sizeof name, "%03zu%s", i + 1, c.steps[i].file);
    touch(dir / name);
  }
  start_loop();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("cue " + std::to_string(i + 1));
    const Step& s = c.steps[i];
    // cue() returns only when the start has been recorded, so each step builds on a rotation that
    // has finished the step before.
    IMAGE_DATA_TYPE_T r = cue(1, static_cast<uint8_t>(i + 1), s.fade);
    EXPECT_EQ(last_start_slot(), s.slot);
    EXPECT_EQ(r.layer, s.layer);
    EXPECT_EQ(r.previous_screen, s.previous);
    EXPECT_EQ(r.time, s.record_time);
    EXPECT_EQ(r.source, 1);
    EXPECT_EQ(r.select, i + 1);
    char want[64];
    snprintf(want, sizeof want, "/vistrane/vistrane001/%03zu%s", i + 1, s.file);
    EXPECT_STREQ(r.file_name, want);
  }
}

// Stills and videos rotate through three slots of their own, while layers rise by one per cue
// whatever its kind. In the first case the video takes VIDEO_A on layer 7 and the next still goes
// on with JPEG_C on layer 8. In the second case the fourth video comes round to VIDEO_A again.
INSTANTIATE_TEST_SUITE_P(Cues, Rotation,
                         ::testing::Values(RotationCase{"StillStillVideoStill",
                                                        0,
                                                        {{"_a.jpg", 10, JPEG_A, 5, NO_IMAGE, 10},
                                                         {"_b.jpg", 10, JPEG_B, 6, JPEG_A, 10},
                                                         {"_c.h264", 10, VIDEO_A, 7, JPEG_B, 10},
                                                         {"_d.jpg", 10, JPEG_C, 8, VIDEO_A, 10}}},
                                           RotationCase{"VideoAfterVideoCutsWithoutXfade",
                                                        0,
                                                        {{".h264", 20, VIDEO_A, 5, NO_IMAGE, 20},
                                                         {".h264", 20, VIDEO_B, 6, VIDEO_A, 0},
                                                         {".h264", 20, VIDEO_C, 7, VIDEO_B, 0},
                                                         {".h264", 20, VIDEO_A, 8, VIDEO_C, 0},
                                                         {".jpg", 20, JPEG_A, 9, VIDEO_A, 20},
                                                         {".h264", 20, VIDEO_B, 10, JPEG_A, 20}}},
                                           RotationCase{"VideoAfterVideoFadesWithXfade",
                                                        1,
                                                        {{".h264", 20, VIDEO_A, 5, NO_IMAGE, 20},
                                                         {".h264", 20, VIDEO_B, 6, VIDEO_A, 20},
                                                         {".jpg", 0, JPEG_A, 7, VIDEO_B, 0}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CueLoop, FourthStillReusesSlotAAfterItsPlayerEnded) {
  mount_stick();
  fs::path dir = folder(1);
  // Adding 1000 and dropping the first digit pads with zeros: 1001 becomes "001".
  for (int i = 1; i <= 4; ++i) touch(dir / (std::to_string(1000 + i).substr(1) + ".jpg"));
  start_loop();
  cue(1, 1, 10);
  cue(1, 2, 10);
  cue(1, 3, 10);
  EXPECT_FALSE(ended(JPEG_A)) << "a fading cue retires nothing older than three cues";
  IMAGE_DATA_TYPE_T r = cue(1, 4, 10);
  EXPECT_EQ(last_start_slot(), JPEG_A);
  EXPECT_EQ(r.layer, 8);
  EXPECT_EQ(r.previous_screen, JPEG_C);
  // The events are in the order they were recorded, so comparing two positions shows which
  // happened first. The last argument 1 asks for the second start in slot A.
  auto ev = recorder().events();
  int end_a = cue_doubles::index_of(ev, EventType::End, JPEG_A);
  int second_a = cue_doubles::index_of(ev, EventType::Start, JPEG_A, 1);
  ASSERT_GE(end_a, 0);
  EXPECT_LT(end_a, second_a) << "slot A restarted before its old player ended";
}

TEST_F(CueLoop, StillCutRetiresThePictureTwoCuesBackAtOnce) {
  mount_stick();
  fs::path dir = folder(1);
  touch(dir / "001.jpg");
  touch(dir / "002.jpg");
  touch(dir / "003.jpg");
  start_loop();
  cue(1, 1, 10);
  cue(1, 2, 10);
  // Fade time 0 makes this a cut. With a fade, as in the test above, the picture in slot A would
  // still be there after the third cue.
  cue(1, 3, 0);
  EXPECT_TRUE(wait_ended(JPEG_A));
  // A wrong retirement of JPEG_B would come from the loop, so it gets a few more cycles to show
  // itself before the check.
  settle();
  EXPECT_FALSE(ended(JPEG_B)) << "the picture under the cut is retired by the new player, not the rotation";
}

// ---- Blackout.

TEST_F(CueLoop, BlackoutCutRetiresAllThreeAndRestartsTheHistory) {
  mount_stick();
  fs::path dir = folder(1);
  for (const char* n : {"001.jpg", "002.jpg", "003.h264", "004.jpg"}) touch(dir / n);
  start_loop();
  cue(1, 1, 10);
  cue(1, 2, 10);
  cue(1, 3, 10);
  // Cleared after the three cues, so the sum of 3 checked below shows that the flags were set
  // after this point.
  vampdone_flag_a = 0;
  vampdone_flag_b = 0;
  vampdone_flag_c = 0;
  // File number 0 is the blackout. With fade time 0 it is a cut, so no fade-out may be recorded.
  set_console(1, 0, 0);
  EXPECT_TRUE(wait_ended(JPEG_A));
  EXPECT_TRUE(wait_ended(JPEG_B));
  EXPECT_TRUE(wait_ended(VIDEO_A));
  settle();
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::FadeOut), 0);
  EXPECT_EQ(vampdone_flag_a.load() + vampdone_flag_b.load() + vampdone_flag_c.load(), 3);
  EXPECT_NE(output().find("image_none routine accessed...\n"), std::string::npos);

  // The layer returns to 5 and the history to NO_IMAGE, but the slot does not return to JPEG_A:
  // the two stills before used A and B, so this one gets C.
  IMAGE_DATA_TYPE_T r = cue(1, 4, 10);
  EXPECT_EQ(r.layer, 5);
  EXPECT_EQ(r.previous_screen, NO_IMAGE);
  EXPECT_EQ(last_start_slot(), JPEG_C) << "a blackout leaves the rotation index alone";
}

TEST_F(CueLoop, BlackoutFadeRetiresOlderAtOnceAndFadesTheCurrentOne) {
  mount_stick();
  fs::path dir = folder(2);
  for (const char* n : {"001.jpg", "002.jpg", "003.jpg", "004.jpg"}) touch(dir / n);
  // The value is the number of fade-outs that may end. Raising it to 1 and later to 2 below lets
  // them go one at a time.
  cue_doubles::fade_outs_released = 0;  // every fade-out holds until released
  start_loop();
  cue(2, 1, 10);
  cue(2, 2, 10);
  cue(2, 3, 10);
  set_console(2, 0, 25);
  EXPECT_TRUE(wait_ended(JPEG_A));
  EXPECT_TRUE(wait_ended(JPEG_B));
  ASSERT_TRUE(recorder().wait([](auto& ev) { return cue_doubles::count(ev, EventType::FadeOut) == 1; }));
  auto ev = recorder().events();
  // The wait above makes sure that the event exists, so the index can be used directly.
  const Event& f = ev[cue_doubles::index_of(ev, EventType::FadeOut, JPEG_C)];
  EXPECT_EQ(f.fade.current_screen, JPEG_C);
  EXPECT_EQ(f.fade.prev_screen, NO_IMAGE);
  EXPECT_EQ(f.fade.time, 25u);
  EXPECT_EQ(f.fade.source, 2);
  EXPECT_EQ(f.fade.select, 0);
  settle();
  EXPECT_FALSE(ended(JPEG_C)) << "the current picture leaves only when its fade-out ends";

  // A second fade to black waits for the first fade-out to end.
  IMAGE_DATA_TYPE_T r = cue(2, 4, 10);
  EXPECT_EQ(r.layer, 5);
  set_console(2, 0, 30);
  // The loop has taken up the blackout and now waits for the first fade-out; give a wrong one
  // the time to start a second fade-out anyway.
  ASSERT_TRUE(wait_output("image_none routine accessed...\n", 2));
  // A fixed sleep and not settle(): a loop that is waiting for a thread completes no cycles, so
  // settle() would run into its deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::FadeOut), 1);
  cue_doubles::fade_outs_released = 1;
  EXPECT_TRUE(wait_ended(JPEG_C));
  ASSERT_TRUE(recorder().wait([](auto& ev) { return cue_doubles::count(ev, EventType::FadeOut) == 2; }));
  cue_doubles::fade_outs_released = 2;
  // Index 1, because the first player of JPEG_A already ended at the first blackout.
  EXPECT_TRUE(wait_ended(JPEG_A, 1));
}

// ---- Change test.

TEST_F(CueLoop, ResendIsIgnoredZeroAndBackRestartsOtherFolderIsANewCue) {
  mount_stick();
  touch(folder(1) / "001_show.jpg");
  touch(folder(2) / "001_show.jpg");
  start_loop();
  IMAGE_DATA_TYPE_T first = cue(1, 1, 0);
  set_console(1, 1, 0);
  // Nothing is expected to happen, so there is no event to wait for. Several samples give a loop
  // that wrongly restarts the cue the chance to do so.
  settle(5);
  set_console(1, 1, 40);  // a new fade time alone is no cue
  settle(5);
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::Start), 1);

  // Going through file 0 makes the same number a change again: 1/1, 1/0, 1/1 starts the file a
  // second time, with the history empty.
  set_console(1, 0, 0);
  EXPECT_TRUE(wait_ended(last_start_slot()));
  IMAGE_DATA_TYPE_T again = cue(1, 1, 0);
  EXPECT_STREQ(again.file_name, first.file_name);
  EXPECT_EQ(again.layer, 5);
  EXPECT_EQ(again.previous_screen, NO_IMAGE);

  // Read before the next cue, which replaces it. Folder 2 holds the same file name, so the folder
  // number alone makes the difference.
  uint8_t before = last_start_slot();
  IMAGE_DATA_TYPE_T other = cue(2, 1, 0);
  EXPECT_STREQ(other.file_name, "/vistrane/vistrane002/001_show.jpg");
  EXPECT_NE(last_start_slot(), before);
  EXPECT_EQ(other.previous_screen, before);
}

TEST_F(CueLoop, BlackoutWhileBlackedOutOnlyTouchesSlotZero) {
  mount_stick();
  folder(3);
  folder(4);
  start_loop();
  set_console(3, 0, 20);
  ASSERT_TRUE(recorder().wait([](auto& ev) { return cue_doubles::count(ev, EventType::FadeOut) == 1; }));
  // Only the folder changes, from 3 to 4, yet this counts as a change and runs the blackout again,
  // now with NO_IMAGE as the current picture.
  set_console(4, 0, 20);
  ASSERT_TRUE(recorder().wait([](auto& ev) { return cue_doubles::count(ev, EventType::FadeOut) == 2; }));
  auto ev = recorder().events();
  EXPECT_EQ(ev.back().fade.current_screen, NO_IMAGE);
  EXPECT_EQ(ev.back().fade.source, 4);
  EXPECT_EQ(cue_doubles::count(ev, EventType::Start), 0);
}

// ---- Folder resolution and file kind.

struct LookupCase {
  const char* name;
  bool variant720;
  bool mounted;
  uint8_t folder;
  std::vector<std::string> entries;  // created in the folder that folder number stands for
  // This is the path as the board sees it, below /vistrane or /image, not the host path below
  // root_.
  const char* expect_file;           // player path handed to the rotation
  // False for a rejected file too, because the error picture shown in its place is a still.
  bool expect_video;
  const char* expect_message;     // "" : none of the failure lines
  const char* printed = nullptr;  // name in "The filename is:" if not expect_file
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public CueLoop, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, FindsTheFileAndItsKind) {
  const LookupCase& c = GetParam();
  // Folder 0 means the internal pictures, which lie in a different folder for the 720 loop. For a
  // stick folder an empty entry list leaves the folder out altogether, which is how the case of a
  // missing folder is made.
  fs::path dir = c.folder == 0 ? (c.variant720 ? root_ / "image/image720" : root_ / "image")
                               : folder(c.folder, !c.entries.empty());
  for (const auto& e : c.entries) {
    if (e.back() == '/')
      fs::create_directories(dir / e.substr(0, e.size() - 1));
    else
      touch(dir / e);
  }
  // The entries exist on the host either way. In StickNotMounted the file is therefore there, but
  // the loop cannot reach it.
  if (c.mounted) mount_stick();
  start_loop(c.variant720);
  IMAGE_DATA_TYPE_T r = cue(c.folder, 1, 7);
  EXPECT_STREQ(r.file_name, c.expect_file);
  EXPECT_EQ(r.time, 7u) << "the sampled fade time goes with every cue, error picture included";
  // Relies on the numbering of the slots: those for stills lie below VIDEO_A, those for videos
  // from VIDEO_A upwards.
  EXPECT_EQ(last_start_slot() >= VIDEO_A, c.expect_video);
  std::string out = output();
  // For a rejected file the line names the file that was found, while the player gets the error
  // picture. That is why 001.mp4 has a printed name of its own.
  EXPECT_EQ(occurrences(out, std::string("The filename is: ") + (c.printed ? c.printed : c.expect_file) + "\n"), 1)
      << out;
  for (const std::string m :
       {"we've got an invalid file type!!!!\n", "fatal error opening directory - using default..\n"}) {
    // The case gives only the beginning of the line. An empty one has to be ruled out first, since
    // any text begins with an empty string.
    const bool wanted = *c.expect_message != '\0' && m.rfind(c.expect_message, 0) == 0;
    EXPECT_EQ(occurrences(out, m), wanted ? 1 : 0) << out;
  }
}

const char* const kInvalid = "we've got an invalid file type!!!!";
const char* const kNoDir = "fatal error opening directory";

INSTANTIATE_TEST_SUITE_P(
    Files, Lookup,
    ::testing::Values(
        LookupCase{"UpperCaseJpg", false, true, 1, {"001.JPG"}, "/vistrane/vistrane001/001.JPG", false, ""},
        LookupCase{"H264IsVideo", false, true, 1, {"001.h264"}, "/vistrane/vistrane001/001.h264", true, ""},
        LookupCase{"JBeforeH", false, true, 1, {"001.jh"}, "/vistrane/vistrane001/001.jh", false, ""},
        LookupCase{"HtmlCountsAsVideo", false, true, 1, {"001.html"}, "/vistrane/vistrane001/001.html", true, ""},
        LookupCase{"Mp4IsInvalid",
                   false,
                   true,
                   1,
                   {"001.mp4"},
                   "/image/file_error.jpg",
                   false,
                   kInvalid,
                   "/vistrane/vistrane001/001.mp4"},
        LookupCase{"NoExtensionIsInvalid",
                   false,
                   true,
                   1,
                   {"001"},
                   "/image/file_error.jpg",
                   false,
                   kInvalid,
                   "/vistrane/vistrane001/001"},
        LookupCase{
            "FourthDigitStillMatches", false, true, 7, {"0012.jpg"}, "/vistrane/vistrane007/0012.jpg", false, ""},
        LookupCase{"SubfolderMatches", false, true, 1, {"001.jpgs/"}, "/vistrane/vistrane001/001.jpgs", false, ""},
        LookupCase{
            "NoMatchGivesErrorPicture", false, true, 1, {"002.jpg", "01.jpg"}, "/image/file_error.jpg", false, ""},
        LookupCase{"InternalFolder", false, false, 0, {"001_logo.jpg"}, "/image/001_logo.jpg", false, ""},
        LookupCase{"InternalFolder720", true, false, 0, {"001_logo.h264"}, "/image/image720/001_logo.h264", true, ""},
        LookupCase{"ErrorPicture720",
                   true,
                   false,
                   0,
                   {"001.mp4"},
                   "/image/image720/file_error.jpg",
                   false,
                   kInvalid,
                   "/image/image720/001.mp4"},
        LookupCase{"StickNotMounted", false, false, 3, {"001.jpg"}, "/image/file_error.jpg", false, kNoDir},
        LookupCase{"FolderMissing", false, true, 9, {}, "/image/file_error.jpg", false, kNoDir}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CueLoop, PrefixCollisionFirstListedWins) {
  mount_stick();
  fs::path dir = folder(1);
  // Several names sharing the prefix, of both kinds, so either order is visible.
  for (const char* n : {"001_intro.jpg", "001_intro.h264", "001.jpg", "001b.h264", "001_z.jpg"}) touch(dir / n);
  std::string first;
  // The expected winner is read from the folder itself, because the order of names depends on the
  // file system. It has to be done after the last file is created, since a new entry may change
  // the order.
  for (const auto& n : listing(dir))
    if (n.rfind("001", 0) == 0) {
      first = n;
      break;
    }
  start_loop();
  IMAGE_DATA_TYPE_T r = cue(1, 1, 0);
  EXPECT_EQ(std::string(r.file_name), "/vistrane/vistrane001/" + first);
}

TEST_F(CueLoop, NamesInLinesHaveTheirControlCharactersEscaped) {
  mount_stick();
  fs::path dir = folder(1);
  // A name that would print a second, forged line.
  const std::string name = "001_a\nThe filename is: forged\t\x1b.jpg";
  // The hexadecimal escape in the name ends at the dot, which is not a hexadecimal digit, so the
  // name holds the single character 0x1b followed by ".jpg".
  touch(dir / name);
  start_loop();
  IMAGE_DATA_TYPE_T r = cue(1, 1, 0);
  EXPECT_EQ(std::string(r.file_name), "/vistrane/vistrane001/" + name);  // the player gets it as it is
  EXPECT_TRUE(wait_output("The filename is: /vistrane/vistrane001/001_a\\nThe filename is: forged\\t\\x1b.jpg\n"));
  // A forged line would begin right after a real line break. In the escaped form the text follows
  // a backslash and the letter n, so it is not counted.
  EXPECT_EQ(occurrences(output(), "\nThe filename is: forged"), 0);
}

TEST_F(CueLoop, OverlongPathIsSkippedAndTheScanGoesOn) {
  mount_stick();
  fs::path dir = folder(1);
  // "/vistrane/vistrane001/" is 22 characters; 232 more make the longest path that fits.
  const std::string fits = "002" + std::string(225, 'f') + ".jpg";
  // The lengths differ by one: 3 + 225 + 4 = 232 characters for the name that fits, 233 here. With
  // the 22 of the folder that makes 254 and 255, the two sides of the limit.
  const std::string too_long = "001" + std::string(226, 'x') + ".jpg";
  ASSERT_EQ(22 + fits.size(), 254u);
  touch(dir / fits);
  touch(dir / too_long);
  // A second match for 001 listed after the long one.
  std::string after;
  // Tries names until one is listed after the long one and removes those listed before it. A match
  // left in front would win at once, and the loop would never meet the long name.
  for (int i = 0; i < 64 && after.empty(); ++i) {
    std::string candidate = "001_" + std::to_string(i) + ".h264";
    touch(dir / candidate);
    // Read again in each round, because adding or removing an entry can change the order of the
    // others.
    auto names = listing(dir);
    auto pos_long = std::find(names.begin(), names.end(), too_long);
    auto pos_cand = std::find(names.begin(), names.end(), candidate);
    if (pos_cand > pos_long)
      after = candidate;
    else
      fs::remove(dir / candidate);
  }
  ASSERT_FALSE(after.empty()) << "no name lists after the long one";
  start_loop();
  IMAGE_DATA_TYPE_T r = cue(1, 1, 0);
  EXPECT_EQ(std::string(r.file_name), "/vistrane/vistrane001/" + after);
  EXPECT_NE(output().find("file name too long - skipped: " + too_long + "\n"), std::string::npos);
  // The longest path that fits reaches the player complete, without being cut short.
  r = cue(1, 2, 0);
  EXPECT_EQ(std::string(r.file_name), "/vistrane/vistrane001/" + fits);
}

// ---- Version picture.

TEST_F(CueLoop, VersionPictureShowsOnceAndChangesWait) {
  mount_stick();
  fs::path dir = folder(1);
  touch(dir / "001.jpg");
  touch(dir / "002.h264");
  start_loop();
  cue(1, 1, 10);
  sn_flag = 1;
  set_console(1, 1, 10);
  // The console still says 1/1, so this start comes from sn_flag. The picture cuts in with time 0
  // although the console asks for a fade of 10.
  IMAGE_DATA_TYPE_T v = cue(1, 1, 10);
  EXPECT_STREQ(v.file_name, "/mnt/BOOT/VersionNumber.jpg");
  EXPECT_EQ(v.time, 0u);
  set_console(1, 2, 10);
  settle(10);
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::Start), 2) << "changes wait while the request lasts";
  sn_flag = 0;
  // These are the values already sent above, so what starts here is the change that had been
  // waiting for the flag to clear.
  IMAGE_DATA_TYPE_T r = cue(1, 2, 10);
  EXPECT_STREQ(r.file_name, "/vistrane/vistrane001/002.h264");

  // Ended with the numbers unchanged: the version picture stays until they change.
  sn_flag = 1;
  cue(1, 2, 10);
  sn_flag = 0;
  settle(10);
  // The four starts are 001.jpg, the version picture, 002.h264 and the version picture again.
  // Clearing the flag alone adds none.
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::Start), 4);
  r = cue(1, 1, 0);
  EXPECT_STREQ(r.file_name, "/vistrane/vistrane001/001.jpg");
}

// ---- Threads that cannot be started.

std::atomic<int> starts_left{0};
// fetch_sub returns the value before the subtraction: with 1 left, the first call starts a thread
// and the second fails. The counter goes on below zero, so calls keep failing until a test sets it
// again. Like pthread_create, it returns the error number.
int failing_starter(pthread_t* t, void* (*routine)(void*), void* arg) {
  if (starts_left.fetch_sub(1) <= 0) return EAGAIN;
  return pthread_create(t, nullptr, routine, arg);
}

TEST_F(CueLoop, PlayerThatCannotStartLeavesThePictureAndTheCueCounts) {
  mount_stick();
  fs::path dir = folder(1);
  for (const char* n : {"001.jpg", "002.jpg", "003.jpg", "004.jpg", "005.jpg", "006.jpg"}) touch(dir / n);
  starts_left = 1;
  cue_test::set_thread_starter(failing_starter);
  start_loop();
  cue(1, 1, 10);          // JPEG_A
  // set_console() and not cue(), because cue() would wait for a start that never comes.
  set_console(1, 2, 10);  // JPEG_B cannot start
  settle(5);
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::Start), 1);
  EXPECT_NE(output().find("cannot start player thread for /vistrane/vistrane001/002.jpg"), std::string::npos);
  EXPECT_FALSE(ended(JPEG_A)) << "the picture on screen stays";

  starts_left = 100;
  IMAGE_DATA_TYPE_T r = cue(1, 3, 10);  // the rotation moved on: JPEG_C, over the picture still showing
  EXPECT_EQ(last_start_slot(), JPEG_C);
  EXPECT_EQ(r.previous_screen, JPEG_A);
  // The failed cue used up its slot but no layer: the picture in JPEG_A is on 5, so this one is on
  // 6. The two cues below follow on 7 and 8.
  EXPECT_EQ(r.layer, 6);
  cue(1, 4, 10);      // JPEG_A again
  r = cue(1, 5, 10);  // JPEG_B: never started, so nothing to wait for
  EXPECT_EQ(last_start_slot(), JPEG_B);
  EXPECT_EQ(r.layer, 8);
}

TEST_F(CueLoop, FadeOutThatCannotStartCutsToBlack) {
  mount_stick();
  touch(folder(1) / "001.jpg");
  // The one permitted start goes to the player, so the thread for the fade-out is refused.
  starts_left = 1;
  cue_test::set_thread_starter(failing_starter);
  start_loop();
  cue(1, 1, 10);
  set_console(1, 0, 30);
  EXPECT_TRUE(wait_ended(JPEG_A));
  EXPECT_NE(output().find("cannot start fade out thread"), std::string::npos);
  starts_left = 100;
  // Layer 5 shows that the history began afresh, as it does after a blackout that was a cut from
  // the beginning.
  IMAGE_DATA_TYPE_T r = cue(1, 1, 30);
  EXPECT_EQ(r.layer, 5);
  set_console(1, 0, 30);  // a later fade-out starts and is joined without a hang
  ASSERT_TRUE(recorder().wait([](auto& ev) { return cue_doubles::count(ev, EventType::FadeOut) == 1; }));
}

// ---- Layer limit.

struct LimitCase {
  const char* name;
  const char* third;  // file of the cue that reaches the limit
  uint8_t slot;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LayerLimit : public CueLoop, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LayerLimit, CueThatWouldReachTheFrontWashStartsOnLayer5AsACut) {
  mount_stick();
  fs::path dir = folder(1);
  touch(dir / "001.jpg");
  touch(dir / "002.jpg");
  touch(dir / GetParam().third);
  touch(dir / "004.jpg");
  // Sets the layer the next cue will take. The first two cues then use the last two layers below
  // COLOR_FRONT, and the third would land on COLOR_FRONT itself.
  cue_test::set_current_layer(COLOR_FRONT - 2);
  start_loop();
  EXPECT_EQ(cue(1, 1, 10).layer, COLOR_FRONT - 2);
  EXPECT_EQ(cue(1, 2, 10).layer, COLOR_FRONT - 1);
  IMAGE_DATA_TYPE_T r = cue(1, 3, 10);
  EXPECT_EQ(last_start_slot(), GetParam().slot);
  EXPECT_EQ(r.layer, 5);
  EXPECT_EQ(r.time, 0u) << "below the pictures showing it can only cut";
  EXPECT_EQ(r.previous_screen, JPEG_B) << "the picture showing leaves once the new one is on screen";
  EXPECT_TRUE(wait_ended(JPEG_A)) << "older pictures leave at once";
  EXPECT_NE(output().find("layer limit reached"), std::string::npos);
  // After the wrap the rotation goes on normally from layer 5, with the fade time respected again.
  r = cue(1, 4, 10);
  EXPECT_EQ(r.layer, 6);
  EXPECT_EQ(r.time, 10u);
}

// Stills and videos each reach the limit once. The third cue is the third still, in JPEG_C, or the
// first video, in VIDEO_A.
INSTANTIATE_TEST_SUITE_P(Kinds, LayerLimit,
                         ::testing::Values(LimitCase{"Still", "003.jpg", JPEG_C},
                                           LimitCase{"Video", "003.h264", VIDEO_A}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A console sweeping the file number.

TEST_F(CueLoop, SweepStartsACueForEverySampledChangeAndLeavesNothingBehind) {
  mount_stick();
  fs::path dir = folder(5);
  for (int i = 1; i <= 255; ++i) {
    char name[24];  // any int
    // Odd numbers are stills and even ones videos, so the kind changes with each step and both
    // slot rotations stay busy.
    snprintf(name, sizeof name, "%03d.%s", i, i % 2 ? "jpg" : "h264");
    touch(dir / name);
  }
  // Makes the doubles retire the picture they replaced. Without it the pictures under a fade would
  // not all leave, and the final count of one could not be reached.
  cue_doubles::retire_previous = true;
  start_loop();
  // Stepwise: each value is held until its cue has started.
  for (int i = 1; i <= 255; ++i) {
    // Every third cue is a cut and the others are fades, so both ways of retiring older pictures
    // mix in the sweep.
    IMAGE_DATA_TYPE_T r = cue(5, static_cast<uint8_t>(i), i % 3 == 0 ? 0 : 5);
    ASSERT_EQ(r.select, i);
    ASSERT_EQ(last_start_slot() >= VIDEO_A, i % 2 == 0) << "file " << i;
  }
  // Fast: the values run past faster than the loop samples; the last one must win.
  for (int i = 254; i >= 1; --i) {
    // Begins at 254 because 255 is still on the console and would be no change. Values may be
    // missed here, so set_console() is used and no start is awaited for them.
    set_console(5, static_cast<uint8_t>(i), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // The newest start decides: the sweep is over once the last picture started is file 1.
  ASSERT_TRUE(recorder().wait([](const std::vector<Event>& ev) {
    for (auto it = ev.rbegin(); it != ev.rend(); ++it)
      if (it->type == EventType::Start) return it->rec.select == 1;
    return false;
  }));
  // Only the last picture remains.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  auto running = [] {
    int n = 0;
    for (auto& a : cue_doubles::alive) n += a.load();
    return n;
  };
  // Retired players end in their own time, so the count may stay above one for a moment after the
  // last start.
  while (running() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(running(), 1);
  EXPECT_EQ(cue_doubles::alive[last_start_slot()].load(), 1);
}

// A player retires the picture it replaced once its fade-in is done, which may be after the
// rotation has come round to that picture's slot again: the retire must not reach the newer
// picture there.
TEST_F(CueLoop, LateRetireOfAReplacedPictureSparesTheNewPictureInItsSlot) {
  mount_stick();
  fs::path dir = folder(1);
  for (const char* n : {"001.jpg", "002.jpg", "003.jpg", "004.jpg"}) touch(dir / n);
  cue_doubles::retire_previous = true;
  start_loop();
  cue(1, 1, 10);  // JPEG_A
  // Holds back the retirement that JPEG_B's player makes of the picture it replaced, until
  // release_retire() is called.
  cue_doubles::retire_held_slot = JPEG_B;
  IMAGE_DATA_TYPE_T r = cue(1, 2, 10);  // JPEG_B, fading in over JPEG_A for a long time
  ASSERT_EQ(r.previous_screen, JPEG_A);
  // The rotation may move on only when the retirement is really being held. Otherwise it might
  // already be over and the late case would not be tested.
  ASSERT_TRUE(cue_doubles::wait_retire_held());
  cue(1, 3, 10);      // JPEG_C
  r = cue(1, 4, 10);  // JPEG_A again, a new picture in the slot
  ASSERT_EQ(last_start_slot(), JPEG_A);
  cue_doubles::release_retire();  // JPEG_B's fade-in ends now
  ASSERT_TRUE(wait_ended(JPEG_B)) << "JPEG_C's fade-in retires JPEG_B";
  settle();
  // The one end belongs to the first picture in the slot. A second would mean that the late
  // retirement had hit the new picture.
  EXPECT_EQ(cue_doubles::count(recorder().events(), EventType::End, JPEG_A), 1) << "the new picture was retired";
  EXPECT_EQ(cue_doubles::alive[JPEG_A].load(), 1);
}

// ---- The service watchdog, with a datagram socket of the test's own as systemd's NOTIFY_SOCKET.

class FakeSystemd {
 public:
  // The socket is bound before its path goes into the environment, so a sender that finds
  // NOTIFY_SOCKET also finds a receiver. Binding creates the file at path, which the destructor
  // removes.
  explicit FakeSystemd(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeSystemd() {
    unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    fs::remove(path_);
  }
  // Receives until a message equal to `text` arrives; false after the time-out.
  bool wait_for(const std::string& text) {
    // Messages that do not match are thrown away, so a test has to wait for them in the order they
    // are sent. The comparison covers the whole text: "WATCHDOG=1\nSTATUS=running" does not
    // satisfy a wait for "WATCHDOG=1".
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      for (const std::string& m : receive(50))
        if (m == text) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
  // Every message already queued.
  std::vector<std::string> drain() { return receive(0); }

 private:
  std::vector<std::string> receive(int timeout_ms) {
    std::vector<std::string> got;
    pollfd p{fd_, POLLIN, 0};
    // The time-out applies to the first message only. After that the queue is emptied without
    // waiting, so a timeout_ms of 0 takes just what is already there.
    while (::poll(&p, 1, got.empty() ? timeout_ms : 0) == 1) {
      char b[512];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n < 0) break;
      got.emplace_back(b, size_t(n));
    }
    return got;
  }
  fs::path path_;
  int fd_ = -1;
};

// A player start that holds the cue loop until released, once armed: a loop wedged in a call.
struct Wedge {
  // Guards the three flags below, which the test thread and the loop thread share.
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, entered = false, released = false;
};
Wedge wedge;
// Reports that it was entered, then waits with the mutex given up, so the test can take it to set
// released. That flag stays set, so later starts pass straight through although armed is still
// true.
int wedging_starter(pthread_t* t, void* (*routine)(void*), void* arg) {
  std::unique_lock lk(wedge.m);
  if (wedge.armed) {
    wedge.entered = true;
    wedge.cv.notify_all();
    wedge.cv.wait(lk, [] { return wedge.released; });
  }
  return pthread_create(t, nullptr, routine, arg);
}

TEST_F(CueLoop, WatchdogIsFedOnlyWhileTheLoopCycles) {
  mount_stick();
  touch(folder(1) / "001.jpg");
  cue_test::set_thread_starter(wedging_starter);
  // Needed before notify_ready() and the watchdog, which report to this socket. Being declared
  // before the watchdog, it is also destroyed after it.
  FakeSystemd systemd(root_ / "notify");
  start_loop();
  vt::host::notify_ready();
  ASSERT_TRUE(systemd.wait_for("READY=1"));
  // The compositor's part is an acknowledging stand-in here: a pass for each prompt.
  std::atomic<uint64_t> compositor{0};
  // A part has a name, a progress counter and a prompt. The cue loop has no prompt and must
  // advance by itself, while the other counter rises when prompted, so a halt can be blamed on the
  // cue loop alone.
  vt::host::Watchdog dog({{"cue loop", cue_loop_passes, {}},
                          {"compositor", [&] { return compositor.load(); }, [&] { compositor.fetch_add(1); }}},
                         std::chrono::milliseconds(50));
  ASSERT_TRUE(systemd.wait_for("WATCHDOG=1"));

  {
    std::unique_lock lk(wedge.m);
    wedge.armed = true;
  }
  // The start is going to be held, so cue() would wait in vain. The wait below on entered shows
  // that the loop is stuck.
  set_console(1, 1, 0);
  {
    std::unique_lock lk(wedge.m);
    ASSERT_TRUE(wedge.cv.wait_for(lk, kWait, [] { return wedge.entered; })) << "the cue never started";
  }
  // Two checks after the wedge the loop has stood still for a whole period: from then on, no
  // notification, and systemd is told why.
  const auto wait_checks = [&](uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (dog.checks() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return dog.checks() >= n;
  };
  const uint64_t wedged_at = dog.checks();
  ASSERT_TRUE(wait_checks(wedged_at + 2));
  // The first two checks may still include a feed for cycles made before the loop stuck. These
  // messages are set aside, and only those of the four checks after them must hold no WATCHDOG=1.
  std::vector<std::string> seen = systemd.drain();
  ASSERT_TRUE(wait_checks(wedged_at + 6));
  const std::vector<std::string> later = systemd.drain();
  EXPECT_EQ(std::count(later.begin(), later.end(), "WATCHDOG=1"), 0) << "fed while the cue loop was wedged";
  // The status may have been sent in either stretch, so both are searched for it.
  seen.insert(seen.end(), later.begin(), later.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "STATUS=no progress: cue loop"), seen.end());

  {
    std::unique_lock lk(wedge.m);
    wedge.released = true;
  }
  wedge.cv.notify_all();
  // Feed and new status arrive as one message. A plain WATCHDOG=1 left from earlier cannot be
  // mistaken for it.
  EXPECT_TRUE(systemd.wait_for("WATCHDOG=1\nSTATUS=running")) << "not fed again once the loop went on";
  EXPECT_TRUE(
      recorder().wait([](const std::vector<Event>& ev) { return cue_doubles::count(ev, EventType::Start) == 1; }));
}

// What systemd's environment asks for: a watchdog only with a readable WATCHDOG_USEC meant for us.
TEST(Watchdog, StartsOnlyWhenSystemdAsksForIt) {
  const std::string me = std::to_string(getpid());
  struct Case {
    const char* usec;  // null: unset
    std::string pid;   // empty: unset
    bool ok, started;
  } cases[] = {
      {nullptr, "", true, false},  {"3000000", "", true, true},
      {"3000000", me, true, true}, {"3000000", "1", true, false},  // meant for another process
      {"abc", "", false, false},   {"0", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + (c.usec ? c.usec : "(unset)") + " WATCHDOG_PID=" + c.pid);
    // Both variables are set or removed for each case, so nothing carries over from the case
    // before or from the environment of the test run.
    c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
    c.pid.empty() ? unsetenv("WATCHDOG_PID") : setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    auto dog = vt::host::Watchdog::start({{"part", [] { return uint64_t(0); }, {}}});
    // There are three outcomes: an error for an unreadable or zero period, success with a null
    // pointer if no watchdog is asked of this process, and success with a running one.
    EXPECT_EQ(dog.ok(), c.ok) << (dog.ok() ? "" : dog.error());
    if (dog.ok()) {
      EXPECT_EQ(dog.value() != nullptr, c.started);
    }
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
