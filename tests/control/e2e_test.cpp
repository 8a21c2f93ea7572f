// The vistrane binary on the emulated board: start-up order, settings, frames, mount, failures.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "media_jpeg.h"
#include "media_png.h"

namespace {

using namespace std::chrono_literals;
using vt::test::Player;
using vt::test::TempDir;

std::array<uint8_t, 16> channels(std::initializer_list<std::pair<int, uint8_t>> set) {
  std::array<uint8_t, 16> c{};
  c[0] = 255;  // dimmer open
  for (auto [i, v] : set) c[i] = v;
  return c;
}

// One root per test process with the internal overlay pictures the overlay set-up needs.
const std::string& shared_root() {
  static TempDir root;
  static bool made = [] {
    std::string error;
    if (!vt::media::make_internal_png(root / "image", &error)) ADD_FAILURE() << error;
    // Internal file 205 is what a percent console reaches with folder 100 % and file 5 %.
    if (!vt::media::write_jpeg(root / "image/205_percent.jpg", vt::media::Picture(64, 64, {200, 0, 0, 255}), 90,
                               vt::media::JpegKind::Baseline, &error))
      ADD_FAILURE() << error;
    return true;
  }();
  (void)made;
  return root.path();
}

std::vector<std::string> base_args(const TempDir& dir) {
  return {"--dmx", "raw:" + (dir / "dmx.sock"), "--root", shared_root(), "--display", "headless"};
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// Ends the player and checks that no sanitizer spoke.
void finish(Player& p) {
  p.stop();
  EXPECT_EQ(p.sanitizer_report(), "") << p.transcript();
}

// Index of the first standard-output line equal to `text` at or after `from`, or -1.
long out_index(const std::vector<std::string>& out, const std::string& text, long from = 0) {
  for (size_t i = static_cast<size_t>(from); i < out.size(); ++i)
    if (out[i] == text) return static_cast<long>(i);
  return -1;
}

TEST(Startup, PersonalityFourAndResolutionZero) {
  TempDir dir;
  Player p(Player::Options{
      with(base_args(dir), {"--personality", "4", "--resolution", "0"}), {{"VISTRANE_TRACE", "1"}}, {}});
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({})), "image_source = ", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("All threads created...  entering sleep loop", 30s)) << p.transcript();

  auto out = p.out_lines();
  EXPECT_EQ(out_index(out, "GPIO_25 = 0"), 0);
  EXPECT_EQ(out_index(out, "GPIO_27 = 0"), 1);
  long a = out_index(out, "DMX Personality setting = 4");
  long b = out_index(out, "Video Crossfades Enabled", a);
  long c = out_index(out, "DeVamp Enabled", b);
  long d = out_index(out, "Vistrane screen resolution setting = 0", c);
  long e = out_index(out, "image_source = 0", d);
  long f = out_index(out, "Mount failure", e);  // no stick: tried once after 3 s
  long g = out_index(out, "All threads created...  entering sleep loop", f);
  EXPECT_TRUE(a == 2 && b == a + 1 && c == b + 1 && d == c + 1 && e > d && f > e && g > f) << p.transcript();
  EXPECT_EQ(p.count("...in hold loop for USB mount"), 0);
  // No TV service and no 3 s pause.
  EXPECT_EQ(p.count("tv: "), 0) << p.transcript();
  // The overlay set-up follows the settings at once (its own work is not part of the gap).
  auto gap = p.line_time(static_cast<size_t>(p.find("trace: overlay init 1080"))) -
             p.line_time(static_cast<size_t>(p.find("Vistrane screen resolution setting")));
  EXPECT_LT(gap, 2s);
  finish(p);
}

TEST(Startup, ResolutionSevenForcesCea32AndRuns1080) {
  TempDir dir;
  Player p(
      Player::Options{with(base_args(dir), {"--resolution", "7", "--mode", "1280x720", "--snapshot", dir / "s.png"}),
                      {{"VISTRANE_TRACE", "1"}},
                      {}});
  ASSERT_TRUE(p.wait_line("tv: HDMI mode CEA 32 1920x1080 forced", 30s)) << p.transcript();
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({})), "image_source = 0", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("trace: display threads 1080", 30s)) << p.transcript();
  EXPECT_EQ(p.count("trace: overlay init 1080"), 1);
  auto out = p.out_lines();
  EXPECT_EQ(out_index(out, "GPIO_22 = 0"), 0);
  EXPECT_EQ(out_index(out, "GPIO_23 = 0"), 1);
  EXPECT_EQ(out_index(out, "GPIO_24 = 0"), 2);
  EXPECT_EQ(out_index(out, "DMX Personality setting = 1"), 3);
  EXPECT_EQ(out_index(out, "Vistrane screen resolution setting = 7"), 4);
  EXPECT_EQ(p.count("Video Crossfades Enabled"), 0);
  // The display took the forced mode instead of its boot mode.
  auto screen = p.snapshot();
  ASSERT_TRUE(screen) << p.transcript();
  EXPECT_EQ(screen->width, 1920);
  EXPECT_EQ(screen->height, 1080);
  // The 3 s pause after the mode change. Both lines come through standard error, so they are read
  // in order by one reader; line times are taken on reading, so allow a little scheduling slack.
  auto gap = p.line_time(static_cast<size_t>(p.find("trace: overlay init 1080"))) -
             p.line_time(static_cast<size_t>(p.find("tv: HDMI mode CEA 32 1920x1080 forced")));
  EXPECT_GE(gap, 2900ms);
  finish(p);
}

TEST(Startup, OtherResolutionsForceTheirModeAndRun720) {
  struct Case {
    const char* setting;
    const char* tv_line;
    int width, height;
  };
  for (Case c : {Case{"1", "tv: HDMI mode CEA 4 1280x720 forced", 1280, 720},
                 Case{"4", "tv: HDMI mode DMT 9 800x600 forced", 800, 600}}) {
    SCOPED_TRACE(c.setting);
    TempDir dir;
    Player p(Player::Options{
        with(base_args(dir), {"--resolution", c.setting, "--snapshot", dir / "s.png"}), {{"VISTRANE_TRACE", "1"}}, {}});
    EXPECT_TRUE(p.wait_line(c.tv_line, 30s)) << p.transcript();
    EXPECT_TRUE(p.wait_line("trace: overlay init 720", 30s)) << p.transcript();
    EXPECT_TRUE(p.send_until_line(vt::test::make_frame(channels({})), "trace: display threads 720", 30s))
        << p.transcript();
    EXPECT_EQ(p.count("resolution change NFG"), 0);
    auto screen = p.snapshot();
    ASSERT_TRUE(screen) << p.transcript();
    EXPECT_EQ(screen->width, c.width);
    EXPECT_EQ(screen->height, c.height);
  }
}

TEST(Frames, BadChecksumIsReportedAndGoodFramesGoOn) {
  TempDir dir;
  Player p(base_args(dir));
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({})), "image_source = 0", 30s)) << p.transcript();
  std::regex counts(R"(^Bad check sum on SPI\.  Total bad = (\d+)  Total good = (\d+)$)");
  // Good frames between two bad ones are counted. A loaded machine may fetch none of a round's
  // good frames before the bad one replaces them, so allow a few rounds.
  int first_good = -1;
  bool accepted_after_bad = false;
  for (int bad = 1; bad <= 20 && !accepted_after_bad; ++bad) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(p.send_channels(channels({{2, static_cast<uint8_t>(i)}})));
      p.wait_line("never printed", 15ms);
    }
    auto frame = vt::test::make_frame(channels({{1, 9}}));
    frame[16] ^= 0x01;
    ASSERT_TRUE(p.send_frame(frame));
    auto line = p.wait_line("Total bad = " + std::to_string(bad) + " ", 30s);
    ASSERT_TRUE(line) << p.transcript();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, counts)) << *line;
    int good = std::stoi(m[2]);
    if (first_good < 0) {
      EXPECT_GE(good, 1);
      first_good = good;
    } else {
      accepted_after_bad = good > first_good;
    }
  }
  EXPECT_TRUE(accepted_after_bad) << p.transcript();
  finish(p);
}

TEST(Frames, WrongLengthDatagramsAreRefused) {
  TempDir dir;
  Player p(base_args(dir));
  std::array<uint8_t, 16> short_frame{};
  ASSERT_TRUE(p.send_datagram(short_frame.data(), short_frame.size()));
  EXPECT_TRUE(p.wait_line("raw: refused a datagram of 16 bytes", 30s)) << p.transcript();
  std::array<uint8_t, 18> long_frame{};
  ASSERT_TRUE(p.send_datagram(long_frame.data(), long_frame.size()));
  EXPECT_TRUE(p.wait_line("raw: refused a datagram of 18 bytes", 30s)) << p.transcript();
  finish(p);
}

// A console that sends once, as the player starts (before its threads watch for frames), is heard.
TEST(Frames, OneFrameSentAtStartUpIsTakenUp) {
  TempDir dir;
  Player p(base_args(dir));
  ASSERT_TRUE(p.send_channels(channels({{2, 205}})));  // once, as soon as the socket takes it
  EXPECT_TRUE(p.wait_line("The filename is: /image/205_percent.jpg", 60s)) << p.transcript();
  finish(p);
}

TEST(Mount, HoldLoopUntilTheStickAppearsWithPercentMarker) {
  TempDir dir;
  std::string usb = dir / "stick";
  Player p(with(base_args(dir), {"--usb", usb}));
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({{1, 3}})), "image_source = 3", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("...in hold loop for USB mount", 10s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("Mount failure", 30s, 0, 2)) << p.transcript();
  dir.write_file("stick/percent_console.txt", "");
  ASSERT_TRUE(p.wait_line("Mount success...", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("DMX Conversion flag is set.", 10s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("All threads created...  entering sleep loop", 10s)) << p.transcript();
  auto out = p.out_lines();
  // Without frames the GPIO thread prints "timeout" every second, and one may fall between the
  // main thread's two lines.
  std::erase(out, std::string("timeout"));
  long success = out_index(out, "Mount success...");
  EXPECT_EQ(out_index(out, "DMX Conversion flag is set."), success + 1) << p.transcript();
  EXPECT_LE(p.count("Mount failure"), 10);
  // From now on the console's values are percentages: 100 % and 5 % select internal file 205.
  EXPECT_TRUE(p.send_until_line(vt::test::make_frame(channels({{1, 255}, {2, 13}})),
                                "The filename is: /image/205_percent.jpg", 30s))
      << p.transcript();
  finish(p);
}

TEST(Mount, PngNumberTwoHoldsAndNoMarkerMeansNoConversion) {
  TempDir dir;
  dir.mkdir("stick");
  Player p(Player::Options{with(base_args(dir), {"--usb", dir / "stick"}), {{"VISTRANE_TRACE", "1"}}, {}});
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({{10, 2}})), "image_source = 0", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("...in hold loop for USB mount", 10s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("Mount success...", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("DMX Conversion flag is NOT set.", 10s)) << p.transcript();
  EXPECT_EQ(p.count("Mount failure"), 0);
  // The stick is untrusted: nothing on it may run, be a device or gain privileges. The trace is on
  // standard error, so it may come after the stdout lines above.
  const char* flags = "trace: mount /dev/sda1 on /vistrane (vfat) flags nosuid nodev noexec noatime";
  EXPECT_TRUE(p.wait_line(flags, 10s)) << p.transcript();
  EXPECT_EQ(p.count(flags), 1) << p.transcript();
  finish(p);
}

// Ten failed attempts in the hold loop, then the silent 10 s retries of the supervision loop
// mount a stick that appears later.
TEST(Mount, TenFailuresThenSupervisionMountsALateStick) {
  TempDir dir;
  std::string usb = dir / "stick";
  Player p(with(base_args(dir), {"--usb", usb}));
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({{1, 1}})), "image_source = 1", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("All threads created...  entering sleep loop", 60s)) << p.transcript();
  EXPECT_EQ(p.count("Mount failure"), 10);
  size_t mark = p.mark();
  dir.mkdir("stick");
  ASSERT_TRUE(p.wait_line("Mount success...", 60s, mark)) << p.transcript();
  EXPECT_TRUE(p.wait_line("DMX Conversion flag is NOT set.", 10s, mark)) << p.transcript();
  EXPECT_EQ(p.count("Mount failure", mark), 0) << "the supervision loop retries silently";
  finish(p);
}

TEST(Gpio, NoPulsesPrintTimeoutOncePerSecond) {
  TempDir dir;
  Player p(base_args(dir));
  ASSERT_TRUE(p.wait_line("timeout", 30s, 0, 3)) << p.transcript();
  EXPECT_EQ(p.count("Bad check sum"), 0);
  finish(p);
}

TEST(Gpio, MissingLine23ValueFile) {
  TempDir dir;
  Player p(Player::Options{
      with(base_args(dir), {"--resolution", "7"}), {{"VISTRANE_EMU_MISSING", "/sys/class/gpio/gpio23/value"}}, {}});
  ASSERT_TRUE(p.wait_line("Vistrane screen resolution setting = 5", 30s)) << p.transcript();
  auto out = p.out_lines();
  EXPECT_EQ(out_index(out, "GPIO_22 = 0"), 0);
  EXPECT_EQ(out_index(out, "Failed to open gpio value for reading!"), 1);
  EXPECT_EQ(out_index(out, "GPIO_24 = 0"), 2);
  EXPECT_TRUE(p.wait_line("tv: HDMI mode CEA 3 720x480 forced", 30s)) << p.transcript();
}

struct FailureCase {
  const char* name;
  const char* missing;
  const char* failing;
  const char* line;  // on either stream
  int status;
};

TEST(Failures, SetUpFailuresEndTheProcess) {
  const std::vector<FailureCase> cases = {
      {"no spidev", "/dev/spidev0.0", "", "ERROR: open() for /dev/spidev0.0 failed, No such file or directory", 0},
      {"spidev mode", "", "/dev/spidev0.0", "ERROR: ioctl() for SPI_IOC_WR_MODE failed, Input/output error", 0},
      {"no ready line", "/sys/class/gpio/gpio7/value", "", "Assertion `val == 0' failed", 134},
      {"no /dev/mem", "/dev/mem", "", "can't open /dev/mem - need root ?", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Player p(Player::Options{
        base_args(dir),
        {{"VISTRANE_EMU_MISSING", c.missing}, {"VISTRANE_EMU_FAILING", c.failing}, {"ASAN_OPTIONS", "detect_leaks=0"}},
        {}});
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status) << p.transcript();
    EXPECT_EQ(*status, c.status) << p.transcript();
    auto line = p.wait_line(c.line, 5s);
    EXPECT_TRUE(line) << p.transcript();
    if (c.status == 134 && line) {
      EXPECT_NE(line->find("main"), std::string::npos) << *line;
    }
    EXPECT_EQ(p.sanitizer_report(), "");
    if (c.status == 0) {
      auto err = p.err_lines();
      EXPECT_NE(std::find(err.begin(), err.end(), c.line), err.end()) << "on standard error";
    }
  }
}

TEST(CommandLine, BadArgumentsExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* names;
  };
  const std::vector<Case> cases = {
      {{"--resolution", "8"}, "--resolution"},
      {{"--resolution", "x"}, "--resolution"},
      {{"--personality", "0"}, "--personality"},
      {{"--personality", "5"}, "--personality"},
      {{"--address", "498"}, "--address"},
      {{"--address", "0"}, "--address"},
      {{"--dmx", "midi"}, "--dmx"},
      {{"--dmx", "raw:"}, "--dmx"},
      {{"--dmx", "artnet:40000"}, "--dmx"},
      {{"--dmx", "sacn:0"}, "--dmx"},
      {{"--display", "tv"}, "--display"},
      {{"--mode", "1920"}, "--mode"},
      {{"--mode", "0x0"}, "--mode"},
      {{"--bind", "nowhere"}, "--bind"},
      {{"--snapshot"}, "--snapshot"},
      {{"--frobnicate"}, "--frobnicate"},
      {{"--root", "/nonexistent/vistrane/root"}, "--root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Player p(c.args);
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    p.wait_exit(1s);
    auto err = p.err_lines();
    ASSERT_EQ(err.size(), 1u) << p.transcript();
    EXPECT_NE(err[0].find(c.names), std::string::npos) << err[0];
    EXPECT_TRUE(p.out_lines().empty()) << p.transcript();
  }
}

// On the emulated board a root without the blank overlay picture is named before start-up, with
// how to make a show, instead of ending in the overlay set-up's assertion.
TEST(CommandLine, MissingInternalMediaNamedBeforeStartUp) {
  TempDir empty;
  TempDir only_1080;
  std::string error;
  ASSERT_TRUE(vt::media::make_internal_png(only_1080 / "image", &error)) << error;
  std::filesystem::remove_all(only_1080 / "image/png720");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* names;
  };
  std::vector<Case> cases = {
      {"empty root", {"--root", empty.path()}, "/image/png/000_blank.png"},
      {"720 variant", {"--root", only_1080.path(), "--resolution", "4"}, "/image/png720/000_blank.png"},
  };
  // A PC without a show folder, as long as this machine has none at /image.
  if (!std::filesystem::exists("/image/png/000_blank.png")) cases.push_back({"no --root", {}, "no --root given"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Player p(with(c.args, {"--dmx", "raw:" + (dir / "dmx.sock"), "--display", "headless"}));
    EXPECT_EQ(p.wait_exit(30s), 1) << p.transcript();
    auto err = p.err_lines();
    ASSERT_EQ(err.size(), 1u) << p.transcript();
    EXPECT_NE(err[0].find(c.names), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("vistrane-mkshow"), std::string::npos) << err[0];
    EXPECT_TRUE(p.out_lines().empty()) << "before the player's own start-up" << p.transcript();
  }
  // The same root with its 720 pictures made starts.
  ASSERT_TRUE(vt::media::make_internal_png(only_1080 / "image", &error)) << error;
  TempDir dir;
  Player p(with({"--root", only_1080.path(), "--resolution", "4"},
                {"--dmx", "raw:" + (dir / "dmx.sock"), "--display", "headless"}));
  EXPECT_TRUE(p.wait_line("All dispmanx resources have been created", 30s)) << p.transcript();
  finish(p);
}

// A window needs a display: SDL's offscreen stand-in would show nothing, so the player refuses;
// auto runs headless there and says so. Neither a missing nor an unreachable display gets a window.
TEST(CommandLine, WindowWithoutADisplay) {
  TempDir runtime;  // no Wayland socket in it
  for (const char* display : {"", ":987"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""}, {"XDG_RUNTIME_DIR", runtime.path()}};
    TempDir dir;
    Player window(Player::Options{with(base_args(dir), {"--display", "window"}), env, {}});
    EXPECT_EQ(window.wait_exit(30s), 2) << window.transcript();
    auto err = window.err_lines();
    ASSERT_EQ(err.size(), 1u) << window.transcript();
    EXPECT_NE(err[0].find("--display window: no display"), std::string::npos) << err[0];
    EXPECT_TRUE(window.out_lines().empty()) << window.transcript();

    Player automatic(Player::Options{with(base_args(dir), {"--display", "auto"}), env, {}});
    EXPECT_TRUE(automatic.wait_line("running headless", 30s)) << automatic.transcript();
    EXPECT_TRUE(automatic.wait_line("All dispmanx resources have been created", 30s)) << automatic.transcript();
    finish(automatic);
  }
}

TEST(CommandLine, HelpAndVersion) {
  Player help({"--help"});
  EXPECT_EQ(help.wait_exit(30s), 0);
  EXPECT_TRUE(help.wait_line("usage: vistrane", 5s));
  EXPECT_TRUE(help.wait_line("--personality 1-4", 5s));
  Player version({"--version"});
  EXPECT_EQ(version.wait_exit(30s), 0);
  EXPECT_TRUE(version.wait_regex(R"(^vistrane \d+\.\d+\.\d+$)", 5s)) << version.transcript();
}

// The script's own usage: no command is a usage error, --help is not.
TEST(CommandLine, ScriptUsage) {
  const std::string script = std::string(VT_SOURCE_DIR) + "/vistrane.sh";
  Player none(Player::Options{{}, {}, script});
  EXPECT_EQ(none.wait_exit(30s), 2) << none.transcript();
  EXPECT_TRUE(none.wait_line("usage: ./vistrane.sh COMMAND", 5s)) << none.transcript();
  EXPECT_EQ(none.count("#"), 0) << "usage, not the script's source: " << none.transcript();
  Player help(Player::Options{{"--help"}, {}, script});
  EXPECT_EQ(help.wait_exit(30s), 0) << help.transcript();
  EXPECT_EQ(help.out_lines().size() > 0 ? help.out_lines()[0] : "", "usage: ./vistrane.sh COMMAND");
  EXPECT_TRUE(help.err_lines().empty()) << help.transcript();
}

// ---- Signals: taken by one thread, never in the way of the show.

// The signals the player takes through its signal thread are blocked in every one of its threads,
// as /proc shows them. Result: the names of threads that do not block all three.
std::vector<std::string> threads_not_blocking(pid_t pid) {
  const unsigned long long wanted = (1ull << (SIGUSR1 - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  std::vector<std::string> bad;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6);
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    if ((blocked & wanted) != wanted) bad.push_back(name);
  }
  return bad;
}

// A storm of snapshot requests neither ends a thread nor holds one up: the console is obeyed
// afterwards, and the requests coalesce into a few snapshots.
TEST(Signals, SnapshotStormThenTheConsoleIsObeyed) {
  TempDir dir;
  Player p(with(base_args(dir), {"--snapshot", dir / "screen.png"}));
  ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({})), "image_source = 0", 30s)) << p.transcript();
  ASSERT_TRUE(p.wait_line("All threads created...  entering sleep loop", 30s)) << p.transcript();
  EXPECT_EQ(threads_not_blocking(p.pid()), std::vector<std::string>{}) << p.transcript();
  for (int i = 0; i < 1000; ++i) ::kill(p.pid(), SIGUSR1);
  size_t mark = p.mark();
  EXPECT_TRUE(p.send_until_line(vt::test::make_frame(channels({{2, 205}})), "The filename is: /image/205_percent.jpg",
                                30s, mark))
      << p.transcript();
  auto screen = p.snapshot();
  ASSERT_TRUE(screen) << p.transcript();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.count("poll()"), 0) << p.transcript();
  finish(p);
}

// SIGTERM and SIGINT in the middle of a fade, with snapshots being written, end the player with
// status 0 and leave no temporary snapshot behind.
TEST(Signals, EndDuringAFadeIsCleanAndLeavesNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    Player p(with(base_args(dir), {"--snapshot", dir / "screen.png"}));
    // File 205 with a 10 s fade.
    ASSERT_TRUE(p.send_until_line(vt::test::make_frame(channels({{2, 205}, {4, 126}})),
                                  "The filename is: /image/205_percent.jpg", 30s))
        << p.transcript();
    ASSERT_TRUE(p.snapshot()) << p.transcript();
    for (int i = 0; i < 3; ++i) ::kill(p.pid(), SIGUSR1);
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.transcript();
    EXPECT_EQ(p.sanitizer_report(), "") << p.transcript();
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename();
      if (name != "screen.png" && name != "dmx.sock") left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Once the reader of the player's lines has gone, the show plays on and the lines are dropped.
TEST(Signals, ClosedStandardOutputDoesNotStopTheShow) {
  TempDir dir;
  Player::Options o{with(base_args(dir), {"--snapshot", dir / "screen.png"}), {}, {}};
  o.stdout_lines = 2;
  Player p(o);
  ASSERT_TRUE(p.wait_line("standard output has no reader any more", 30s)) << p.transcript();
  // Lines go on being printed, none of them reach anyone, and the cue is still shown.
  std::optional<vt::test::Screen> screen;
  bool shown = vt::test::wait_until(
      [&] {
        p.send_channels(channels({{2, 205}}));
        screen = p.snapshot();
        return screen && screen->r(960, 540) > 150 && screen->g(960, 540) < 60;
      },
      60s);
  EXPECT_TRUE(shown) << p.transcript();
  EXPECT_TRUE(p.running()) << p.transcript();
  finish(p);
}

// Under systemd (Type=notify, WatchdogSec=): READY=1 once the threads run, then WATCHDOG=1 while
// the show idles on a still screen, fed from the cue loop's and the compositor's own progress
// (a still screen composes nothing: the compositor answers the watchdog's prompts).
TEST(Service, ReadyOnceTheThreadsRunThenTheWatchdogWhileTheShowIdles) {
  TempDir dir;
  const std::string notify = dir / "notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", notify.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Player p(Player::Options{base_args(dir), {{"NOTIFY_SOCKET", notify}, {"WATCHDOG_USEC", "600000"}}, {}});
  std::vector<std::string> got;
  int watchdogs = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (watchdogs < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 100) != 1) continue;
    char b[512];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) continue;
    got.emplace_back(b, size_t(n));
    watchdogs += got.back().rfind("WATCHDOG=1", 0) == 0;
  }
  close(fd);
  ASSERT_FALSE(got.empty()) << p.transcript();
  EXPECT_EQ(got.front(), "READY=1") << p.transcript();
  EXPECT_GE(p.find("All threads created"), 0) << "ready before the threads ran";
  EXPECT_EQ(watchdogs, 3) << p.transcript();
  finish(p);
}

}  // namespace
