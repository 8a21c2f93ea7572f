// The Art-Net node as an RDM device and as ArtAddress defines it, the merge limits of both
// protocols, and the shared-port check: raw bytes in, a recorder and a fake clock out.
#include <gtest/gtest.h>

#include <cstring>

#include "dmxnet/protocol.h"
#include "packets.h"

using namespace vt::dmxnet;
using namespace vt::dmxnet::testpkt;
using namespace std::chrono_literals;
namespace at = vt::dmxnet::artnet::at;

namespace {

struct Recorder : Sender {
  struct Sent {
    Bytes data;
    Endpoint to;
  };
  std::vector<Sent> sent;
  void send_to(const uint8_t* data, size_t size, const Endpoint& to) override {
    sent.push_back({Bytes(data, data + size), to});
  }
  // The packets of OpCode `op` sent so far.
  std::vector<Sent> of(uint16_t op) const {
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.data.size() >= 10 && (s.data[8] | s.data[9] << 8) == op) out.push_back(s);
    return out;
  }
};

constexpr Endpoint kDesk{0x0A000002, 6454};
constexpr Endpoint kOther{0x0A000003, 6454};
constexpr vt::rdm::Uid kUid{0x7FF2, 0xCAFE0001};
constexpr vt::rdm::Uid kController{0x4F4C, 1};
constexpr int kPa = 0x0123;

Bytes header(uint16_t op, size_t size) {
  Bytes b(size);
  memcpy(&b[0], "Art-Net", 8);
  b[8] = uint8_t(op), b[9] = uint8_t(op >> 8);  // OpCode, little endian
  b[10] = 0, b[11] = 14;                        // ProtVer
  return b;
}

Bytes tod_request(int pa) {
  Bytes b = header(artnet::kOpTodRequest, 24 + 32);
  b[21] = uint8_t(pa >> 8);  // Net
  b[22] = 0;                 // TodFull
  b[23] = 1;                 // AdCount
  b[24] = uint8_t(pa);       // Address[0]
  return b;
}

Bytes tod_control(int pa, uint8_t command = 0x01 /* AtcFlush */) {
  Bytes b = header(artnet::kOpTodControl, 24);
  b[21] = uint8_t(pa >> 8), b[22] = command, b[23] = uint8_t(pa);
  return b;
}

// ArtRdm carrying `rdm` (a message starting with its start code), which Art-Net sends without it.
Bytes art_rdm(int pa, const Bytes& rdm, bool keep_start_code = false) {
  const size_t skip = keep_start_code ? 0 : 1;
  Bytes b = header(artnet::kOpRdm, 24 + rdm.size() - skip);
  b[12] = 0x01;  // RdmVer
  b[21] = uint8_t(pa >> 8), b[22] = 0 /* ArProcess */, b[23] = uint8_t(pa);
  std::copy(rdm.begin() + long(skip), rdm.end(), b.begin() + 24);
  return b;
}

Bytes rdm_request(uint8_t cc, uint16_t pid, const Bytes& data = {}, vt::rdm::Uid to = kUid) {
  return vt::rdm::build(to, kController, 1, 1, 0, cc, pid, data.data(), data.size());
}

struct ArtAddressFields {
  uint8_t net = 0x7F, sub = 0x7F, swout = 0x7F;  // no change
  std::string short_name, long_name;             // "": no change
  uint8_t command = 0;
  uint8_t bind_index = 1;
};
Bytes art_address(const ArtAddressFields& f) {
  Bytes b = header(artnet::kOpAddress, artnet::kAddressSize);
  b[12] = f.net;
  b[13] = f.bind_index;
  memcpy(&b[14], f.short_name.data(), std::min<size_t>(f.short_name.size(), 17));
  memcpy(&b[32], f.long_name.data(), std::min<size_t>(f.long_name.size(), 63));
  b[96] = b[97] = b[98] = b[99] = 0x7F;  // SwIn: no change
  b[100] = f.swout;
  b[101] = b[102] = b[103] = 0x7F;
  b[104] = f.sub;
  b[106] = f.command;
  return b;
}

struct Node {
  std::vector<Channels> offers;
  std::vector<std::string> log;
  std::vector<vt::settings::Values> desk;
  std::vector<int> moved;
  std::vector<bool> identify;
  Recorder r;
  TimePoint now = TimePoint{} + 1000s;
  std::unique_ptr<ArtNetNode> node;

  explicit Node(bool with_rdm = true, int pa = kPa) {
    ArtNetNode::Config c;
    c.port_address = pa;
    c.address = 1;
    c.node_ip = 0x0A000001;
    c.announce_to = kDesk;
    c.mac_of = [](uint32_t ip) -> std::optional<std::array<uint8_t, 6>> {
      if (ip != 0x0A000001) return std::nullopt;
      return std::array<uint8_t, 6>{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
    };
    if (with_rdm) {
      vt::rdm::Config rc;
      rc.uid = kUid;
      c.rdm = rc;
      c.rdm_hooks.identify = [this](bool on) { identify.push_back(on); };
    }
    c.desk_changed = [this](const vt::settings::Values& v) { desk.push_back(v); };
    c.port_address_changed = [this](int p) { moved.push_back(p); };
    node = std::make_unique<ArtNetNode>(
        c, r, [this](const Channels& ch) { offers.push_back(ch); }, [this](const std::string& l) { log.push_back(l); });
  }
  void in(const Bytes& b, const Endpoint& from = kDesk) { node->receive(b.data(), b.size(), from, now, 0x0A000001); }
  // The RDM response in the last ArtRdm sent, parsed (with the start code put back).
  std::optional<vt::rdm::Request> last_rdm() {
    auto sent = r.of(artnet::kOpRdm);
    if (sent.empty()) return std::nullopt;
    Bytes m = {vt::rdm::kStartCode};
    m.insert(m.end(), sent.back().data.begin() + at::kRdmPacket, sent.back().data.end());
    return vt::rdm::parse(m.data(), m.size());
  }
};

TEST(ArtNetRdm, PollReplySaysRdmMediaServerAndTheMac) {
  struct Case {
    bool rdm;
    uint8_t status1;
  };
  for (const Case c : {Case{true, 0xD2}, Case{false, 0xD0}}) {
    Node n(c.rdm);
    auto reply = n.node->poll_reply(0x0A000001);
    EXPECT_EQ(reply[at::kReplyStatus1], c.status1);
    EXPECT_EQ(reply[at::kReplyStyle], artnet::kStyleMedia);
    EXPECT_EQ(Bytes(reply.begin() + at::kReplyMac, reply.begin() + at::kReplyMac + 6),
              (Bytes{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}));
    // An address no interface carries: zeros.
    auto none = n.node->poll_reply(0x0B000001);
    EXPECT_EQ(Bytes(none.begin() + at::kReplyMac, none.begin() + at::kReplyMac + 6), Bytes(6, 0));
  }
}

TEST(ArtNetRdm, TableOfDevicesOnRequestControlAndUnsolicited) {
  Node n;
  // The first poll: the controller hears of the device unasked, after the poll reply, and so
  // does the --artnet-controller.
  n.node->tick(n.now);
  EXPECT_TRUE(n.r.of(artnet::kOpTodData).empty());
  n.in(artpoll(), kOther);
  EXPECT_TRUE(n.r.of(artnet::kOpTodData).empty());
  EXPECT_LE(n.node->next_deadline(), n.now);
  n.node->tick(n.now);
  auto tod = n.r.of(artnet::kOpTodData);
  ASSERT_EQ(tod.size(), 2u);
  EXPECT_EQ(tod[1].to, kOther);
  n.r.sent.clear();
  n.in(artpoll(), kOther);
  n.node->tick(n.now);
  EXPECT_TRUE(n.r.of(artnet::kOpTodData).empty());  // once, not at every poll
  n.r.sent = {{tod[0].data, tod[0].to}};
  EXPECT_EQ(tod[0].to, kDesk);
  const Bytes& t = tod[0].data;
  ASSERT_EQ(t.size(), 34u);
  EXPECT_EQ(t[12], 0x01);            // RdmVer
  EXPECT_EQ(t[21], kPa >> 8);        // Net
  EXPECT_EQ(t[23], kPa & 0xFF);      // Address
  EXPECT_EQ(t[24] << 8 | t[25], 1);  // UidTotal
  EXPECT_EQ(t[27], 1);               // UidCount
  EXPECT_EQ(vt::rdm::read_uid(&t[28]), kUid);
  // Requests and flushes for our Port-Address are answered to the asker; others are not.
  n.in(tod_request(kPa), kOther);
  n.in(tod_control(kPa), kOther);
  n.in(tod_request(kPa + 1), kOther);
  n.in(tod_control(kPa + 0x100), kOther);
  tod = n.r.of(artnet::kOpTodData);
  ASSERT_EQ(tod.size(), 3u);
  EXPECT_EQ(tod[1].to, kOther);
  EXPECT_EQ(tod[2].to, kOther);
  // An AdCount beyond the packet is clamped to what arrived.
  Bytes cut = tod_request(kPa);
  cut[23] = 200;
  cut.resize(25);
  n.in(cut);
  EXPECT_EQ(n.r.of(artnet::kOpTodData).size(), 4u);
  // Without RDM the OpCodes are foreign.
  Node plain(false);
  plain.node->tick(plain.now);
  plain.in(tod_request(kPa));
  EXPECT_TRUE(plain.r.of(artnet::kOpTodData).empty());
  EXPECT_EQ(plain.node->stats().foreign, 1u);
}

TEST(ArtNetRdm, ArtRdmAnswersOnlyItsUniverseAndUid) {
  Node n;
  n.in(art_rdm(kPa, rdm_request(vt::rdm::kGet, vt::rdm::pid::kDeviceInfo)));
  auto r = n.last_rdm();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_class, vt::rdm::kGetResponse);
  EXPECT_EQ(r->data.size(), 19u);
  auto sent = n.r.of(artnet::kOpRdm);
  EXPECT_EQ(sent.back().to, kDesk);
  EXPECT_EQ(sent.back().data[21], kPa >> 8);
  EXPECT_EQ(sent.back().data[23], kPa & 0xFF);
  // A controller that keeps the start code is understood too.
  n.in(art_rdm(kPa, rdm_request(vt::rdm::kGet, vt::rdm::pid::kDeviceLabel), true));
  EXPECT_EQ(n.r.of(artnet::kOpRdm).size(), 2u);
  // Another universe, another UID, a broken message, another RDM version: no answer.
  Bytes v2 = art_rdm(kPa, rdm_request(vt::rdm::kGet, vt::rdm::pid::kDeviceInfo));
  v2[12] = 2;
  Bytes broken = art_rdm(kPa, rdm_request(vt::rdm::kGet, vt::rdm::pid::kDeviceInfo));
  broken.back() ^= 0xFF;
  for (const Bytes& b : {art_rdm(kPa + 1, rdm_request(vt::rdm::kGet, vt::rdm::pid::kDeviceInfo)),
                         art_rdm(kPa, rdm_request(vt::rdm::kGet, vt::rdm::pid::kDeviceInfo, {}, {0x7FF2, 2})), broken,
                         v2, header(artnet::kOpRdm, 20)})
    n.in(b);
  EXPECT_EQ(n.r.of(artnet::kOpRdm).size(), 2u);
  EXPECT_EQ(n.node->stats().rdm, 2u);
  EXPECT_EQ(n.node->stats().foreign, 2u);
  EXPECT_EQ(n.node->stats().malformed, 3u);
}

TEST(ArtNetRdm, StartAddressFromTheDeskMovesTheChannelsAtOnce) {
  Node n;
  Bytes slots(512);
  slots[0] = 11, slots[99] = 99, slots[100] = 100;
  n.in(artdmx(kPa, slots));
  ASSERT_EQ(n.offers.size(), 1u);
  EXPECT_EQ(n.offers.back()[0], 11);
  n.in(art_rdm(kPa, rdm_request(vt::rdm::kSet, vt::rdm::pid::kDmxStartAddress, {0, 100})));
  ASSERT_EQ(n.offers.size(), 2u);  // without waiting for the next ArtDmx
  EXPECT_EQ(n.offers.back()[0], 99);
  EXPECT_EQ(n.offers.back()[1], 100);
  EXPECT_EQ(n.node->address(), 100);
  ASSERT_EQ(n.desk.size(), 1u);
  EXPECT_EQ(n.desk[0].address, 100);
  // Out of range: NACKed, nothing moves, nothing is kept.
  n.in(art_rdm(kPa, rdm_request(vt::rdm::kSet, vt::rdm::pid::kDmxStartAddress, {0x01, 0xF2})));
  auto r = n.last_rdm();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, vt::rdm::kNackReason);
  EXPECT_EQ(n.node->address(), 100);
  EXPECT_EQ(n.desk.size(), 1u);
  EXPECT_EQ(n.offers.size(), 2u);
  // DMX lost is reported while no source sends.
  n.node->tick(n.now + 11s);
  n.in(art_rdm(kPa, rdm_request(vt::rdm::kGet, vt::rdm::pid::kStatusMessages, {vt::rdm::kAdvisory})));
  r = n.last_rdm();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->data.size(), 9u);
  EXPECT_EQ(r->data[3] << 8 | r->data[4], vt::rdm::status::kDmxLost);
}

TEST(ArtNetAddress, NamesSwitchesResetAndCommands) {
  struct Case {
    const char* what;
    ArtAddressFields f;
    int port_address;  // after
    const char* short_name;
    const char* long_name;
  };
  const Case cases[] = {
      {"nothing changes", {}, kPa, "Vistrane", "Vistrane media player"},
      {"names", {0x7F, 0x7F, 0x7F, "Left", "Left screen"}, kPa, "Left", "Left screen"},
      {"short name only, cut to 17",
       {0x7F, 0x7F, 0x7F, std::string(30, 'S'), ""},
       kPa,
       "SSSSSSSSSSSSSSSSS",
       "SSSSSSSSSSSSSSSSS"},
      {"net programmed", {0x80 | 0x05, 0x7F, 0x7F, "", ""}, 0x0523, "Vistrane", "Vistrane media player"},
      {"sub-net and universe programmed",
       {0x7F, 0x80 | 0x0A, 0x80 | 0x0B, "", ""},
       0x01AB,
       "Vistrane",
       "Vistrane media player"},
      {"unmarked values change nothing", {0x05, 0x0A, 0x0B, "", ""}, kPa, "Vistrane", "Vistrane media player"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node n;
    n.in(art_address(c.f));
    EXPECT_EQ(n.node->port_address(), c.port_address);
    auto replies = n.r.of(artnet::kOpPollReply);
    ASSERT_EQ(replies.size(), 1u);  // ArtAddress is answered with an ArtPollReply
    EXPECT_EQ(replies[0].to, kDesk);
    EXPECT_STREQ(reinterpret_cast<const char*>(&replies[0].data[at::kReplyShortName]), c.short_name);
    EXPECT_STREQ(reinterpret_cast<const char*>(&replies[0].data[at::kReplyLongName]), c.long_name);
    EXPECT_EQ(n.moved.size(), c.port_address != kPa ? 1u : 0u);
  }
  // Reset: 0x00 returns each switch to the node's own setting, and the desk hears where it went.
  Node n(true, 0x0123);
  n.in(art_address({0x80 | 0x7E, 0x80 | 0x0F, 0x80 | 0x0F, "", ""}));
  EXPECT_EQ(n.node->port_address(), 0x7EFF);
  n.in(art_address({0x00, 0x00, 0x00, "", ""}));
  EXPECT_EQ(n.node->port_address(), 0x0123);
  EXPECT_EQ(n.moved, (std::vector<int>{0x7EFF, 0x0123}));
  ASSERT_EQ(n.desk.size(), 2u);
  EXPECT_EQ(n.desk[1].port_address, 0x0123);
  // Locate and normal drive identify; a short packet or another bind index changes nothing.
  n.in(art_address({0x7F, 0x7F, 0x7F, "", "", artnet::kAcLedLocate}));
  n.in(art_address({0x7F, 0x7F, 0x7F, "", "", artnet::kAcLedNormal}));
  EXPECT_EQ(n.identify, (std::vector<bool>{true, false}));
  n.in(art_address({0x7F, 0x7F, 0x7F, "", "", artnet::kAcLedLocate}));
  EXPECT_TRUE(n.node->responder()->identifying());  // the desk reads it back over RDM
  Bytes cut = art_address({0x80 | 1, 0x7F, 0x7F, "X", ""});
  cut.resize(artnet::kAddressSize - 1);
  n.in(cut);
  ArtAddressFields other{0x80 | 1, 0x7F, 0x7F, "X", ""};
  other.bind_index = 2;
  n.in(art_address(other));
  EXPECT_EQ(n.node->port_address(), 0x0123);
  EXPECT_EQ(n.node->stats().addressed, 5u);
}

TEST(ArtNetAddress, NewPortAddressDropsOldSourcesAndRetellsTheTable) {
  Node n;
  n.in(artpoll());
  n.node->tick(n.now);
  n.in(artdmx(kPa, Bytes{1, 2, 3}));
  n.in(art_address({0x7F, 0x7F, 0x80 | 0x04, "", ""}));
  EXPECT_EQ(n.node->port_address(), 0x0124);
  EXPECT_EQ(n.node->sources(n.now)[0].active, false);
  EXPECT_LE(n.node->next_deadline(), n.now);
  n.node->tick(n.now);
  auto tod = n.r.of(artnet::kOpTodData);
  ASSERT_EQ(tod.size(), 2u);
  EXPECT_EQ(tod[1].data[23], 0x24);
  // Data for the old Port-Address is foreign now, the new one is taken.
  n.in(artdmx(kPa, Bytes{9}));
  n.in(artdmx(0x0124, Bytes{7}));
  EXPECT_EQ(n.offers.back()[0], 7);
}

TEST(ArtNetMerge, TwoSourcesThirdWaitsCancelMergeTakesOne) {
  Node n;
  const Endpoint a{0x0A000010, 6454}, b{0x0A000011, 6454}, c{0x0A000012, 6454};
  n.in(artdmx(kPa, Bytes{10, 0}), a);
  n.in(artdmx(kPa, Bytes{0, 20}), b);
  n.in(artdmx(kPa, Bytes{99, 99}), c);  // a third: refused while two send
  EXPECT_EQ(n.offers.back()[0], 10);
  EXPECT_EQ(n.offers.back()[1], 20);
  EXPECT_EQ(n.node->stats().discarded, 1u);
  // A goes silent: at the time-out it leaves, and the third gets its place.
  n.now += 5s;
  n.in(artdmx(kPa, Bytes{0, 21}), b);
  n.node->tick(n.now + 5s);
  n.now += 5s;
  n.in(artdmx(kPa, Bytes{30, 0}), c);
  EXPECT_EQ(n.offers.back()[0], 30);
  EXPECT_EQ(n.offers.back()[1], 21);
  // Cancel merge: the next sender is the only one.
  n.in(art_address({0x7F, 0x7F, 0x7F, "", "", artnet::kAcCancelMerge}));
  n.in(artdmx(kPa, Bytes{0, 5}), b);
  EXPECT_EQ(n.offers.back()[0], 0);
  EXPECT_EQ(n.offers.back()[1], 5);
}

TEST(SacnTable, FullOfLowPriorityGivesWayToTheDesk) {
  std::vector<Channels> offers;
  std::vector<std::string> log;
  SacnReceiver rx(
      {1, 1}, [&](const Channels& c) { offers.push_back(c); }, [&](const std::string& l) { log.push_back(l); });
  TimePoint now = TimePoint{} + 1000s;
  auto send = [&](uint8_t id, int priority, uint8_t value, TimePoint at) {
    SacnFields f;
    f.cid[0] = id;
    f.priority = priority;
    f.name = "crowd " + std::to_string(id);
    Bytes p = e131(f, Bytes{value});
    rx.receive(p.data(), p.size(), Endpoint{0x0A000000u + id, 5568}, at);
  };
  // 16 crowd sources at priority 1; source 3 is the least recently seen.
  for (uint8_t i = 0; i < sacn::kMaxSources; ++i) send(i, 1, 50, now + std::chrono::milliseconds(i == 3 ? 0 : 10 + i));
  send(200, 1, 60, now + 100ms);  // same priority as the lowest: refused
  EXPECT_EQ(rx.stats().refused, 1u);
  EXPECT_EQ(offers.back()[0], 50);
  send(100, 100, 255, now + 200ms);  // the desk
  EXPECT_EQ(offers.back()[0], 255);
  EXPECT_EQ(rx.stats().replaced, 1u);
  auto list = rx.sources(now + 200ms);
  size_t active = 0;
  for (const auto& s : list) {
    active += s.active;
    if (s.name == "crowd 3") {
      EXPECT_FALSE(s.active);
    }
  }
  EXPECT_EQ(active, sacn::kMaxSources);
  // The lines name the limit and what was refused; they are rate-limited.
  bool limit_named = false;
  for (const auto& l : log) limit_named = limit_named || l.find("holds 16 sources") != std::string::npos;
  EXPECT_TRUE(limit_named);
  for (uint8_t i = 0; i < 100; ++i) send(uint8_t(120 + i), 1, 1, now + 300ms);
  EXPECT_EQ(rx.stats().refused, 101u);
  EXPECT_LE(log.size(), 16u + 3u);
}

TEST(Ports, UdpTableShowsAnotherSocketOnThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "  12: 00000000:1936 00000000:0000 07 00000000:00000000 00:00000000 00000000   106        0 1 2 0 0\n"
      "  40: 0100007F:15C1 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 3 2 0 0\n";
  const std::string udp6 =
      "  sl  local_address                         remote_address ...\n"
      "   3: 00000000000000000000000000000000:15C0 00000000000000000000000000000000:0000 07 ...\n";
  EXPECT_TRUE(port_in_udp_table(table, kArtNetPort));
  EXPECT_FALSE(port_in_udp_table(table, kSacnPort));  // 0x15C1 is 5569
  EXPECT_TRUE(port_in_udp_table(udp6, kSacnPort));
  EXPECT_FALSE(port_in_udp_table("", kArtNetPort));
  EXPECT_FALSE(port_in_udp_table("garbage: 1936\n:1936 \n", kArtNetPort));
  // The remote port does not count.
  EXPECT_FALSE(port_in_udp_table("  1: 0100007F:0035 0100007F:1936 01 ...\n", kArtNetPort));
}

}  // namespace
