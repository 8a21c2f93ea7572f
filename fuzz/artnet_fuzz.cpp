// Art-Net node: one hostile datagram, as two senders sending it in turn, across a source time-out.
#include <cstddef>
#include <cstdint>

#include "dmxnet/protocol.h"

namespace {

using namespace vt::dmxnet;

class Discard final : public Sender {
 public:
  void send_to(const uint8_t*, size_t size, const Endpoint&) override {
    if (size > 1500) __builtin_trap();  // a reply never outgrows a datagram
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Discard sender;
  ArtNetNode::Config config;
  config.port_address = 1;
  config.address = 497;  // the last 16 channels: the deepest slot reads
  config.node_ip = 0x7f000001;
  config.announce_to = Endpoint{0x7f000001, kArtNetPort};
  ArtNetNode node(
      config, sender, [](const Channels&) {}, [](const std::string&) {});
  const Endpoint a{0x0a000001, kArtNetPort}, b{0x0a000002, 50000};
  TimePoint now{};
  node.tick(now);
  node.receive(data, size, a, now);
  node.receive(data, size, b, now + std::chrono::milliseconds(1));
  now += artnet::kSourceTimeout / 2;
  node.tick(now);
  node.receive(data, size, a, now);
  now += artnet::kSourceTimeout * 2;
  node.tick(now);
  node.receive(data, size, b, now);
  return 0;
}
