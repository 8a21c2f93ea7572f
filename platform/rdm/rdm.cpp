// E1.20 message parsing and the player's parameter table.
#include "rdm/rdm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fixture/channels.h"

namespace vt::rdm {

namespace {

// Received bytes go through parse() into a Request, and Responder::handle() checks its address,
// command class and sub-device, finds the PID's row in table(), checks the data length and calls
// the row's handler. The handler appends its reply data or returns a refusal, and build() frames
// the answer with header and checksum. Setters store the new value in the responder first and then
// tell the player through a hook, if one is set. Nothing here takes a lock, so calls on one
// Responder must not overlap.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Big-endian, as RDM sends its numbers: put16(out, 0x0902) appends 09 02. Bits above the low 16
// are dropped.
void put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
// E1.20 labels: up to 32 ASCII characters, no terminator.
void put_text(std::vector<uint8_t>& out, std::string_view text) {
  // substr() accepts a shorter or empty text, so an empty label simply adds no bytes and the
  // answer has no data.
  text = text.substr(0, 32);
  out.insert(out.end(), text.begin(), text.end());
}
// A label from the desk: at most 32 bytes, cut at a NUL, non-printable bytes replaced, so a
// label can never carry a line break or an escape into a log line or the settings file.
std::string label_from(const std::vector<uint8_t>& d) {
  std::string s;
  for (uint8_t c : d) {
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
  }
  return s;
}

constexpr int kOk = 0;
// A handler returns one int for both outcomes. The +1 is needed because E1.20 numbers its first
// NACK reason (unknown PID) 0, which would otherwise look like kOk; handle() subtracts it again.
constexpr int nack_of(uint16_t reason) { return reason + 1; }

// E1.20 slot label IDs for the channels that have one.
uint16_t slot_label(fixture::Function f) {
  // Chosen by function, not by channel number, so reordering the channels keeps the labels right.
  // A channel without an entry is still listed, as undefined.
  switch (f) {
    case fixture::Function::kMasterDimmer: return 0x0002;  // SD_INTENSITY_MASTER
    case fixture::Function::kWashRed: return 0x0205;       // SD_COLOR_ADD_RED
    case fixture::Function::kWashGreen: return 0x0206;     // SD_COLOR_ADD_GREEN
    case fixture::Function::kWashBlue: return 0x0207;      // SD_COLOR_ADD_BLUE
    default: return 0xFFFF;                                // SD_UNDEFINED
  }
}

}  // namespace

// Reads six bytes without a bounds check, so the caller must have checked the size. The casts come
// before the shifts because shifting a promoted byte by 24 could reach the sign bit of int.
Uid read_uid(const uint8_t* p) {
  return Uid{be16(p), uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5]};
}

// The inverse of read_uid(); p must have room for six bytes.
void write_uid(const Uid& uid, uint8_t* p) {
  p[0] = uint8_t(uid.manufacturer >> 8), p[1] = uint8_t(uid.manufacturer);
  p[2] = uint8_t(uid.device >> 24), p[3] = uint8_t(uid.device >> 16), p[4] = uint8_t(uid.device >> 8),
  p[5] = uint8_t(uid.device);
}

std::string to_string(const Uid& uid) {
  // Four digits, a colon, eight digits and the terminator take 14 bytes, so the text is not cut.
  char b[16];
  snprintf(b, sizeof b, "%04x:%08x", uid.manufacturer, uid.device);
  return b;
}

// The same inputs give the same UID on each start. The MAC counts only when there is no machine
// id, and a different salt lets one machine have several UIDs.
Uid prototype_uid(std::string_view machine_id, const std::array<uint8_t, 6>& mac, std::string_view salt) {
  // FNV-1a, 64 bits: stable across builds and machines, unlike std::hash.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t c) { h = (h ^ c) * 0x100000001b3ull; };
  // A trailing newline, as in an id read from a file, must not change the UID. An id of whitespace
  // alone counts as empty and falls back to the MAC.
  size_t end = machine_id.find_last_not_of(" \t\r\n");
  machine_id = end == std::string_view::npos ? std::string_view{} : machine_id.substr(0, end + 1);
  if (!machine_id.empty())
    for (char c : machine_id) mix(uint8_t(c));
  else
    for (uint8_t c : mac) mix(c);
  // The zero byte separates id from salt; without it "ab" with salt "c" would hash like "a" with
  // salt "bc".
  mix(0);
  for (char c : salt) mix(uint8_t(c));
  // Bits 32 to 34 of the hash pick a manufacturer from 0x7FF0 to 0x7FF7, inside the range set
  // aside for prototypes, and the low 32 bits become the device. If those three bits are 5, the
  // manufacturer is 0x7FF5.
  Uid u{uint16_t(0x7FF0 | ((h >> 32) & 7)), uint32_t(h)};
  // An all-ones device means broadcast in RDM, so no single device may use it. The XOR turns it
  // into 0xA5A5A5A5 and turns 0 into 0x5A5A5A5A.
  if (u.device == 0xFFFFFFFF || u.device == 0) u.device ^= 0x5A5A5A5A;
  return u;
}

// The checks run in an order that makes each later read stay inside the packet. `why` may be null
// and is written only on failure.
std::optional<Request> parse(const uint8_t* d, size_t size, std::string* why) {
  auto bad = [why](const char* w) -> std::optional<Request> {
    if (why) *why = w;
    return std::nullopt;
  };
  // Two more than the header, for the checksum; from here on the fixed header fields can be read.
  if (size < kHeaderSize + 2) return bad("shorter than an RDM header");
  if (d[offset::kStartCode] != kStartCode || d[offset::kSubStart] != kSubStartCode)
    return bad("wrong RDM start or sub-start code");
  const size_t length = d[offset::kLength];
  // The length field counts from the start code to the end of the data, without the checksum. With
  // E1.20's 24-byte header and 2 data bytes it is 26, and the packet needs at least 28 bytes.
  // Extra bytes behind the checksum are ignored.
  if (length < kHeaderSize || length + 2 > size) return bad("RDM message length outside the packet");
  if (kHeaderSize + d[offset::kPdl] != length) return bad("RDM parameter data length disagrees with message length");
  // The checksum is the plain sum of the bytes before it, modulo 65536.
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += d[i];
  if (uint16_t(sum) != be16(d + length)) return bad("RDM checksum mismatch");
  Request r;
  r.destination = read_uid(d + offset::kDestination);
  r.source = read_uid(d + offset::kSource);
  r.transaction = d[offset::kTransaction];
  r.port = d[offset::kPortOrResponse];
  r.sub_device = be16(d + offset::kSubDevice);
  r.command_class = d[offset::kCommandClass];
  r.pid = be16(d + offset::kPid);
  // Copied, so the Request stays valid after the packet buffer is reused. The length checks above
  // make this exactly the announced number of data bytes, possibly none.
  r.data.assign(d + offset::kData, d + length);
  return r;
}

std::vector<uint8_t> build(const Uid& destination, const Uid& source, uint8_t transaction, uint8_t response_type,
                           uint16_t sub_device, uint8_t command_class, uint16_t pid, const uint8_t* data, size_t size) {
  // The length field is a single byte: E1.20's 24 header bytes plus at most 231 data bytes just
  // reach 255. Longer data is cut without an error.
  size = std::min(size, kMaxPdl);
  std::vector<uint8_t> m(kHeaderSize + size + 2);
  m[offset::kStartCode] = kStartCode;
  m[offset::kSubStart] = kSubStartCode;
  m[offset::kLength] = uint8_t(kHeaderSize + size);
  write_uid(destination, &m[offset::kDestination]);
  write_uid(source, &m[offset::kSource]);
  m[offset::kTransaction] = transaction;
  m[offset::kPortOrResponse] = response_type;
  m[offset::kMessageCount] = 0;  // nothing is ever queued beyond the status messages
  m[offset::kSubDevice] = uint8_t(sub_device >> 8), m[offset::kSubDevice + 1] = uint8_t(sub_device);
  m[offset::kCommandClass] = command_class;
  m[offset::kPid] = uint8_t(pid >> 8), m[offset::kPid + 1] = uint8_t(pid);
  m[offset::kPdl] = uint8_t(size);
  // The data pointer of an empty answer may be null, which memcpy must not be given even for zero
  // bytes.
  if (size) memcpy(&m[offset::kData], data, size);
  // Must come after all other fields are written, since the sum covers them; only the two checksum
  // bytes are left out.
  unsigned sum = 0;
  for (size_t i = 0; i < kHeaderSize + size; ++i) sum += m[i];
  m[kHeaderSize + size] = uint8_t(sum >> 8), m[kHeaderSize + size + 1] = uint8_t(sum);
  return m;
}

// An empty result means the id is unknown, and get_status_description() turns that into a NACK.
// The views point at string literals, so they stay valid.
std::string_view status_text(uint16_t id) {
  switch (id) {
    case status::kStickMissing: return "USB stick missing";
    case status::kFileNotFound: return "Media file not found";
    case status::kDmxLost: return "DMX data lost";
    case status::kDisplayMissing: return "Display missing";
    default: return "";
  }
}

Responder::Responder(Config config, Hooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {
  // The limit put_text() applies, so the stored label equals what a controller reads back.
  if (config_.label.size() > 32) config_.label.resize(32);
  // With at least one entry the highest index is 0 or more, which get_param_description() relies
  // on when it reports the range.
  if (config_.test_pictures.empty()) config_.test_pictures = {"off"};
}

// Built once and shared by all responders. The PDL limits are inclusive and are what lets handlers
// read r.data without checking its size, so a row that allows less than its handler reads would
// break it. A null handler means that command class is refused. Rows added here also show up in
// get_supported().
const std::vector<Responder::Param>& Responder::table() {
  using R = Responder;
  // clang-format off
  static const std::vector<Param> rows = {
      // pid                              get PDL  set PDL  get                             set
      {pid::kQueuedMessage,               1, 1,    0, 0,    &R::get_status,                 nullptr},
      {pid::kStatusMessages,              1, 1,    0, 0,    &R::get_status,                 nullptr},
      {pid::kStatusIdDescription,         2, 2,    0, 0,    &R::get_status_description,     nullptr},
      {pid::kClearStatusId,               0, 0,    0, 0,    nullptr,                        &R::set_clear_status},
      {pid::kSupportedParameters,         0, 0,    0, 0,    &R::get_supported,              nullptr},
      {pid::kParameterDescription,        2, 2,    0, 0,    &R::get_param_description,      nullptr},
      {pid::kDeviceInfo,                  0, 0,    0, 0,    &R::get_device_info,            nullptr},
      {pid::kDeviceModelDescription,      0, 0,    0, 0,    &R::get_model,                  nullptr},
      {pid::kManufacturerLabel,           0, 0,    0, 0,    &R::get_manufacturer,           nullptr},
      {pid::kDeviceLabel,                 0, 0,    0, 32,   &R::get_label,                  &R::set_label},
      {pid::kSoftwareVersionLabel,        0, 0,    0, 0,    &R::get_software_version,       nullptr},
      {pid::kDmxPersonality,              0, 0,    1, 1,    &R::get_personality,            &R::set_personality},
      {pid::kDmxPersonalityDescription,   1, 1,    0, 0,    &R::get_personality_description, nullptr},
      {pid::kDmxStartAddress,             0, 0,    2, 2,    &R::get_address,                &R::set_address},
      {pid::kSlotInfo,                    0, 0,    0, 0,    &R::get_slot_info,              nullptr},
      {pid::kSlotDescription,             2, 2,    0, 0,    &R::get_slot_description,       nullptr},
      {pid::kDefaultSlotValue,            0, 0,    0, 0,    &R::get_default_slots,          nullptr},
      {pid::kIdentifyDevice,              0, 0,    1, 1,    &R::get_identify,               &R::set_identify},
      {pid::kTestPicture,                 0, 0,    1, 1,    &R::get_test_picture,           &R::set_test_picture},
      {pid::kTestPictureName,             0, 0,    1, 32,   &R::get_test_picture_name,      &R::set_test_picture_name},
  };
  // clang-format on
  return rows;
}

std::vector<uint8_t> Responder::respond(const Request& r, uint8_t type, const std::vector<uint8_t>& data,
                                        uint16_t pid_override) {
  // Broadcasts count as answered too, because handle() discards their finished answer only after
  // this has run.
  ++counts_.answered;
  // Source and destination swap, and the transaction number is echoed so the controller can match
  // the answer. A response class is the request class plus one: GET 0x20 is answered with 0x21. An
  // override of 0 keeps the request's PID.
  return build(r.source, config_.uid, r.transaction, type, r.sub_device, uint8_t(r.command_class + 1),
               pid_override ? pid_override : r.pid, data.data(), data.size());
}

std::vector<uint8_t> Responder::nack(const Request& r, uint16_t reason) {
  return respond(r, kNackReason, {uint8_t(reason >> 8), uint8_t(reason)});
}

std::vector<uint8_t> Responder::handle(const uint8_t* d, size_t size) {
  auto parsed = parse(d, size);
  // No answer here: when parsing fails, there is no reliable source UID to send one to.
  if (!parsed) {
    ++counts_.malformed;
    return {};
  }
  const Request& r = *parsed;
  const bool broadcast = r.destination.broadcast_to(config_.uid);
  if (!broadcast && !(r.destination == config_.uid)) {
    ++counts_.foreign;
    return {};
  }
  // Broadcasts are acted on but never answered: several answers would collide on a wire.
  auto answer = [&](std::vector<uint8_t> m) { return broadcast ? std::vector<uint8_t>{} : m; };

  // Handled before the table lookup because the discovery PIDs have no rows there.
  if (r.command_class == kDiscovery) {
    if (r.pid == pid::kDiscMute || r.pid == pid::kDiscUnMute) {
      if (!r.data.empty()) return answer(nack(r, kFormatError));
      // Only remembered: a muted responder still answers GET and SET.
      muted_ = r.pid == pid::kDiscMute;
      return answer(respond(r, kAck, {0, 0}));  // control field: no flags
    }
    return {};  // DISC_UNIQUE_BRANCH needs the wire's collision encoding; transports do discovery themselves
  }
  // Drops responses as well, such as a GET response 0x21, so one responder does not reply to
  // another's answer.
  if (r.command_class != kGet && r.command_class != kSet) return {};
  // Sub-devices: only the root. 0xFFFF (all) is valid for SET and means the root here.
  if (r.sub_device != 0 && !(r.sub_device == 0xFFFF && r.command_class == kSet))
    return answer(nack(r, kSubDeviceOutOfRange));

  const auto& rows = table();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const Param& p) { return p.pid == r.pid; });
  if (row == rows.end()) return answer(nack(r, kUnknownPid));
  const bool get = r.command_class == kGet;
  auto handler = get ? row->get : row->set;
  // Checked before the length, so a SET on a read-only parameter is refused for its command class
  // whatever data it carries.
  if (!handler) return answer(nack(r, kUnsupportedCommandClass));
  // For example, a start address SET with one byte is a format error because its row wants exactly
  // 2, while a label SET may have 0 to 32.
  const size_t lo = get ? row->get_min : row->set_min, hi = get ? row->get_max : row->set_max;
  if (r.data.size() < lo || r.data.size() > hi) return answer(nack(r, kFormatError));
  std::vector<uint8_t> out;
  // Runs for broadcasts too, with full effect; only the answer is withheld.
  const int result = (this->*handler)(r, out);
  if (result != kOk) return answer(nack(r, uint16_t(result - 1)));
  // QUEUED_MESSAGE: nothing else is ever queued, so the answer is the status messages.
  return answer(respond(r, kAck, out, r.pid == pid::kQueuedMessage ? pid::kStatusMessages : 0));
}

// ---- Handlers

int Responder::get_device_info(const Request&, std::vector<uint8_t>& out) {
  // The fields are 19 bytes in the order E1.20 fixes; a controller reads them by position.
  put16(out, 0x0100);  // RDM protocol version 1.0
  put16(out, 0x0001);  // device model
  put16(out, 0x0902);  // product category: AV, video
  put32(out, config_.software_version_id);
  put16(out, fixture::kChannelCount);  // footprint
  out.push_back(uint8_t(config_.personality));
  out.push_back(uint8_t(fixture::kPersonalityCount));
  put16(out, unsigned(config_.start_address));
  put16(out, 0);     // sub-devices
  out.push_back(0);  // sensors
  return kOk;
}

int Responder::get_supported(const Request&, std::vector<uint8_t>& out) {
  // Without the parameters every responder must have, which E1.20 leaves out of the list.
  static constexpr uint16_t kRequired[] = {pid::kSupportedParameters, pid::kParameterDescription,
                                           pid::kDeviceInfo,          pid::kSoftwareVersionLabel,
                                           pid::kDmxStartAddress,     pid::kIdentifyDevice};
  // Taken from the table, so the list cannot drift from what is handled. Of its 20 rows the 6
  // required ones are skipped, leaving 14 PIDs or 28 bytes.
  for (const Param& p : table())
    if (std::find(std::begin(kRequired), std::end(kRequired), p.pid) == std::end(kRequired)) put16(out, p.pid);
  return kOk;
}

int Responder::get_param_description(const Request& r, std::vector<uint8_t>& out) {
  const uint16_t which = be16(r.data.data());
  // The highest index set_test_picture() accepts; with five pictures it is 4.
  const int last = int(config_.test_pictures.size()) - 1;
  if (which == pid::kTestPicture) {
    put16(out, which);
    out.push_back(1);     // PDL
    out.push_back(0x03);  // DS_UNSIGNED_BYTE
    out.push_back(0x03);  // CC_GET_SET
    out.push_back(0);     // type
    out.push_back(0);     // UNITS_NONE
    out.push_back(0);     // PREFIX_NONE
    // Minimum, maximum and default follow in this order, four bytes each even for a one-byte
    // value.
    put32(out, 0);
    put32(out, uint32_t(last));
    put32(out, 0);
    put_text(out, "Test picture (0 = off)");
    return kOk;
  }
  if (which == pid::kTestPictureName) {
    put16(out, which);
    // For text this is the longest length, not a fixed one.
    out.push_back(32);    // PDL
    out.push_back(0x02);  // DS_ASCII
    out.push_back(0x03);  // CC_GET_SET
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put_text(out, "Test picture by name");
    return kOk;
  }
  // Only the player's own parameters are described; the standard ones are refused here even though
  // they are supported.
  return nack_of(kDataOutOfRange);
}

int Responder::get_software_version(const Request&, std::vector<uint8_t>& out) {
  // The prefix uses 9 of the 32 characters, so a version longer than 23 is cut.
  put_text(out, "Vistrane " + config_.software_version);
  return kOk;
}
int Responder::get_model(const Request&, std::vector<uint8_t>& out) {
  put_text(out, "Vistrane media player");
  return kOk;
}
int Responder::get_manufacturer(const Request&, std::vector<uint8_t>& out) {
  put_text(out, "Vistrane (prototype UID)");
  return kOk;
}

int Responder::get_label(const Request&, std::vector<uint8_t>& out) {
  put_text(out, config_.label);
  return kOk;
}
int Responder::set_label(const Request& r, std::vector<uint8_t>&) {
  config_.label = label_from(r.data);
  // Called for each SET, even with an unchanged label, unlike the address and personality hooks.
  // An empty SET clears the label.
  if (hooks_.label) hooks_.label(config_.label);
  return kOk;
}

int Responder::get_address(const Request&, std::vector<uint8_t>& out) {
  put16(out, unsigned(config_.start_address));
  return kOk;
}
int Responder::set_address(const Request& r, std::vector<uint8_t>&) {
  const int a = be16(r.data.data());
  if (!fixture::address_in_range(a)) return nack_of(kDataOutOfRange);
  const bool changed = a != config_.start_address;
  // Stored before the hook runs, so a hook that asks the responder sees the new address. Repeating
  // the current address is acknowledged without calling the hook.
  config_.start_address = a;
  if (changed && hooks_.start_address) hooks_.start_address(a);
  return kOk;
}

int Responder::get_personality(const Request&, std::vector<uint8_t>& out) {
  out.push_back(uint8_t(config_.personality));
  out.push_back(uint8_t(fixture::kPersonalityCount));
  return kOk;
}
int Responder::set_personality(const Request& r, std::vector<uint8_t>&) {
  const int p = r.data[0];
  if (!fixture::personality(p)) return nack_of(kDataOutOfRange);
  // Comes after the range check, so an unknown number reports out of range even when locked. While
  // locked, setting the current personality is refused as well.
  if (config_.personality_locked) return nack_of(kWriteProtect);
  const bool changed = p != config_.personality;
  config_.personality = p;
  if (changed && hooks_.personality) hooks_.personality(p);
  return kOk;
}
int Responder::get_personality_description(const Request& r, std::vector<uint8_t>& out) {
  const fixture::Personality* p = fixture::personality(r.data[0]);
  if (!p) return nack_of(kDataOutOfRange);
  out.push_back(uint8_t(p->number));
  // The same footprint is reported for each personality.
  put16(out, fixture::kChannelCount);
  put_text(out, p->description);
  return kOk;
}

int Responder::get_slot_info(const Request&, std::vector<uint8_t>& out) {
  for (const fixture::Channel& c : fixture::kChannels) {
    // Slots count from 0 and channels from 1, so channel 1 is slot 0. Each channel takes 5 bytes.
    put16(out, unsigned(c.number - 1));
    out.push_back(0x00);  // ST_PRIMARY
    put16(out, slot_label(c.function));
  }
  return kOk;
}
int Responder::get_slot_description(const Request& r, std::vector<uint8_t>& out) {
  const int slot = be16(r.data.data());
  // The addition is done in int: slot 0xFFFF asks for channel 65536 rather than wrapping round to
  // 0.
  const fixture::Channel* c = fixture::channel(slot + 1);
  if (!c) return nack_of(kDataOutOfRange);
  put16(out, unsigned(slot));
  put_text(out, c->name);
  return kOk;
}
int Responder::get_default_slots(const Request&, std::vector<uint8_t>& out) {
  for (const fixture::Channel& c : fixture::kChannels) {
    put16(out, unsigned(c.number - 1));
    out.push_back(c.default_value);
  }
  return kOk;
}

int Responder::get_identify(const Request&, std::vector<uint8_t>& out) {
  out.push_back(identify_ ? 1 : 0);
  return kOk;
}
// The hook fires only on a real change, so a controller repeating the same state does not restart
// anything.
void Responder::identify(bool on) {
  const bool changed = on != identify_;
  identify_ = on;
  if (changed && hooks_.identify) hooks_.identify(on);
}
int Responder::set_identify(const Request& r, std::vector<uint8_t>&) {
  if (r.data[0] > 1) return nack_of(kDataOutOfRange);
  identify(r.data[0] == 1);
  return kOk;
}

std::vector<StatusMessage> Responder::current_status(uint8_t at_least) {
  // Asked afresh on each call, so conditions that have ended drop out by themselves. Without a
  // hook there are none.
  std::vector<StatusMessage> now = hooks_.status ? hooks_.status() : std::vector<StatusMessage>{};
  // A cleared condition stays hidden while it lasts; once it is gone it may be reported again.
  std::erase_if(cleared_, [&](uint16_t id) {
    // Must run before the filter below. If a missing stick is cleared, it stays hidden; once a
    // query finds the stick present the id is forgotten, and pulling it again is reported. A
    // condition that ends and returns between two queries stays hidden.
    return std::none_of(now.begin(), now.end(), [id](const StatusMessage& m) { return m.id == id; });
  });
  std::vector<StatusMessage> shown;
  for (const StatusMessage& m : now) {
    if (m.type < at_least || std::find(cleared_.begin(), cleared_.end(), m.id) != cleared_.end()) continue;
    if (shown.size() < 25) shown.push_back(m);  // 25 x 9 bytes fit one response
  }
  return shown;
}

int Responder::get_status(const Request& r, std::vector<uint8_t>& out) {
  const uint8_t type = r.data[0];
  // The severities are ordered numbers, so the type asked for serves directly as the lowest one to
  // report.
  if (type > kError) return nack_of(kDataOutOfRange);
  if (type == kStatusNone) return kOk;
  // GET_LAST_MESSAGE: nothing is consumed, so the last answer is what stands now.
  for (const StatusMessage& m : current_status(type == kStatusGetLast ? uint8_t(kAdvisory) : type)) {
    put16(out, 0);  // root device
    out.push_back(m.type);
    put16(out, m.id);
    // The cast keeps the bit pattern of a negative value: -1 is sent as FF FF.
    put16(out, uint16_t(m.value1));
    put16(out, uint16_t(m.value2));
  }
  return kOk;
}
int Responder::get_status_description(const Request& r, std::vector<uint8_t>& out) {
  std::string_view text = status_text(be16(r.data.data()));
  if (text.empty()) return nack_of(kDataOutOfRange);
  put_text(out, text);
  return kOk;
}
int Responder::set_clear_status(const Request&, std::vector<uint8_t>&) {
  // Clears only what one answer could show, so messages beyond the first 25 appear in the next
  // one. The search keeps an id out of the list twice when two current messages share it.
  for (const StatusMessage& m : current_status(kAdvisory))
    if (std::find(cleared_.begin(), cleared_.end(), m.id) == cleared_.end()) cleared_.push_back(m.id);
  return kOk;
}

// Does not check the index; callers must pass a valid one, because get_test_picture_name() uses it
// to read the list.
void Responder::select_test_picture(int index) {
  const bool changed = index != test_picture_;
  test_picture_ = index;
  if (changed && hooks_.test_picture) hooks_.test_picture(index);
}
int Responder::get_test_picture(const Request&, std::vector<uint8_t>& out) {
  out.push_back(uint8_t(test_picture_));
  return kOk;
}
int Responder::set_test_picture(const Request& r, std::vector<uint8_t>&) {
  if (r.data[0] >= config_.test_pictures.size()) return nack_of(kDataOutOfRange);
  select_test_picture(r.data[0]);
  return kOk;
}
int Responder::get_test_picture_name(const Request&, std::vector<uint8_t>& out) {
  put_text(out, config_.test_pictures[size_t(test_picture_)]);
  return kOk;
}
int Responder::set_test_picture_name(const Request& r, std::vector<uint8_t>&) {
  // The match is exact, including case, and the first equal name wins. A NUL and anything after it
  // are ignored.
  const std::string name = label_from(r.data);
  for (size_t i = 0; i < config_.test_pictures.size(); ++i)
    if (config_.test_pictures[i] == name) {
      select_test_picture(int(i));
      return kOk;
    }
  // No match leaves the current picture as it was.
  return nack_of(kDataOutOfRange);
}

}  // namespace vt::rdm
