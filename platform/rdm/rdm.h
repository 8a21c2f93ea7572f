// An E1.20 RDM responder for the player as one device (root device only), free of sockets and
// clocks: requests come in as bytes, responses go out as bytes. The Art-Net node carries them
// (ArtRdm); nothing here knows about the transport.
//
// The parameters are one table (one row per PID: sizes, command classes, handlers); what the player
// does when a value changes goes through the callbacks in Hooks.
//
// Threads: a Responder is used from one thread at a time (the receiver's I/O thread, or a test);
// its hooks run on that thread and must not block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::rdm {

// ---- Wire constants (E1.20)

constexpr uint8_t kStartCode = 0xCC;
constexpr uint8_t kSubStartCode = 0x01;
constexpr size_t kHeaderSize = 24;  // start code to PDL inclusive
constexpr size_t kMaxPdl = 231;
constexpr size_t kMaxMessage = kHeaderSize + kMaxPdl + 2;  // with the checksum

// Byte offsets of a message that starts with the start code.
namespace offset {
constexpr size_t kStartCode = 0, kSubStart = 1, kLength = 2, kDestination = 3, kSource = 9, kTransaction = 15,
                 kPortOrResponse = 16, kMessageCount = 17, kSubDevice = 18, kCommandClass = 20, kPid = 21, kPdl = 23,
                 kData = 24;
}  // namespace offset

enum CommandClass : uint8_t {
  kDiscovery = 0x10,
  kDiscoveryResponse = 0x11,
  kGet = 0x20,
  kGetResponse = 0x21,
  kSet = 0x30,
  kSetResponse = 0x31,
};

enum ResponseType : uint8_t { kAck = 0x00, kAckTimer = 0x01, kNackReason = 0x02, kAckOverflow = 0x03 };

enum Nack : uint16_t {
  kUnknownPid = 0x0000,
  kFormatError = 0x0001,
  kHardwareFault = 0x0002,
  kWriteProtect = 0x0004,
  kUnsupportedCommandClass = 0x0005,
  kDataOutOfRange = 0x0006,
  kPacketSizeUnsupported = 0x0008,
  kSubDeviceOutOfRange = 0x0009,
};

namespace pid {
constexpr uint16_t kDiscUniqueBranch = 0x0001, kDiscMute = 0x0002, kDiscUnMute = 0x0003, kQueuedMessage = 0x0020,
                   kStatusMessages = 0x0030, kStatusIdDescription = 0x0031, kClearStatusId = 0x0032,
                   kSupportedParameters = 0x0050, kParameterDescription = 0x0051, kDeviceInfo = 0x0060,
                   kDeviceModelDescription = 0x0080, kManufacturerLabel = 0x0081, kDeviceLabel = 0x0082,
                   kSoftwareVersionLabel = 0x00C0, kDmxPersonality = 0x00E0, kDmxPersonalityDescription = 0x00E1,
                   kDmxStartAddress = 0x00F0, kSlotInfo = 0x0120, kSlotDescription = 0x0121, kDefaultSlotValue = 0x0122,
                   kIdentifyDevice = 0x1000;
// Manufacturer-specific: the test picture by index (0 = off) and by name.
constexpr uint16_t kTestPicture = 0x8000, kTestPictureName = 0x8001;
}  // namespace pid

// Status types (STATUS_MESSAGES request and message severity).
enum StatusType : uint8_t {
  kStatusNone = 0x00,
  kStatusGetLast = 0x01,
  kAdvisory = 0x02,
  kWarning = 0x03,
  kError = 0x04
};

// ---- UIDs

struct Uid {
  uint16_t manufacturer = 0;
  uint32_t device = 0;
  bool operator==(const Uid&) const = default;
  bool broadcast_to(const Uid& me) const {  // all devices, or all of my manufacturer's
    return device == 0xFFFFFFFF && (manufacturer == 0xFFFF || manufacturer == me.manufacturer);
  }
};
Uid read_uid(const uint8_t* six);
void write_uid(const Uid& uid, uint8_t* six);
std::string to_string(const Uid& uid);  // "7ff3:1a2b3c4d"

// A UID in the ESTA prototyping range (manufacturer 0x7FF0-0x7FF7) derived from `machine_id`
// (the text of /etc/machine-id) and `salt` (e.g. the bound address, so two players on one host
// differ); with an empty machine_id, from `mac`. Same inputs, same UID; never a broadcast UID.
Uid prototype_uid(std::string_view machine_id, const std::array<uint8_t, 6>& mac, std::string_view salt = {});

// ---- Messages

// One request as carried (validated: sub-start code, message length, PDL, checksum).
struct Request {
  Uid destination, source;
  uint8_t transaction = 0;
  uint8_t port = 0;
  uint16_t sub_device = 0;
  uint8_t command_class = 0;
  uint16_t pid = 0;
  std::vector<uint8_t> data;  // at most kMaxPdl bytes
};

// Parses a message that starts with the start code. Trailing bytes after the checksum (padding
// some transports add) are ignored. Result: nullopt with `why` (when given) set to one phrase.
std::optional<Request> parse(const uint8_t* d, size_t size, std::string* why = nullptr);
// A complete message with its checksum, starting with the start code. `data` is cut at kMaxPdl.
std::vector<uint8_t> build(const Uid& destination, const Uid& source, uint8_t transaction, uint8_t response_type,
                           uint16_t sub_device, uint8_t command_class, uint16_t pid, const uint8_t* data, size_t size);

// ---- The responder

// One thing the player wants a desk to know (a manufacturer status ID, described by
// STATUS_ID_DESCRIPTION).
struct StatusMessage {
  uint16_t id = 0;
  StatusType type = kWarning;
  int16_t value1 = 0, value2 = 0;
};
namespace status {
constexpr uint16_t kStickMissing = 0x8001, kFileNotFound = 0x8002, kDmxLost = 0x8003, kDisplayMissing = 0x8004;
}
// Text of a status ID of ours; "" for others.
std::string_view status_text(uint16_t id);

// What the player does when the desk changes something. Every hook may be empty. Called on the
// responder's thread after the value changed; they must not block (hand work to another thread).
struct Hooks {
  std::function<void(bool)> identify;
  std::function<void(int)> test_picture;  // index into Config::test_pictures, 0 = off
  std::function<void(int)> start_address;
  std::function<void(int)> personality;
  std::function<void(const std::string&)> label;
  // The conditions to report now (at most 25 are sent); empty: none.
  std::function<std::vector<StatusMessage>()> status;
};

struct Config {
  Uid uid;
  int start_address = 1;  // 1..497
  int personality = 1;    // 1..4
  // The personality comes from the board's setting lines: DMX_PERSONALITY set is NACKed.
  bool personality_locked = true;
  std::string label;  // at most 32 characters kept
  std::string software_version = "0.0.0";
  uint32_t software_version_id = 0;
  // Names of the test pictures by index; the first is "off".
  std::vector<std::string> test_pictures = {"off", "bars", "ramp", "grid"};
};

class Responder {
 public:
  Responder(Config config, Hooks hooks);

  // Handles one message starting with the start code. Result: the response to send (starting
  // with the start code), or empty when none is due (not for us, broadcast, malformed).
  std::vector<uint8_t> handle(const uint8_t* d, size_t size);

  const Uid& uid() const { return config_.uid; }
  int start_address() const { return config_.start_address; }
  int personality() const { return config_.personality; }
  const std::string& label() const { return config_.label; }
  bool identifying() const { return identify_; }
  int test_picture() const { return test_picture_; }
  // Identify from another path (ArtAddress's locate); runs the identify hook when it changes.
  void identify(bool on);

  struct Counts {
    uint64_t answered = 0;   // responses built (ACK and NACK)
    uint64_t malformed = 0;  // failed parse()
    uint64_t foreign = 0;    // for another UID
  };
  const Counts& counts() const { return counts_; }

  // One row of the parameter table.
  struct Param {
    uint16_t pid;
    uint8_t get_min, get_max;  // accepted PDL of a GET (ignored without a getter)
    uint8_t set_min, set_max;  // accepted PDL of a SET
    // Handlers fill `out` and return 0 for ACK, or a NACK reason + 1.
    int (Responder::*get)(const Request&, std::vector<uint8_t>& out);
    int (Responder::*set)(const Request&, std::vector<uint8_t>& out);
  };

 private:
  std::vector<uint8_t> respond(const Request& r, uint8_t type, const std::vector<uint8_t>& data,
                               uint16_t pid_override = 0);
  std::vector<uint8_t> nack(const Request& r, uint16_t reason);
  std::vector<StatusMessage> current_status(uint8_t at_least);

  int get_device_info(const Request&, std::vector<uint8_t>&);
  int get_supported(const Request&, std::vector<uint8_t>&);
  int get_param_description(const Request&, std::vector<uint8_t>&);
  int get_software_version(const Request&, std::vector<uint8_t>&);
  int get_model(const Request&, std::vector<uint8_t>&);
  int get_manufacturer(const Request&, std::vector<uint8_t>&);
  int get_label(const Request&, std::vector<uint8_t>&);
  int set_label(const Request&, std::vector<uint8_t>&);
  int get_address(const Request&, std::vector<uint8_t>&);
  int set_address(const Request&, std::vector<uint8_t>&);
  int get_personality(const Request&, std::vector<uint8_t>&);
  int set_personality(const Request&, std::vector<uint8_t>&);
  int get_personality_description(const Request&, std::vector<uint8_t>&);
  int get_slot_info(const Request&, std::vector<uint8_t>&);
  int get_slot_description(const Request&, std::vector<uint8_t>&);
  int get_default_slots(const Request&, std::vector<uint8_t>&);
  int get_identify(const Request&, std::vector<uint8_t>&);
  int set_identify(const Request&, std::vector<uint8_t>&);
  int get_status(const Request&, std::vector<uint8_t>&);
  int get_status_description(const Request&, std::vector<uint8_t>&);
  int set_clear_status(const Request&, std::vector<uint8_t>&);
  int get_test_picture(const Request&, std::vector<uint8_t>&);
  int set_test_picture(const Request&, std::vector<uint8_t>&);
  int get_test_picture_name(const Request&, std::vector<uint8_t>&);
  int set_test_picture_name(const Request&, std::vector<uint8_t>&);
  void select_test_picture(int index);

  static const std::vector<Param>& table();

  Config config_;
  Hooks hooks_;
  bool identify_ = false;
  bool muted_ = false;
  int test_picture_ = 0;
  std::vector<uint16_t> cleared_;  // status IDs cleared by CLEAR_STATUS_ID while they persist
  Counts counts_;
};

}  // namespace vt::rdm
