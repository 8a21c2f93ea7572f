// sACN receiver: one hostile datagram, as two sources sending it in turn, across a source time-out.
#include <cstddef>
#include <cstdint>

#include "dmxnet/protocol.h"
#include "net_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt::dmxnet;
  SacnReceiver::Config config;
  config.universe = 1;
  config.address = 497;
  SacnReceiver receiver(
      config, [](const Channels&) {}, [](const std::string&) {});
  vt::fuzz::across_timeout(receiver, data, size, kSacnPort, sacn::kSourceTimeout);
  return 0;
}
