// Art-Net 4 and sACN (E1.31) parsing, merging and time-outs.
#include "dmxnet/protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vt::dmxnet {

namespace at = artnet::at;
namespace sa = sacn::at;

std::string ip_text(uint32_t ip) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return buf;
}

std::string to_string(const Endpoint& e) { return ip_text(e.ip) + ":" + std::to_string(e.port); }

// ---- Source list

void RateMeter::count(TimePoint now) {
  // A default TimePoint marks a meter that has counted nothing yet; the first packet opens the
  // window.
  if (start_ == TimePoint{}) start_ = now;
  const auto elapsed = now - start_;
  // A window closes on the first packet that comes a second or more after it opened, and the count
  // is divided by the real elapsed time. With 40 packets counted and the next one 1.25 s after the
  // start, the rate is 32; that packet is then the first of the new window.
  if (elapsed >= std::chrono::seconds(1)) {
    last_rate_ = in_window_ / std::chrono::duration<double>(elapsed).count();
    start_ = now;
    in_window_ = 0;
  }
  ++in_window_;
}

// Between windows this returns the last completed rate, so the figure does not jump while a new
// window fills. A negative last_rate_, which count() never stores, makes it use the running count
// over at least one second: 10 packets after 0.5 s read as 10. In silence the divisor grows: 44
// packets, 4 s after the window opened, read as 11.
double RateMeter::per_second(TimePoint now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (start_ == TimePoint{} || elapsed <= 0) return std::max(last_rate_, 0.0);
  // A full second since the window began: what arrived in it is the rate (and it decays when silent).
  if (elapsed >= 1.0 || last_rate_ < 0) return in_window_ / std::max(elapsed, 1.0);
  return last_rate_;
}

// ---- Merger

Merger::Source* Merger::find(const Key& key) {
  // The pointer refers into sources_, so use it before anything adds or erases an entry.
  for (auto& s : sources_)
    if (s.key == key) return &s;
  return nullptr;
}

// Stores one packet's slots under its key, adding the source if it is new. A null `source` in the
// result means the table is full and nobody gives way; `added` marks a new entry, and `replaced`
// holds the entry that lost its place to it. The merge itself is left to merged().
Merger::Updated Merger::update(const Key& key, uint32_t from, int priority, const uint8_t* data, size_t size,
                               TimePoint now) {
  Updated u{find(key), false, std::nullopt};
  if (!u.source) {
    if (sources_.size() >= max_sources_) {
      // The lowest priority present, and of those the one seen longest ago.
      auto weakest = std::min_element(sources_.begin(), sources_.end(), [](const Source& a, const Source& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.last < b.last;
      });
      // Equal priority does not displace anyone. Art-Net passes 0 for every source, so there a
      // newcomer to a full table is refused until a source expires; with sACN, priority 120
      // displaces a 100 but not another 120.
      if (weakest == sources_.end() || weakest->priority >= priority) return {};
      // The description is copied and remembered before the erase, because `weakest` is unusable
      // afterwards.
      SourceInfo gone = info(*weakest, now);
      gone.active = false;
      remember_lost(weakest->key, gone);
      sources_.erase(weakest);
      u.replaced = std::move(gone);
    }
    u.source = &sources_.emplace_back();
    u.added = true;
    u.source->key = key;
    u.source->address = ip_text(from);
    // A source that comes back leaves the lost list; otherwise list() would show it twice, as
    // active and as lost.
    std::erase_if(lost_, [&](const auto& l) { return l.first == key; });
  }
  Source* s = u.source;
  s->priority = priority;
  // Each packet replaces the whole frame: one with 24 slots sets the slots after the 24th to 0
  // instead of keeping levels from an earlier, longer packet.
  size = std::min(size, kSlots);
  std::copy_n(data, size, s->slots.begin());
  std::fill(s->slots.begin() + size, s->slots.end(), uint8_t(0));
  s->last = now;
  s->rate.count(now);
  return u;
}

// The entry is marked active; callers describing a source that is leaving the table clear that
// flag themselves. Without priorities (Art-Net) the priority reads -1, whatever the table holds.
SourceInfo Merger::info(const Source& s, TimePoint now) const {
  return SourceInfo{protocol_, s.address, s.name, priorities_ ? s.priority : -1, s.rate.per_second(now), s.last, true};
}

// Entries are in order of loss, so dropping the front one forgets the oldest. The limit is the
// larger of the table size and kRemembered, so a whole table that expires at once still fits.
void Merger::remember_lost(const Key& key, SourceInfo i) {
  if (lost_.size() >= std::max<size_t>(max_sources_, kRemembered)) lost_.erase(lost_.begin());
  lost_.emplace_back(key, std::move(i));
}

// Empty when the key is not in the table, which lets the caller tell a real departure from a
// repeated one.
std::optional<SourceInfo> Merger::remove(const Key& key, TimePoint now) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.key == key; });
  if (it == sources_.end()) return std::nullopt;
  SourceInfo i = info(*it, now);
  i.active = false;
  remember_lost(key, i);
  sources_.erase(it);
  return i;
}

// Remembers the others in a first pass and erases them in a second, since erasing inside the loop
// would disturb the iteration. If `key` itself is not in the table, the table ends up empty and
// the update() that follows adds it.
void Merger::keep_only(const Key& key, TimePoint now) {
  for (const auto& s : sources_) {
    if (s.key == key) continue;
    SourceInfo i = info(s, now);
    i.active = false;
    remember_lost(s.key, i);
  }
  std::erase_if(sources_, [&](const Source& s) { return s.key != key; });
}

std::vector<SourceInfo> Merger::expire(TimePoint now) {
  std::vector<SourceInfo> dropped;
  for (const auto& s : sources_) {
    // A source whose age equals the time-out is already expired, which matches the moment
    // next_expiry() returns. The erase below must keep the same condition, or a source could be
    // reported and stay in the table, or vanish unreported.
    if (now - s.last < timeout_) continue;
    dropped.push_back(info(s, now));
    dropped.back().active = false;
    remember_lost(s.key, dropped.back());
  }
  if (!dropped.empty()) std::erase_if(sources_, [&](const Source& s) { return now - s.last >= timeout_; });
  return dropped;
}

// Current sources first, then lost ones from the most recent loss backwards.
std::vector<SourceInfo> Merger::list(TimePoint now) const {
  std::vector<SourceInfo> out;
  out.reserve(sources_.size() + lost_.size());
  for (const auto& s : sources_) out.push_back(info(s, now));
  for (auto it = lost_.rbegin(); it != lost_.rend(); ++it) {
    out.push_back(it->second);
    // The stored entry keeps the rate it had when it was lost, so it is zeroed in the copy.
    out.back().packets_per_second = 0;
  }
  return out;
}

// TimePoint::max() when there are no sources, so a caller taking the minimum of several deadlines
// needs no special case.
TimePoint Merger::next_expiry() const {
  TimePoint t = TimePoint::max();
  for (const auto& s : sources_) t = std::min(t, s.last + timeout_);
  return t;
}

// Only sources at the highest priority present count, and among those the highest level wins for
// each slot. With levels 50 and 200 at priority 100 and 255 at priority 90, the slot is 200.
// Without sources the result is all zeros, so callers that want to hold the last levels must check
// sources() before offering it.
Slots Merger::merged() const {
  Slots out{};
  int top = -1;
  for (const auto& s : sources_) top = std::max(top, s.priority);
  for (const auto& s : sources_) {
    if (s.priority != top) continue;
    for (size_t i = 0; i < kSlots; ++i) out[i] = std::max(out[i], s.slots[i]);
  }
  return out;
}

// ---- Diagnostics

bool port_in_udp_table(std::string_view table, uint16_t port) {
  char want[8];
  // The table holds ports as four upper-case hex digits: 6454 is searched for as ":1936 ". The
  // colon and the space tie the match to the whole port field.
  snprintf(want, sizeof want, ":%04X ", port);
  // Each line: "  sl: local_address rem_address ..." with local_address "HEXIP:HEXPORT".
  size_t line_start = 0;
  while (line_start < table.size()) {
    size_t end = table.find('\n', line_start);
    std::string_view line = table.substr(line_start, end == std::string_view::npos ? end : end - line_start);
    line_start = end == std::string_view::npos ? table.size() : end + 1;
    // A line without a "N: " prefix, such as the table's heading, is skipped.
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    size_t local = line.find_first_not_of(' ', colon + 1);
    size_t space = line.find(' ', local);
    if (local == std::string_view::npos || space == std::string_view::npos) continue;
    std::string_view address = line.substr(local, space - local + 1);  // with the trailing space
    // Compares from the last colon of the local address through its trailing space, so a remote
    // address with the same port does not match.
    if (address.size() > 6 && address.substr(address.rfind(':')) == want) return true;
  }
  return false;
}

IgnoreLog::IgnoreLog(Log log) : log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
}

// Not a plain query: a false result also counts the event as suppressed. Callers ask before
// building a text, and report() asks again with the same time, so a line that is due passes both
// checks and a suppressed one is counted once.
bool IgnoreLog::due(TimePoint now) {
  if (any_ && now - last_ < std::chrono::minutes(1)) {
    ++suppressed_;
    return false;
  }
  return true;
}

// Writes at most one line a minute, adding how many events were held back since the previous one,
// then restarts both the minute and the count.
void IgnoreLog::report(const std::string& what, TimePoint now) {
  if (!due(now)) return;
  std::string line = what;
  if (suppressed_) line += " (" + std::to_string(suppressed_) + " more ignored since the last report)";
  log_(line);
  any_ = true;
  last_ = now;
  suppressed_ = 0;
}

void ForeignHint::foreign(int universe, TimePoint now) {
  if (!listening(now)) return;
  // seen_ is kept sorted and free of duplicates: the search finds either the universe itself or
  // the place where inserting it keeps the order.
  auto it = std::lower_bound(seen_.begin(), seen_.end(), universe);
  if (it != seen_.end() && *it == universe) return;
  if (seen_.size() < kListed)
    seen_.insert(it, universe);
  else
    ++more_;  // a flood of spoofed universes costs a counter, not memory
}

// Returns the line to log, or an empty string when there is nothing to say. It also refreshes
// quiet_, which next_deadline() relies on, so it has to be called again when that deadline comes.
std::string ForeignHint::tick(TimePoint now) {
  if (started_ == TimePoint{}) started_ = now;
  quiet_ = listening(now);
  // Universes collected earlier are dropped here, so a later hint names only those seen in the
  // quiet spell it reports.
  if (!quiet_) {
    seen_.clear(), more_ = 0;
    return "";
  }
  if (seen_.empty() || now < next_hint_) return "";
  std::string list;
  for (int u : seen_) list += (list.empty() ? "" : ", ") + std::to_string(u);
  if (more_) list += " and " + std::to_string(more_) + " more";
  // The next hint starts from an empty list and waits at least kPeriod. Until something foreign
  // arrives again, next_deadline() has no hint to wake for.
  seen_.clear(), more_ = 0;
  next_hint_ = now + kPeriod;
  return prefix_ + ": no data for " + what_ + " " + std::to_string(ours_) + ", but for " + what_ + " " + list +
         " (is the console on another universe?)";
}

TimePoint ForeignHint::next_deadline() const {
  // Before the first tick() there is no start time to count a quiet spell from, so no deadline
  // either.
  if (started_ == TimePoint{}) return TimePoint::max();
  // Not quiet yet: wake when it is, so the socket filter can let foreign data through.
  if (!quiet_) return quiet_since() + kQuiet;
  return seen_.empty() ? TimePoint::max() : next_hint_;
}

// `address` counts from 1: address 17 takes slots[16] to slots[31]. Values out of range are
// clamped so that all 16 channels lie inside the universe; 600 is treated as 497.
Channels channels_at(const Slots& slots, int address) {
  Channels c{};
  int first = std::clamp(address, 1, int(kSlots - c.size() + 1)) - 1;
  std::copy_n(slots.begin() + first, c.size(), c.begin());
  return c;
}

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }
// The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted by
// 24, would not fit a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Art-Net tells merge sources apart by IP address: a console that sends from a new port each run
// is the same source.
Merger::Key ip_key(uint32_t ip) {
  // The key is zeroed first, so the bytes after the four of the address compare equal for every
  // packet from that address.
  Merger::Key k{};
  k[0] = uint8_t(ip >> 24), k[1] = uint8_t(ip >> 16), k[2] = uint8_t(ip >> 8), k[3] = uint8_t(ip);
  return k;
}

// A name field as printable UTF-8: up to its first NUL, control characters and malformed
// sequences as '?', so a hostile name cannot reach a terminal or a page as anything else.
std::string printable_name(const uint8_t* p, size_t size) {
  std::string out;
  size_t n = 0;
  while (n < size && p[n]) ++n;
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte. A sequence that would run past the end of the name is rejected by
    // the next check before its bytes are read.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are malformed too.
      uint32_t v = c & (0x7F >> len);
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
      // 0x20AC.
      for (size_t k = 1; k < len; ++k) v = v << 6 | (p[i + k] & 0x3F);
      // Smallest value that needs a sequence of each length, indexed by the length. C0 AF decodes
      // to 0x2F, below the 0x80 for two bytes, and is therefore rejected.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
    }
    if (!ok || (len == 1 && (c < 0x20 || c == 0x7F))) {
      out += '?';
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return out;
}

std::string described(const std::string& name, const std::string& address) { return "\"" + name + "\" at " + address; }

// %g leaves out needless zeros: 2.5 s gives "2.5" and 10 s gives "10".
std::string seconds_text(Clock::duration d) {
  char b[16];
  snprintf(b, sizeof b, "%g", std::chrono::duration<double>(d).count());
  return b;
}

constexpr uint8_t kArtNetId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr uint8_t kAcnId[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};

// Copies the text without a terminator, so the field must already be zeroed, as poll_reply()'s
// array is. An 18-byte field keeps at most 17 characters.
void put_text(uint8_t* field, size_t size, const char* text) {
  size_t n = std::min(strlen(text), size - 1);  // always zero-terminated
  memcpy(field, text, n);
}

}  // namespace

// ---- Art-Net

ArtNetNode::ArtNetNode(const Config& config, Sender& sender, Offer offer, Log log)
    : config_(config),
      sender_(sender),
      offer_(std::move(offer)),
      ignore_log_(std::move(log)),
      merger_("Art-Net", false, artnet::kSourceTimeout, artnet::kMaxSources),
      hint_("artnet", "Port-Address", config.port_address & 0x7FFF) {
  // A Port-Address has 15 bits: 7 of Net, 4 of Sub-Net and 4 of Universe.
  config_.port_address &= 0x7FFF;
  // Fixed here, before any ArtAddress can move the node, so that a reset of the switches has an
  // address to return to.
  if (config_.default_port_address < 0) config_.default_port_address = config_.port_address;
  config_.default_port_address &= 0x7FFF;
  if (config_.rdm) {
    config_.rdm->start_address = config_.address;
    // The node follows the desk first (the channels it offers), then the player hears of it.
    rdm::Hooks hooks = config_.rdm_hooks;
    // The hooks capture `this`, so the node must stay at its address for as long as rdm_ can call
    // them. `user` is a copy of the caller's hook and may be empty.
    hooks.start_address = [this, user = config_.rdm_hooks.start_address](int a) {
      config_.address = a;
      // With a source present the new channels go out at once instead of at the next packet.
      // Without one nothing is offered, since merged() would be all zeros and would overwrite the
      // values being held.
      if (merger_.sources() > 0) offer_(channels_at(merger_.merged(), a));
      settings::Values v;
      v.address = a;
      if (config_.desk_changed) config_.desk_changed(v);
      if (user) user(a);
    };
    hooks.label = [this, user = config_.rdm_hooks.label](const std::string& l) {
      settings::Values v;
      v.label = l;
      if (config_.desk_changed) config_.desk_changed(v);
      if (user) user(l);
    };
    hooks.personality = [this, user = config_.rdm_hooks.personality](int p) {
      settings::Values v;
      v.personality = p;
      if (config_.desk_changed) config_.desk_changed(v);
      if (user) user(p);
    };
    // The DMX-lost warning is worked out at each query from the merge table and added after the
    // caller's own messages, so it disappears by itself once a source is back.
    hooks.status = [this, user = config_.rdm_hooks.status] {
      std::vector<rdm::StatusMessage> v = user ? user() : std::vector<rdm::StatusMessage>{};
      if (merger_.sources() == 0) v.push_back({rdm::status::kDmxLost, rdm::kWarning, 0, 0});
      return v;
    };
    rdm_.emplace(*config_.rdm, std::move(hooks));
  }
}

// `what` is a callable that builds the description, and it runs only when a line is due; during a
// flood of bad packets each one costs a counter increment and a time check. `counter` is one of
// the stats_ fields summed below, raised first so that the total includes this packet.
template <typename What>
void ArtNetNode::ignore(uint64_t& counter, const What& what, const Endpoint& from, TimePoint now) {
  ++counter;
  if (!ignore_log_.due(now)) return;
  ignore_log_.report("artnet: ignored " + std::string(what()) + " from " + to_string(from) + "; " +
                         std::to_string(stats_.malformed + stats_.foreign + stats_.discarded) + " ignored so far",
                     now);
}

// Builds the reply from the current configuration, with bytes not set here left at 0. It does not
// advance reply_count_; callers do that after each call, so the number in the report text changes
// from one reply to the next.
std::array<uint8_t, artnet::kPollReplySize> ArtNetNode::poll_reply(uint32_t ip) const {
  std::array<uint8_t, artnet::kPollReplySize> r{};
  const int pa = config_.port_address;
  memcpy(&r[0], kArtNetId, 8);
  r[8] = artnet::kOpPollReply & 0xFF, r[9] = artnet::kOpPollReply >> 8;  // OpCode, little endian
  r[10] = uint8_t(ip >> 24), r[11] = uint8_t(ip >> 16), r[12] = uint8_t(ip >> 8), r[13] = uint8_t(ip);
  r[14] = kArtNetPort & 0xFF, r[15] = kArtNetPort >> 8;  // port, little endian
  r[16] = 0, r[17] = 1;                                  // firmware version
  // The Port-Address is spread over three fields: 0x1234 gives NetSwitch 0x12, SubSwitch 3 and,
  // further down, SwOut 4.
  r[18] = uint8_t((pa >> 8) & 0x7F);                     // NetSwitch
  r[19] = uint8_t((pa >> 4) & 0x0F);                     // SubSwitch
  r[20] = 0x00, r[21] = 0xFF;                            // OEM: unknown
  r[22] = 0;                                             // UBEA version
  r[at::kReplyStatus1] = rdm_ ? 0xD2 : 0xD0;  // Status1: indicators normal, front-panel addresses, RDM capable
  r[24] = 0, r[25] = 0;                       // ESTA manufacturer
  const std::string& long_name = !config_.long_name.empty() ? config_.long_name : config_.name;
  put_text(&r[at::kReplyShortName], 18, config_.name.empty() ? "Vistrane" : config_.name.c_str());
  put_text(&r[at::kReplyLongName], 64, long_name.empty() ? "Vistrane media player" : long_name.c_str());
  char report[64];
  snprintf(report, sizeof report, "#0001 [%04u] Vistrane ok", unsigned(reply_count_ % 10000));
  put_text(&r[108], 64, report);
  r[172] = 0, r[173] = 1;       // NumPorts
  r[174] = 0x80;                // PortTypes[0]: output, DMX512
  r[182] = 0x80;                // GoodOutput[0]: data transmitted
  r[190] = uint8_t(pa & 0x0F);  // SwOut[0]
  r[at::kReplyStyle] = artnet::kStyleMedia;
  if (config_.mac_of)
    if (auto mac = config_.mac_of(ip)) memcpy(&r[at::kReplyMac], mac->data(), 6);
  memcpy(&r[207], &r[10], 4);  // BindIp
  r[211] = 1;                  // BindIndex
  r[212] = 0x08;               // Status2: 15-bit Port-Address
  return r;
}

// Checks run from the common header to the fields of each packet type, and a rejected packet
// raises one of the malformed, foreign or discarded counters. Only an ArtDmx for this Port-Address
// reaches the merge; the other types are answered or counted and return earlier.
void ArtNetNode::receive(const uint8_t* d, size_t size, const Endpoint& from, TimePoint now, uint32_t local) {
  // Every Art-Net packet starts with the 8-byte ID and a 2-byte little-endian OpCode.
  if (size < 10 || memcmp(d, kArtNetId, 8) != 0)
    return ignore(
        stats_.malformed, [&] { return std::string("a non-Art-Net packet"); }, from, now);
  const uint16_t op = le16(d + at::kOpCode);
  if (op == artnet::kOpPollReply) return;  // other nodes, and our own broadcasts coming back
  const bool rdm_op = op == artnet::kOpTodRequest || op == artnet::kOpTodControl || op == artnet::kOpRdm;
  // RDM OpCodes count as unknown while rdm_ is empty. receive_rdm() uses rdm_ without testing it,
  // so it depends on this condition.
  if (op != artnet::kOpPoll && op != artnet::kOpDmx && op != artnet::kOpSync && op != artnet::kOpAddress &&
      !(rdm_op && rdm_)) {
    return ignore(
        stats_.foreign, [&] { return std::string("an unknown OpCode " + std::to_string(op)); }, from, now);
  }
  // All three carry ProtVer (big endian) next.
  if (size < 12)
    return ignore(
        stats_.malformed, [&] { return std::string("a short Art-Net packet"); }, from, now);
  if (be16(d + at::kProtVer) < artnet::kProtocolVersion)
    return ignore(
        stats_.malformed,
        [&] { return std::string("an Art-Net packet of protocol version " + std::to_string(be16(d + at::kProtVer))); },
        from, now);

  if (rdm_op) return receive_rdm(op, d, size, from, now);
  if (op == artnet::kOpAddress) return receive_address(d, size, from, now, local);
  if (op == artnet::kOpPoll) {
    ++stats_.polls;
    if (!polled_) tod_due_ = true;  // a controller is there: it hears of the device unasked
    // The first poll also ends the unsolicited replies that tick() sends.
    polled_ = true;
    controller_ = Endpoint{from.ip, kArtNetPort};
    // The reply names the address the poll reached, so a node on several networks (or before
    // its address is final) tells each controller the address that works from there.
    auto reply = poll_reply(local && !config_.node_ip ? local : announced_ip());
    ++reply_count_;
    // Replies go to the poller's address on the Art-Net port, whatever port it polled from.
    sender_.send_to(reply.data(), reply.size(), Endpoint{from.ip, kArtNetPort});
    return;
  }
  if (op == artnet::kOpSync) {
    ++stats_.syncs;  // data is applied as it arrives, so a sync has nothing left to release
    return;
  }
  // ArtDmx: Sequence 12, Physical 13, SubUni 14, Net 15, Length 16-17 (big endian), data from 18.
  if (size < at::kDmxData)
    return ignore(
        stats_.malformed, [&] { return std::string("a short ArtDmx (" + std::to_string(size) + " bytes)"); }, from,
        now);
  // Net supplies the upper 7 bits and SubUni the lower 8: 0x12 and 0x34 give 0x1234, printed as
  // 4660.
  const int pa = (d[at::kDmxNet] & 0x7F) << 8 | d[at::kDmxSubUni];
  const size_t length = be16(d + at::kDmxLength);
  // The header size was checked above, so the subtraction cannot wrap. Bytes beyond the declared
  // length are tolerated and not read.
  if (length < 1 || length > kSlots || length > size - at::kDmxData)
    return ignore(
        stats_.malformed,
        [&] {
          return std::string("an ArtDmx declaring " + std::to_string(length) + " slots in " + std::to_string(size) +
                             " bytes");
        },
        from, now);
  if (pa != config_.port_address) {
    hint_.foreign(pa, now);
    return ignore(
        stats_.foreign, [&] { return std::string("an ArtDmx for Port-Address " + std::to_string(pa)); }, from, now);
  }
  // Carries out a cancel-merge armed by receive_address(): the sender of this packet stays and the
  // others go. It must come before update(), so that a sender not yet in a full table finds a free
  // place.
  if (cancel_merge_) {
    merger_.keep_only(ip_key(from.ip), now);
    cancel_merge_ = false;
  }
  const Merger::Updated u = merger_.update(ip_key(from.ip), from.ip, 0, d + at::kDmxData, length, now);
  if (!u.source)
    return ignore(
        stats_.discarded,
        [&] { return std::string("an ArtDmx from a third source (Art-Net merges two; it waits for one to stop)"); },
        from, now);
  if (u.added)
    ignore_log_.say("artnet: " + u.source->address + " started sending to Port-Address " + std::to_string(pa));
  hint_.ours(now);
  ++stats_.accepted;
  offer_(channels_at(merger_.merged(), config_.address));
}

// A fixed node_ip wins, then the callback's answer; 0 when neither is set.
uint32_t ArtNetNode::announced_ip() const {
  if (config_.node_ip) return config_.node_ip;
  return config_.announce_ip ? config_.announce_ip() : 0;
}

// A lost source produces a log line but no new frame. If another source remains, its next ArtDmx
// brings the merge without the lost one; if none does, the last values stay.
void ArtNetNode::tick(TimePoint now) {
  for (const SourceInfo& lost : merger_.expire(now))
    ignore_log_.say("artnet: " + lost.address + " lost (no data for " + seconds_text(artnet::kSourceTimeout) + " s)");
  if (auto line = hint_.tick(now); !line.empty()) ignore_log_.say(line);
  // The device table requested by a first poll or a change of Port-Address goes out here, to the
  // announce address and to the last known controller, but only once if the two are the same
  // endpoint.
  if (tod_due_ && rdm_) {
    tod_due_ = false;
    if (config_.announce_to.ip != 0) send_tod(config_.announce_to);
    if (controller_.ip != 0 && !(controller_ == config_.announce_to)) send_tod(controller_);
  }
  // Unsolicited replies repeat every kAnnouncePeriod until a controller polls. An announce address
  // of 0 turns them off.
  if (!polled_ && config_.announce_to.ip != 0 && now >= next_announce_) {
    auto reply = poll_reply(announced_ip());
    ++reply_count_;
    sender_.send_to(reply.data(), reply.size(), config_.announce_to);
    next_announce_ = now + artnet::kAnnouncePeriod;
  }
}

TimePoint ArtNetNode::next_deadline() const {
  TimePoint t = std::min(merger_.next_expiry(), hint_.next_deadline());
  // A default TimePoint lies in the past, so the caller runs tick() without waiting.
  if (tod_due_ && rdm_) t = TimePoint{};
  if (!polled_ && config_.announce_to.ip != 0) t = std::min(t, next_announce_);
  return t;
}

// Lists at most one device: 28 bytes of header plus the 6-byte UID, or the header alone with both
// counts 0 when RDM is off.
std::vector<uint8_t> ArtNetNode::tod_data() const {
  std::vector<uint8_t> b(28 + (rdm_ ? 6 : 0));
  memcpy(&b[0], kArtNetId, 8);
  b[at::kOpCode] = artnet::kOpTodData & 0xFF, b[at::kOpCode + 1] = artnet::kOpTodData >> 8;
  b[at::kProtVer + 1] = artnet::kProtocolVersion;
  b[at::kRdmVer] = 0x01;                                      // RDM standard 1.0
  b[13] = 1;                                                  // Port
  b[20] = 1;                                                  // BindIndex
  b[at::kRdmNet] = uint8_t(config_.port_address >> 8);        // Net
  b[at::kRdmCommand] = 0x00;                                  // TodFull
  b[at::kRdmAddress] = uint8_t(config_.port_address & 0xFF);  // Sub-Net and Universe
  b[24] = 0, b[25] = rdm_ ? 1 : 0;                            // UidTotal, big endian
  b[26] = 0;                                                  // BlockCount
  b[27] = rdm_ ? 1 : 0;                                       // UidCount
  if (rdm_) rdm::write_uid(rdm_->uid(), &b[28]);
  return b;
}

void ArtNetNode::send_tod(const Endpoint& to) {
  auto b = tod_data();
  sender_.send_to(b.data(), b.size(), to);
}

void ArtNetNode::receive_rdm(uint16_t op, const uint8_t* d, size_t size, const Endpoint& from, TimePoint now) {
  if (size < artnet::kRdmHeader)
    return ignore(
        stats_.malformed, [&] { return std::string("a short Art-Net RDM packet"); }, from, now);
  const Endpoint reply_to{from.ip, kArtNetPort};
  if (op == artnet::kOpTodRequest) {
    // Up to 32 Port-Addresses, all on one Net; the count is clamped to what arrived.
    const size_t count = std::min<size_t>({size_t(d[at::kTodAdCount]), size_t(32), size - artnet::kRdmHeader});
    const int net = d[at::kRdmNet] & 0x7F;
    bool ours = false;
    // The request carries one Net for all its addresses, and each list byte holds Sub-Net and
    // Universe; one match is enough.
    for (size_t i = 0; i < count; ++i) ours = ours || (net << 8 | d[at::kTodAddresses + i]) == config_.port_address;
    if (!ours)
      return ignore(
          stats_.foreign, [&] { return std::string("an ArtTodRequest for other Port-Addresses"); }, from, now);
    ++stats_.rdm;
    // Remembered so that a later change of Port-Address can send this controller the new table
    // from tick().
    controller_ = reply_to;
    return send_tod(reply_to);
  }
  const int pa = (d[at::kRdmNet] & 0x7F) << 8 | d[at::kRdmAddress];
  if (pa != config_.port_address)
    return ignore(
        stats_.foreign, [&] { return std::string("an Art-Net RDM packet for Port-Address " + std::to_string(pa)); },
        from, now);
  if (op == artnet::kOpTodControl) {
    ++stats_.rdm;
    controller_ = reply_to;
    return send_tod(reply_to);  // a flush re-discovers: the device is still there
  }
  // ArtRdm: the RDM message follows without its start code.
  if (d[at::kRdmVer] != 0x01 || d[at::kRdmCommand] != 0x00)
    return ignore(
        stats_.malformed, [&] { return std::string("an ArtRdm of another RDM version or command"); }, from, now);
  std::array<uint8_t, rdm::kMaxMessage> msg{};
  const uint8_t* body = d + at::kRdmPacket;
  // One byte of the buffer is kept for the start code written in front; anything longer than the
  // largest RDM message is cut.
  size_t n = std::min(size - at::kRdmPacket, msg.size() - 1);
  // Dropped here because msg[0] is set to the start code in either case; otherwise it would be
  // there twice.
  if (n > 0 && body[0] == rdm::kStartCode) ++body, --n;  // some controllers keep the start code
  msg[0] = rdm::kStartCode;
  memcpy(&msg[1], body, n);
  // handle() shows through its counters why a message was turned down, so a copy taken beforehand
  // tells a malformed or foreign message from one that was acted on without a response.
  const auto before = rdm_->counts();
  std::vector<uint8_t> response = rdm_->handle(msg.data(), n + 1);
  if (rdm_->counts().malformed != before.malformed)
    return ignore(
        stats_.malformed, [&] { return std::string("an ArtRdm with a malformed RDM message"); }, from, now);
  if (rdm_->counts().foreign != before.foreign)
    return ignore(
        stats_.foreign, [&] { return std::string("an ArtRdm for another RDM device"); }, from, now);
  ++stats_.rdm;
  if (response.empty()) return;
  // The response begins with its start code, which ArtRdm leaves out; hence one byte less here and
  // the copy from the second byte.
  std::vector<uint8_t> b(at::kRdmPacket + response.size() - 1);
  memcpy(&b[0], kArtNetId, 8);
  b[at::kOpCode] = artnet::kOpRdm & 0xFF, b[at::kOpCode + 1] = artnet::kOpRdm >> 8;
  b[at::kProtVer + 1] = artnet::kProtocolVersion;
  b[at::kRdmVer] = 0x01;
  b[at::kRdmNet] = uint8_t(config_.port_address >> 8);
  b[at::kRdmCommand] = 0x00;  // ArProcess
  b[at::kRdmAddress] = uint8_t(config_.port_address & 0xFF);
  memcpy(&b[at::kRdmPacket], response.data() + 1, response.size() - 1);
  sender_.send_to(b.data(), b.size(), reply_to);
}

void ArtNetNode::set_port_address(int pa) {
  pa &= 0x7FFF;
  // Returning early keeps the sources and their levels when the address does not really change.
  if (pa == config_.port_address) return;
  config_.port_address = pa;
  // A new hint starts its quiet time afresh and forgets universes noted against the old address.
  hint_ = ForeignHint("artnet", "Port-Address", pa);
  // Against the largest time point every source is older than the time-out, so the table empties;
  // levels sent to the old address must not merge with those for the new one.
  for (const SourceInfo& lost : merger_.expire(TimePoint::max()))
    ignore_log_.say("artnet: " + lost.address + " dropped (the node moved to Port-Address " + std::to_string(pa) + ")");
  tod_due_ = true;  // the device moved universe: controllers re-read the table
  // Called last, when the node already works with the new address.
  if (config_.port_address_changed) config_.port_address_changed(pa);
}

// Applies a desk's programming in one pass: names, then the three address switches, then the
// command. What was programmed is gathered in `changed` and reported once at the end, and the
// reply built after that shows the desk the new state.
void ArtNetNode::receive_address(const uint8_t* d, size_t size, const Endpoint& from, TimePoint now, uint32_t local) {
  if (size < artnet::kAddressSize)
    return ignore(
        stats_.malformed, [&] { return std::string("a short ArtAddress (" + std::to_string(size) + " bytes)"); }, from,
        now);
  const uint8_t bind = d[at::kAddrBindIndex];
  // Bind indexes 0 and 1 both mean this node, which announces itself as 1.
  if (bind > 1)
    return ignore(
        stats_.foreign, [&] { return std::string("an ArtAddress for bind index " + std::to_string(bind)); }, from, now);
  ++stats_.addressed;
  settings::Values changed;
  // Names: an empty field means no change; what is kept is printable ASCII only.
  auto name_field = [](const uint8_t* f, size_t n) {
    // Stops at the first zero. The callers pass one byte less than the field size, the same 17 and
    // 63 characters that poll_reply() can send back.
    std::string s;
    for (size_t i = 0; i < n && f[i]; ++i) s.push_back(f[i] >= 0x20 && f[i] < 0x7F ? char(f[i]) : '?');
    return s;
  };
  if (d[at::kAddrShortName]) {
    config_.name = name_field(d + at::kAddrShortName, 17);
    changed.short_name = config_.name;
  }
  if (d[at::kAddrLongName]) {
    config_.long_name = name_field(d + at::kAddrLongName, 63);
    changed.long_name = config_.long_name;
  }
  // Switches: bit 7 programs the value, 0x00 returns to the node's own setting, else no change.
  int pa = config_.port_address;
  const int def = config_.default_port_address;
  // Each switch replaces only its own bits. From 0x0123, a NetSwitch of 0x85 gives 0x0523; a
  // SubSwitch of 0x00 then takes the middle digit from the default address; a SwOut of 0x7F leaves
  // the last digit alone, since bit 7 is clear and the value is not 0.
  auto apply = [&](uint8_t v, int mask, int shift) {
    if (v & 0x80)
      pa = (pa & ~(mask << shift)) | ((v & mask) << shift);
    else if (v == 0x00)
      pa = (pa & ~(mask << shift)) | (def & (mask << shift));
  };
  apply(d[at::kAddrNetSwitch], 0x7F, 8);
  apply(d[at::kAddrSubSwitch], 0x0F, 4);
  apply(d[at::kAddrSwOut], 0x0F, 0);
  // Compared only after all three switches, so the node moves once and drops its sources once, not
  // at each intermediate address.
  if (pa != config_.port_address) {
    set_port_address(pa);
    changed.port_address = pa;
  }
  switch (d[at::kAddrCommand]) {
    // Only armed here: the source to keep is whichever sends the next ArtDmx to this address, so
    // receive() does the rest.
    case artnet::kAcCancelMerge: cancel_merge_ = true; break;
    case artnet::kAcLedLocate:
    case artnet::kAcLedNormal:
      if (rdm_)
        rdm_->identify(d[at::kAddrCommand] == artnet::kAcLedLocate);  // RDM reads it back
      else if (config_.rdm_hooks.identify)
        config_.rdm_hooks.identify(d[at::kAddrCommand] == artnet::kAcLedLocate);
      break;
    default: break;
  }
  // A packet carrying only a command leaves `changed` empty and reports nothing. A name that was
  // sent is included even if it equals the old one.
  if (config_.desk_changed && changed != settings::Values{}) config_.desk_changed(changed);
  auto reply = poll_reply(local && !config_.node_ip ? local : announced_ip());
  ++reply_count_;
  sender_.send_to(reply.data(), reply.size(), Endpoint{from.ip, kArtNetPort});
}

// ---- sACN

uint32_t sacn::multicast_group(int universe) { return 0xEFFF0000u | uint32_t(universe & 0xFFFF); }

SacnReceiver::SacnReceiver(const Config& config, Offer offer, Log log)
    : config_(config),
      offer_(std::move(offer)),
      ignore_log_(std::move(log)),
      merger_("sACN", true, sacn::kSourceTimeout, sacn::kMaxSources),
      hint_("sacn", "universe", config.universe) {}

// As in the Art-Net node, the description is built only when a log line is due, and the counter
// rises for each packet.
template <typename What>
void SacnReceiver::ignore(uint64_t& counter, const What& what, const Endpoint& from, TimePoint now) {
  ++counter;
  if (!ignore_log_.due(now)) return;
  ignore_log_.report("sacn: ignored " + std::string(what()) + " from " + to_string(from) + "; " +
                         std::to_string(stats_.malformed + stats_.foreign + stats_.discarded) + " ignored so far",
                     now);
}

void SacnReceiver::offer_merged() { offer_(channels_at(merger_.merged(), config_.address)); }

// Checks the three nested layers first, each with a length that must match the bytes received;
// failures there count as malformed. Then come universe, preview flag, sequence, termination and
// start code, and what passes them all goes to the merge. The order matters: a late packet is
// dropped before its termination flag can end a stream.
void SacnReceiver::receive(const uint8_t* d, size_t size, const Endpoint& from, TimePoint now, uint32_t) {
  auto bad = [&](const auto& what) { ignore(stats_.malformed, what, from, now); };
  if (size < sacn::kMinPacket || size > sacn::kMaxPacket)
    return bad([&] { return std::string("a packet of " + std::to_string(size) + " bytes"); });
  // Root layer: preamble 0x0010, post-amble 0, ACN packet identifier.
  if (be16(d + sa::kPreamble) != 0x0010 || be16(d + sa::kPostamble) != 0 || memcmp(d + sa::kAcnId, kAcnId, 12) != 0)
    return bad([&] { return std::string("a non-ACN packet"); });
  // Root flags and length (length counts from byte 16), vector.
  if ((d[sa::kRootFlags] & 0xF0) != 0x70 || (be16(d + sa::kRootFlags) & 0x0FFF) != size - sa::kRootFlags)
    return bad([&] { return std::string("an sACN root layer of wrong length"); });
  const uint32_t root_vector = be32(d + sa::kRootVector);
  if (root_vector == 0x00000008)
    return ignore(
        stats_.foreign, [&] { return std::string("an sACN extended packet"); }, from, now);
  if (root_vector != 0x00000004)
    return bad([&] { return std::string("an sACN root vector " + std::to_string(root_vector)); });
  // Sources are told apart by the sender's 16-byte CID, not by IP address, so two programs on one
  // machine merge as two sources and a sender whose address changes remains the same one.
  Merger::Key cid;
  memcpy(cid.data(), d + sa::kCid, 16);
  // Framing layer: flags and length (from byte 38), vector, then source name, priority, sync
  // address, sequence, options, universe.
  if ((d[sa::kFramingFlags] & 0xF0) != 0x70 || (be16(d + sa::kFramingFlags) & 0x0FFF) != size - sa::kFramingFlags)
    return bad([&] { return std::string("an sACN framing layer of wrong length"); });
  if (be32(d + sa::kFramingVector) != 0x00000002)
    return bad([&] { return std::string("an sACN framing vector " + std::to_string(be32(d + sa::kFramingVector))); });
  const int priority = d[sa::kPriority];
  const int sequence = d[sa::kSequence];
  const uint8_t options = d[sa::kOptions];
  const int universe = be16(d + sa::kUniverse);
  // DMP layer: flags and length (from byte 115), vector 2, address and data type 0xa1, first
  // property address 0, address increment 1, property value count (start code plus slots).
  if ((d[sa::kDmpFlags] & 0xF0) != 0x70 || (be16(d + sa::kDmpFlags) & 0x0FFF) != size - sa::kDmpFlags)
    return bad([&] { return std::string("an sACN DMP layer of wrong length"); });
  if (d[sa::kDmpVector] != 0x02 || d[sa::kAddressType] != 0xA1 || be16(d + sa::kFirstAddress) != 0 ||
      be16(d + sa::kIncrement) != 1)
    return bad([&] { return std::string("an sACN DMP layer with wrong fields"); });
  const size_t count = be16(d + sa::kCount);
  // The count includes the start code, so a full universe declares 513 and update() below gets
  // count - 1 slots.
  if (count < 1 || count != size - sa::kStartCode)
    return bad([&] { return std::string("an sACN property count " + std::to_string(count)); });
  if (priority > 200) return bad([&] { return std::string("an sACN priority " + std::to_string(priority)); });

  if (universe != config_.universe) {
    hint_.foreign(universe, now);
    return ignore(
        stats_.foreign, [&] { return std::string("an sACN packet for universe " + std::to_string(universe)); }, from,
        now);
  }
  if (options & sacn::kOptionPreview)
    return ignore(
        stats_.discarded, [&] { return std::string("an sACN preview packet"); }, from, now);

  Merger::Source* source = merger_.find(cid);
  // A negative sequence marks a source with no number to compare against.
  if (source && source->sequence >= 0) {
    // Discard window: a packet 1 to 20 behind the last one (modulo 256), or a repeat, is late.
    int diff = int8_t(uint8_t(sequence - source->sequence));
    if (diff <= 0 && diff > -20)
      return ignore(
          stats_.discarded, [&] { return std::string("an out-of-sequence sACN packet"); }, from, now);
  }
  if (options & sacn::kOptionTerminated) {
    // A repeated termination finds no source and does nothing. If others remain, their merge is
    // offered at once, so a lower priority can take over; if this was the last one, no frame of
    // zeros goes out.
    if (auto lost = merger_.remove(cid, now)) {
      ignore_log_.say("sacn: " + described(lost->name, lost->address) + " lost (stream terminated)");
      if (merger_.sources() > 0) offer_merged();
    }
    return;
  }
  // Start code 0 marks plain dimmer levels; slots under another code mean something else and must
  // not reach the channels.
  if (d[sa::kStartCode] != 0)
    return ignore(
        stats_.foreign,
        [&] { return std::string("an sACN packet with start code " + std::to_string(d[sa::kStartCode])); }, from, now);
  const Merger::Updated u = merger_.update(cid, from.ip, priority, d + sa::kSlots, count - 1, now);
  if (!u.source) {
    ++stats_.refused;
    return ignore(
        stats_.discarded,
        [&] {
          return "an sACN source of priority " + std::to_string(priority) + ": the table holds " +
                 std::to_string(merger_.limit()) + " sources, none of lower priority; " +
                 std::to_string(stats_.refused) + " refused so far";
        },
        from, now);
  }
  // The newcomer took the place of a source of lower priority. The line shares the once-a-minute
  // limit of the ignored packets, so sources displacing each other cannot flood the log.
  if (u.replaced) {
    ++stats_.replaced;
    if (ignore_log_.due(now))
      ignore_log_.report("sacn: the table of " + std::to_string(merger_.limit()) +
                             " sources is full: " + described(u.replaced->name, u.replaced->address) + " (priority " +
                             std::to_string(u.replaced->priority) + ") gave its place to priority " +
                             std::to_string(priority) + "; " + std::to_string(stats_.replaced) + " replaced so far",
                         now);
  }
  // Stored only for packets that were merged, so one that is rejected does not shift the window
  // for those that follow.
  u.source->sequence = sequence;
  hint_.ours(now);
  // Source name: 64 bytes from 44, decoded only when it changes.
  if (u.added || memcmp(u.source->name_raw.data(), d + sa::kSourceName, u.source->name_raw.size()) != 0) {
    memcpy(u.source->name_raw.data(), d + sa::kSourceName, u.source->name_raw.size());
    u.source->name = printable_name(d + sa::kSourceName, u.source->name_raw.size());
  }
  // Must follow the decoding above, since a new entry has no name until then.
  if (u.added)
    ignore_log_.say("sacn: " + described(u.source->name, u.source->address) + " (priority " + std::to_string(priority) +
                    ") started sending to universe " + std::to_string(universe));
  ++stats_.accepted;
  offer_merged();
}

void SacnReceiver::tick(TimePoint now) {
  if (auto line = hint_.tick(now); !line.empty()) ignore_log_.say(line);
  const auto lost = merger_.expire(now);
  for (const SourceInfo& l : lost)
    ignore_log_.say("sacn: " + described(l.name, l.address) + " lost (no data for " +
                    seconds_text(sacn::kSourceTimeout) + " s)");
  // The remaining sources are offered straight away, because a lower-priority one may now be the
  // highest. With none left nothing is offered and the last values hold.
  if (!lost.empty() && merger_.sources() > 0) offer_merged();
}

// The earlier of the next source time-out and the next hint; tick() handles both.
TimePoint SacnReceiver::next_deadline() const { return std::min(merger_.next_expiry(), hint_.next_deadline()); }

}  // namespace vt::dmxnet
