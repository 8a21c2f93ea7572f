// The network receivers in process on loopback: their source table read from another thread
// while the I/O thread handles packets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "dmxnet/dmxnet.h"
#include "io/board.h"
#include "net_support.h"
#include "packets.h"

using namespace vt::dmxnet;
using namespace vt::dmxnet::testpkt;
using vt::dmxnet::testnet::loopback;
using vt::dmxnet::testnet::Udp;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Receiver> start_on(Protocol protocol, const std::string& ip) {
  io::reset_for_test(io::Config{});
  Options o;
  o.protocol = protocol;
  o.bind = ip;
  std::string error;
  auto r = start(o, &error);
  EXPECT_TRUE(r) << error;
  return r;
}

TEST(ReceiverSources, ListedWhileAnotherThreadReads) {
  for (Protocol protocol : {Protocol::ArtNet, Protocol::Sacn}) {
    const bool sacn = protocol == Protocol::Sacn;
    SCOPED_TRACE(sacn ? "sACN" : "Art-Net");
    const std::string ip = loopback(sacn ? 9 : 8);
    auto receiver = start_on(protocol, ip);
    ASSERT_TRUE(receiver);
    Udp a(loopback(10)), b(loopback(11));
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
      while (!stop.load()) {
        (void)receiver->sources();
        reads.fetch_add(1);
      }
    });
    SacnFields fa, fb;
    fa.cid[0] = 0xA, fb.cid[0] = 0xB;
    fb.name = "second";
    std::vector<SourceInfo> list;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      a.send(sacn ? e131(fa, {1}) : artdmx(0, {1}), ip, sacn ? 5568 : 6454);
      b.send(sacn ? e131(fb, {2}) : artdmx(0, {2}), ip, sacn ? 5568 : 6454);
      fa.sequence++, fb.sequence++;
      list = receiver->sources();
      if (list.size() == 2) break;
      std::this_thread::sleep_for(5ms);  // the sender's pace, not a wait for the result
    }
    stop.store(true);
    reader.join();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_GT(reads.load(), 0u);
    std::set<std::string> addresses;
    for (const auto& s : list) {
      EXPECT_EQ(s.protocol, sacn ? "sACN" : "Art-Net");
      EXPECT_TRUE(s.active);
      EXPECT_EQ(s.priority, sacn ? 100 : -1);
      EXPECT_GT(s.last_seen.time_since_epoch().count(), 0);
      addresses.insert(s.address);
    }
    EXPECT_EQ(addresses, (std::set<std::string>{loopback(10), loopback(11)}));
  }
}

}  // namespace
