// What the network fuzzers share: a sender that checks every reply, the node's settings, and one
// datagram fed as two senders send it in turn. One fuzz input at a time, on the fuzzer's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dmxnet/protocol.h"
#include "rdm/rdm.h"

namespace vt::fuzz {

// Traps on a reply larger than a datagram, or an ArtRdm reply whose RDM message does not parse.
class ReplyCheck final : public dmxnet::Sender {
 public:
  void send_to(const uint8_t* data, size_t size, const dmxnet::Endpoint&) override {
    namespace artnet = dmxnet::artnet;
    if (size > 1500) __builtin_trap();
    if (size >= artnet::at::kRdmPacket && data[8] == (artnet::kOpRdm & 0xFF) && data[9] == artnet::kOpRdm >> 8) {
      std::vector<uint8_t> m = {rdm::kStartCode};
      m.insert(m.end(), data + artnet::at::kRdmPacket, data + size);
      if (!rdm::parse(m.data(), m.size())) __builtin_trap();
    }
  }
};

// An Art-Net node on loopback answering to port address 1; the caller adds the rest.
inline dmxnet::ArtNetNode::Config node_config() {
  dmxnet::ArtNetNode::Config config;
  config.port_address = 1;
  config.node_ip = 0x7f000001;
  config.announce_to = dmxnet::Endpoint{0x7f000001, dmxnet::kArtNetPort};
  return config;
}

// The two senders: the first from the protocol's own port, the second from another.
inline dmxnet::Endpoint sender(int which, uint16_t port) {
  return which == 0 ? dmxnet::Endpoint{0x0a000001, port} : dmxnet::Endpoint{0x0a000002, 50000};
}

// Ticks `r` at `now`, then hands it `data` from the first sender and, a millisecond later, from
// the second (`port`: the protocol's).
template <class Receiver>
void receive_twice(Receiver& r, const uint8_t* data, size_t size, uint16_t port, dmxnet::TimePoint now) {
  r.tick(now);
  r.receive(data, size, sender(0, port), now);
  r.receive(data, size, sender(1, port), now + std::chrono::milliseconds(1));
}

// receive_twice at time 0, then `data` from the first sender half a source time-out on and from the
// second two time-outs after that: sources come, overlap and time out.
template <class Receiver, class Duration>
void across_timeout(Receiver& r, const uint8_t* data, size_t size, uint16_t port, Duration timeout) {
  dmxnet::TimePoint now{};
  receive_twice(r, data, size, port, now);
  now += timeout / 2;
  r.tick(now);
  r.receive(data, size, sender(0, port), now);
  now += timeout * 2;
  r.tick(now);
  r.receive(data, size, sender(1, port), now);
}

}  // namespace vt::fuzz
