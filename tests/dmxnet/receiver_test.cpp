// The network receivers in process on loopback: their source table read from another thread
// while the I/O thread handles packets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "dmxnet/dmxnet.h"
#include "io/board.h"
#include "net_support.h"
#include "packets.h"
#include "rdm/rdm.h"

using namespace vt::dmxnet;
using namespace vt::dmxnet::testpkt;
using vt::dmxnet::testnet::loopback;
using vt::dmxnet::testnet::Udp;
using namespace std::chrono_literals;

namespace {

// Each protocol gets a fresh receiver on its own loopback address, two sockets feed it packets,
// and a second thread keeps reading the source table until both senders are listed. A failed start
// is recorded here with its error text but still returns null, so the caller must check the result
// before using it.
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
      // Packets go on until the reader has overlapped them (under load it starts late).
      if (list.size() == 2 && reads.load() > 0) break;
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

// A desk on its own address: the device from the table of devices, a start address over ArtRdm,
// then ArtAddress moves the node to Port-Address 3, where the socket filter must follow; the
// changes reach the keeper from the I/O thread while this thread reads the counters.
TEST(ReceiverRdm, DeskPatchesOverTheSocketAndTheFilterFollows) {
  io::reset_for_test(io::Config{});
  const std::string ip = loopback(12);
  std::mutex mutex;
  std::vector<vt::settings::Values> kept;
  Options o;
  o.protocol = Protocol::ArtNet;
  o.bind = ip;
  o.desk_changed = [&](const vt::settings::Values& v) {
    std::lock_guard lock(mutex);
    kept.push_back(v);
  };
  std::string error;
  auto receiver = start(o, &error);
  ASSERT_TRUE(receiver) << error;
  Udp desk(loopback(13), 6454);  // replies go to the asker's Art-Net port
  auto header = [](uint16_t op, size_t size) {
    Bytes b(size);
    memcpy(&b[0], "Art-Net", 8);
    b[8] = uint8_t(op), b[9] = uint8_t(op >> 8), b[11] = 14;
    return b;
  };
  // Asks until an answer of OpCode `op` comes (datagrams on loopback are not lost, but the
  // receiver's thread may not be polling yet).
  auto ask = [&](const Bytes& b, uint16_t op) -> std::optional<Bytes> {
    for (int i = 0; i < 20; ++i) {
      desk.send(b, ip, 6454);
      for (auto r = desk.receive(1000ms); r; r = desk.receive(200ms))
        if (r->size() >= 10 && ((*r)[8] | (*r)[9] << 8) == op) return r;
    }
    return std::nullopt;
  };
  Bytes tod = header(0x8000, 56);
  tod[23] = 1;  // AdCount; Address[0] 0
  auto data = ask(tod, 0x8100);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 34u);
  const vt::rdm::Uid uid = vt::rdm::read_uid(&(*data)[28]);
  EXPECT_GE(uid.manufacturer, 0x7FF0);

  const Bytes set = vt::rdm::build(uid, {0x4F4C, 1}, 9, 1, 0, vt::rdm::kSet, vt::rdm::pid::kDmxStartAddress,
                                   std::array<uint8_t, 2>{0, 5}.data(), 2);
  Bytes art_rdm = header(0x8300, 24 + set.size() - 1);
  art_rdm[12] = 1;  // RdmVer; Net, Command, Address 0
  std::copy(set.begin() + 1, set.end(), art_rdm.begin() + 24);
  auto answer = ask(art_rdm, 0x8300);
  ASSERT_TRUE(answer);
  Bytes m = {vt::rdm::kStartCode};
  m.insert(m.end(), answer->begin() + 24, answer->end());
  auto response = vt::rdm::parse(m.data(), m.size());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->port, vt::rdm::kAck);
  EXPECT_EQ(response->transaction, 9);

  Bytes address = header(0x6000, 107);
  address[12] = 0x7F, address[13] = 1;  // NetSwitch: no change, BindIndex
  for (int i = 96; i < 104; ++i) address[size_t(i)] = 0x7F;
  address[100] = 0x80 | 3;  // SwOut[0]: universe 3
  address[104] = 0x7F;      // SubSwitch: no change
  ASSERT_TRUE(ask(address, 0x2100));
  // Every packet for Port-Address 3 now gets through the kernel's filter (not only the samples
  // it passes for the other-universe hint).
  Udp console(loopback(14));
  const uint64_t before = receiver->counts().accepted;
  constexpr int kSent = 40;
  for (int i = 0; i < kSent; ++i) {
    console.send(artdmx(3, {255, 0, uint8_t(1 + i % 2)}), ip, 6454);
    std::this_thread::sleep_for(2ms);  // the console's pace, not a wait for the result
  }
  bool arrived = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !arrived && std::chrono::steady_clock::now() < end;) {
    arrived = receiver->counts().accepted == before + kSent;
    if (!arrived) std::this_thread::sleep_for(10ms);  // until the count says so, or the deadline
  }
  EXPECT_TRUE(arrived);
  EXPECT_GT(receiver->counts().rdm, 0u);
  receiver.reset();
  std::lock_guard lock(mutex);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].address, 5);
  EXPECT_EQ(kept[1].port_address, 3);
}

}  // namespace
