// Art-Net node: one hostile datagram, as two senders sending it in turn, across a source time-out.
#include <cstddef>
#include <cstdint>

#include "dmxnet/protocol.h"
#include "net_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt::dmxnet;
  vt::fuzz::ReplyCheck sender;
  ArtNetNode::Config config = vt::fuzz::node_config();
  config.address = 497;  // the last 16 channels: the deepest slot reads
  ArtNetNode node(
      config, sender, [](const Channels&) {}, [](const std::string&) {});
  vt::fuzz::across_timeout(node, data, size, kArtNetPort, artnet::kSourceTimeout);
  return 0;
}
