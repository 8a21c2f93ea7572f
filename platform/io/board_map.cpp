/*
 * Gathers the GPIO controller, system timer, SPI, memory and stick devices found under a tree root
 * into one BoardMap, which the later functions only read. probe_board tries the character devices
 * first and sysfs second, keeping the first chip whose label is in the known list, and has the
 * timer's address worked out from the device tree. The path and export-text functions add the
 * sysfs base found there to line numbers, while the report and the held-line check choose their
 * form by the GPIO kind. The chip backend is process-wide and has no lock, so a replacement has to
 * be set before probing.
 */
#include "io/board_map.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "io/board_fs.h"
#include "io/gpio_path.h"

namespace io {

// main_label walks this list to its nullptr, and probe_board's message indexes the first three
// entries, so a change to the list affects both.
const char* const kMainGpioLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1", nullptr};

namespace {

// Big-endian 32-bit cells of a device-tree property.
std::vector<uint32_t> cells(const std::string& bytes) {
  std::vector<uint32_t> v;
  // Bytes that do not fill a whole cell are dropped: 10 bytes give two cells. The cast through
  // uint8_t below keeps a byte such as 0xfe from being sign-extended where char is signed.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + k])); };
    v.push_back(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
  }
  return v;
}

// Joins `n` cells into one number, most significant first: {0x1, 0x2} gives 0x100000002. Nothing
// is bounds-checked here, so the caller makes sure that `at + n` cells exist.
uint64_t join(const std::vector<uint32_t>& c, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 32 | c[at + static_cast<size_t>(i)];
  return v;
}

// Accepts only 1 or 2, so that a joined number fits in 64 bits. A property that is absent, shorter
// than four bytes, zero or larger than 2 gives `fallback`.
int cell_count(const std::string& node, const char* name, int fallback) {
  std::string bytes;
  if (!read_small_file(node + "/" + name, &bytes)) return fallback;
  auto c = cells(bytes);
  // More than two cells for an address or size is not a layout this board can have.
  return c.empty() || c[0] == 0 || c[0] > 2 ? fallback : static_cast<int>(c[0]);
}

bool has_compatible(const std::string& node, const std::string& wanted) {
  std::string bytes;
  if (!read_small_file(node + "/compatible", &bytes)) return false;
  std::istringstream in(bytes);
  // The property is a list of NUL-terminated strings, so it is split at NUL and each entry is
  // compared whole; a longer name that merely contains `wanted` does not match.
  for (std::string s; std::getline(in, s, '\0');)
    if (s == wanted) return true;
  return false;
}

}  // namespace

bool is_raspberry_pi(const std::string& tree_root) {
  std::string bytes;
  if (!read_small_file(under(tree_root, "/proc/device-tree/compatible"), &bytes)) return false;
  std::istringstream in(bytes);
  for (std::string s; std::getline(in, s, '\0');)
    if (s.rfind("raspberrypi,", 0) == 0) return true;
  return false;
}

namespace {

// Finds the SoC's system timer node and translates its bus address through its bus's ranges.
bool find_timer(const std::string& dt, uint64_t* phys, std::string* why) {
  if (!path_exists(dt)) {
    *why = "no device tree";
    return false;
  }
  int root_addr = cell_count(dt, "#address-cells", 2);
  for (const std::string& bus : list_dir(dt)) {
    if (bus.rfind("soc", 0) != 0) continue;
    std::string bus_node = dt + "/" + bus;
    int child_addr = cell_count(bus_node, "#address-cells", 2);
    int size_cells = cell_count(bus_node, "#size-cells", 1);
    for (const std::string& child : list_dir(bus_node)) {
      if (child.rfind("timer@", 0) != 0) continue;
      std::string node = bus_node + "/" + child;
      if (!has_compatible(node, "brcm,bcm2835-system-timer")) continue;
      std::string reg_bytes, ranges_bytes;
      if (!read_small_file(node + "/reg", &reg_bytes) || !read_small_file(bus_node + "/ranges", &ranges_bytes))
        continue;
      auto reg = cells(reg_bytes);
      auto ranges = cells(ranges_bytes);
      // join would read past the end of a `reg` shorter than one address.
      if (reg.size() < static_cast<size_t>(child_addr)) continue;
      uint64_t bus_address = join(reg, 0, child_addr);
      // One ranges entry is a child address, a parent address and a size. With 1, 2 and 1 cells
      // that makes 4, so the parent address starts at cell 1 and the size at cell 3.
      size_t entry = static_cast<size_t>(child_addr + root_addr + size_cells);
      for (size_t i = 0; i + entry <= ranges.size(); i += entry) {
        uint64_t child_base = join(ranges, i, child_addr);
        uint64_t parent_base = join(ranges, i + static_cast<size_t>(child_addr), root_addr);
        uint64_t size = join(ranges, i + static_cast<size_t>(child_addr + root_addr), size_cells);
        // Subtracting first avoids overflow in `child_base + size`. For example, bus address
        // 0x7e003000 in a range from 0x7e000000 with parent base 0xfe000000 lies 0x3000 in, which
        // gives 0xfe003000.
        if (bus_address >= child_base && bus_address - child_base < size) {
          *phys = parent_base + (bus_address - child_base);
          return true;
        }
      }
    }
  }
  *why = "no system timer in the device tree";
  return false;
}

bool main_label(const std::string& label) {
  for (const char* const* l = kMainGpioLabels; *l; ++l)
    if (label == *l) return true;
  return false;
}

// Built on first use with both functions empty; gpio_chip_backend takes an empty `list` as the
// sign that the defaults are not installed yet.
GpioChipBackend& backend() {
  static GpioChipBackend b;
  return b;
}

}  // namespace

std::vector<GpioChipInfo> gpiod_list_chips(const std::string& tree_root);
std::unique_ptr<GpioChip> gpiod_open_chip(const std::string& path);

// Each member is filled on its own, so a test can replace `list` and keep the default `open`, or
// the reverse.
void set_gpio_chip_backend(GpioChipBackend b) {
  if (!b.list) b.list = gpiod_list_chips;
  if (!b.open) b.open = gpiod_open_chip;
  backend() = std::move(b);
}

const GpioChipBackend& gpio_chip_backend() {
  if (!backend().list) set_gpio_chip_backend({});
  return backend();
}

BoardMap probe_board(const std::string& tree_root) {
  BoardMap map;
  // The character device first (current kernels drop sysfs GPIO), found by the controller's label.
  {
    for (const GpioChipInfo& chip : gpio_chip_backend().list(tree_root)) {
      if (!main_label(chip.label)) continue;
      map.gpio = BoardMap::Gpio::CharDev;
      map.gpio_chip = chip.path;
      map.gpio_label = chip.label;
      map.gpio_lines = chip.lines;
      break;
    }
  }
  const std::string gpio_dir = under(tree_root, "/sys/class/gpio");
  // Only sysfs: the same controller, with the chip's base added to every line number.
  if (map.gpio == BoardMap::Gpio::None && path_exists(gpio_dir + "/export")) {
    for (const std::string& chip : list_dir(gpio_dir)) {
      if (chip.rfind("gpiochip", 0) != 0) continue;
      std::string label, base, ngpio;
      // Without a label the controller cannot be recognised, and without a base its lines cannot
      // be numbered, so such a chip is skipped.
      if (!read_small_file(gpio_dir + "/" + chip + "/label", &label) ||
          !read_small_file(gpio_dir + "/" + chip + "/base", &base))
        continue;
      label = trimmed(label);
      if (!main_label(label)) continue;
      // The line count is optional: if the file cannot be read, the text stays empty and atoi
      // gives 0.
      read_small_file(gpio_dir + "/" + chip + "/ngpio", &ngpio);
      map.gpio = BoardMap::Gpio::Sysfs;
      map.gpio_chip = chip;
      map.gpio_label = label;
      map.gpio_base = atoi(trimmed(base).c_str());
      map.gpio_lines = atoi(trimmed(ngpio).c_str());
      break;
    }
  }
  if (map.gpio == BoardMap::Gpio::None)
    map.missing.push_back("GPIO: no main GPIO controller (" + std::string(kMainGpioLabels[0]) + ", " +
                          kMainGpioLabels[1] + " or " + kMainGpioLabels[2] + ") in sysfs or as a character device");

  map.mem = path_exists(under(tree_root, "/dev/mem"));
  uint64_t phys = 0;
  // On failure find_timer has already put its reason in `timer_why`. A timer that is found but
  // cannot be reached without /dev/mem also leaves the map on Clock, with that as the reason.
  if (find_timer(under(tree_root, "/proc/device-tree"), &phys, &map.timer_why)) {
    if (map.mem) {
      map.timer = BoardMap::Timer::Soc;
      map.timer_phys = phys;
    } else {
      map.timer_why = "no /dev/mem";
    }
  }

  map.spi = path_exists(under(tree_root, "/dev/spidev0.0"));
  if (!map.spi) map.missing.push_back("SPI: no /dev/spidev0.0 (enable SPI, or use --dmx artnet|sacn)");
  // An absent stick is not added to `missing`; the report shows it as not plugged in.
  map.sda1 = path_exists(under(tree_root, "/dev/sda1"));
  return map;
}

std::string board_report(const BoardMap& map, const std::string& display_line) {
  std::ostringstream out;
  out << "SPI device: " << (map.spi ? "/dev/spidev0.0" : "none") << "\n";
  if (map.gpio == BoardMap::Gpio::Sysfs) {
    out << "GPIO: sysfs " << map.gpio_chip << " (" << map.gpio_label << "), base " << map.gpio_base
        << ": ready line 7 -> gpio" << map.gpio_base + 7 << ", LED 17 -> gpio" << map.gpio_base + 17
        << ", settings 22 23 24 25 27 -> gpio" << map.gpio_base + 22 << " gpio" << map.gpio_base + 23 << " gpio"
        << map.gpio_base + 24 << " gpio" << map.gpio_base + 25 << " gpio" << map.gpio_base + 27 << "\n";
  } else if (map.gpio == BoardMap::Gpio::CharDev) {
    out << "GPIO: character device " << map.gpio_chip << " (" << map.gpio_label
        << "): ready line 7 (rising edges), LED 17, settings 22 23 24 25 27\n";
  } else {
    out << "GPIO: none\n";
  }
  if (map.timer == BoardMap::Timer::Soc) {
    char phys[32];
    snprintf(phys, sizeof phys, "0x%llx", static_cast<unsigned long long>(map.timer_phys));
    out << "timer: SoC system timer at " << phys << " through /dev/mem\n";
  } else {
    out << "timer: monotonic clock page (" << map.timer_why << ")\n";
  }
  out << "display: " << display_line << "\n";
  out << "stick: /dev/sda1 " << (map.sda1 ? "present" : "not plugged in") << ", mounted on /vistrane (vfat)\n";
  for (const std::string& m : map.missing) out << "missing: " << m << "\n";
  return out.str();
}

// Only sysfs with a nonzero base needs new numbers: with base 512, gpio17/value becomes
// gpio529/value.
std::string map_gpio_path(const BoardMap& map, const std::string& path) {
  if (map.gpio != BoardMap::Gpio::Sysfs || map.gpio_base == 0) return path;
  auto g = parse_gpio_path(path);
  if (!g) return path;
  return std::string(kGpioDir) + "gpio" + std::to_string(map.gpio_base + g->line) + "/" + g->file;
}

// The base stays 0 unless sysfs was chosen, so the number is then unchanged. `mapped` is left
// alone when the result is false.
bool map_export_text(const BoardMap& map, const std::string& text, std::string* mapped) {
  auto line = parse_export_text(text);
  if (!line) return false;
  *mapped = std::to_string(map.gpio_base + *line);
  return true;
}

std::vector<HeldLine> held_lines(const BoardMap& map, const std::string& tree_root) {
  static constexpr int kUsed[] = {7, 17, 22, 23, 24, 25, 27};
  std::vector<HeldLine> held;
  if (map.gpio == BoardMap::Gpio::CharDev) {
    auto chip = gpio_chip_backend().open(map.gpio_chip);
    // A chip that cannot be opened gives an empty list, the same as when no line is held.
    if (!chip) return held;
    for (int line : kUsed) {
      std::string who = chip->consumer(line);
      if (!who.empty() && who != "vistrane") held.push_back({line, who});
    }
    return held;
  }
  if (map.gpio != BoardMap::Gpio::Sysfs) return held;
  // debugfs: " gpio-519 (GPIO7               |spi0 CS1            ) out hi ACTIVE LOW"
  std::string table;
  if (!read_small_file(under(tree_root, "/sys/kernel/debug/gpio"), &table)) return held;
  std::istringstream in(table);
  for (std::string row; std::getline(in, row);) {
    const size_t at = row.find("gpio-");
    const size_t bar = row.find('|');
    // The search starts at the bar so that a ')' inside the line's own name is not taken for the
    // end of the consumer. Rows without a bar, such as chip headings, are skipped by the next
    // test.
    const size_t close = row.find(')', bar == std::string::npos ? 0 : bar);
    if (at == std::string::npos || bar == std::string::npos || close == std::string::npos) continue;
    // With base 512, the sample row gives 519 - 512 = 7 and the consumer "spi0 CS1" once its
    // padding is trimmed. The table lists other chips too; their rows are dropped when the
    // difference is not one of the used lines.
    const int line = atoi(row.c_str() + at + 5) - map.gpio_base;
    std::string who = trimmed(row.substr(bar + 1, close - bar - 1));
    if (std::find(std::begin(kUsed), std::end(kUsed), line) == std::end(kUsed)) continue;
    // A line exported through sysfs carries the consumer name "sysfs", which is how the player's
    // own lines appear here, so it does not count as held.
    if (!who.empty() && who != "sysfs" && who != "vistrane") held.push_back({line, who});
  }
  return held;
}

std::string held_line_message(const HeldLine& held) {
  const std::string line = std::to_string(held.line);
  const std::string who = held.consumer.empty() ? "another driver" : "\"" + held.consumer + "\"";
  if (held.line == 7)
    return "io: GPIO line 7 (the interface board's ready line) is held by " + who +
           ": with dtparam=spi=on alone the SPI driver takes it as CS1; add dtoverlay=spi0-1cs to "
           "config.txt (/boot/firmware/config.txt) and reboot";
  return "io: GPIO line " + line + " is held by " + who + ": remove the config.txt overlay or stop the program " +
         "that uses line " + line + ", then restart the player";
}

}  // namespace io
