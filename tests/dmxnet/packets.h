// Hand-built Art-Net and sACN packets for the dmxnet tests and benches, one comment per field.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vt::dmxnet::testpkt {

using Bytes = std::vector<uint8_t>;

inline void put16be(Bytes& b, size_t at, unsigned v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }

// ArtDmx carrying `data` for 15-bit Port-Address `pa`.
inline Bytes artdmx(int pa, const Bytes& data, uint8_t sequence = 0) {
  Bytes b(18 + data.size());
  memcpy(&b[0], "Art-Net", 8);            // ID, zero-terminated
  b[8] = 0x00, b[9] = 0x50;               // OpCode 0x5000, little endian
  b[10] = 0, b[11] = 14;                  // ProtVer 14, big endian
  b[12] = sequence;                       // Sequence (0: not used)
  b[13] = 0;                              // Physical
  b[14] = uint8_t(pa & 0xFF);             // SubUni: Sub-Net and Universe nibbles
  b[15] = uint8_t((pa >> 8) & 0x7F);      // Net
  put16be(b, 16, unsigned(data.size()));  // Length, big endian
  memcpy(&b[18], data.data(), data.size());
  return b;
}

inline Bytes artpoll() {
  Bytes b(14);
  memcpy(&b[0], "Art-Net", 8);  // ID
  b[8] = 0x00, b[9] = 0x20;     // OpCode 0x2000
  b[10] = 0, b[11] = 14;        // ProtVer
  b[12] = 0;                    // Flags
  b[13] = 0;                    // DiagPriority
  return b;
}

inline Bytes artsync() {
  Bytes b(14);
  memcpy(&b[0], "Art-Net", 8);  // ID
  b[8] = 0x00, b[9] = 0x52;     // OpCode 0x5200
  b[10] = 0, b[11] = 14;        // ProtVer
  return b;                     // Aux1, Aux2 = 0
}

struct SacnFields {
  std::array<uint8_t, 16> cid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  int universe = 1;
  int priority = 100;
  uint8_t sequence = 0;
  uint8_t options = 0;  // 0x80 preview, 0x40 stream terminated
  uint8_t start_code = 0;
  std::string name = "vistrane test";  // source name; 64 bytes or more fill the field without a NUL
};

// E1.31 data packet with `slots` after the start code.
inline Bytes e131(const SacnFields& f, const Bytes& slots) {
  const size_t size = 126 + slots.size();
  Bytes b(size);
  put16be(b, 0, 0x0010);                                               // preamble size
  put16be(b, 2, 0x0000);                                               // post-amble size
  memcpy(&b[4], "ASC-E1.17\0\0\0", 12);                                // ACN packet identifier
  put16be(b, 16, 0x7000 | unsigned(size - 16));                        // root flags and length
  b[18] = 0, b[19] = 0, b[20] = 0, b[21] = 0x04;                       // root vector: E1.31 data
  memcpy(&b[22], f.cid.data(), 16);                                    // CID
  put16be(b, 38, 0x7000 | unsigned(size - 38));                        // framing flags and length
  b[40] = 0, b[41] = 0, b[42] = 0, b[43] = 0x02;                       // framing vector: data packet
  memcpy(&b[44], f.name.data(), std::min<size_t>(f.name.size(), 64));  // source name (64 bytes)
  b[108] = uint8_t(f.priority);                                        // priority
  put16be(b, 109, 0);                                                  // synchronization address
  b[111] = f.sequence;                                                 // sequence number
  b[112] = f.options;                                                  // options
  put16be(b, 113, unsigned(f.universe));                               // universe
  put16be(b, 115, 0x7000 | unsigned(size - 115));                      // DMP flags and length
  b[117] = 0x02;                                                       // DMP vector: set property
  b[118] = 0xA1;                                                       // address and data type
  put16be(b, 119, 0x0000);                                             // first property address
  put16be(b, 121, 0x0001);                                             // address increment
  put16be(b, 123, unsigned(slots.size() + 1));                         // property value count
  b[125] = f.start_code;                                               // DMX start code
  memcpy(&b[126], slots.data(), slots.size());
  return b;
}

// 512 slots, slot i (0-based) = (i * 7 + seed) & 0xFF.
inline Bytes pattern(int seed, size_t n = 512) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

// Reads a capture file: a comment line, then the packet as hex.
inline Bytes capture(const std::string& path) {
  std::ifstream in(path);
  std::string line, hex;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hex += line;
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

}  // namespace vt::dmxnet::testpkt
