// RDM and ArtAddress parsing: the first byte picks the path, the rest is hostile bytes.
//   0: an RDM message straight to the responder (a start code is put in front)
//   1: an Art-Net datagram to a node with an RDM device (ArtRdm, ArtTodRequest, ArtTodControl,
//      ArtAddress, ArtPoll, ArtDmx), twice, from two controllers
//   2: the settings file's parser, and a round trip of what it accepted
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dmxnet/protocol.h"
#include "fixture/channels.h"
#include "net_fuzz.h"
#include "rdm/rdm.h"
#include "settings/settings.h"

namespace {

using namespace vt::dmxnet;

vt::rdm::Config device() {
  vt::rdm::Config c;
  c.uid = {0x7FF0, 1};
  c.personality_locked = false;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ++data, --size;
  if (mode == 0) {
    vt::rdm::Responder r(device(), {});
    std::vector<uint8_t> m = {vt::rdm::kStartCode};
    m.insert(m.end(), data, data + std::min<size_t>(size, 600));
    std::vector<uint8_t> out = r.handle(m.data(), m.size());
    if (!out.empty() && (out.size() > vt::rdm::kMaxMessage || !vt::rdm::parse(out.data(), out.size())))
      __builtin_trap();
    if (!vt::fixture::address_in_range(r.start_address()) || !vt::fixture::personality(r.personality()) ||
        r.label().size() > 32)
      __builtin_trap();
    return 0;
  }
  if (mode == 1) {
    vt::fuzz::ReplyCheck sender;
    ArtNetNode::Config config = vt::fuzz::node_config();
    config.rdm = device();
    ArtNetNode node(
        config, sender, [](const Channels&) {}, [](const std::string&) {});
    const TimePoint now{};
    vt::fuzz::receive_twice(node, data, size, kArtNetPort, now);
    node.tick(now + std::chrono::seconds(1));
    if (node.port_address() > 0x7FFF || !vt::fixture::address_in_range(node.address())) __builtin_trap();
    return 0;
  }
  auto parsed = vt::settings::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) {
    auto again = vt::settings::parse(vt::settings::format(*parsed));
    if (!again || !(*again == *parsed)) __builtin_trap();
  }
  return 0;
}
