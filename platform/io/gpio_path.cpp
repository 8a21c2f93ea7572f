/*
 * Turns sysfs paths and export text into line numbers by strict matching. Parsing does not check
 * that the board has the line: "gpio99/value" gives 99, and callers ask board_line() separately.
 */
#include "io/gpio_path.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace io {

std::optional<GpioPath> parse_gpio_path(const std::string& path) {
  static const std::string prefix = std::string(kGpioDir) + "gpio";
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  size_t end = prefix.size();
  int line = 0;
  while (end < path.size() && path[end] >= '0' && path[end] <= '9') line = line * 10 + (path[end++] - '0');
  const size_t digits = end - prefix.size();
  // "gpio17/value" has two digits and a slash, so it passes; "gpiochip0" has no digit after the
  // prefix.
  if (digits == 0 || digits > 2 || end >= path.size() || path[end] != '/') return std::nullopt;
  return GpioPath{line, path.substr(end + 1)};
}

std::optional<int> parse_export_text(const std::string& text) {
  std::string digits = text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\0')) digits.pop_back();
  // The two-digit limit also keeps std::stoi() within range.
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoi(digits);
}

bool board_line(int line) {
  return std::find(std::begin(kBoardLines), std::end(kBoardLines), line) != std::end(kBoardLines);
}

}  // namespace io
