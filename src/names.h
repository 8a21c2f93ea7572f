// How the player names files: the three-digit texts that folder, file and PNG names begin with,
// and names made safe for a printed line.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace vt::names {

// Entry n is n in exactly three digits with leading zeros: "000" .. "255".
using Digits = std::array<char, 4>;
constexpr std::array<Digits, 256> make_three_digits() {
  std::array<Digits, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = {char('0' + i / 100), char('0' + i / 10 % 10), char('0' + i % 10), '\0'};
  return t;
}
inline constexpr std::array<Digits, 256> three_digits = make_three_digits();

// `name` with every control character written as \n, \r, \t or \xHH, so that a name on a stick
// can neither split a line nor forge one. Other bytes stay as they are. Any thread.
inline std::string printable(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace vt::names
