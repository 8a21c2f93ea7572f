// `vistrane --board-check` for the command line it is given, on fake Pi 3, 4 and 5 trees (device
// tree, GPIO, SPI, DRM, block devices) and on the network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exfat_fixture.h"
#include "harness.h"
#include "host/board_check.h"
#include "host/cli.h"
#include "io/board.h"
#include "io/board_map.h"

namespace {

using vt::test::TempDir;

// Writes each cell as four bytes, most significant first, the way device-tree properties are
// stored: 0x7e003000 becomes 7e 00 30 00. Zero bytes are kept, so the result must be written by
// length and not as a C string.
std::string be_cells(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t c : v)
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((c >> shift) & 0xff));
  return s;
}

enum class Gpio { CharDev, Sysfs };
// BootFromUsb puts the system on sda and an exFAT stick on sdb; ExfatStick makes sda the stick and
// leaves the system on the SD card.
enum class Disks { None, ExfatStick, BootFromUsb };

// What a board's device tree and main GPIO controller say.
struct Board {
  const char* label;  // main GPIO controller
  // How many 32-bit cells a CPU address takes in `ranges`: one on the Pi 3, two (high, then low)
  // on the Pi 4 and Pi 5.
  uint32_t root_cells;
  const char* soc_node;
  // One entry: bus address (one cell), CPU address (root_cells cells), size (one cell). On the Pi
  // 3 the timer comes out at 0x7e003000 - 0x7e000000 + 0x3f000000 = 0x3f003000. On the Pi 5 the
  // cells 0x10, 0x7c000000 join to 0x107c000000, which gives 0x107c003000.
  std::vector<uint32_t> ranges;
  // Address before translation through `ranges`; it must lie inside the entry's window for the
  // expected timer line to appear.
  uint32_t timer_bus;
};

const Board kPi3{"pinctrl-bcm2835", 1, "soc", {0x7e000000, 0x3f000000, 0x01000000}, 0x7e003000};
const Board kPi4{"pinctrl-bcm2711", 2, "soc", {0x7e000000, 0x0, 0xfe000000, 0x01800000}, 0x7e003000};
// Its system timer behind the 0x107c000000 bus.
const Board kPi5{"pinctrl-rp1", 2, "soc@107c000000", {0x7c000000, 0x10, 0x7c000000, 0x04000000}, 0x7c003000};

struct Tree {
  const char* name;
  Board board;
  Gpio gpio = Gpio::CharDev;
  const char* held7 = "";  // consumer of line 7 ("" : free)
  Disks disks = Disks::None;
  // Expected.
  int status = 0;
  // Substrings looked for anywhere in the report, so neither their order nor the rest of a line is
  // checked.
  std::vector<std::string> lines;
};

// The system is on the SD card here, which leaves sda free to count as a stick.
const char* kSdBoot = "/dev/mmcblk0p2 / ext4 rw 0 0\n/dev/mmcblk0p1 /boot/firmware vfat rw 0 0\n";

// Fields a row leaves out keep the defaults of Tree, so a row without .status expects 0. The sysfs
// row is one of these: its pull-up finding is a warning, while the "missing:" finding of the held
// line turns the status to 1.
const std::vector<Tree> kTrees = {
    {.name = "Pi 3",
     .board = kPi3,
     .lines = {"SPI device: /dev/spidev0.0", "GPIO: character device", "SoC system timer at 0x3f003000",
               "pull-ups: setting lines 22-25 and 27 requested with pull-up bias",
               "timer: the player uses the SoC system timer",
               "display: card1-HDMI-A-1 connected, modes 1920x1080 1280x720", "stick: none plugged in"}},
    {.name = "Pi 4",
     .board = kPi4,
     .lines = {"SoC system timer at 0xfe003000", "GPIO lines: 7 17 22 23 24 25 27: no other consumer seen"}},
    {.name = "Pi 5: its system timer behind the 0x107c000000 bus",
     .board = kPi5,
     .lines = {"GPIO: character device", "(pinctrl-rp1)", "SoC system timer at 0x107c003000"}},
    {.name = "Pi 4 with line 7 held by the SPI driver",
     .board = kPi4,
     .held7 = "spi0 CS1",
     .status = 1,
     .lines = {"missing: GPIO line 7 (the interface board's ready line) is held by \"spi0 CS1\"",
               "dtoverlay=spi0-1cs"}},
    {.name = "Pi 4 with sysfs GPIO only",
     .board = kPi4,
     .gpio = Gpio::Sysfs,
     .lines = {"GPIO: sysfs gpiochip512", "warning: pull-ups: sysfs GPIO cannot pull the setting lines up",
               "gpio=22-25,27=pu"}},
    {.name = "Pi 4 with an exFAT stick",
     .board = kPi4,
     .disks = Disks::ExfatStick,
     .lines = {"stick: /dev/sda1 (exfat) mounts read-only as exfat on", "not mounted now"}},
    {.name = "Pi 4 booted from a USB disk",
     .board = kPi4,
     .disks = Disks::BootFromUsb,
     .lines = {"stick: /dev/sda1 is on the system's disk and is never shown",
               "stick: /dev/sdb1 (exfat) mounts read-only"}},
};

class FakeChip final : public io::GpioChip {
 public:
  explicit FakeChip(std::string held7) : held7_(std::move(held7)) {}
  int get(int) override { return 1; }
  int set(int, int) override { return 0; }
  int edge_fd(int) override { return -1; }
  void drain(int) override {}
  std::string consumer(int line) override { return line == 7 ? held7_ : ""; }

 private:
  std::string held7_;
};

// Writes everything the tree describes under `dir`, and has to run before check(). The expected
// status and lines of `t` are not used here.
void make_tree(const TempDir& dir, const Tree& t) {
  dir.write_file("dev/spidev0.0", "");
  // Needed for the SoC timer lines: a board without this file gets the clock page instead.
  dir.write_file("dev/mem", "");
  // The two kinds exclude each other: the sysfs tree has no gpiochip device file, and the other
  // has no sysfs chip.
  if (t.gpio == Gpio::Sysfs) {
    dir.write_file("sys/class/gpio/export", "");
    dir.write_file("sys/class/gpio/gpiochip512/label", std::string(t.board.label) + "\n");
    dir.write_file("sys/class/gpio/gpiochip512/base", "512\n");
    dir.write_file("sys/class/gpio/gpiochip512/ngpio", "58\n");
  } else {
    dir.write_file("dev/gpiochip0", "");
  }
  const std::string dt = "proc/device-tree/";
  dir.write_file(dt + "#address-cells", be_cells({t.board.root_cells}));
  const std::string soc = dt + t.board.soc_node + "/";
  // One address cell and one size cell on the SoC bus make a `ranges` entry 1 + root_cells + 1
  // cells long: three on the Pi 3, four on the Pi 4. The `reg` property below follows the same two
  // counts.
  dir.write_file(soc + "#address-cells", be_cells({1}));
  dir.write_file(soc + "#size-cells", be_cells({1}));
  dir.write_file(soc + "ranges", be_cells(t.board.ranges));
  char timer[32];
  snprintf(timer, sizeof timer, "timer@%x/", t.board.timer_bus);
  // The explicit length keeps the closing NUL that device-tree strings carry: 25 characters and
  // the NUL make 26.
  dir.write_file(soc + timer + "compatible", std::string("brcm,bcm2835-system-timer\0", 26));
  dir.write_file(soc + timer + "reg", be_cells({t.board.timer_bus, 0x1000}));
  dir.write_file("dev/dri/card1", "");
  dir.write_file("sys/class/drm/card1-HDMI-A-1/status", "connected\n");
  dir.write_file("sys/class/drm/card1-HDMI-A-1/modes", "1920x1080\n1280x720\n");
  dir.write_file("sys/class/drm/card1-HDMI-A-2/status", "disconnected\n");
  dir.write_file("proc/mounts", kSdBoot);
  // Every disk made here is marked removable, the system's own included, so that flag alone cannot
  // tell the stick from the boot disk.
  auto disk = [&](const char* name, std::vector<int> parts) {
    dir.write_file(std::string("sys/block/") + name + "/removable", "1\n");
    // Sysfs counts in 512-byte sectors, so this is about 8 GB. It must not be 0, which stands for
    // a card reader without a card.
    dir.write_file(std::string("sys/block/") + name + "/size", "15633408\n");
    for (int p : parts)
      dir.write_file(std::string("sys/block/") + name + "/" + name + std::to_string(p) + "/partition",
                     std::to_string(p) + "\n");
  };
  if (t.disks == Disks::ExfatStick) {
    disk("sda", {1});
    dir.write_file("dev/sda1", vt::test::exfat_image());
  } else if (t.disks == Disks::BootFromUsb) {
    disk("sda", {1, 2});
    disk("sdb", {1});
    // Empty on purpose: sda1 has to be passed over because its disk holds the system, not because
    // of what it contains.
    dir.write_file("dev/sda1", "");
    dir.write_file("dev/sda2", "");
    dir.write_file("dev/sdb1", vt::test::exfat_image());
    // Replaces the SD card mounts written above, so it has to come after them. With / on sda2 the
    // whole of sda belongs to the system, sda1 too.
    dir.write_file("proc/mounts", "/dev/sda2 / ext4 rw 0 0\n/dev/sda1 /boot/firmware vfat rw 0 0\n");
  }
}

// The content is no valid picture; the media finding needs the files only to be present.
void make_media(const TempDir& dir) {
  for (const char* p : {"root/image/png/000_blank.png", "root/image/png/file_error.png", "root/image/file_error.jpg"})
    dir.write_file(p, "x");
}

struct Checked {
  int status;
  std::string report;
};

// Runs the check through the command line, as `vistrane ARGS` would.
Checked check(const TempDir& tree, std::vector<std::string> args) {
  setenv("VISTRANE_BOARD_ROOT", tree.path().c_str(), 1);
  // Goes in before the pointers are taken: argv points into the strings of `args`, which must not
  // change after that.
  args.insert(args.begin(), "vistrane");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  vt::host::Options options;
  // Starts at -1 so that a status the parser never sets cannot pass for 0, 1 or 2.
  Checked c{-1, {}};
  testing::internal::CaptureStdout();
  auto parse = vt::host::parse_command_line(static_cast<int>(argv.size()), argv.data(), &options, &c.status);
  c.report = testing::internal::GetCapturedStdout();
  unsetenv("VISTRANE_BOARD_ROOT");
  // Stands after the capture has ended and the variable is unset, so a failure message does not
  // land in the report.
  EXPECT_EQ(parse, vt::host::Parse::Exit);
  return c;
}

class BoardCheck : public testing::TestWithParam<Tree> {
 protected:
  void SetUp() override {
    // The console's KMS output: no desktop.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  // The backend is shared by the whole process; without this a later test would still get the fake
  // chip.
  void TearDown() override { io::set_gpio_chip_backend({}); }
};

TEST_P(BoardCheck, ReportsWhatTheBoardOffersAndLacks) {
  const Tree& t = GetParam();
  TempDir dir;
  make_tree(dir, t);
  make_media(dir);
  const std::string held7 = t.held7;
  // The chip carries the label of the tree's board. The opener holds its own copy of held7 and
  // builds a new FakeChip on each call.
  io::set_gpio_chip_backend(
      {[&](const std::string& root) {
         return std::vector<io::GpioChipInfo>{{root + "/dev/gpiochip0", t.board.label, 54}};
       },
       [held7](const std::string&) -> std::unique_ptr<io::GpioChip> { return std::make_unique<FakeChip>(held7); }});
  // Takes the place of the backend just set: no chip is listed, so the check has to fall back on
  // the sysfs files.
  if (t.gpio == Gpio::Sysfs)
    io::set_gpio_chip_backend({[](const std::string&) { return std::vector<io::GpioChipInfo>{}; }, {}});
  auto c = check(dir, {"--board-check", "--root", dir / "root", "--user", "root"});
  EXPECT_EQ(c.status, t.status) << c.report;
  for (const std::string& l : t.lines) EXPECT_NE(c.report.find(l), std::string::npos) << l << "\n" << c.report;
  // No --dmx is given, so this also pins the interface board as the default source.
  EXPECT_NE(c.report.find("setup: DMX from the interface board (spi)"), std::string::npos) << c.report;
  EXPECT_NE(c.report.find("media: blank overlay and error pictures present"), std::string::npos) << c.report;
  // Every line is one finding in the documented form.
  std::istringstream in(c.report);
  for (std::string l; std::getline(in, l);) EXPECT_NE(l.find(": "), std::string::npos) << l;
}

// Test names may hold only letters, digits and underscores, and the part from the colon on is
// dropped: "Pi 5: its system timer..." becomes Pi_5. The parts before the colon must therefore
// differ between trees.
INSTANTIATE_TEST_SUITE_P(Trees, BoardCheck, testing::ValuesIn(kTrees), [](const testing::TestParamInfo<Tree>& info) {
  std::string n;
  for (const char* p = info.param.name; *p && *p != ':'; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// A network --dmx checks the network and not the board: an SPI device and GPIO are not asked for.
TEST(BoardCheckNetwork, ChecksAddressPortAndOladInsteadOfTheBoard) {
  // Port 6454 and olad's 9010 must be free of the other tests' players and olad.
  if (auto why = vt::test::enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  make_media(dir);
  // No make_tree() here: the directory holds only the media, so a status of 0 shows that the
  // absent board is not counted as missing.
  auto free_port = check(dir, {"--dmx", "artnet", "--bind", "127.0.0.1", "--root", dir / "root", "--board-check"});
  EXPECT_EQ(free_port.status, 0) << free_port.report;
  EXPECT_NE(free_port.report.find("port: UDP 6454 on 127.0.0.1 is free"), std::string::npos) << free_port.report;
  EXPECT_EQ(free_port.report.find("SPI"), std::string::npos) << free_port.report;
  EXPECT_EQ(free_port.report.find("GPIO"), std::string::npos) << free_port.report;
  EXPECT_NE(free_port.report.find("timer: the player uses the emulated clock page"), std::string::npos);

  // The same port held by another program.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6454);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Fatal on failure, since the next check means something only while this socket holds the port.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto taken = check(dir, {"--board-check", "--bind", "127.0.0.1", "--dmx", "artnet", "--root", dir / "root"});
  ::close(sock);
  EXPECT_EQ(taken.status, 1) << taken.report;
  EXPECT_NE(taken.report.find("missing: port: UDP 6454 on 127.0.0.1 is taken by another program"), std::string::npos)
      << taken.report;

  struct Case {
    std::vector<std::string> args;
    const char* missing;
  };
  // The first bind address is from a block reserved for documentation, so no interface has it. The
  // olad case relies on the private network, where none is running.
  const Case cases[] = {
      {{"--dmx", "sacn", "--bind", "192.0.2.77"}, "missing: network: no interface is up with --bind 192.0.2.77"},
      {{"--dmx", "ola"}, "missing: olad: nothing answers on 127.0.0.1:9010"},
      {{"--dmx", "sacn:9"}, "missing: media: /image/png/000_blank.png (the blank overlay) missing under"},
  };
  for (const Case& k : cases) {
    auto args = k.args;
    args.push_back("--board-check");
    // Looks at k.args and not at the copy, whose last element is already --board-check. Only the
    // last case gets the root without pictures.
    if (k.args.back() != "sacn:9") args.insert(args.end(), {"--root", dir / "root"});
    if (k.args.back() == "sacn:9") args.insert(args.end(), {"--root", dir / "empty"});
    dir.mkdir("empty");
    auto c = check(dir, args);
    EXPECT_EQ(c.status, 1) << c.report;
    EXPECT_NE(c.report.find(k.missing), std::string::npos) << c.report;
  }
}

// The check runs after every option is read: the order of options does not change its answer, and
// a bad option is a bad option wherever --board-check stands.
// A Pi whose DMX comes over the network is still the board for its stick and its display.
TEST(BoardCheckNetwork, APiOnTheNetworkChecksItsStickAndWaitsForItsDisplay) {
  if (auto why = vt::test::enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  make_media(dir);
  // Only the board and the disks matter in this tree; what the report must say is checked below.
  make_tree(dir, {.name = "Pi 4 on the network", .board = kPi4, .disks = Disks::ExfatStick, .lines = {}});
  // Two strings separated by a NUL, so the length is given; without it the text would end after
  // the first.
  dir.write_file("proc/device-tree/compatible", std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 36));
  // Overwrites the "connected" that make_tree() wrote, which leaves both connectors without a
  // display.
  dir.write_file("sys/class/drm/card1-HDMI-A-1/status", "disconnected\n");
  auto c = check(dir, {"--board-check", "--dmx", "artnet", "--bind", "127.0.0.1", "--root", dir / "root"});
  EXPECT_NE(c.report.find("stick: /dev/sda1 (exfat) mounts read-only as exfat on " + (dir / "root/vistrane")),
            std::string::npos)
      << c.report;
  EXPECT_NE(c.report.find("(the player waits 60 s for it, then exits 75 for systemd to retry)"), std::string::npos)
      << c.report;
  EXPECT_EQ(c.report.find("SPI"), std::string::npos) << c.report;
}

TEST(BoardCheckNetwork, AnswersTheSameInAnyOrder) {
  TempDir dir;
  make_media(dir);
  // Only equality is asserted, so the answer may depend on the machine's network as long as both
  // orders agree.
  auto before = check(dir, {"--board-check", "--dmx", "sacn", "--bind", "127.0.0.1", "--root", dir / "root"});
  auto after = check(dir, {"--dmx", "sacn", "--bind", "127.0.0.1", "--root", dir / "root", "--board-check"});
  EXPECT_EQ(before.status, after.status);
  EXPECT_EQ(before.report, after.report);
  for (auto args : {std::vector<std::string>{"--board-check", "--dmx", "bogus"},
                    std::vector<std::string>{"--dmx", "bogus", "--board-check"}}) {
    // Captured and dropped to keep the complaint about the bad option out of the test output.
    testing::internal::CaptureStderr();
    auto c = check(dir, args);
    testing::internal::GetCapturedStderr();
    // Differs from 1, the status of a check that ran and found something missing.
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.report, "") << "no report for a command line that does not run";
  }
}

}  // namespace
