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
#include "rdm/rdm.h"
#include "settings/settings.h"

namespace {

using namespace vt::dmxnet;

class Check final : public Sender {
 public:
  void send_to(const uint8_t* data, size_t size, const Endpoint&) override {
    if (size > 1500) __builtin_trap();  // a reply never outgrows a datagram
    // An ArtRdm reply carries one well-formed RDM message.
    if (size >= artnet::at::kRdmPacket && data[8] == (artnet::kOpRdm & 0xFF) && data[9] == artnet::kOpRdm >> 8) {
      std::vector<uint8_t> m = {vt::rdm::kStartCode};
      m.insert(m.end(), data + artnet::at::kRdmPacket, data + size);
      if (!vt::rdm::parse(m.data(), m.size())) __builtin_trap();
    }
  }
};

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
    Check sender;
    ArtNetNode::Config config;
    config.port_address = 1;
    config.node_ip = 0x7f000001;
    config.announce_to = Endpoint{0x7f000001, kArtNetPort};
    config.rdm = device();
    ArtNetNode node(
        config, sender, [](const Channels&) {}, [](const std::string&) {});
    const Endpoint a{0x0a000001, kArtNetPort}, b{0x0a000002, 50000};
    TimePoint now{};
    node.tick(now);
    node.receive(data, size, a, now);
    node.receive(data, size, b, now + std::chrono::milliseconds(1));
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
