// Art-Net 4 and sACN (E1.31) protocol logic, free of sockets and clocks.
//
// The parsers take each datagram as raw bytes with its sender and the time it arrived; replies
// leave through a Sender the owner supplies; accepted data leave as the player's 16 channels
// through a callback. Time-outs run off tick(now) and next_deadline(), so tests drive them with a
// fake clock. Every datagram is hostile: size first, then version, then declared lengths.
//
// Threads: an instance is used from one thread at a time (the receiver's I/O thread, or a test).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dmxnet/dmxnet.h"
#include "dmxnet/ports.h"
#include "rdm/rdm.h"
#include "settings/settings.h"

namespace vt::dmxnet {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr size_t kSlots = 512;
using Slots = std::array<uint8_t, kSlots>;
using Channels = std::array<uint8_t, 16>;

// IPv4 address and UDP port, both in host byte order.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};
std::string to_string(const Endpoint& e);  // "a.b.c.d:port"
std::string ip_text(uint32_t ip);          // "a.b.c.d"

// Where replies go. Implemented by the receiver (a UDP socket) and by tests (a recorder).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void send_to(const uint8_t* data, size_t size, const Endpoint& to) = 0;
};

// Receives the 16 channels of every accepted packet; called on the caller's thread of receive().
using Offer = std::function<void(const Channels&)>;
// Receives diagnostic lines (already rate-limited); default: standard error.
using Log = std::function<void(const std::string&)>;

// Packets per second of one sender over about the last second; decays while it is silent.
class RateMeter {
 public:
  void count(TimePoint now);
  double per_second(TimePoint now) const;

 private:
  TimePoint start_{};
  uint32_t in_window_ = 0;
  double last_rate_ = -1;  // -1: no full window yet
};

// Per-channel merge of several sources: the highest priority present wins, and sources of that
// priority merge highest-takes-precedence. Sources that stay silent for `timeout` drop out. The
// table holds at most `max_sources`, so spoofed senders cannot grow it; as many lost sources, and
// at least kRemembered, are remembered for the source list.
class Merger {
 public:
  using Key = std::array<uint8_t, 16>;
  static constexpr size_t kRemembered = 8;
  // `protocol` names the sources in the list ("Art-Net", "sACN"); `priorities`: whether the
  // protocol carries one (otherwise the list says -1).
  Merger(std::string protocol, bool priorities, Clock::duration timeout, size_t max_sources)
      : protocol_(std::move(protocol)), priorities_(priorities), timeout_(timeout), max_sources_(max_sources) {}

  // Per-source state a protocol may keep next to the slots (sACN sequence numbers, names).
  struct Source {
    Key key{};
    int priority = 0;
    Slots slots{};
    TimePoint last{};
    int sequence = -1;                   // -1: none seen yet
    std::string address;                 // sender's IP address
    std::string name;                    // "" where the protocol carries none
    std::array<uint8_t, 64> name_raw{};  // the name field as carried, to notice a change cheaply
    RateMeter rate;
  };
  struct Updated {
    Source* source = nullptr;            // null: nothing changed, the source is new and the table is full
    bool added = false;                  // the source was not in the merge before
    std::optional<SourceInfo> replaced;  // the source that gave its place to this one
  };
  // Replaces the source's slots with `data` (missing slots read 0), sent from `from`. With the
  // table full, a new source of higher priority than the lowest present takes the place of the
  // lowest-priority, least recently seen one; otherwise it is refused.
  Updated update(const Key& key, uint32_t from, int priority, const uint8_t* data, size_t size, TimePoint now);
  // Result: the removed source's entry, nullopt when it was not present.
  std::optional<SourceInfo> remove(const Key& key, TimePoint now);
  // Drops sources silent for the time-out. Result: their entries (empty when none dropped).
  std::vector<SourceInfo> expire(TimePoint now);
  // Earliest time a source can time out; TimePoint::max() without sources.
  TimePoint next_expiry() const;
  size_t sources() const { return sources_.size(); }
  size_t limit() const { return max_sources_; }
  Source* find(const Key& key);
  // Drops every source but `key` (Art-Net's cancel merge).
  void keep_only(const Key& key, TimePoint now);
  // The merged universe (all 0 without sources).
  Slots merged() const;
  // The sources in the merge, then the remembered lost ones, newest loss first.
  std::vector<SourceInfo> list(TimePoint now) const;

 private:
  SourceInfo info(const Source& s, TimePoint now) const;
  void remember_lost(const Key& key, SourceInfo info);

  std::string protocol_;
  bool priorities_;
  Clock::duration timeout_;
  size_t max_sources_;
  std::vector<Source> sources_;
  std::vector<std::pair<Key, SourceInfo>> lost_;  // oldest first
};

// Counters of what arrived; only grow.
struct Stats {
  uint64_t accepted = 0;   // packets that updated the channels
  uint64_t malformed = 0;  // too short, wrong version, bad lengths or layer fields
  uint64_t foreign = 0;    // well formed but not for this node (other universe, unknown op code, ...)
  uint64_t discarded = 0;  // ours but dropped by the protocol rules (sequence, preview, full table)
  uint64_t polls = 0;      // ArtPolls answered
  uint64_t syncs = 0;      // ArtSync packets seen
  uint64_t rdm = 0;        // ArtRdm, ArtTodRequest and ArtTodControl handled
  uint64_t addressed = 0;  // ArtAddress packets applied
  uint64_t refused = 0;    // new sources refused because the table was full
  uint64_t replaced = 0;   // sources that gave their place to one of higher priority
};

// Rate limit of the ignored-packet lines: the first, then at most one a minute.
class IgnoreLog {
 public:
  explicit IgnoreLog(Log log);
  // True when a line may go out at `now`; otherwise the packet is only counted as suppressed,
  // so floods cost no formatting.
  bool due(TimePoint now);
  void report(const std::string& line, TimePoint now);
  // A line that is not rate-limited (sources starting and lost: bounded by the merge table).
  void say(const std::string& line) { log_(line); }

 private:
  Log log_;
  bool any_ = false;
  TimePoint last_{};
  uint64_t suppressed_ = 0;
};

// The usual cause of a silent player is a console on another universe. While none of the
// player's own data has arrived for kQuiet, the universes that foreign data arrives for are
// collected and named in one line every kPeriod.
class ForeignHint {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(3);
  static constexpr auto kPeriod = std::chrono::seconds(10);
  static constexpr size_t kListed = 8;  // universes named in one line; more are counted
  // `prefix` "artnet"/"sacn", `what` "Port-Address"/"universe", `ours` the player's own.
  ForeignHint(std::string prefix, std::string what, int ours)
      : prefix_(std::move(prefix)), what_(std::move(what)), ours_(ours) {}

  void ours(TimePoint now) {
    last_ours_ = now;
    quiet_ = false;
  }
  void foreign(int universe, TimePoint now);
  // Result: the hint line when one is due at `now`, else "". The first tick starts the clock.
  std::string tick(TimePoint now);
  // When tick() has something to do: the end of the quiet time, or the next hint.
  TimePoint next_deadline() const;
  // Whether foreign data should reach the parser at `now` (otherwise the socket filter drops it).
  bool listening(TimePoint now) const { return started_ != TimePoint{} && now - quiet_since() >= kQuiet; }

 private:
  TimePoint quiet_since() const { return std::max(last_ours_, started_); }

  std::string prefix_, what_;
  int ours_;
  TimePoint started_{};    // the first tick
  TimePoint last_ours_{};  // the last packet of our own universe
  TimePoint next_hint_{};
  bool quiet_ = false;     // listening, as of the last tick
  std::vector<int> seen_;  // sorted, at most kListed
  size_t more_ = 0;        // further universes seen in this period
};

// Whether a table in the format of /proc/net/udp (or udp6) lists a socket bound to local `port`.
// Pure; any thread.
bool port_in_udp_table(std::string_view table, uint16_t port);

// The 16 channels starting at `address` (1..497) of a universe.
Channels channels_at(const Slots& slots, int address);

// ---- Art-Net 4

namespace artnet {
constexpr uint16_t kOpPoll = 0x2000;
constexpr uint16_t kOpPollReply = 0x2100;
constexpr uint16_t kOpDmx = 0x5000;
constexpr uint16_t kOpSync = 0x5200;
constexpr uint16_t kOpAddress = 0x6000;
constexpr uint16_t kOpTodRequest = 0x8000;
constexpr uint16_t kOpTodData = 0x8100;
constexpr uint16_t kOpTodControl = 0x8200;
constexpr uint16_t kOpRdm = 0x8300;
constexpr size_t kAddressSize = 107;
constexpr size_t kRdmHeader = 24;  // ArtRdm, ArtTodRequest, ArtTodControl: fields before their data
constexpr uint8_t kStyleMedia = 0x02;
// Field offsets; every Art-Net packet starts with the 8-byte ID, the OpCode (little endian) and,
// except ArtPollReply, the protocol version (big endian).
namespace at {
constexpr size_t kOpCode = 8, kProtVer = 10;
// ArtDmx
constexpr size_t kDmxSubUni = 14, kDmxNet = 15, kDmxLength = 16, kDmxData = 18;
// ArtAddress
constexpr size_t kAddrNetSwitch = 12, kAddrBindIndex = 13, kAddrShortName = 14, kAddrLongName = 32, kAddrSwOut = 100,
                 kAddrSubSwitch = 104, kAddrCommand = 106;
// ArtTodRequest, ArtTodControl, ArtRdm
constexpr size_t kRdmVer = 12, kRdmNet = 21, kRdmCommand = 22, kRdmAddress = 23, kTodAdCount = 23, kTodAddresses = 24,
                 kRdmPacket = 24;
// ArtPollReply
constexpr size_t kReplyStatus1 = 23, kReplyShortName = 26, kReplyLongName = 44, kReplyStyle = 200, kReplyMac = 201;
}  // namespace at
// ArtAddress commands this node acts on.
constexpr uint8_t kAcCancelMerge = 0x01, kAcLedNormal = 0x02, kAcLedLocate = 0x04;
constexpr uint8_t kProtocolVersion = 14;
constexpr size_t kPollReplySize = 239;
constexpr auto kSourceTimeout = std::chrono::seconds(10);
constexpr auto kAnnouncePeriod = std::chrono::seconds(3);
// Art-Net merges two sources; a third is refused until one of them goes silent.
constexpr size_t kMaxSources = 2;
}  // namespace artnet

class ArtNetNode {
 public:
  struct Config {
    int port_address = 0;  // 15-bit Port-Address of the one output port
    int address = 1;       // first of the 16 channels, 1..497
    // IPv4 (host order) placed in ArtPollReply: the bound address; 0: the address each poll
    // arrived on (announcements then carry announce_ip).
    uint32_t node_ip = 0;
    // Destination of the unsolicited ArtPollReplies sent until the first ArtPoll arrives
    // (the controller, or the interface's broadcast address); ip 0: none are sent.
    Endpoint announce_to{};
    // With node_ip 0: the local address towards announce_to, asked at each announcement (an
    // address that comes later, by DHCP, is then announced); empty: 0.
    std::function<uint32_t()> announce_ip = {};
    std::string name = {};       // ShortName and LongName; "": "Vistrane", "Vistrane media player"
    std::string long_name = {};  // LongName when it differs from `name`
    // The Port-Address ArtAddress's "reset" values return to (the node's switches: the command
    // line or the default); -1: port_address.
    int default_port_address = -1;
    // The RDM device of the node's universe; none: no RDM (the poll reply says so).
    std::optional<rdm::Config> rdm = {};
    rdm::Hooks rdm_hooks = {};
    // MAC address of the interface that carries local address `ip`; empty or nullopt: zeros.
    std::function<std::optional<std::array<uint8_t, 6>>(uint32_t ip)> mac_of = {};
    // A desk changed something kept across restarts (only the changed values are set).
    std::function<void(const settings::Values&)> desk_changed = {};
    // ArtAddress moved the node to another Port-Address (the socket filter follows).
    std::function<void(int)> port_address_changed = {};
  };

  // `sender` and the callbacks must outlive the node.
  ArtNetNode(const Config& config, Sender& sender, Offer offer, Log log = {});

  // Handles one datagram from `from`, received at `now` on local address `local` (0: unknown).
  void receive(const uint8_t* data, size_t size, const Endpoint& from, TimePoint now, uint32_t local = 0);
  // Sends due announcements, drops silent sources, names foreign universes. Call at start and
  // whenever now >= next_deadline().
  void tick(TimePoint now);
  TimePoint next_deadline() const;
  // Whether ArtDmx for other Port-Addresses should reach receive() now (for the hint).
  bool wants_foreign(TimePoint now) const { return hint_.listening(now); }

  // The ArtPollReply this node sends, naming `ip`.
  std::array<uint8_t, artnet::kPollReplySize> poll_reply(uint32_t ip) const;
  // The ArtTodData naming the node's RDM device.
  std::vector<uint8_t> tod_data() const;
  const Stats& stats() const { return stats_; }
  int port_address() const { return config_.port_address; }
  int address() const { return config_.address; }
  const rdm::Responder* responder() const { return rdm_ ? &*rdm_ : nullptr; }
  // Senders in the merge and recently lost ones.
  std::vector<SourceInfo> sources(TimePoint now) const { return merger_.list(now); }

 private:
  template <typename What>
  void ignore(uint64_t& counter, const What& what, const Endpoint& from, TimePoint now);
  uint32_t announced_ip() const;
  void receive_rdm(uint16_t op, const uint8_t* d, size_t size, const Endpoint& from, TimePoint now);
  void receive_address(const uint8_t* d, size_t size, const Endpoint& from, TimePoint now, uint32_t local);
  void send_tod(const Endpoint& to);
  void set_port_address(int pa);

  Config config_;
  std::optional<rdm::Responder> rdm_;
  bool cancel_merge_ = false;  // ArtAddress AcCancelMerge: the next ArtDmx's sender becomes the only source
  bool tod_due_ = false;       // the RDM table changed, or the first controller polled: tell it
  Endpoint controller_{};      // the last poller, for unsolicited ArtTodData
  Sender& sender_;
  Offer offer_;
  IgnoreLog ignore_log_;
  Merger merger_;
  ForeignHint hint_;
  Stats stats_;
  bool polled_ = false;
  TimePoint next_announce_{};  // epoch: announce at the first tick
  uint32_t reply_count_ = 0;
};

// ---- sACN (E1.31)

namespace sacn {
constexpr size_t kMinPacket = 126;  // all layers and the start code, no slots
constexpr size_t kMaxPacket = 638;
constexpr auto kSourceTimeout = std::chrono::milliseconds(2500);
constexpr size_t kMaxSources = 16;
constexpr uint8_t kOptionPreview = 0x80;
constexpr uint8_t kOptionTerminated = 0x40;
// Field offsets of an E1.31 data packet: root layer, framing layer, DMP layer.
namespace at {
constexpr size_t kPreamble = 0, kPostamble = 2, kAcnId = 4, kRootFlags = 16, kRootVector = 18, kCid = 22,
                 kFramingFlags = 38, kFramingVector = 40, kSourceName = 44, kPriority = 108, kSequence = 111,
                 kOptions = 112, kUniverse = 113, kDmpFlags = 115, kDmpVector = 117, kAddressType = 118,
                 kFirstAddress = 119, kIncrement = 121, kCount = 123, kStartCode = 125, kSlots = 126;
}  // namespace at
// Multicast group of a universe: 239.255.hi.lo (host order).
uint32_t multicast_group(int universe);
}  // namespace sacn

class SacnReceiver {
 public:
  struct Config {
    int universe = 1;  // 1..63999
    int address = 1;   // first of the 16 channels, 1..497
  };
  SacnReceiver(const Config& config, Offer offer, Log log = {});

  // `local`: unused (the shape of ArtNetNode::receive).
  void receive(const uint8_t* data, size_t size, const Endpoint& from, TimePoint now, uint32_t local = 0);
  // Drops silent sources (when sources remain, their new merge is offered); names foreign universes.
  void tick(TimePoint now);
  TimePoint next_deadline() const;
  bool wants_foreign(TimePoint now) const { return hint_.listening(now); }
  const Stats& stats() const { return stats_; }
  std::vector<SourceInfo> sources(TimePoint now) const { return merger_.list(now); }

 private:
  template <typename What>
  void ignore(uint64_t& counter, const What& what, const Endpoint& from, TimePoint now);
  void offer_merged();

  Config config_;
  Offer offer_;
  IgnoreLog ignore_log_;
  Merger merger_;
  ForeignHint hint_;
  Stats stats_;
};

}  // namespace vt::dmxnet
