// The cue engine end to end: the real binary on the emulated board, driven through the raw DMX
// socket, checked through its printed lines and snapshots of the composed screen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "show.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFadeIn = "fade in thread starting";
constexpr const char* kNone = "image_none routine accessed...";
constexpr const char* kFilename = "The filename is: ";

#define ASSERT_LINE(p, text, after)                                                                      \
  ASSERT_TRUE((p).wait_line((text), test::kDefaultTimeout, (after))) << "no line \"" << (text) << "\"\n" \
                                                                     << (p).transcript()
#define ASSERT_SCREEN(p, colour)                                            \
  do {                                                                      \
    std::string seen_;                                                      \
    ASSERT_TRUE(wait_screen((p), (colour), &seen_)) << "screen: " << seen_; \
  } while (0)

// Negative checks need the player to have had its chance: the cue loop samples every 5 ms.
void grace() { std::this_thread::sleep_for(300ms); }

// Waits until a fade to black has taken the picture of colour `c` part of the way: its centre
// between 15 % and 75 % of its full brightness.
bool wait_part_faded(test::Player& p, Rgb c) {
  const int full = c.r + c.g + c.b;
  return test::wait_until([&] {
    auto s = p.snapshot();
    if (!s || s->width == 0) return false;
    const int x = s->width / 2, y = s->height / 2;
    const int now = s->r(x, y) + s->g(x, y) + s->b(x, y);
    return now * 100 >= full * 15 && now * 100 <= full * 75;
  });
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

TEST(CueE2E, FirstCuesUseTheirSlotsAndLayersAndShowInTurn) {
  Show show;
  show.still("/image/001.jpg", colour_of(1));
  show.still("/image/002.jpg", colour_of(2));
  show.clip("/image/003.h264", colour_of(3));
  show.still("/image/004.jpg", colour_of(4));
  show.still("/image/005.jpg", colour_of(5));
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  struct Step {
    uint8_t file;
    uint16_t fade;
    const char* start;
  };
  const Step steps[] = {
      {1, 0, "...in jpeg_a thread...  layer = 5"},
      {2, 3, "...in jpeg_b thread...  layer = 6"},  // still after still fades
      {3, 3, "In video thread A...  layer = 7"},    // video after still fades
      {4, 3, "...in jpeg_c thread...  layer = 8"},  // still after video fades
      {5, 0, "...in jpeg_a thread...  layer = 9"},  // the fourth still reuses slot A
  };
  Console c;
  for (const Step& s : steps) {
    SCOPED_TRACE("file " + std::to_string(s.file));
    size_t m = p->mark();
    c.file = s.file;
    c.fade = s.fade;
    ASSERT_TRUE(send(*p, c));
    ASSERT_LINE(*p, s.start, m);
    if (s.fade) {
      ASSERT_LINE(*p, kFadeIn, m);
    }
    ASSERT_SCREEN(*p, colour_of(s.file));
    if (!s.fade) {
      EXPECT_EQ(p->count(kFadeIn, m), 0);
    }
  }
  long left_a = p->find("...leaving jpeg_decode_a thread");
  long second_a = p->find("...in jpeg_a thread...  layer = 9");
  ASSERT_GE(left_a, 0) << p->transcript();
  EXPECT_LT(left_a, second_a) << "slot A restarted before its old player ended\n" << p->transcript();
}

class VideoAfterVideo : public ::testing::TestWithParam<int> {};

TEST_P(VideoAfterVideo, CutsInPersonality1AndFadesInPersonality4) {
  const int personality = GetParam();
  Show show;
  show.clip("/image/001.h264", colour_of(1));
  show.clip("/image/002.h264", colour_of(2));
  auto p = show.start(launch(personality));
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  c.fade = 3;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "In video thread A...  layer = 5", 0);
  ASSERT_SCREEN(*p, colour_of(1));
  size_t m = p->mark();
  c.file = 2;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "In video thread B...  layer = 6", m);
  ASSERT_SCREEN(*p, colour_of(2));
  if (personality == 4) {
    EXPECT_GE(p->find("Video Crossfades Enabled"), 0);
    ASSERT_LINE(*p, kFadeIn, m);
  } else {
    EXPECT_EQ(p->count(kFadeIn, m), 0) << p->transcript();
  }
  ASSERT_LINE(*p, "...leaving video_decode_a thread", m);
}

INSTANTIATE_TEST_SUITE_P(Personality, VideoAfterVideo, ::testing::Values(1, 4));

TEST(CueE2E, BlackoutCutRetiresAllThreeAtOnceAndRestartsOnLayer5) {
  Show show;
  for (int i = 1; i <= 4; ++i) show.still("/image/00" + std::to_string(i) + ".jpg", colour_of(i));
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, colour_of(1));
  // Two slow fades that never finish: three pictures stay on screen.
  for (uint8_t f : {2, 3}) {
    size_t m = p->mark();
    c.file = f;
    c.fade = 250;
    ASSERT_TRUE(send(*p, c));
    ASSERT_LINE(*p, kFadeIn, m);
  }
  size_t m = p->mark();
  c.file = 0;
  c.fade = 0;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, kNone, m);
  for (const char* slot : {"a", "b", "c"})
    ASSERT_LINE(*p, std::string("...leaving jpeg_decode_") + slot + " thread", m);
  ASSERT_SCREEN(*p, kBlack);
  m = p->mark();
  c.file = 4;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "...in jpeg_a thread...  layer = 5", m);
  ASSERT_SCREEN(*p, colour_of(4));
}

TEST(CueE2E, BlackoutFadeRetiresTheOlderAtOnceAndFadesTheCurrentOne) {
  Show show;
  for (int i = 1; i <= 4; ++i) show.still("/image/00" + std::to_string(i) + ".jpg", colour_of(i));
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, colour_of(1));
  size_t m = p->mark();
  c.file = 2;
  c.fade = 250;  // interrupted: nothing tells picture 1 to leave
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, kFadeIn, m);
  c.file = 3;
  c.fade = 3;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, colour_of(3));
  ASSERT_LINE(*p, "...leaving jpeg_decode_b thread", m);
  EXPECT_EQ(p->count("...leaving jpeg_decode_a thread", m), 0);

  m = p->mark();
  c.file = 0;
  c.fade = 40;  // about 3 s to black
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, kNone, m);
  ASSERT_LINE(*p, "...leaving jpeg_decode_a thread", m);
  EXPECT_EQ(p->count("...leaving jpeg_decode_c thread", m), 0) << "the current picture left before its fade";
  ASSERT_SCREEN(*p, kBlack);
  ASSERT_LINE(*p, "...leaving jpeg_decode_c thread", m);

  m = p->mark();
  c.file = 4;
  c.fade = 0;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "layer = 5", m);
  ASSERT_SCREEN(*p, colour_of(4));

  // A fade to black cut short by the next cue: the half-faded picture (file 2, layer 6) is gone
  // by the time the new one (file 3, back on layer 5, beneath it) is up.
  c.file = 2;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, colour_of(2));
  m = p->mark();
  c.file = 0;
  c.fade = 126;  // 10 s to black
  ASSERT_TRUE(send(*p, c));
  ASSERT_TRUE(wait_part_faded(*p, colour_of(2))) << p->transcript();
  c.file = 3;
  c.fade = 0;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "layer = 5", m);
  ASSERT_SCREEN(*p, colour_of(3));
  ASSERT_LINE(*p, "...leaving jpeg_decode_b thread", m);

  // A blackout cut short by another blackout (the folder changes, the file stays 0): the screen
  // still reaches black.
  m = p->mark();
  c.file = 0;
  c.fade = 126;
  ASSERT_TRUE(send(*p, c));
  ASSERT_TRUE(wait_part_faded(*p, colour_of(3))) << p->transcript();
  c.folder = 1;
  c.fade = 3;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, kBlack);
  ASSERT_LINE(*p, "...leaving jpeg_decode_c thread", m);
}

TEST(CueE2E, FolderAndFileSelection) {
  Show show;
  show.still("/vistrane/vistrane001/001.jpg", colour_of(11));
  show.still("/vistrane/vistrane002/001.jpg", colour_of(12));
  show.still("/vistrane/vistrane003/001_x.jpg", colour_of(13));
  show.still("/vistrane/vistrane003/001_y.jpg", colour_of(14));
  show.still("/vistrane/vistrane004/001.JPG", colour_of(15));
  show.clip("/vistrane/vistrane004/002.h264", colour_of(16));
  show.other("/vistrane/vistrane004/003.mp4");
  show.other("/vistrane/vistrane004/004");
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;

  auto cue = [&](uint8_t folder, uint8_t file) {
    size_t m = p->mark();
    c.folder = folder;
    c.file = file;
    EXPECT_TRUE(send(*p, c));
    return m;
  };

  size_t m = cue(1, 1);
  ASSERT_LINE(*p, "The filename is: /vistrane/vistrane001/001.jpg", m);
  ASSERT_SCREEN(*p, colour_of(11));

  // Re-sending the same folder and file does nothing.
  m = p->mark();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*p, c));
  grace();
  EXPECT_EQ(p->count(kFilename, m), 0) << p->transcript();

  // File 0 and back restarts the same file.
  m = cue(1, 0);
  ASSERT_LINE(*p, kNone, m);
  ASSERT_SCREEN(*p, kBlack);
  m = cue(1, 1);
  ASSERT_LINE(*p, "The filename is: /vistrane/vistrane001/001.jpg", m);
  ASSERT_LINE(*p, "layer = 5", m);
  ASSERT_SCREEN(*p, colour_of(11));

  // The same file number in another folder is a new cue.
  m = cue(2, 1);
  ASSERT_LINE(*p, "The filename is: /vistrane/vistrane002/001.jpg", m);
  ASSERT_SCREEN(*p, colour_of(12));

  // Two files sharing the prefix: the one listed first wins.
  std::string first;
  for (const auto& n : listing(show.host("/vistrane/vistrane003")))
    if (n.rfind("001", 0) == 0) {
      first = n;
      break;
    }
  m = cue(3, 1);
  ASSERT_LINE(*p, "The filename is: /vistrane/vistrane003/" + first, m);
  ASSERT_SCREEN(*p, first == "001_x.jpg" ? colour_of(13) : colour_of(14));

  // The kind by extension.
  m = cue(4, 1);
  ASSERT_LINE(*p, "...in jpeg_", m);
  ASSERT_SCREEN(*p, colour_of(15));
  m = cue(4, 2);
  ASSERT_LINE(*p, "In video thread", m);
  ASSERT_SCREEN(*p, colour_of(16));
  for (uint8_t f : {3, 4}) {
    m = cue(4, f);
    ASSERT_LINE(*p, "we've got an invalid file type!!!!", m);
    ASSERT_LINE(*p, "...in jpeg_", m);
    ASSERT_SCREEN(*p, kErrorColour);
  }

  // A folder missing from the stick.
  m = cue(7, 1);
  ASSERT_LINE(*p, "fatal error opening directory - using default..", m);
  ASSERT_LINE(*p, "The filename is: /image/file_error.jpg", m);
}

TEST(CueE2E, StickNotMountedGivesTheErrorPicture) {
  Show show;
  show.still("/vistrane/vistrane001/001.jpg", colour_of(1));
  auto p = show.start(launch(1, false));
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.folder = 1;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "fatal error opening directory - using default..", 0);
  ASSERT_LINE(*p, "The filename is: /image/file_error.jpg", 0);
  ASSERT_SCREEN(*p, kErrorColour);
}

// Things on a stick that are not media files (a FIFO, devices, a folder, a file too large to be a
// still, a clip of zero bytes): each gives the error picture or its player's failure line (and a
// line on stderr saying why for one that exists), never a hang, and the next cue from the desk is
// acted on within a second. Links in an operator's --usb tree are followed, out of it too.
TEST(CueE2E, HostileStickEntriesNeitherHangNorStopTheShow) {
  Show show;
  const std::string dir = "/vistrane/vistrane001/";
  show.still(dir + "009.jpg", colour_of(9));
  show.still("/image/099.jpg", colour_of(99));  // outside the stick
  show.clip(dir + "011.h264", colour_of(11));
  show.clip(dir + "012.h264", colour_of(12));
  const std::string host = show.host("/vistrane/vistrane001") + "/";
  ASSERT_EQ(mkfifo((host + "001_x.jpg").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((host + "002_x.h264").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (host + "003.jpg").c_str()), 0);
  ASSERT_EQ(symlink("/dev/urandom", (host + "004.h264").c_str()), 0);
  ASSERT_EQ(mkdir((host + "005.jpg").c_str(), 0755), 0);
  std::ofstream{host + "006.jpg"};
  ASSERT_EQ(truncate((host + "006.jpg").c_str(), (64 << 20) + 1), 0);  // sparse: costs no disk
  ASSERT_EQ(symlink((show.host("/image") + "/099.jpg").c_str(), (host + "007.jpg").c_str()), 0);  // followed
  ASSERT_EQ(symlink("009.jpg", (host + "008.jpg").c_str()), 0);  // stays on the stick: followed
  std::ofstream{host + "010.h264"};
  ASSERT_EQ(mkdir(show.host("/vistrane/png").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((show.host("/vistrane/png") + "/001_x\nfake.png").c_str(), 0644), 0);
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.folder = 1;

  // Sends file `f`; the cue loop must take it up within a second.
  auto cue = [&](uint8_t f) {
    const size_t m = p->mark();
    c.file = f;
    EXPECT_TRUE(send(*p, c));
    char name[64];
    snprintf(name, sizeof name, "The filename is: %s%03d", dir.c_str(), f);
    EXPECT_TRUE(p->wait_line(name, 1s, m)) << "cue " << int(f) << " not taken within a second\n" << p->transcript();
    return m;
  };

  cue(9);
  ASSERT_SCREEN(*p, colour_of(9));
  const struct {
    uint8_t file;
    const char* why;  // on stderr, after "io: /vistrane/vistrane001/NNN..."
  } refused[] = {
      {1, "_x.jpg is a FIFO"}, {3, ".jpg leads to a character device"}, {5, ".jpg is a folder"}, {6, nullptr}};
  for (const auto& r : refused) {
    SCOPED_TRACE("file " + std::to_string(r.file));
    const size_t m = cue(r.file);
    ASSERT_LINE(*p, r.file == 6 ? "is larger than 64 MiB - showing the error picture" : "not found.", m);
    char why[128];
    if (r.why) {
      snprintf(why, sizeof why, "io: %s%03d%s", dir.c_str(), r.file, r.why);
      EXPECT_TRUE(p->wait_line(why, test::kDefaultTimeout, m)) << p->transcript();
    }
    ASSERT_SCREEN(*p, kErrorColour);
    cue(9);
    ASSERT_SCREEN(*p, colour_of(9));
  }
  cue(7);
  ASSERT_SCREEN(*p, colour_of(99));
  cue(8);
  ASSERT_SCREEN(*p, colour_of(9));
  for (uint8_t f : {2, 4}) {
    const size_t m = cue(f);
    ASSERT_TRUE(p->wait_regex("video . file open failure", test::kDefaultTimeout, m)) << p->transcript();
  }
  ASSERT_SCREEN(*p, colour_of(9));  // the previous picture stays

  // The zero-byte clip's player waits for a format that never comes; told to leave two cues
  // later, it ends at once, so reusing its slot does not hold the next cue up.
  cue(10);
  cue(11);
  ASSERT_SCREEN(*p, colour_of(11));
  cue(12);
  ASSERT_SCREEN(*p, colour_of(12));
  cue(10);  // reuses the zero-byte clip's slot
  cue(9);
  ASSERT_SCREEN(*p, colour_of(9));

  // An overlay that is a FIFO: the loader refuses it and goes on. Its name prints on one line.
  size_t m = p->mark();
  c.png = 1;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "The filename is: /vistrane/png/001_x\\nfake.png", m);
  ASSERT_LINE(*p, "loadpng: can't open file for reading", m);
  cue(12);
}

TEST(CueE2E, VersionPictureShowsOnceWhileRequestedAndChangesWait) {
  Show show;
  show.still("/image/001.jpg", colour_of(1));
  show.clip("/image/002.h264", colour_of(2));
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, colour_of(1));

  size_t m = p->mark();
  c.control = 255;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "...in jpeg_", m);
  ASSERT_SCREEN(*p, kVersionColour);
  c.file = 2;
  ASSERT_TRUE(send(*p, c));
  grace();
  EXPECT_EQ(p->count(kFilename, m), 0) << p->transcript();
  EXPECT_EQ(p->count("...in jpeg_", m) + p->count("In video thread", m), 1) << "shown once";

  m = p->mark();
  c.control = 0;
  ASSERT_TRUE(send(*p, c));
  ASSERT_LINE(*p, "The filename is: /image/002.h264", m);
  ASSERT_SCREEN(*p, colour_of(2));
}

// A console sweeping the file number up and down while stills and videos alternate.
TEST(CueE2E, SweepMakesEverySampledChangeACueAndLeavesOnlyTheLast) {
  Show show;
  for (int i = 1; i <= 255; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/image/%03d.%s", i, i % 2 ? "jpg" : "h264");
    if (i % 2)
      show.still(name, colour_of(i));
    else
      show.clip(name, colour_of(i));
  }
  auto p = show.start();
  ASSERT_TRUE(p);
  NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(send(*p, c));
  ASSERT_SCREEN(*p, colour_of(1));
  std::vector<int> sent;
  for (int i = 2; i <= 255; ++i) sent.push_back(i);
  for (int i = 254; i >= 1; --i) sent.push_back(i);
  size_t m = p->mark();
  for (int f : sent) {
    c.file = static_cast<uint8_t>(f);
    ASSERT_TRUE(send(*p, c));
    std::this_thread::sleep_for(2ms);  // the console's frame pace
  }
  ASSERT_LINE(*p, "The filename is: /image/001.jpg", m);
  ASSERT_SCREEN(*p, colour_of(1));

  // The cues are the sent values, in order (a subsequence), and each started one player.
  std::vector<int> cues;
  const std::regex re("The filename is: /image/(\\d{3})\\.");
  auto lines = p->lines();
  for (size_t i = m; i < lines.size(); ++i) {
    const std::string& line = lines[i].text;
    std::smatch mm;
    if (std::regex_search(line, mm, re)) cues.push_back(std::stoi(mm[1]));
  }
  ASSERT_FALSE(cues.empty());
  EXPECT_EQ(cues.back(), 1);
  size_t k = 0;
  for (int f : sent)
    if (k < cues.size() && cues[k] == f) ++k;
  EXPECT_EQ(k, cues.size()) << "cues out of order or not sent";
  auto starts = [&](size_t from) { return p->count("...in jpeg_", from) + p->count("In video thread", from); };
  auto leaves = [&](size_t from) {
    return p->count("...leaving jpeg_decode_", from) + p->count("...leaving video_decode_", from);
  };
  ASSERT_TRUE(test::wait_until([&] { return starts(m) == static_cast<int>(cues.size()); }));
  // Nothing but the last picture remains: every player of the run, the first cue's included, has
  // left but one.
  EXPECT_TRUE(test::wait_until([&] { return leaves(0) == starts(0) - 1; }, 60s))
      << starts(0) << " started, " << leaves(0) << " left\n";
  ASSERT_SCREEN(*p, colour_of(1));
  printf("sweep: %zu values sent, %zu cues\n", sent.size(), cues.size());
}

}  // namespace
}  // namespace vt::e2e
