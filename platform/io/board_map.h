// What the running kernel offers for the board's fixed devices, and how the player's own paths map
// onto it on the real board.
//
// The player keeps its board calls as they are (sysfs GPIO numbers 7..27, "/dev/spidev0.0",
// "/dev/mem" at the timer block's fixed address); current kernels number GPIO lines from a chip
// base (512 on a Pi 4 kernel, elsewhere on a Pi 5), may have no sysfs GPIO at all, and put the
// SoC's peripherals at another address, or have no such timer. The map is read once from a tree
// root ("/" on a board, a temporary folder with fake sysfs and device-tree files in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace io {

// A GPIO character device as the board layer uses it: libgpiod on a board, a fake in tests.
// Calls come from the board layer under its own lock.
class GpioChip {
 public:
  virtual ~GpioChip() = default;
  // Result: the line's level (0 or 1), or -1 with errno set.
  virtual int get(int line) = 0;
  // Drives the line as an output at `level`. Result: 0, or -1 with errno set.
  virtual int set(int line, int level) = 0;
  // Asks for the line's rising edges. Result: a descriptor (owned by the chip) that polls readable
  // while an edge is pending, or -1 with errno set.
  virtual int edge_fd(int line) = 0;
  // Takes the pending edges of the line off its descriptor.
  virtual void drain(int line) = 0;
  // Requests a setting line as an input, pulled up when `pull_up` and the kernel's interface can.
  // Result: 1 pulled up, 0 an input without bias, -1 with errno set (EBUSY: another consumer).
  virtual int input(int line, bool pull_up) {
    (void)pull_up;
    return get(line) < 0 ? -1 : 0;
  }
  // Result: the name the line's current consumer gave ("" : free, or not known).
  virtual std::string consumer(int line) {
    (void)line;
    return {};
  }
};

struct GpioChipInfo {
  std::string path;   // e.g. "/dev/gpiochip0" (under the tree root)
  std::string label;  // e.g. "pinctrl-bcm2711"
  int lines = 0;
};

// The character-device seam: lists the chips under a tree root and opens one. The defaults use
// libgpiod (and find nothing when it is not built in); tests install fakes. Main thread, before
// configure().
struct GpioChipBackend {
  std::function<std::vector<GpioChipInfo>(const std::string& tree_root)> list;
  std::function<std::unique_ptr<GpioChip>(const std::string& path)> open;
};
void set_gpio_chip_backend(GpioChipBackend backend);  // empty members: the libgpiod defaults
const GpioChipBackend& gpio_chip_backend();

struct BoardMap {
  // GPIO: the SoC's main controller, found by its label: through sysfs with the chip's base
  // added, or, where the kernel has no sysfs GPIO, through the GPIO character device.
  enum class Gpio { None, Sysfs, CharDev };
  Gpio gpio = Gpio::None;
  std::string gpio_chip;   // sysfs chip directory name ("gpiochip512") or device ("/dev/gpiochip0")
  std::string gpio_label;  // e.g. "pinctrl-bcm2711"
  int gpio_base = 0;       // sysfs number of line 0
  int gpio_lines = 0;

  // System timer: the SoC's free-running counter through /dev/mem, or a page kept from
  // CLOCK_MONOTONIC where the SoC has no such timer (or /dev/mem is not allowed).
  enum class Timer { Soc, Clock };
  Timer timer = Timer::Clock;
  uint64_t timer_phys = 0;  // physical address of the timer block (Soc)
  std::string timer_why;    // why the clock page is used (Clock)

  // Set by the real board once it has claimed its lines: the setting lines are pulled up (the
  // character device with bias support); false on sysfs, which cannot.
  bool pull_ups = false;

  bool spi = false;                  // /dev/spidev0.0 exists
  bool mem = false;                  // /dev/mem exists
  bool sda1 = false;                 // /dev/sda1 exists (a stick is plugged in)
  std::vector<std::string> missing;  // what the player needs and the machine lacks
};

// Labels of the SoCs' main GPIO controllers (the 40-pin header's lines 0..27).
extern const char* const kMainGpioLabels[];

// Reads the map from `tree_root` ("" or "/" for the running system). Main thread, before the
// board is configured. Never fails: what is not found is listed in `missing` (or is the fallback).
BoardMap probe_board(const std::string& tree_root);

// True when the device tree under `tree_root` names a Raspberry Pi (a "raspberrypi,..." entry in
// its root's compatible): the machine the player runs on is the board, whatever its DMX comes
// from. Any thread.
bool is_raspberry_pi(const std::string& tree_root);

// The board check report: one line per device the player uses, then one per missing item.
std::string board_report(const BoardMap& map, const std::string& display_line);

// A line the player uses that another consumer holds.
struct HeldLine {
  int line = -1;
  std::string consumer;  // as the kernel names it ("spi0 CS1"); "" when it cannot be read
};

// The player's lines other consumers hold: asked of the character device's line info, or read
// from debugfs's GPIO table under `tree_root` for sysfs GPIO. Main thread. Result: empty when
// all are free or when nothing says who holds them.
std::vector<HeldLine> held_lines(const BoardMap& map, const std::string& tree_root);

// One line naming the holder and the fix (for line 7: dtoverlay=spi0-1cs in config.txt).
std::string held_line_message(const HeldLine& held);

// Maps a player GPIO path ("/sys/class/gpio/gpioN/...") to the kernel's numbering (N + base);
// other paths come back unchanged. Result: the mapped path.
std::string map_gpio_path(const BoardMap& map, const std::string& path);

// Rewrites the text of a write to "/sys/class/gpio/export" (a line number) to the kernel's
// numbering. Result: false for text that is not a line number (written unchanged then).
bool map_export_text(const BoardMap& map, const std::string& text, std::string* mapped);

}  // namespace io
