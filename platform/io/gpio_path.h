// The player's sysfs GPIO paths, parsed in one place for every board backend.
//
// Pure functions on values; any thread.
#pragma once

#include <optional>
#include <string>

namespace io {

inline constexpr const char* kGpioDir = "/sys/class/gpio/";
inline constexpr const char* kGpioExport = "/sys/class/gpio/export";

// "/sys/class/gpio/gpioN/FILE" with N of one or two digits.
struct GpioPath {
  int line = -1;
  std::string file;  // "value", "direction", "edge", ... (whatever follows the slash)
};

// Result: the line and file of a per-line path; nullopt for any other path (the export file too).
std::optional<GpioPath> parse_gpio_path(const std::string& path);

// The line number written to the export file: one or two digits, trailing newlines or NULs
// allowed. Result: nullopt for other text.
std::optional<int> parse_export_text(const std::string& text);

// The GPIO lines the player uses: ready 7, LED 17, setting lines 22-27 (26 unused but on the
// setting connector).
inline constexpr int kBoardLines[] = {7, 17, 22, 23, 24, 25, 26, 27};
bool board_line(int line);

}  // namespace io
