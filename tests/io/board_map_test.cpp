// The real board on current kernels: the GPIO chip and its base, the SoC timer from the device tree
// or the clock page, and start-up's board calls mapped onto fake sysfs / device-tree / dev trees of
// a Pi 3, Pi 4 and Pi 5 layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "defines.h"
#include "gpio.h"
#include "harness.h"
#include "host/cli.h"
#include "io/board.h"
#include "io/board_map.h"
#include "sysfs_value.h"

namespace {

using vt::test::sysfs_value;
using vt::test::TempDir;
using vt::test::wait_until;

struct Chip {
  const char* dir;
  const char* label;
  int base;
  int ngpio;
};

struct Layout {
  const char* name;
  std::vector<Chip> chips;  // empty: no sysfs GPIO at all
  // Device tree: root #address-cells, the SoC bus node, its ranges (cells), and the timer node's
  // bus address (0: no timer node).
  uint32_t root_cells;
  const char* soc_node;
  std::vector<uint32_t> ranges;
  uint32_t timer_bus;
  bool dev_mem;
  // Expected.
  io::BoardMap::Gpio gpio;
  int base;
  const char* label;
  io::BoardMap::Timer timer;
  uint64_t phys;
};

const std::vector<Layout> kLayouts = {
    {"Pi 3, older kernel: base 0, timer at 0x3f003000",
     {{"gpiochip0", "pinctrl-bcm2835", 0, 54}},
     1,
     "soc",
     {0x7e000000, 0x3f000000, 0x01000000},
     0x7e003000,
     true,
     io::BoardMap::Gpio::Sysfs,
     0,
     "pinctrl-bcm2835",
     io::BoardMap::Timer::Soc,
     0x3f003000},
    {"Pi 4, current kernel: base 512, timer at 0xfe003000",
     {{"gpiochip504", "raspberrypi-exp-gpio", 504, 8}, {"gpiochip512", "pinctrl-bcm2711", 512, 58}},
     2,
     "soc",
     {0x7e000000, 0x0, 0xfe000000, 0x01800000, 0x7c000000, 0x0, 0xfc000000, 0x02000000},
     0x7e003000,
     true,
     io::BoardMap::Gpio::Sysfs,
     512,
     "pinctrl-bcm2711",
     io::BoardMap::Timer::Soc,
     0xfe003000},
    {"Pi 5: the header's chip is another label at another base; no system timer",
     {{"gpiochip512", "gpio-brcmstb@107d508500", 512, 32}, {"gpiochip569", "pinctrl-rp1", 569, 54}},
     2,
     "soc@107c000000",
     {0x0, 0x10, 0x7c000000, 0x04000000},
     0,
     true,
     io::BoardMap::Gpio::Sysfs,
     569,
     "pinctrl-rp1",
     io::BoardMap::Timer::Clock,
     0},
    {"Pi 4 without /dev/mem: the clock page",
     {{"gpiochip512", "pinctrl-bcm2711", 512, 58}},
     2,
     "soc",
     {0x7e000000, 0x0, 0xfe000000, 0x01800000},
     0x7e003000,
     false,
     io::BoardMap::Gpio::Sysfs,
     512,
     "pinctrl-bcm2711",
     io::BoardMap::Timer::Clock,
     0},
    {"no sysfs GPIO, no device tree",
     {},
     0,
     nullptr,
     {},
     0,
     false,
     io::BoardMap::Gpio::None,
     0,
     "",
     io::BoardMap::Timer::Clock,
     0},
};

std::string be_cells(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t c : v)
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((c >> shift) & 0xff));
  return s;
}

// Writes the layout's files under `dir`: sysfs GPIO chips and the lines start-up uses (value files
// as they read: every setting line high except 22 and 25), the device tree, /dev files.
void make_tree(const TempDir& dir, const Layout& l) {
  if (!l.chips.empty()) {
    dir.write_file("sys/class/gpio/export", "");
    for (const Chip& c : l.chips) {
      std::string chip = std::string("sys/class/gpio/") + c.dir + "/";
      dir.write_file(chip + "label", std::string(c.label) + "\n");
      dir.write_file(chip + "base", std::to_string(c.base) + "\n");
      dir.write_file(chip + "ngpio", std::to_string(c.ngpio) + "\n");
    }
    for (int line : {7, 17, 22, 23, 24, 25, 27}) {
      std::string gpio = "sys/class/gpio/gpio" + std::to_string(l.base + line) + "/";
      dir.write_file(gpio + "value", line == 22 || line == 25 ? "0\n" : "1\n");
      dir.write_file(gpio + "direction", "in\n");
    }
  }
  if (l.soc_node) {
    std::string dt = "proc/device-tree/";
    dir.write_file(dt + "#address-cells", be_cells({l.root_cells}));
    std::string soc = dt + l.soc_node + "/";
    dir.write_file(soc + "#address-cells", be_cells({1}));
    dir.write_file(soc + "#size-cells", be_cells({1}));
    dir.write_file(soc + "ranges", be_cells(l.ranges));
    if (l.timer_bus) {
      char name[32];
      snprintf(name, sizeof name, "timer@%x/", l.timer_bus);
      dir.write_file(soc + name + "compatible", std::string("brcm,bcm2835-system-timer\0", 26));
      dir.write_file(soc + name + "reg", be_cells({l.timer_bus, 0x1000}));
    }
  }
  if (l.dev_mem) dir.write_file("dev/mem", "");
}

class BoardMap : public testing::TestWithParam<Layout> {
 protected:
  void TearDown() override { io::reset_for_test(io::Config{}); }
};

TEST_P(BoardMap, FindsChipBaseAndTimer) {
  const Layout& l = GetParam();
  TempDir dir;
  make_tree(dir, l);
  io::BoardMap map = io::probe_board(dir.path());
  EXPECT_EQ(map.gpio, l.gpio);
  EXPECT_EQ(map.gpio_base, l.base);
  EXPECT_EQ(map.gpio_label, l.label);
  EXPECT_EQ(map.timer, l.timer);
  EXPECT_EQ(map.timer_phys, l.phys);
  // No SPI device in any fake tree: the check names it as missing.
  std::string report = io::board_report(map, "headless");
  EXPECT_NE(report.find("missing: SPI"), std::string::npos) << report;
  if (l.gpio == io::BoardMap::Gpio::Sysfs)
    EXPECT_NE(report.find("ready line 7 -> gpio" + std::to_string(l.base + 7)), std::string::npos) << report;
  else
    EXPECT_NE(report.find("missing: GPIO"), std::string::npos) << report;
  EXPECT_NE(report.find(l.timer == io::BoardMap::Timer::Soc ? "SoC system timer" : "monotonic clock page"),
            std::string::npos)
      << report;
}

// Start-up's own calls on the real board: the setting lines read from the chip's numbering, and
// the exports of 25 and 27 written as the kernel numbers them.
TEST_P(BoardMap, StartUpReadsAndExportsTheKernelsLines) {
  const Layout& l = GetParam();
  if (l.chips.empty()) GTEST_SKIP() << "no GPIO in this layout";
  TempDir dir;
  make_tree(dir, l);
  io::Config c;
  c.board = io::Board::Real;
  c.tree_root = dir.path();
  io::reset_for_test(c);
  ASSERT_EQ(GPIO_init(), 0);
  EXPECT_EQ(resolution_val.load(), 1);  // line 22 low
  EXPECT_EQ(profile_val.load(), 2);     // line 25 low
  // The export file is a plain file here: it holds the last number written (27).
  EXPECT_EQ(sysfs_value(dir / "sys/class/gpio/export"), std::to_string(l.base + 27));
  EXPECT_EQ(sysfs_value(dir / ("sys/class/gpio/gpio" + std::to_string(l.base + 25) + "/direction")), "in");
}

// The timer block is mapped where this SoC has it: a page-aligned mapping plus the remainder.
TEST_P(BoardMap, TimerMapsTheSocAddressOrTheClockPage) {
  const Layout& l = GetParam();
  TempDir dir;
  make_tree(dir, l);
  const uint32_t marker = 0x5eedc0de;
  if (l.timer == io::BoardMap::Timer::Soc) {
    // A sparse stand-in for physical memory with a marker where the counter's low word lies.
    int fd = ::open((dir / "dev/mem").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(l.phys + 4096)), 0);
    ASSERT_EQ(pwrite(fd, &marker, sizeof marker, static_cast<off_t>(l.phys + 4)), 4);
    ::close(fd);
  }
  io::Config c;
  c.board = io::Board::Real;
  c.tree_root = dir.path();
  io::reset_for_test(c);
  int fd = io::open("/dev/mem", O_RDWR | O_SYNC);
  ASSERT_GE(fd, 0);
  void* map = io::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, io::kTimerBlock);
  io::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  uint32_t low;
  memcpy(&low, static_cast<uint8_t*>(map) + 4, sizeof low);
  if (l.timer == io::BoardMap::Timer::Soc) {
    EXPECT_EQ(low, marker);
  } else {
    // The clock page counts microseconds: it moves.
    EXPECT_TRUE(wait_until([&] {
      uint32_t now;
      memcpy(&now, static_cast<uint8_t*>(map) + 4, sizeof now);
      return now != low;
    }));
  }
}

// `vistrane --board-check` on the layout with an SPI device: the report names the kernel's lines and
// the timer; exit 0 only when nothing the board needs is missing.
TEST_P(BoardMap, BoardCheckReportsAndExits) {
  const Layout& l = GetParam();
  TempDir dir;
  make_tree(dir, l);
  dir.write_file("dev/spidev0.0", "");
  setenv("VISTRANE_BOARD_ROOT", dir.path().c_str(), 1);
  const char* argv[] = {"vistrane", "--board-check"};
  vt::host::Options options;
  int status = -1;
  testing::internal::CaptureStdout();
  auto parse = vt::host::parse_command_line(2, const_cast<char**>(argv), &options, &status);
  std::string report = testing::internal::GetCapturedStdout();
  unsetenv("VISTRANE_BOARD_ROOT");
  EXPECT_EQ(parse, vt::host::Parse::Exit);
  EXPECT_EQ(status, l.gpio == io::BoardMap::Gpio::Sysfs ? 0 : 1) << report;
  EXPECT_NE(report.find("SPI device: /dev/spidev0.0"), std::string::npos) << report;
  if (l.gpio == io::BoardMap::Gpio::Sysfs) {
    EXPECT_NE(report.find("LED 17 -> gpio" + std::to_string(l.base + 17)), std::string::npos) << report;
  }
}

// The GPIO character device (kernels without sysfs GPIO), through a fake chip: lines keep their
// own numbers, line 7's rising edges wake poll as priority data, the LED is driven as an output.
struct FakeLines {
  std::map<int, int> levels;
  std::map<int, int> outputs;
  int edges = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~FakeLines() { ::close(edges); }
};

class FakeChip final : public io::GpioChip {
 public:
  explicit FakeChip(std::shared_ptr<FakeLines> lines) : lines_(std::move(lines)) {}
  int get(int line) override { return lines_->outputs.count(line) ? lines_->outputs[line] : lines_->levels[line]; }
  int set(int line, int level) override {
    lines_->outputs[line] = level;
    return 0;
  }
  int edge_fd(int line) override { return line == 7 ? lines_->edges : -1; }
  void drain(int) override {
    uint64_t v;
    while (::read(lines_->edges, &v, sizeof v) > 0) {
    }
  }

 private:
  std::shared_ptr<FakeLines> lines_;
};

TEST(BoardCharDev, StartUpReadyLineAndLedThroughTheCharacterDevice) {
  TempDir dir;
  auto lines = std::make_shared<FakeLines>();
  lines->levels = {{7, 0}, {22, 0}, {23, 1}, {24, 1}, {25, 0}, {27, 1}};
  std::string opened;
  io::set_gpio_chip_backend({[&](const std::string& root) {
                               return std::vector<io::GpioChipInfo>{
                                   {root + "/dev/gpiochip1", "raspberrypi-exp-gpio", 8},
                                   {root + "/dev/gpiochip0", "pinctrl-bcm2711", 58}};
                             },
                             [&](const std::string& path) -> std::unique_ptr<io::GpioChip> {
                               opened = path;
                               return std::make_unique<FakeChip>(lines);
                             }});
  io::Config c;
  c.board = io::Board::Real;
  c.tree_root = dir.path();
  io::reset_for_test(c);
  EXPECT_EQ(opened, dir / "dev/gpiochip0");
  EXPECT_EQ(io::board_map().gpio, io::BoardMap::Gpio::CharDev);

  ASSERT_EQ(GPIO_init(), 0);
  EXPECT_EQ(resolution_val.load(), 1);
  EXPECT_EQ(profile_val.load(), 2);

  int value = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  ASSERT_GE(value, 0);
  struct pollfd p {
    value, POLLPRI, 0
  };
  EXPECT_EQ(io::poll(&p, 1, 0), 0);
  uint64_t one = 1;
  ASSERT_EQ(::write(lines->edges, &one, sizeof one), 8);
  ASSERT_EQ(io::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLPRI);
  char buf[4] = {};
  EXPECT_EQ(io::read(value, buf, 3), 2);  // the level, and the edge is taken
  EXPECT_EQ(io::poll(&p, 1, 0), 0);
  io::close(value);

  int led = io::open("/sys/class/gpio/gpio17/direction", O_RDWR);
  ASSERT_GE(led, 0);
  EXPECT_EQ(io::write(led, "high", 4), 4);
  EXPECT_EQ(lines->outputs[17], 1);
  EXPECT_EQ(io::write(led, "low", 3), 3);
  EXPECT_EQ(lines->outputs[17], 0);
  io::close(led);

  EXPECT_NE(io::board_report(io::board_map(), "headless").find("GPIO: character device"), std::string::npos);
  io::set_gpio_chip_backend({});
  io::reset_for_test(io::Config{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, BoardMap, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p && *p != ':'; ++p)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
