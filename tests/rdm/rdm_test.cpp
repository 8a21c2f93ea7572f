// The RDM responder fed raw E1.20 messages: every parameter's sizes, command classes and NACK
// reasons, addressing (unicast, broadcast, other UIDs, sub-devices), hostile bytes, and the hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture/channels.h"
#include "rdm/rdm.h"

using namespace vt::rdm;

namespace {

using Bytes = std::vector<uint8_t>;

// The manufacturer part lies within 0x7FF0 to 0x7FF7, the range the UID test below expects of
// prototype_uid.
constexpr Uid kMe{0x7FF3, 0x01020304};
constexpr Uid kDesk{0x4F4C, 0x00000001};  // olad's manufacturer ID

// Builds a complete packet from the desk, by default to the responder's root device. The table
// test relies on the default transaction number 7 coming back in the response.
Bytes request(uint8_t cc, uint16_t pid, const Bytes& data = {}, Uid to = kMe, uint16_t sub_device = 0, uint8_t tn = 7) {
  return build(to, kDesk, tn, 1 /* port */, sub_device, cc, pid, data.data(), data.size());
}

// A responder whose hooks write into the fixture itself. The hooks capture this, so a copied
// fixture would still report to the original. calls and status are declared before responder, so
// they exist before its constructor receives the hooks and outlive it on destruction.
struct Fixture {
  std::vector<std::string> calls;
  std::vector<StatusMessage> status;
  Responder responder;

  // Locked by default, so a valid personality change is refused with a write-protect NACK; pass
  // false to let the desk change it.
  explicit Fixture(bool locked = true) : responder(config(locked), hooks()) {}

  static Config config(bool locked) {
    Config c;
    c.uid = kMe;
    c.start_address = 1;
    c.personality = 1;
    c.personality_locked = locked;
    c.label = "Screen";
    return c;
  }
  Hooks hooks() {
    Hooks h;
    // Each change is logged as text, so a test can compare which hooks ran, in what order and how
    // often, in one vector comparison.
    h.identify = [this](bool on) { calls.push_back(std::string("identify ") + (on ? "on" : "off")); };
    h.test_picture = [this](int i) { calls.push_back("picture " + std::to_string(i)); };
    h.start_address = [this](int a) { calls.push_back("address " + std::to_string(a)); };
    h.personality = [this](int p) { calls.push_back("personality " + std::to_string(p)); };
    h.label = [this](const std::string& l) { calls.push_back("label " + l); };
    // Reads the member at the time of the call, so a test changes the reported conditions just by
    // assigning f.status between two requests.
    h.status = [this] { return status; };
    return h;
  }
  // The parsed response, which must be well formed; nullopt when none came.
  std::optional<Request> ask(const Bytes& req) {
    // An empty reply means the responder stayed silent, which the addressing and hostile-bytes
    // tests expect. A reply that does not parse also yields nullopt, but records a test failure
    // first.
    Bytes r = responder.handle(req.data(), req.size());
    if (r.empty()) return std::nullopt;
    std::string why;
    auto parsed = parse(r.data(), r.size(), &why);
    EXPECT_TRUE(parsed) << why;
    return parsed;
  }
};

// The reason is two bytes, high byte first, so {0x00, 0x06} reads as 6. Data of another size gives
// 0xFFFF, which keeps a misshapen NACK from passing for one of the expected reasons.
uint16_t nack_reason(const Request& r) { return r.data.size() == 2 ? uint16_t(r.data[0] << 8 | r.data[1]) : 0xFFFF; }
// from must not exceed the data size, or the iterator range is invalid.
std::string text(const Request& r, size_t from = 0) { return std::string(r.data.begin() + from, r.data.end()); }

// Runs one request per row against a fresh, locked fixture, so a SET in one row cannot affect the
// next. Rows with a nack of 0 or more expect that refusal; the others expect an ACK whose length
// and first bytes match.
TEST(RdmResponder, EveryParameterAnswersAsE120Defines) {
  struct Case {
    const char* what;
    uint8_t cc;
    uint16_t pid;
    Bytes data;
    int nack;     // -1: ACK
    int pdl;      // expected PDL of an ACK (-1: any)
    Bytes start;  // expected first bytes of an ACK
  };
  // The device occupies 16 slots, so 497 (0x01F1) is the last start address that fits: 497 + 15 =
  // 512, while 498 would need slot 513. Personality 5 must fail as out of range even though the
  // fixture is locked, so the range check has to come before the write protection. Slot info takes
  // 5 bytes per slot (80 in all) and default values take 3 (48).
  const Case cases[] = {
      {"device info", kGet, pid::kDeviceInfo, {}, -1, 19, {0x01, 0x00}},
      {"device info takes no data", kGet, pid::kDeviceInfo, {0}, kFormatError, 0, {}},
      {"device info is read-only", kSet, pid::kDeviceInfo, {}, kUnsupportedCommandClass, 0, {}},
      {"unknown PID", kGet, 0x7777, {}, kUnknownPid, 0, {}},
      {"unknown manufacturer PID", kSet, 0x8123, {1}, kUnknownPid, 0, {}},
      {"start address", kGet, pid::kDmxStartAddress, {}, -1, 2, {0, 1}},
      {"start address 497", kSet, pid::kDmxStartAddress, {0x01, 0xF1}, -1, 0, {}},
      {"start address 498", kSet, pid::kDmxStartAddress, {0x01, 0xF2}, kDataOutOfRange, 0, {}},
      {"start address 0", kSet, pid::kDmxStartAddress, {0, 0}, kDataOutOfRange, 0, {}},
      {"start address one byte", kSet, pid::kDmxStartAddress, {1}, kFormatError, 0, {}},
      {"personality", kGet, pid::kDmxPersonality, {}, -1, 2, {1, 4}},
      {"personality from the setting lines", kSet, pid::kDmxPersonality, {2}, kWriteProtect, 0, {}},
      {"personality 5", kSet, pid::kDmxPersonality, {5}, kDataOutOfRange, 0, {}},
      {"personality description 4", kGet, pid::kDmxPersonalityDescription, {4}, -1, -1, {4, 0, 16}},
      {"personality description 0", kGet, pid::kDmxPersonalityDescription, {0}, kDataOutOfRange, 0, {}},
      {"slot info", kGet, pid::kSlotInfo, {}, -1, 16 * 5, {0, 0, 0, 0, 2}},
      {"slot description 15", kGet, pid::kSlotDescription, {0, 15}, -1, -1, {0, 15, 'S', 't'}},
      {"slot description 16", kGet, pid::kSlotDescription, {0, 16}, kDataOutOfRange, 0, {}},
      {"default slot values", kGet, pid::kDefaultSlotValue, {}, -1, 16 * 3, {0, 0, 255, 0, 1, 0}},
      {"identify 2", kSet, pid::kIdentifyDevice, {2}, kDataOutOfRange, 0, {}},
      {"identify", kGet, pid::kIdentifyDevice, {}, -1, 1, {0}},
      {"label too long", kSet, pid::kDeviceLabel, Bytes(33, 'x'), kFormatError, 0, {}},
      {"label", kGet, pid::kDeviceLabel, {}, -1, 6, {'S', 'c', 'r', 'e', 'e', 'n'}},
      {"status of type 5", kGet, pid::kStatusMessages, {5}, kDataOutOfRange, 0, {}},
      {"status without a type", kGet, pid::kStatusMessages, {}, kFormatError, 0, {}},
      {"status ID of another maker", kGet, pid::kStatusIdDescription, {0, 1}, kDataOutOfRange, 0, {}},
      {"clear status is set-only", kGet, pid::kClearStatusId, {}, kUnsupportedCommandClass, 0, {}},
      {"manufacturer PID described", kGet, pid::kParameterDescription, {0x80, 0x00}, -1, -1, {0x80, 0x00, 1, 0x03}},
      {"standard PID not described", kGet, pid::kParameterDescription, {0x00, 0x60}, kDataOutOfRange, 0, {}},
      {"test picture 4 of 4", kSet, pid::kTestPicture, {4}, kDataOutOfRange, 0, {}},
      {"test picture unknown name", kSet, pid::kTestPictureName, {'n', 'o'}, kDataOutOfRange, 0, {}},
      {"software version", kGet, pid::kSoftwareVersionLabel, {}, -1, -1, {'V', 'i', 's'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto r = f.ask(request(c.cc, c.pid, c.data));
    ASSERT_TRUE(r);
    // The response class is the request class plus one, for GET and SET alike, and a refusal uses
    // it too.
    EXPECT_EQ(r->command_class, c.cc + 1);
    EXPECT_EQ(r->pid, c.pid);
    EXPECT_EQ(r->destination, kDesk);
    EXPECT_EQ(r->source, kMe);
    EXPECT_EQ(r->transaction, 7);
    if (c.nack >= 0) {
      // In a response, the byte that carries the port in a request holds the response type, so
      // parse delivers ACK or NACK in port.
      EXPECT_EQ(r->port, kNackReason);
      EXPECT_EQ(nack_reason(*r), c.nack);
      EXPECT_TRUE(f.calls.empty()) << "a refused request changed something";
      continue;
    }
    EXPECT_EQ(r->port, kAck);
    if (c.pdl >= 0) {
      EXPECT_EQ(int(r->data.size()), c.pdl);
    }
    // Stops the test here if the reply is too short, since the comparison below would otherwise
    // read past its end.
    ASSERT_GE(r->data.size(), c.start.size());
    EXPECT_EQ(Bytes(r->data.begin(), r->data.begin() + long(c.start.size())), c.start);
  }
}

TEST(RdmResponder, SupportedParametersListEveryRowButTheRequiredOnes) {
  Fixture f;
  auto r = f.ask(request(kGet, pid::kSupportedParameters));
  ASSERT_TRUE(r);
  std::vector<uint16_t> listed;
  // PIDs are packed as two bytes each, high byte first: {0x00, 0x82} becomes 0x0082. The bound i +
  // 1 keeps an odd trailing byte from being read as half a PID.
  for (size_t i = 0; i + 1 < r->data.size(); i += 2) listed.push_back(uint16_t(r->data[i] << 8 | r->data[i + 1]));
  for (uint16_t p : {pid::kDeviceLabel, pid::kDmxPersonality, pid::kSlotInfo, pid::kStatusMessages, pid::kClearStatusId,
                     pid::kTestPicture, pid::kTestPictureName})
    EXPECT_NE(std::find(listed.begin(), listed.end(), p), listed.end()) << p;
  for (uint16_t p : {pid::kDeviceInfo, pid::kSupportedParameters, pid::kDmxStartAddress, pid::kIdentifyDevice})
    EXPECT_EQ(std::find(listed.begin(), listed.end(), p), listed.end()) << p;
  // Every listed PID answers a GET or a SET with something other than UNKNOWN_PID.
  for (uint16_t p : listed) {
    // The single zero byte need not suit the PID. A NACK for format, range or command class still
    // shows that the responder knows it.
    auto g = f.ask(request(kGet, p, {0}));
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->port == kNackReason && nack_reason(*g) == kUnknownPid) << p;
  }
}

// One fixture serves the whole test, so counters, logged calls and the start address build up from
// step to step and the order of the requests matters.
TEST(RdmResponder, AddressingUnicastBroadcastOthersAndSubDevices) {
  Fixture f;
  // Another device, and another maker's broadcast: not a word, nothing changes.
  EXPECT_FALSE(f.ask(request(kSet, pid::kDmxStartAddress, {0, 9}, Uid{0x7FF3, 0x01020305})));
  // All ones in the device part makes this a broadcast, but for manufacturer 0x1234. With the
  // unicast above it brings the foreign count to 2.
  EXPECT_FALSE(f.ask(request(kSet, pid::kDmxStartAddress, {0, 9}, Uid{0x1234, 0xFFFFFFFF})));
  EXPECT_EQ(f.responder.counts().foreign, 2u);
  EXPECT_EQ(f.responder.start_address(), 1);
  // Broadcasts to all and to our maker are acted on, never answered.
  EXPECT_FALSE(f.ask(request(kSet, pid::kDmxStartAddress, {0, 9}, Uid{0xFFFF, 0xFFFFFFFF})));
  EXPECT_EQ(f.responder.start_address(), 9);
  EXPECT_FALSE(f.ask(request(kSet, pid::kIdentifyDevice, {1}, Uid{kMe.manufacturer, 0xFFFFFFFF})));
  EXPECT_TRUE(f.responder.identifying());
  EXPECT_FALSE(f.ask(request(kGet, pid::kDeviceInfo, {}, Uid{0xFFFF, 0xFFFFFFFF})));
  // The silent GET adds no entry, and the ignored requests for other devices left none either.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"address 9", "identify on"}));
  // Root device only; "all sub-devices" is valid for a SET.
  auto sub = f.ask(request(kGet, pid::kDeviceInfo, {}, kMe, 1));
  ASSERT_TRUE(sub);
  EXPECT_EQ(nack_reason(*sub), kSubDeviceOutOfRange);
  auto all_get = f.ask(request(kGet, pid::kDeviceInfo, {}, kMe, 0xFFFF));
  ASSERT_TRUE(all_get);
  EXPECT_EQ(nack_reason(*all_get), kSubDeviceOutOfRange);
  // The same sub-device value that a GET is refused for is accepted here, and the response carries
  // 0xFFFF back.
  auto all_set = f.ask(request(kSet, pid::kIdentifyDevice, {0}, kMe, 0xFFFF));
  ASSERT_TRUE(all_set);
  EXPECT_EQ(all_set->port, kAck);
  EXPECT_EQ(all_set->sub_device, 0xFFFF);
  // Discovery mute and un-mute answer with a control field; a broadcast un-mute is silent.
  auto mute = f.ask(request(kDiscovery, pid::kDiscMute));
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->command_class, kDiscoveryResponse);
  EXPECT_EQ(mute->data, (Bytes{0, 0}));
  EXPECT_FALSE(f.ask(request(kDiscovery, pid::kDiscUnMute, {}, Uid{0xFFFF, 0xFFFFFFFF})));
}

// Damages one valid packet in several ways, then sends it intact except for padding. The final ACK
// and the address moving from 1 to 42 show that the damage caused the earlier rejections, not the
// request itself.
TEST(RdmResponder, HostileBytesAreDroppedAndChangeNothing) {
  Fixture f;
  const Bytes good = request(kSet, pid::kDmxStartAddress, {0, 42});
  // Every truncation, a wrong checksum, a PDL that disagrees with the length, a length past the
  // packet, and wrong start codes.
  std::vector<Bytes> bad;
  // Starts at length 0, so the empty packet is among the cases, and ends one byte short of the
  // full packet.
  for (size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + long(n));
  Bytes b = good;
  b.back() ^= 1;
  bad.push_back(b);
  b = good;
  // The two-byte start address has a PDL of 2, so 3 no longer agrees with the message length.
  b[offset::kPdl] = 3;
  bad.push_back(b);
  b = good;
  // The packet is 28 bytes long: 24 of header, 2 of data and 2 of checksum. A length of 200 points
  // far past its end.
  b[offset::kLength] = 200;
  bad.push_back(b);
  b = good;
  b[offset::kSubStart] = 2;
  bad.push_back(b);
  for (const Bytes& x : bad) EXPECT_FALSE(f.ask(x));
  // Each bad packet must be counted exactly once, including the empty one.
  EXPECT_EQ(f.responder.counts().malformed, bad.size());
  EXPECT_EQ(f.responder.start_address(), 1);
  EXPECT_TRUE(f.calls.empty());
  // Padding after the checksum is tolerated.
  Bytes padded = good;
  // The checksum therefore has to be located from the length field, not from the end of the
  // buffer.
  padded.resize(good.size() + 10, 0xEE);
  auto r = f.ask(padded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, kAck);
  EXPECT_EQ(f.responder.start_address(), 42);
}

TEST(RdmResponder, DeskChangesRunTheHooksOnceAndLabelsStayPrintable) {
  // Unlocked, because the personality change below would otherwise be refused.
  Fixture f(false);
  for (const Bytes& req : {
           request(kSet, pid::kDmxStartAddress, {0, 100}),
           request(kSet, pid::kDmxStartAddress, {0, 100}),  // same again: no second call
           request(kSet, pid::kDmxPersonality, {4}),
           request(kSet, pid::kDeviceLabel, {'L', '\n', 0x1B, 'x', 0, 'y'}),
           request(kSet, pid::kIdentifyDevice, {1}),
           request(kSet, pid::kIdentifyDevice, {0}),
           request(kSet, pid::kTestPictureName, {'g', 'r', 'i', 'd'}),
           request(kSet, pid::kTestPicture, {0}),
       }) {
    auto r = f.ask(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, kAck);
  }
  // Eight requests give seven calls, as the repeated address adds none. In the label, the newline
  // and the escape byte each become a question mark and the NUL ends the text, so "y" is lost. The
  // name "grid" reaches the hook as index 3.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"address 100", "personality 4", "label L??x", "identify on",
                                               "identify off", "picture 3", "picture 0"}));
  auto info = f.ask(request(kGet, pid::kDeviceInfo));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data[12], 4);                                          // personality
  // The start address is stored high byte first, so 100 arrives as {0, 100}.
  EXPECT_EQ(info->data[14] << 8 | info->data[15], 100);                  // start address
  EXPECT_EQ(text(*f.ask(request(kGet, pid::kDeviceLabel))), "L??x");     // cut at the NUL
  EXPECT_EQ(text(*f.ask(request(kGet, pid::kTestPictureName))), "off");  // by index, read by name
}

TEST(RdmResponder, StatusMessagesFilterClearAndComeBack) {
  Fixture f;
  f.status = {{status::kStickMissing, kWarning, 0, 0}, {status::kDmxLost, kAdvisory, 0, 0}};
  // Asks for one status type and returns how many messages came back. A message takes 9 bytes, so
  // 18 bytes of data count as 2 and an empty ACK as 0.
  auto count = [&](uint16_t pid, uint8_t type) {
    auto r = f.ask(request(kGet, pid, {type}));
    EXPECT_TRUE(r && r->port == kAck);
    return r ? r->data.size() / 9 : 0;
  };
  // The requested type acts as a lowest severity: advisory returns both conditions, warning leaves
  // out the advisory one, and error leaves out both.
  EXPECT_EQ(count(pid::kStatusMessages, kAdvisory), 2u);
  EXPECT_EQ(count(pid::kStatusMessages, kWarning), 1u);
  EXPECT_EQ(count(pid::kStatusMessages, kError), 0u);
  EXPECT_EQ(count(pid::kStatusMessages, kStatusNone), 0u);
  // QUEUED_MESSAGE answers with the status messages, under their PID.
  auto q = f.ask(request(kGet, pid::kQueuedMessage, {kAdvisory}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->pid, pid::kStatusMessages);
  EXPECT_EQ(q->data.size(), 18u);
  // The message ID follows a two-byte sub-device and a one-byte status type, hence offsets 3 and
  // 4.
  EXPECT_EQ(q->data[3] << 8 | q->data[4], status::kStickMissing);
  EXPECT_EQ(text(*f.ask(request(kGet, pid::kStatusIdDescription, {0x80, 0x01}))), "USB stick missing");
  // Cleared: hidden while the conditions last; a condition that goes and returns is news again.
  ASSERT_EQ(f.ask(request(kSet, pid::kClearStatusId))->port, kAck);
  EXPECT_EQ(count(pid::kStatusMessages, kAdvisory), 0u);
  f.status = {{status::kDmxLost, kAdvisory, 0, 0}};
  // This request does more than check that the lost DMX stays hidden. It lets the responder see
  // the stick condition gone; without it, the return below would look like the same cleared
  // condition continuing.
  EXPECT_EQ(count(pid::kStatusMessages, kAdvisory), 0u);
  f.status = {{status::kStickMissing, kWarning, 0, 0}, {status::kDmxLost, kAdvisory, 0, 0}};
  // Just the stick message is back. The lost DMX was present all along, so it remains cleared.
  EXPECT_EQ(count(pid::kStatusMessages, kAdvisory), 1u);
  // However many conditions, one response holds at most 25.
  f.status.assign(40, {status::kFileNotFound, kError, 1, 2});
  // 25 messages take 225 bytes; a 26th would make 234, more than the 231 data bytes an RDM message
  // can carry.
  EXPECT_EQ(count(pid::kStatusMessages, kAdvisory), 25u);
}

TEST(RdmUid, PrototypeRangeStableAndDistinct) {
  const std::array<uint8_t, 6> mac{0x02, 0, 0, 0, 0, 1}, other_mac{0x02, 0, 0, 0, 0, 2};
  // The trailing newline, as found in a machine-id file, must not influence the UID: the next line
  // expects the same result without it.
  const Uid a = prototype_uid("0123456789abcdef0123456789abcdef\n", mac);
  EXPECT_EQ(a, prototype_uid("0123456789abcdef0123456789abcdef", other_mac));  // the machine, not the MAC
  EXPECT_NE(a, prototype_uid("0123456789abcdef0123456789abcdee", mac));
  // The optional third argument takes part as well, so the same machine gets a different UID when
  // it is given.
  EXPECT_NE(a, prototype_uid("0123456789abcdef0123456789abcdef", mac, "10.0.0.2"));
  EXPECT_NE(prototype_uid("", mac), prototype_uid("", other_mac));  // no machine-id: the MAC
  for (int i = 0; i < 200; ++i) {
    const Uid u = prototype_uid(std::to_string(i), mac);
    EXPECT_GE(u.manufacturer, 0x7FF0);
    EXPECT_LE(u.manufacturer, 0x7FF7);
    // All ones in the device part is the broadcast form, so a device must not get it as its own
    // UID.
    EXPECT_NE(u.device, 0xFFFFFFFFu);
  }
  // The device part is padded to eight hex digits, so 0xABC prints as 00000abc.
  EXPECT_EQ(to_string(Uid{0x7FF3, 0xABC}), "7ff3:00000abc");
}

}  // namespace
