// Art-Net and sACN protocol classes fed raw bytes and a fake clock: captured packets from olad and
// QLC+, hand-built packets, merging, priorities, sequence numbers, time-outs and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "dmxnet/ola_feed.h"
#include "dmxnet/protocol.h"
#include "packets.h"

using namespace vt::dmxnet;
using namespace vt::dmxnet::testpkt;
using namespace std::chrono_literals;

namespace {

const std::string kCaptures = VT_CAPTURES_DIR;

struct Recorder : Sender {
  struct Sent {
    Bytes data;
    Endpoint to;
  };
  std::vector<Sent> sent;
  void send_to(const uint8_t* data, size_t size, const Endpoint& to) override {
    sent.push_back({Bytes(data, data + size), to});
  }
};

// Collects offers and log lines; the clock is a plain time point the test moves.
struct Harness {
  std::vector<Channels> offers;
  std::vector<std::string> log;
  TimePoint now = TimePoint{} + 1000s;
  Offer offer() {
    return [this](const Channels& c) { offers.push_back(c); };
  }
  Log logger() {
    return [this](const std::string& l) { log.push_back(l); };
  }
};

constexpr Endpoint kA{0x7F000003, 6454};
constexpr Endpoint kB{0x7F000004, 6454};

Channels ch(std::initializer_list<int> values) {
  Channels c{};
  size_t i = 0;
  for (int v : values) c[i++] = uint8_t(v);
  return c;
}

Channels slice(const Bytes& slots, int address) {
  Channels c{};
  for (int i = 0; i < 16; ++i) c[i] = size_t(address - 1 + i) < slots.size() ? slots[address - 1 + i] : 0;
  return c;
}

// ---- Art-Net

struct ArtDmxCase {
  const char* name;
  int node_pa;
  int address;
  Bytes packet;
  bool accepted;
  Channels expect;
};

TEST(ArtNet, ArtDmxDecodes) {
  const Bytes full = pattern(3);
  const std::vector<ArtDmxCase> cases = {
      {"olad capture, universe 1", 1, 1, capture(kCaptures + "/ola-artdmx.hex"), true, ch({10, 20, 30, 40})},
      {"olad capture at address 3", 1, 3, capture(kCaptures + "/ola-artdmx.hex"), true, ch({30, 40})},
      {"olad capture, other universe", 0, 1, capture(kCaptures + "/ola-artdmx.hex"), false, {}},
      {"address 1", 0, 1, artdmx(0, full), true, slice(full, 1)},
      {"address 497 reaches slot 512", 0, 497, artdmx(0, full), true, slice(full, 497)},
      {"Net 1 Sub-Net 2 Universe 3", 0x123, 1, artdmx(0x123, full), true, slice(full, 1)},
      {"Net differs", 0x023, 1, artdmx(0x123, full), false, {}},
      {"highest Port-Address", 0x7FFF, 5, artdmx(0x7FFF, full), true, slice(full, 5)},
      {"short packet: missing channels 0", 0, 1, artdmx(0, Bytes{1, 2, 3, 4, 5, 6}), true, ch({1, 2, 3, 4, 5, 6})},
      {"length 2 at address 497", 0, 497, artdmx(0, Bytes{9, 9}), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Recorder r;
    ArtNetNode node({c.node_pa, c.address, 0, {}}, r, h.offer(), h.logger());
    node.receive(c.packet.data(), c.packet.size(), kA, h.now);
    ASSERT_EQ(h.offers.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(h.offers[0], c.expect);
    }
    EXPECT_EQ(node.stats().accepted, c.accepted ? 1u : 0u);
    EXPECT_EQ(node.stats().foreign, c.accepted ? 0u : 1u);
  }
}

TEST(ArtNet, ShortPacketClearsWhatItNoLongerCarries) {
  Harness h;
  Recorder r;
  ArtNetNode node({0, 1, 0, {}}, r, h.offer(), h.logger());
  Bytes full(512, 200);
  auto a = artdmx(0, full);
  node.receive(a.data(), a.size(), kA, h.now);
  auto b = artdmx(0, Bytes{7, 8, 9, 10});
  node.receive(b.data(), b.size(), kA, h.now);
  ASSERT_EQ(h.offers.size(), 2u);
  EXPECT_EQ(h.offers[1], ch({7, 8, 9, 10}));
}

// Malformed packets: counted, never offered, never crash.
TEST(ArtNet, MalformedPacketsChangeNothing) {
  Bytes good = artdmx(0, pattern(1));
  struct Case {
    const char* name;
    Bytes packet;
  };
  std::vector<Case> cases;
  auto mutate = [&](const char* name, auto f) {
    Bytes b = good;
    f(b);
    cases.push_back({name, b});
  };
  cases.push_back({"empty", {}});
  cases.push_back({"ID only", Bytes(good.begin(), good.begin() + 8)});
  cases.push_back({"header without Length", Bytes(good.begin(), good.begin() + 16)});
  mutate("wrong ID", [](Bytes& b) { b[3] = 'x'; });
  mutate("ProtVer 13", [](Bytes& b) { b[11] = 13; });
  mutate("Length 0", [](Bytes& b) { put16be(b, 16, 0); });
  mutate("Length 513", [](Bytes& b) { put16be(b, 16, 513); });
  mutate("Length beyond the datagram", [](Bytes& b) { b.resize(18 + 100); });
  mutate("Length 65535", [](Bytes& b) { put16be(b, 16, 0xFFFF); });
  Harness h;
  Recorder r;
  ArtNetNode node({0, 1, 0, {}}, r, h.offer(), h.logger());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.receive(c.packet.data(), c.packet.size(), kA, h.now);
    EXPECT_TRUE(h.offers.empty());
  }
  EXPECT_EQ(node.stats().malformed, cases.size());
  EXPECT_TRUE(r.sent.empty());
  // One line for the first, then silence within the minute.
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_NE(h.log[0].find("artnet: ignored"), std::string::npos);
  h.now += 61s;
  node.receive(cases[0].packet.data(), cases[0].packet.size(), kA, h.now);
  ASSERT_EQ(h.log.size(), 2u);
  EXPECT_NE(h.log[1].find("more ignored"), std::string::npos) << h.log[1];
}

TEST(ArtNet, UnknownOpCodesAndSyncAreQuiet) {
  Harness h;
  Recorder r;
  ArtNetNode node({1, 1, 0, {}}, r, h.offer(), h.logger());
  auto tod = capture(kCaptures + "/ola-art8000.hex");  // ArtTodRequest from olad
  node.receive(tod.data(), tod.size(), kA, h.now);
  auto reply = capture(kCaptures + "/ola-artpollreply.hex");  // another node's reply
  node.receive(reply.data(), reply.size(), kA, h.now);
  auto sync = artsync();
  node.receive(sync.data(), sync.size(), kA, h.now);
  EXPECT_TRUE(h.offers.empty());
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(node.stats().foreign, 1u);
  EXPECT_EQ(node.stats().syncs, 1u);
  EXPECT_EQ(node.stats().malformed, 0u);
}

TEST(ArtNet, TwoSourcesMergeHighestAndSilentOneDropsOut) {
  Harness h;
  Recorder r;
  ArtNetNode node({0, 1, 0, {}}, r, h.offer(), h.logger());
  auto a = artdmx(0, Bytes{100, 0, 50, 255});
  auto b = artdmx(0, Bytes{10, 200, 60});
  node.receive(a.data(), a.size(), kA, h.now);
  node.receive(b.data(), b.size(), kB, h.now + 1s);
  ASSERT_EQ(h.offers.size(), 2u);
  EXPECT_EQ(h.offers[1], ch({100, 200, 60, 255}));
  // A goes silent; B keeps sending. Before 10 s A still counts, after it no longer does.
  node.tick(h.now + 9s);
  node.receive(b.data(), b.size(), kB, h.now + 9s);
  EXPECT_EQ(h.offers.back(), ch({100, 200, 60, 255}));
  EXPECT_LE(node.next_deadline(), h.now + 10s);
  node.tick(h.now + 10s);
  node.receive(b.data(), b.size(), kB, h.now + 10s);
  EXPECT_EQ(h.offers.back(), ch({10, 200, 60}));
}

TEST(ArtNet, PollGetsWellFormedReply) {
  Harness h;
  Recorder r;
  ArtNetNode node({0x1A5, 1, 0x7F000002, {}}, r, h.offer(), h.logger());
  auto poll = capture(kCaptures + "/ola-artpoll.hex");
  node.receive(poll.data(), poll.size(), Endpoint{0x7F000001, 6454}, h.now);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].to, (Endpoint{0x7F000001, 6454}));
  const Bytes& p = r.sent[0].data;
  // Same layout as olad's own reply and the one olad accepted from another node.
  const Bytes ola = capture(kCaptures + "/ola-artpollreply.hex");
  ASSERT_EQ(p.size(), ola.size());
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 10), Bytes(ola.begin(), ola.begin() + 10));  // ID, OpCode 0x2100
  EXPECT_EQ(Bytes(p.begin() + 10, p.begin() + 14), (Bytes{127, 0, 0, 2}));            // IP
  EXPECT_EQ(p[14], 0x36);
  EXPECT_EQ(p[15], 0x19);                                           // port 6454, little endian
  EXPECT_EQ(p[18], 0x01);                                           // NetSwitch
  EXPECT_EQ(p[19], 0x0A);                                           // SubSwitch
  EXPECT_STREQ(reinterpret_cast<const char*>(&p[26]), "Vistrane");  // ShortName
  EXPECT_EQ(p[26 + 17], 0);                                         // zero-terminated
  EXPECT_EQ(p[44 + 63], 0);                                         // LongName terminated
  EXPECT_EQ(p[108 + 63], 0);                                        // NodeReport terminated
  EXPECT_EQ(p[172], 0);
  EXPECT_EQ(p[173], 1);            // NumPorts 1
  EXPECT_TRUE(p[174] & 0x80);      // PortTypes[0]: output
  EXPECT_EQ(p[190], 0x05);         // SwOut[0]
  EXPECT_EQ(p[212] & 0x08, 0x08);  // Status2: 15-bit addresses
  EXPECT_EQ(node.stats().polls, 1u);
}

TEST(ArtNet, AnnouncesUntilPolled) {
  Harness h;
  Recorder r;
  const Endpoint controller{0x7F000001, 6454};
  ArtNetNode node({0, 1, 0x7F000002, controller}, r, h.offer(), h.logger());
  node.tick(h.now);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].to, controller);
  EXPECT_EQ(r.sent[0].data.size(), artnet::kPollReplySize);
  node.tick(h.now + 1s);
  EXPECT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(node.next_deadline(), h.now + artnet::kAnnouncePeriod);
  node.tick(node.next_deadline());
  EXPECT_EQ(r.sent.size(), 2u);
  auto poll = artpoll();
  node.receive(poll.data(), poll.size(), controller, h.now + 7s);
  EXPECT_EQ(r.sent.size(), 3u);  // the answer
  node.tick(h.now + 60s);
  EXPECT_EQ(r.sent.size(), 3u);  // no more announcements
  EXPECT_EQ(node.next_deadline(), TimePoint::max());
}

// Each run of a console tool sends from a new port: still one source, so its latest values win.
TEST(ArtNet, SenderThatChangesPortIsOneSource) {
  Harness h;
  Recorder r;
  ArtNetNode node({0, 1, 0, {}}, r, h.offer(), h.logger());
  auto file3 = artdmx(0, Bytes{255, 0, 3});
  auto file1 = artdmx(0, Bytes{255, 0, 1});
  node.receive(file3.data(), file3.size(), Endpoint{kA.ip, 50001}, h.now);
  node.receive(file1.data(), file1.size(), Endpoint{kA.ip, 50002}, h.now + 1s);
  ASSERT_EQ(h.offers.size(), 2u);
  EXPECT_EQ(h.offers[1], ch({255, 0, 1}));
  EXPECT_EQ(node.sources(h.now + 1s).size(), 1u);
}

// The source list the show monitor shows, and the lines on standard error as sources come and go.
TEST(Sources, ArtNetListsSendersByAddressWithRateAndLoss) {
  Harness h;
  Recorder r;
  ArtNetNode node({0, 1, 0, {}}, r, h.offer(), h.logger());
  auto p = artdmx(0, Bytes{1, 2, 3});
  EXPECT_TRUE(node.sources(h.now).empty());
  // A sends 40 packets per second for 2 s (from two ports); B one packet.
  for (int i = 0; i < 80; ++i)
    node.receive(p.data(), p.size(), Endpoint{kA.ip, uint16_t(6454 + i % 2)}, h.now + i * 25ms);
  const TimePoint a_last = h.now + 79 * 25ms;
  node.receive(p.data(), p.size(), kB, h.now + 2s);
  auto list = node.sources(h.now + 2s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].protocol, "Art-Net");
  EXPECT_EQ(list[0].address, "127.0.0.3");
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[0].priority, -1);
  EXPECT_NEAR(list[0].packets_per_second, 40, 2);
  EXPECT_EQ(list[0].last_seen, a_last);
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[1].address, "127.0.0.4");
  EXPECT_TRUE(list[1].active);
  EXPECT_EQ(h.log, (std::vector<std::string>{"artnet: 127.0.0.3 started sending to Port-Address 0",
                                             "artnet: 127.0.0.4 started sending to Port-Address 0"}));
  // A falls silent: its rate decays, and 10 s after its last packet it is lost but still listed.
  EXPECT_LT(node.sources(a_last + 5s)[0].packets_per_second, 10);
  node.tick(a_last + 10s);
  list = node.sources(a_last + 10s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address, "127.0.0.4");
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[1].address, "127.0.0.3");
  EXPECT_FALSE(list[1].active);
  EXPECT_EQ(list[1].packets_per_second, 0);
  EXPECT_EQ(list[1].last_seen, a_last);
  ASSERT_EQ(h.log.size(), 3u);
  EXPECT_EQ(h.log[2], "artnet: 127.0.0.3 lost (no data for 10 s)");
  // It comes back: active again, listed once.
  node.receive(p.data(), p.size(), kA, a_last + 11s);
  list = node.sources(a_last + 11s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].active && list[1].active);
  EXPECT_EQ(h.log.size(), 4u);
  // Spoofed senders: the merge table and the remembered losses stay bounded.
  for (uint32_t i = 0; i < 100; ++i) node.receive(p.data(), p.size(), Endpoint{0x0A000000 + i, 6454}, a_last + 12s);
  node.tick(a_last + 30s);
  EXPECT_LE(node.sources(a_last + 30s).size(), 2 * artnet::kMaxSources);
}

// The reply names the address a controller can reach the node at from where it polled.
TEST(ArtNet, PollReplyNamesTheAddressThePollReached) {
  struct Case {
    const char* what;
    uint32_t bound, announce_ip, local, shown;
  };
  const Case cases[] = {
      {"unbound: the address the poll reached", 0, 0xC0A80102, 0x0A000005, 0x0A000005},
      {"bound: the bound address", 0x7F000002, 0, 0x0A000005, 0x7F000002},
      {"unbound, arrival unknown: the announced address", 0, 0xC0A80102, 0, 0xC0A80102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Recorder r;
    ArtNetNode::Config config{0, 1, c.bound, {}};
    config.announce_ip = [ip = c.announce_ip] { return ip; };
    ArtNetNode node(config, r, h.offer(), h.logger());
    auto poll = artpoll();
    node.receive(poll.data(), poll.size(), kA, h.now, c.local);
    ASSERT_EQ(r.sent.size(), 1u);
    const Bytes& p = r.sent[0].data;
    const Bytes ip = {uint8_t(c.shown >> 24), uint8_t(c.shown >> 16), uint8_t(c.shown >> 8), uint8_t(c.shown)};
    EXPECT_EQ(Bytes(p.begin() + 10, p.begin() + 14), ip);    // IP
    EXPECT_EQ(Bytes(p.begin() + 207, p.begin() + 211), ip);  // BindIp
  }
  // Announcements of an unbound node carry the address towards where they go, as it is at each
  // announcement (none yet before DHCP, then the one it gave).
  Harness h;
  Recorder r;
  ArtNetNode::Config config{0, 1, 0, {0x7F000001, 6454}};
  uint32_t local = 0;
  config.announce_ip = [&local] { return local; };
  ArtNetNode node(config, r, h.offer(), h.logger());
  node.tick(h.now);
  local = 0x7F000009;
  node.tick(h.now + artnet::kAnnouncePeriod);
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(Bytes(r.sent[0].data.begin() + 10, r.sent[0].data.begin() + 14), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(r.sent[1].data.begin() + 10, r.sent[1].data.begin() + 14), (Bytes{127, 0, 0, 9}));
}

TEST(ArtNet, NodeNameFillsShortAndLongName) {
  struct Case {
    std::string name, short_name, long_name;
  };
  const Case cases[] = {
      {"", "Vistrane", "Vistrane media player"},
      {"Stage left", "Stage left", "Stage left"},
      {std::string(63, 'n'), std::string(17, 'n'), std::string(63, 'n')},  // ShortName holds 17
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Recorder r;
    ArtNetNode::Config config{0, 1, 0x7F000002, {}};
    config.name = c.name;
    ArtNetNode node(config, r, h.offer(), h.logger());
    auto poll = artpoll();
    node.receive(poll.data(), poll.size(), kA, h.now);
    ASSERT_EQ(r.sent.size(), 1u);
    const Bytes& p = r.sent[0].data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[26])), c.short_name);  // ShortName, 18 bytes
    EXPECT_EQ(p[26 + 17], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[44])), c.long_name);  // LongName, 64 bytes
    EXPECT_EQ(p[44 + 63], 0);
  }
}

// The hint lines among a node's lines.
std::vector<std::string> hints(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& l : log)
    if (l.find(": no data for ") != l.npos) out.push_back(l);
  return out;
}

// While none of our own data arrives, foreign universes are named every 10 s; never while ours flows.
TEST(ForeignHint, NamesOtherUniversesWhileOursIsSilent) {
  Harness h;
  Recorder r;
  ArtNetNode node({0, 1, 0, {}}, r, h.offer(), h.logger());
  TimePoint clock = h.now;  // the receiver thread's clock: passes each packet and tick
  auto send = [&](int pa, TimePoint t) {
    auto p = artdmx(pa, Bytes{1});
    node.receive(p.data(), p.size(), kA, clock = t);
  };
  // Drives the node as its I/O thread does: a tick whenever the deadline has come.
  auto run_until = [&](TimePoint t) {
    for (int guard = 0; guard < 100 && node.next_deadline() <= t; ++guard) {
      const TimePoint due = clock = std::max(node.next_deadline(), clock);
      node.tick(due);
      ASSERT_GT(node.next_deadline(), due) << "a deadline that is already due spins the I/O thread";
    }
  };
  const TimePoint t0 = h.now;
  node.tick(t0);
  EXPECT_FALSE(node.wants_foreign(t0));
  send(7, t0 + 1s);  // too early: a console may still be starting
  EXPECT_EQ(node.next_deadline(), t0 + ForeignHint::kQuiet);
  run_until(t0 + 3s);
  EXPECT_TRUE(node.wants_foreign(t0 + 3s));
  EXPECT_TRUE(hints(h.log).empty());
  send(5, t0 + 4s), send(1, t0 + 4s), send(5, t0 + 4s);
  run_until(t0 + 4s);
  ASSERT_EQ(hints(h.log).size(), 1u);
  EXPECT_EQ(hints(h.log)[0],
            "artnet: no data for Port-Address 0, but for Port-Address 1, 5 (is the console on another universe?)");
  send(5, t0 + 5s);
  run_until(t0 + 13s);
  EXPECT_EQ(hints(h.log).size(), 1u);
  run_until(t0 + 14s);
  ASSERT_EQ(hints(h.log).size(), 2u);
  EXPECT_EQ(hints(h.log)[1],
            "artnet: no data for Port-Address 0, but for Port-Address 5 (is the console on another universe?)");
  // Our own data: no hint while it flows, nor for the quiet time after it.
  send(0, t0 + 15s);
  EXPECT_FALSE(node.wants_foreign(t0 + 15s));
  send(9, t0 + 16s);
  run_until(t0 + 17s);
  send(9, t0 + 17s);
  EXPECT_EQ(hints(h.log).size(), 2u);
  // Ours silent again: hints come back, and a flood of universes is counted, not listed.
  run_until(t0 + 18s);
  for (int pa = 100; pa < 200; ++pa) send(pa, t0 + 19s);
  run_until(t0 + 23s);
  EXPECT_EQ(hints(h.log).size(), 2u);  // 10 s after the last hint
  run_until(t0 + 24s);
  ASSERT_EQ(hints(h.log).size(), 3u);
  EXPECT_NE(hints(h.log)[2].find("Port-Address 100, 101, 102, 103, 104, 105, 106, 107 and 92 more"), std::string::npos)
      << hints(h.log)[2];
  // Nothing foreign: no deadline for the hint.
  run_until(t0 + 60s);
  EXPECT_EQ(node.next_deadline(), TimePoint::max());
}

TEST(ForeignHint, SacnNamesOtherUniverses) {
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  rx.tick(h.now);
  rx.tick(h.now + ForeignHint::kQuiet);
  SacnFields f;
  f.universe = 2;
  auto p = e131(f, Bytes{1});
  rx.receive(p.data(), p.size(), kA, h.now + 4s);
  rx.tick(h.now + 4s);
  EXPECT_EQ(hints(h.log),
            (std::vector<std::string>{
                "sacn: no data for universe 1, but for universe 2 (is the console on another universe?)"}));
}

// ---- sACN

TEST(Sacn, QlcPlusCapturesDecode) {
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  auto zero = capture(kCaptures + "/qlcplus-sacn-data-zero.hex");        // sequence 1
  auto nonzero = capture(kCaptures + "/qlcplus-sacn-data-nonzero.hex");  // sequence 3
  rx.receive(zero.data(), zero.size(), kA, h.now);
  rx.receive(nonzero.data(), nonzero.size(), kA, h.now + 20ms);
  ASSERT_EQ(h.offers.size(), 2u);
  EXPECT_EQ(h.offers[0], Channels{});
  EXPECT_EQ(h.offers[1],
            (Channels{0xff, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x0b, 0x16, 0x21, 0x2c, 0x37, 0x42}));
  // The zero packet again is now behind in sequence and discarded.
  rx.receive(zero.data(), zero.size(), kA, h.now + 40ms);
  EXPECT_EQ(h.offers.size(), 2u);
  EXPECT_EQ(rx.stats().discarded, 1u);
}

TEST(Sacn, AddressesAndUniverses) {
  const Bytes full = pattern(5);
  struct Case {
    const char* name;
    int node_universe, address, packet_universe;
    bool accepted;
  };
  const Case cases[] = {{"address 1", 1, 1, 1, true},
                        {"address 497", 1, 497, 1, true},
                        {"universe 63999", 63999, 20, 63999, true},
                        {"other universe", 1, 1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    SacnReceiver rx({c.node_universe, c.address}, h.offer(), h.logger());
    SacnFields f;
    f.universe = c.packet_universe;
    auto p = e131(f, full);
    rx.receive(p.data(), p.size(), kA, h.now);
    ASSERT_EQ(h.offers.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(h.offers[0], slice(full, c.address));
    }
  }
  // Fewer than 512 slots: the rest read 0.
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  auto p = e131({}, Bytes{4, 5, 6});
  rx.receive(p.data(), p.size(), kA, h.now);
  ASSERT_EQ(h.offers.size(), 1u);
  EXPECT_EQ(h.offers[0], ch({4, 5, 6}));
}

TEST(Sacn, PriorityTakeoverMergeAndTimeout) {
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  SacnFields low, high, peer;
  low.cid[0] = 0xA0, high.cid[0] = 0xB0, peer.cid[0] = 0xC0;
  low.priority = 100, high.priority = 150, peer.priority = 100;
  auto send = [&](SacnFields& f, const Bytes& slots, TimePoint t) {
    auto p = e131(f, slots);
    f.sequence++;
    rx.receive(p.data(), p.size(), kA, t);
  };
  TimePoint t = h.now;
  send(low, Bytes{10, 90}, t);
  send(peer, Bytes{20, 80}, t);
  EXPECT_EQ(h.offers.back(), ch({20, 90}));  // equal priorities merge HTP
  send(high, Bytes{5}, t + 100ms);
  EXPECT_EQ(h.offers.back(), ch({5}));  // the higher priority takes over, even with lower values
  send(low, Bytes{10, 90}, t + 1s);
  EXPECT_EQ(h.offers.back(), ch({5}));
  // High falls silent: 2.5 s after its last packet the others come back, offered at once.
  send(low, Bytes{10, 90}, t + 2s);
  send(peer, Bytes{20, 80}, t + 2s);
  EXPECT_EQ(rx.next_deadline(), t + 100ms + 2500ms);
  size_t before = h.offers.size();
  rx.tick(t + 2599ms);
  EXPECT_EQ(h.offers.size(), before);
  rx.tick(t + 2600ms);
  ASSERT_EQ(h.offers.size(), before + 1);
  EXPECT_EQ(h.offers.back(), ch({20, 90}));
  // Everyone silent: values hold, nothing is offered.
  rx.tick(t + 10s);
  EXPECT_EQ(h.offers.size(), before + 1);
  EXPECT_EQ(rx.next_deadline(), TimePoint::max());
}

TEST(Sacn, SequenceWindowTerminationAndPreview) {
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  SacnFields f;
  auto send = [&](uint8_t seq, uint8_t value, uint8_t options = 0, uint8_t start_code = 0) {
    f.sequence = seq, f.options = options, f.start_code = start_code;
    auto p = e131(f, Bytes{value});
    rx.receive(p.data(), p.size(), kA, h.now);
    return h.offers.empty() ? -1 : h.offers.back()[0];
  };
  EXPECT_EQ(send(10, 1), 1);
  EXPECT_EQ(send(9, 2), 1);    // one behind: discarded
  EXPECT_EQ(send(10, 2), 1);   // repeat: discarded
  EXPECT_EQ(send(246, 2), 2);  // 20 behind is outside the window: a restarted source
  EXPECT_EQ(send(255, 3), 3);
  EXPECT_EQ(send(0, 4), 4);                        // wraps
  EXPECT_EQ(send(1, 5, sacn::kOptionPreview), 4);  // preview data is not for the show
  EXPECT_EQ(send(2, 6, 0, 0xDD), 4);               // per-address priority, not levels
  EXPECT_EQ(send(3, 7), 7);
  // Terminated: the source is gone at once; a second source takes over without a time-out.
  SacnFields other;
  other.cid[0] = 0xEE, other.priority = 50;
  auto p = e131(other, Bytes{42});
  rx.receive(p.data(), p.size(), kB, h.now);
  EXPECT_EQ(h.offers.back()[0], 7);
  size_t before = h.offers.size();
  send(4, 0, sacn::kOptionTerminated);
  ASSERT_EQ(h.offers.size(), before + 1);
  EXPECT_EQ(h.offers.back()[0], 42);
}

TEST(Sacn, MalformedLayersChangeNothing) {
  const Bytes good = e131({}, pattern(2));
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"preamble", 1, 0x11},
      {"post-amble", 3, 1},
      {"ACN identifier", 6, 'x'},
      {"root flags", 16, 0x60},
      {"root length", 17, 0x00},
      {"root vector", 21, 0x05},
      {"framing flags", 38, 0x50},
      {"framing length", 39, 0x01},
      {"framing vector", 43, 0x01},
      {"priority 201", 108, 201},
      {"DMP length", 116, 0x00},
      {"DMP vector", 117, 0x01},
      {"address and data type", 118, 0xA0},
      {"first address", 120, 1},
      {"address increment", 122, 2},
      {"property count", 124, 0x00},
  };
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    b[c.at] = c.value;
    rx.receive(b.data(), b.size(), kA, h.now);
    EXPECT_TRUE(h.offers.empty());
  }
  for (size_t cut : {size_t(0), size_t(1), size_t(125), size_t(300), good.size() - 1}) {
    rx.receive(good.data(), cut, kA, h.now);
  }
  EXPECT_TRUE(h.offers.empty());
  EXPECT_EQ(rx.stats().malformed, std::size(cases) + 5);
  EXPECT_EQ(h.log.size(), 1u);
  // The good packet still goes through afterwards.
  rx.receive(good.data(), good.size(), kA, h.now);
  EXPECT_EQ(h.offers.size(), 1u);
}

TEST(Sources, SacnListsNamePriorityAndTermination) {
  Harness h;
  SacnReceiver rx({1, 1}, h.offer(), h.logger());
  SacnFields f;
  f.name = "QLC+ desk";
  f.priority = 120;
  auto p = e131(f, Bytes{9});
  rx.receive(p.data(), p.size(), kA, h.now);
  auto list = rx.sources(h.now);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].protocol, "sACN");
  EXPECT_EQ(list[0].address, "127.0.0.3");
  EXPECT_EQ(list[0].name, "QLC+ desk");
  EXPECT_EQ(list[0].priority, 120);
  EXPECT_TRUE(list[0].active);
  // A renamed source is listed under its new name.
  f.name = "QLC+ stage";
  f.sequence = 1;
  p = e131(f, Bytes{9});
  rx.receive(p.data(), p.size(), kA, h.now + 10ms);
  EXPECT_EQ(rx.sources(h.now + 10ms)[0].name, "QLC+ stage");
  f.sequence = 2;
  f.options = sacn::kOptionTerminated;
  p = e131(f, Bytes{9});
  rx.receive(p.data(), p.size(), kA, h.now + 20ms);
  list = rx.sources(h.now + 20ms);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].active);
  EXPECT_EQ(h.log,
            (std::vector<std::string>{"sacn: \"QLC+ desk\" at 127.0.0.3 (priority 120) started sending to universe 1",
                                      "sacn: \"QLC+ stage\" at 127.0.0.3 lost (stream terminated)"}));
  // A second source that times out.
  SacnFields g;
  g.cid[0] = 0x99;
  p = e131(g, Bytes{9});
  rx.receive(p.data(), p.size(), kB, h.now + 1s);
  rx.tick(h.now + 1s + sacn::kSourceTimeout);
  ASSERT_EQ(h.log.size(), 4u);
  EXPECT_EQ(h.log[3], "sacn: \"vistrane test\" at 127.0.0.4 lost (no data for 2.5 s)");
}

// Source names are hostile text: they reach standard error and the monitor's page.
TEST(Sources, SacnNamesArePrintableUtf8) {
  struct Case {
    const char* what;
    std::string field, shown;
  };
  const Case cases[] = {
      {"plain", "Desk 1", "Desk 1"},
      {"fills all 64 bytes, no NUL", std::string(70, 'A'), std::string(64, 'A')},
      {"stops at the first NUL", std::string("ab\0cd", 5), "ab"},
      {"control characters", "a\nb\x1b[31m\x7f", "a?b?[31m?"},
      {"UTF-8 kept", "B\xC3\xBChne \xE2\x9C\x93", "B\xC3\xBChne \xE2\x9C\x93"},
      {"stray continuation byte", "a\x80z", "a?z"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"sequence cut by the field's end", std::string(62, 'x') + "\xE2\x82", std::string(62, 'x') + "??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    SacnReceiver rx({1, 1}, h.offer(), h.logger());
    SacnFields f;
    f.name = c.field;
    auto p = e131(f, Bytes{1});
    rx.receive(p.data(), p.size(), kA, h.now);
    auto list = rx.sources(h.now);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.shown);
  }
}

// ---- OLA

TEST(OlaFeed, LinesSourceAndChannelsAcrossOutages) {
  Harness h;
  OlaFeed feed(1, 3, h.offer(), h.logger());
  feed.unreachable("no answer");
  feed.unreachable("no answer");  // the next attempts of the same outage are silent
  EXPECT_TRUE(feed.sources(h.now).empty());
  feed.connected(h.now);
  const Bytes slots = pattern(4);
  for (int i = 0; i < 30; ++i) feed.data(slots.data(), slots.size(), h.now + i * 50ms);
  ASSERT_EQ(h.offers.size(), 30u);
  EXPECT_EQ(h.offers[0], slice(slots, 3));
  auto list = feed.sources(h.now + 1450ms);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].protocol, "OLA");
  EXPECT_EQ(list[0].address, "olad");
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[0].priority, -1);
  EXPECT_TRUE(list[0].active);
  EXPECT_NEAR(list[0].packets_per_second, 20, 2);
  EXPECT_EQ(list[0].last_seen, h.now + 29 * 50ms);
  feed.lost("connection closed", h.now + 2s);
  list = feed.sources(h.now + 2s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].active);
  EXPECT_EQ(h.offers.size(), 30u) << "losing olad offers nothing: the values hold";
  feed.unreachable("no answer");  // a new outage gets its line
  feed.connected(h.now + 5s);
  Bytes three = {255, 0, 9};  // a short update: the rest read 0
  Bytes big(600, 7);          // more than a universe: clamped
  feed.data(three.data(), three.size(), h.now + 5s);
  feed.data(big.data(), big.size(), h.now + 5s);
  EXPECT_EQ(h.offers[30], ch({9}));
  EXPECT_EQ(h.offers[31], slice(big, 3));
  EXPECT_EQ(h.log, (std::vector<std::string>{
                       "ola: cannot reach olad (no answer); retrying every 3 s",
                       "ola: connected to olad, universe 1",
                       "ola: olad started sending universe 1",
                       "ola: lost olad (connection closed); values held, retrying every 3 s",
                       "ola: cannot reach olad (no answer); retrying every 3 s",
                       "ola: connected to olad, universe 1",
                       "ola: olad started sending universe 1",
                   }));
}

// Random bytes, and truncated or bit-flipped copies of valid packets, after a valid packet set
// the values: nothing is offered, nothing crashes (ASan watches the reads).
TEST(Hostile, TenThousandRandomAndTruncatedPackets) {
  std::mt19937 rng(1234);
  Harness h;
  Recorder r;
  ArtNetNode node({0x155, 1, 0, {}}, r, h.offer(), h.logger());
  SacnReceiver rx({7, 1}, h.offer(), h.logger());
  const Bytes art = artdmx(0x155, pattern(9));
  SacnFields f;
  f.universe = 7;
  f.sequence = 100;
  const Bytes acn = e131(f, pattern(9));
  node.receive(art.data(), art.size(), kA, h.now);
  rx.receive(acn.data(), acn.size(), kA, h.now);
  ASSERT_EQ(h.offers.size(), 2u);
  for (int i = 0; i < 10000; ++i) {
    Bytes b;
    switch (i % 4) {
      case 0:  // pure noise of any length up to a jumbo datagram
        b.resize(rng() % 1500);
        for (auto& x : b) x = uint8_t(rng());
        break;
      case 1:  // a valid ArtDmx cut short
        b.assign(art.begin(), art.begin() + rng() % art.size());
        break;
      case 2:  // a valid sACN packet cut short
        b.assign(acn.begin(), acn.begin() + rng() % acn.size());
        break;
      case 3: {  // valid headers followed by noise
        b = (rng() & 1) ? art : acn;
        b.resize(rng() % b.size());
        for (size_t k = 18; k < b.size(); ++k) b[k] = uint8_t(rng());
        if (b.size() > 17) b[16] = 0xFF;  // Art-Net Length beyond any datagram; sACN root length wrong
        break;
      }
    }
    node.receive(b.data(), b.size(), kA, h.now);
    rx.receive(b.data(), b.size(), kA, h.now);
  }
  EXPECT_EQ(h.offers.size(), 2u);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(node.stats().accepted, 1u);
  EXPECT_EQ(rx.stats().accepted, 1u);
  EXPECT_LE(std::count_if(h.log.begin(), h.log.end(), [](const std::string& l) { return l.find("ignored") != l.npos; }),
            2);
}

}  // namespace
