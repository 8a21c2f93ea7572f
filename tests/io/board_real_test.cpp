// The real board's start: lines claimed before the player runs (a held line named with its fix,
// the setting lines pulled up), every sysfs line exported and configured, the stick found among
// removable disks, and the libgpiod backend on whatever libgpiod the build has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exfat_fixture.h"
#include "harness.h"
#include "io/board.h"
#include "io/board_map.h"
#include "io/stick.h"
#include "sysfs_value.h"

namespace {

using vt::test::sysfs_value;
using vt::test::TempDir;

// A character device whose lines may be held by other consumers and which records each request.
struct Lines {
  std::map<int, std::string> held;  // line -> consumer
  bool bias = true;                 // the kernel takes bias flags
  std::map<int, std::string> requested;
  int edges = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Lines() { ::close(edges); }
};

class Chip final : public io::GpioChip {
 public:
  explicit Chip(std::shared_ptr<Lines> l) : l_(std::move(l)) {}
  int get(int line) override { return take(line, "input") ? 1 : -1; }
  int set(int line, int) override { return take(line, "output") ? 0 : -1; }
  int edge_fd(int line) override { return take(line, "edges") ? l_->edges : -1; }
  void drain(int) override {}
  int input(int line, bool pull_up) override {
    if (!take(line, pull_up && l_->bias ? "pull-up" : "input")) return -1;
    return pull_up && l_->bias ? 1 : 0;
  }
  std::string consumer(int line) override { return l_->held.count(line) ? l_->held[line] : ""; }

 private:
  bool take(int line, const char* use) {
    if (l_->held.count(line)) {
      errno = EBUSY;
      return false;
    }
    if (!l_->requested.count(line)) l_->requested[line] = use;
    return true;
  }
  std::shared_ptr<Lines> l_;
};

class RealBoard : public testing::Test {
 protected:
  void TearDown() override {
    io::set_gpio_chip_backend({});
    io::reset_for_test(io::Config{});
  }
  void use_chip(std::shared_ptr<Lines> lines) {
    io::set_gpio_chip_backend(
        {[](const std::string& root) {
           return std::vector<io::GpioChipInfo>{{root + "/dev/gpiochip0", "pinctrl-bcm2711", 58}};
         },
         [lines](const std::string&) -> std::unique_ptr<io::GpioChip> { return std::make_unique<Chip>(lines); }});
  }
  // Configures the real board on `dir`. Result: configure's result, its status and stderr.
  bool configure(const TempDir& dir, int* status, std::string* err) {
    io::Config c;
    c.board = io::Board::Real;
    c.tree_root = dir.path();
    testing::internal::CaptureStderr();
    bool ok = io::configure(c, status);
    *err = testing::internal::GetCapturedStderr();
    return ok;
  }
};

// A line another consumer holds stops the start with one line naming it and the fix, and the
// status systemd is told not to restart on; a free board claims every line, pulled up if it can.
TEST_F(RealBoard, ClaimsItsLinesOrNamesTheirHolder) {
  struct Case {
    const char* name;
    std::map<int, std::string> held;
    bool bias;
    bool ok;
    const char* expect;  // in the one stderr line ("" : no line)
    bool pull_ups;
  };
  const Case cases[] = {
      {"free, bias", {}, true, true, "", true},
      {"free, old kernel without bias", {}, false, true, "", false},
      {"line 7 held as SPI CS1", {{7, "spi0 CS1"}}, true, false, "\"spi0 CS1\": with dtparam=spi=on alone", false},
      {"a setting line held", {{24, "w1-gpio"}}, true, false, "GPIO line 24 is held by \"w1-gpio\"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto lines = std::make_shared<Lines>();
    lines->held = k.held;
    lines->bias = k.bias;
    use_chip(lines);
    int status = 0;
    std::string err;
    EXPECT_EQ(configure(dir, &status, &err), k.ok);
    if (!k.ok) {
      EXPECT_EQ(status, io::kExitBoardSetup);
      EXPECT_NE(err.find(k.expect), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "the timer line and one line: " << err;
      if (k.held.count(7)) {
        EXPECT_NE(err.find("dtoverlay=spi0-1cs"), std::string::npos) << err;
      }
      continue;
    }
    EXPECT_EQ(lines->requested[7], "edges");
    EXPECT_EQ(lines->requested[17], "output");
    for (int line : {22, 23, 24, 25, 27}) EXPECT_EQ(lines->requested[line], k.bias ? "pull-up" : "input") << line;
    EXPECT_EQ(io::board_map().pull_ups, k.pull_ups);
  }
}

// Sysfs only (no character device): each line the player uses is exported when the kernel has not
// made it yet, line 7 gets its rising edges, the inputs their direction, the LED starts low.
TEST_F(RealBoard, SysfsExportsAndConfiguresEveryLineItUses) {
  TempDir dir;
  io::set_gpio_chip_backend({[](const std::string&) { return std::vector<io::GpioChipInfo>{}; }, {}});
  dir.write_file("sys/class/gpio/export", "");
  dir.write_file("sys/class/gpio/gpiochip512/label", "pinctrl-bcm2711\n");
  dir.write_file("sys/class/gpio/gpiochip512/base", "512\n");
  dir.write_file("sys/class/gpio/gpiochip512/ngpio", "58\n");
  for (int line : {7, 17, 22, 23, 24, 25}) {  // 27 not exported yet
    const std::string gpio = "sys/class/gpio/gpio" + std::to_string(512 + line) + "/";
    dir.write_file(gpio + "direction", "out\n");
    dir.write_file(gpio + "value", "1\n");
    if (line == 7) dir.write_file(gpio + "edge", "none\n");
  }
  int status = 0;
  std::string err;
  EXPECT_TRUE(configure(dir, &status, &err)) << err;
  EXPECT_EQ(sysfs_value(dir / "sys/class/gpio/export"), "539") << "line 27 in the kernel's numbering";
  EXPECT_EQ(sysfs_value(dir / "sys/class/gpio/gpio519/edge"), "rising");
  EXPECT_EQ(sysfs_value(dir / "sys/class/gpio/gpio519/direction"), "in");
  EXPECT_EQ(sysfs_value(dir / "sys/class/gpio/gpio529/direction"), "low");
  for (int line : {22, 23, 24, 25})
    EXPECT_EQ(sysfs_value(dir / ("sys/class/gpio/gpio" + std::to_string(512 + line) + "/direction")), "in") << line;
  EXPECT_FALSE(io::board_map().pull_ups) << "sysfs cannot pull lines up";
}

// Who holds a line on a sysfs-only kernel, from debugfs's table.
TEST_F(RealBoard, HeldLinesFromDebugfs) {
  TempDir dir;
  dir.write_file("sys/kernel/debug/gpio",
                 "gpiochip0: GPIOs 512-569, parent: platform/fe200000.gpio, pinctrl-bcm2711:\n"
                 " gpio-519 (SPI_CE1_N           |spi0 CS1            ) out hi ACTIVE LOW\n"
                 " gpio-520 (SPI_CE0_N           |spi0 CS0            ) out hi ACTIVE LOW\n"
                 " gpio-529 (GPIO17              |sysfs               ) out lo\n");
  io::BoardMap map;
  map.gpio = io::BoardMap::Gpio::Sysfs;
  map.gpio_base = 512;
  auto held = io::held_lines(map, dir.path());
  ASSERT_EQ(held.size(), 1u) << "line 8 is not the player's, a sysfs export is not another consumer";
  EXPECT_EQ(held[0].line, 7);
  EXPECT_EQ(held[0].consumer, "spi0 CS1");
}

// ---- The stick.

struct Disk {
  const char* name;
  bool removable;
  const char* size;
  std::vector<int> partitions;
};

void make_disks(const TempDir& dir, const std::vector<Disk>& disks, const char* mounts) {
  for (const Disk& d : disks) {
    const std::string block = std::string("sys/block/") + d.name + "/";
    dir.write_file(block + "removable", d.removable ? "1\n" : "0\n");
    dir.write_file(block + "size", std::string(d.size) + "\n");
    for (int p : d.partitions)
      dir.write_file(block + d.name + std::to_string(p) + "/partition", std::to_string(p) + "\n");
  }
  dir.write_file("proc/mounts", mounts);
}

TEST(Stick, FoundAmongRemovableDisksThatDoNotHoldTheSystem) {
  struct Case {
    const char* name;
    std::vector<Disk> disks;
    const char* mounts;
    const char* device;  // "" : none
  };
  const char* sd_boot = "/dev/mmcblk0p2 / ext4 rw 0 0\n/dev/mmcblk0p1 /boot/firmware vfat rw 0 0\n";
  const Case cases[] = {
      {"exFAT stick as sda, partitioned", {{"sda", true, "60062500", {1}}}, sd_boot, "/dev/sda1"},
      {"booted from a USB disk: sda is the system, the stick is sdb",
       {{"sda", true, "500118192", {1, 2}}, {"sdb", true, "15633408", {2, 1}}},
       "/dev/sda2 / ext4 rw 0 0\n/dev/sda1 /boot/firmware vfat rw 0 0\n",
       "/dev/sdb1"},
      {"unpartitioned stick: the whole device", {{"sda", true, "15633408", {}}}, sd_boot, "/dev/sda"},
      {"a card reader without a card, a fixed disk",
       {{"sda", true, "0", {}}, {"sdb", false, "976773168", {1}}},
       sd_boot,
       ""},
      {"only the boot disk", {{"sda", true, "500118192", {1, 2}}}, "/dev/sda2 / ext4 rw 0 0\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    make_disks(dir, k.disks, k.mounts);
    EXPECT_EQ(io::find_stick(dir.path()).device, k.device);
  }
}

TEST(Stick, FilesystemAsLibblkidReportsIt) {
  TempDir dir;
  dir.write_file("dev/sda1", vt::test::exfat_image());
  dir.write_file("dev/sdb", std::string(64 * 1024, '\0'));
  auto type = io::stick_filesystem(dir.path(), "/dev/sda1");
  ASSERT_TRUE(type.ok()) << type.error();
  EXPECT_EQ(*type, "exfat");
  EXPECT_EQ(io::stick_mount_type(*type), "exfat");
  EXPECT_EQ(io::stick_mount_type("ntfs"), "ntfs3");
  EXPECT_EQ(io::stick_mount_type("ext4"), "") << "never a filesystem that carries owners and devices";
  auto none = io::stick_filesystem(dir.path(), "/dev/sdb");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("no filesystem"), std::string::npos) << none.error();
}

// Starts the real board on `dir`'s tree with no GPIO chip and the player's paths under dir/root;
// its start-up lines are dropped. `network_dmx`: the emulated board of a Pi whose DMX comes over
// the network, with the machine's own stick. stop_board() puts the default board back.
void start_real_board(const TempDir& dir, bool network_dmx = false) {
  io::set_gpio_chip_backend({[](const std::string&) { return std::vector<io::GpioChipInfo>{}; }, {}});
  io::Config c;
  c.board = network_dmx ? io::Board::Emulated : io::Board::Real;
  c.real_stick = network_dmx;
  c.tree_root = dir.path();
  c.root = dir / "root";
  testing::internal::CaptureStderr();
  io::reset_for_test(c);
  testing::internal::GetCapturedStderr();
}

void stop_board() {
  io::set_gpio_chip_backend({});
  io::reset_for_test(io::Config{});
}

// On a Pi booted from a USB disk, /dev/sda1 is the boot partition: the board passes it over (it is
// on the system's disk) and tries the removable disk's stick by its filesystem, saying once why it
// cannot be mounted (a plain file stands for the device here, which mount(2) refuses), and makes
// the mount target. A Pi with network DMX mounts its stick the same way.
TEST(Stick, TheBoardMountsTheStickNotTheBootPartition) {
  for (bool network_dmx : {false, true}) {
    SCOPED_TRACE(network_dmx ? "network DMX" : "interface board");
    TempDir dir;
    make_disks(dir, {{"sda", true, "500118192", {1, 2}}, {"sdb", true, "15633408", {1}}},
               "/dev/sda2 / ext4 rw 0 0\n/dev/sda1 /boot/firmware vfat rw 0 0\n");
    dir.write_file("dev/sdb1", vt::test::exfat_image());
    dir.mkdir("root");
    start_real_board(dir, network_dmx);
    constexpr unsigned long kFlags = MS_NOATIME | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    testing::internal::CaptureStderr();
    EXPECT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", kFlags, ""), -1);
    EXPECT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", kFlags, ""), -1);
    std::string err = testing::internal::GetCapturedStderr();
    stop_board();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "once, not on every retry: " << err;
    EXPECT_NE(err.find("io: stick /dev/sdb1: cannot mount exfat on " + (dir / "root/vistrane")), std::string::npos)
        << err;
    EXPECT_EQ(err.find("sda1"), std::string::npos) << err;
    EXPECT_TRUE(io::on_system_disk(dir.path(), "/dev/sda1"));
    EXPECT_FALSE(io::on_system_disk(dir.path(), "/dev/sdb1"));
    struct stat st;
    EXPECT_EQ(::stat((dir / "root/vistrane").c_str(), &st), 0) << "the target is made";
  }
}

// The stick the real board mounts keeps its links inside it: one that leads out is refused with a
// line saying why. The operator's --root tree follows its links, out of it too.
TEST(Stick, OnlyTheMountedStickKeepsItsLinksInside) {
  TempDir dir;
  dir.write_file("library/a.jpg", "x");
  dir.write_file("root/vistrane/vistrane001/009.jpg", "x");
  dir.mkdir("root/image");
  ASSERT_EQ(::symlink((dir / "library/a.jpg").c_str(), (dir / "root/vistrane/vistrane001/001.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("009.jpg", (dir / "root/vistrane/vistrane001/002.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "library/a.jpg").c_str(), (dir / "root/image/003.jpg").c_str()), 0);
  start_real_board(dir);
  const struct {
    const char* path;
    bool opens;
  } cases[] = {
      {"/vistrane/vistrane001/001.jpg", false}, {"/vistrane/vistrane001/002.jpg", true}, {"/image/003.jpg", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    testing::internal::CaptureStderr();
    FILE* f = io::fopen(k.path, "rb");
    const int err = errno;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f != nullptr, k.opens);
    if (f) {
      fclose(f);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(err, EACCES);
      EXPECT_NE(said.find(std::string("io: ") + k.path + " is a link out of "), std::string::npos) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
  stop_board();
}

// The libgpiod the build has (1.x or 2.x): what is not a GPIO chip is neither listed nor opened.
TEST(Gpiod, RefusesWhatIsNotAGpioChip) {
  TempDir dir;
  dir.write_file("dev/gpiochip0", "");
  ASSERT_EQ(::symlink("/dev/null", (dir / "dev/gpiochip1").c_str()), 0);
  io::set_gpio_chip_backend({});
  EXPECT_TRUE(io::gpio_chip_backend().list(dir.path()).empty());
  errno = 0;
  EXPECT_EQ(io::gpio_chip_backend().open(dir / "dev/gpiochip1"), nullptr);
  EXPECT_NE(errno, 0);
}

}  // namespace
