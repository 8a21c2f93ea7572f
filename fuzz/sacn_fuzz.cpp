// sACN receiver: one hostile datagram, as two sources sending it in turn, across a source time-out.
#include <cstddef>
#include <cstdint>

#include "dmxnet/protocol.h"

using namespace vt::dmxnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SacnReceiver::Config config;
  config.universe = 1;
  config.address = 497;
  SacnReceiver receiver(
      config, [](const Channels&) {}, [](const std::string&) {});
  const Endpoint a{0x0a000001, kSacnPort}, b{0x0a000002, 50000};
  TimePoint now{};
  receiver.receive(data, size, a, now);
  receiver.receive(data, size, b, now + std::chrono::milliseconds(1));
  now += sacn::kSourceTimeout / 2;
  receiver.tick(now);
  receiver.receive(data, size, a, now);
  now += sacn::kSourceTimeout * 2;
  receiver.tick(now);
  receiver.receive(data, size, b, now);
  return 0;
}
