// A fake exFAT stick's first sectors, as mkfs.exfat writes them: the boot sector, ten zero
// sectors and the boot-region checksum sector newer libblkid checks, then zeros.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

namespace vt::test {

inline std::string exfat_image() {
  constexpr size_t kSector = 512;
  std::string s(12 * kSector, '\0');
  const unsigned char head[] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
  std::copy(std::begin(head), std::end(head), s.begin());
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put32(72, 0x4000);   // volume length (sectors)
  put32(80, 0x800);    // FAT offset
  put32(84, 0x10);     // FAT length
  put32(88, 0x1000);   // cluster heap offset
  put32(92, 0x600);    // cluster count
  put32(96, 5);        // root directory cluster
  put32(100, 0x7419);  // serial
  s[105] = 1;          // revision 1.0
  s[108] = 9;          // 512-byte sectors
  s[109] = 3;          // 8 sectors per cluster
  s[110] = 1;          // one FAT
  s[111] = static_cast<char>(0x80);
  s[510] = 0x55;
  s[511] = static_cast<char>(0xAA);
  // The checksum of sectors 0-10 (volume flags and percent in use left out), repeated in sector 11.
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * kSector; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + static_cast<uint8_t>(s[i]);
  }
  for (size_t at = 11 * kSector; at < 12 * kSector; at += 4) put32(at, sum);
  return s + std::string(64 * 1024, '\0');
}

}  // namespace vt::test
