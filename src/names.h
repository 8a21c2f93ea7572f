// How the player names files: the three-digit texts that folder, file and PNG names begin with.
#pragma once

#include <array>

namespace vt::names {

// Entry n is n in exactly three digits with leading zeros: "000" .. "255".
using Digits = std::array<char, 4>;
constexpr std::array<Digits, 256> make_three_digits() {
  std::array<Digits, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = {char('0' + i / 100), char('0' + i / 10 % 10), char('0' + i % 10), '\0'};
  return t;
}
inline constexpr std::array<Digits, 256> three_digits = make_three_digits();

}  // namespace vt::names
