// UDP ports of the network DMX protocols, for the receivers, the console tool and the benches.
#pragma once

#include <cstdint>

namespace vt::dmxnet {

constexpr uint16_t kArtNetPort = 6454;  // Art-Net: every node and controller
constexpr uint16_t kSacnPort = 5568;    // sACN (E1.31): every receiver

}  // namespace vt::dmxnet
