// Channel names, cue lists and the three ways to reach a player.
#include "console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "base/cmdline.h"
#include "dmxnet/ports.h"

namespace vt::console {

namespace {

// Turns text into player channel values and carries them to a player as datagrams. apply() changes
// channels by name, and parse_cues() runs it on a scratch state, so that a whole list is checked
// before it is played. parse_target() chooses the transport; open_link() then checks the remaining
// settings, opens the socket and hands it to a UdpLink or a RawLink. From there each send() builds
// one complete packet from all 16 channels, the UDP link through artdmx_packet() or sacn_packet()
// with sequence counters it keeps itself. A link owns its socket and closes it when destroyed.
bool parse_int(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so a stale value
  // would reject a good number.
  errno = 0;
  // Base 0 takes the prefix into account: "0x10" is 16 and "010" is octal, 8.
  long v = strtol(s.c_str(), &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string lower(std::string s) {
  // The cast matters: tolower() is undefined for the negative values a plain char can hold.
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool apply(const std::string& assignment, Channels* ch, std::string* error) {
  auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    *error = "\"" + assignment + "\" is not name=value";
    return false;
  }
  std::string name = lower(assignment.substr(0, eq));
  std::string value = assignment.substr(eq + 1);
  Channels c = *ch;
  long v = 0;
  auto byte = [&](int index) {
    if (!parse_int(value, 0, 255, &v)) return false;
    c[index] = uint8_t(v);
    return true;
  };
  bool ok = true;
  std::string range = "0 to 255";  // what the channel takes, for the error line
  if (name == "dimmer")
    ok = byte(0);
  else if (name == "folder")
    ok = byte(1);
  else if (name == "file")
    ok = byte(2);
  else if (name == "fade") {
    range = "0 to 65535";
    ok = parse_int(value, 0, 65535, &v);
    if (ok) c[3] = uint8_t(v >> 8), c[4] = uint8_t(v);
  } else if (name == "red" || name == "r")
    ok = byte(5);
  else if (name == "green" || name == "g")
    ok = byte(6);
  else if (name == "blue" || name == "b")
    ok = byte(7);
  else if (name == "colour" || name == "color") {
    range = "R,G,B, each 0 to 255";
    std::stringstream ss(value);
    std::string part;
    int i = 5;
    while (ok && std::getline(ss, part, ',')) {
      ok = i < 8 && parse_int(part, 0, 255, &v);
      if (ok) c[i++] = uint8_t(v);
    }
    ok = ok && i == 8;
  } else if (name == "opacity" || name == "colour_opacity" || name == "color_opacity")
    ok = byte(8);
  else if (name == "control")
    ok = byte(9);
  else if (name == "overlay" || name == "png")
    ok = byte(10);
  else if (name == "overlay_opacity" || name == "png_opacity")
    ok = byte(11);
  else if (name == "led")
    ok = byte(15);
  else if (name.size() > 2 && name.compare(0, 2, "ch") == 0) {
    long n = 0;
    if (!parse_int(name.substr(2), 1, 16, &n)) {
      *error = "unknown channel \"" + name + "\" (the channels are ch1 to ch16)";
      return false;
    }
    ok = byte(int(n - 1));
  } else {
    *error = "unknown channel \"" + name + "\"";
    return false;
  }
  if (!ok) {
    *error = "bad value in \"" + assignment + "\": " + name + " takes " + range;
    return false;
  }
  *ch = c;
  return true;
}

bool parse_cues(const std::string& text, std::vector<Cue>* cues, std::string* error) {
  std::stringstream in(text);
  std::string line;
  int number = 0;
  double last = 0;
  Channels scratch{};
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::stringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    auto fail = [&](const std::string& what) {
      *error = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (word != "at") return fail("a cue starts with \"at SECONDS\"");
    Cue cue;
    cue.line = number;
    std::string t;
    if (!(words >> t)) return fail("missing time");
    const auto at = cmdline::parse_decimal(t, 0, 1e6);
    if (!at) return fail("bad time \"" + t + "\": " + at.error());
    cue.at = *at;
    if (cue.at < last) return fail("time goes backwards");
    last = cue.at;
    while (words >> word) {
      std::string e;
      if (!apply(word, &scratch, &e)) return fail(e);
      cue.assignments.push_back(word);
    }
    cues->push_back(std::move(cue));
  }
  return true;
}

bool parse_target(const std::string& text, Target* target, std::string* error) {
  // Splits at the first colon only, so a raw path may contain further colons. Without a colon,
  // substr(0, npos) makes the whole text the kind.
  auto colon = text.find(':');
  std::string kind = text.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (kind == "artnet" && !rest.empty()) {
    target->kind = Target::Kind::ArtNet;
    target->host = rest;
  } else if (kind == "sacn") {
    target->kind = Target::Kind::Sacn;
    // Stored even when empty: this clears a host set earlier, and open_link() takes an empty host
    // as the multicast group.
    target->host = rest;
  } else if (kind == "raw" && !rest.empty()) {
    target->kind = Target::Kind::Raw;
    target->raw_path = rest;
  } else {
    *error = "--to takes artnet:HOST, sacn[:HOST] or raw:PATH, not \"" + text + "\"";
    return false;
  }
  return true;
}

std::vector<uint8_t> artdmx_packet(int port_address, const Channels& ch, int address, uint8_t sequence) {
  std::vector<uint8_t> b(18 + 512, 0);
  memcpy(&b[0], "Art-Net", 8);                  // ID
  b[8] = 0x00, b[9] = 0x50;                     // OpCode ArtDmx, little endian
  b[10] = 0, b[11] = 14;                        // ProtVer
  b[12] = sequence;                             // Sequence
  b[14] = uint8_t(port_address & 0xFF);         // SubUni
  b[15] = uint8_t((port_address >> 8) & 0x7F);  // Net
  b[16] = 512 >> 8, b[17] = 512 & 0xFF;         // Length
  memcpy(&b[18 + address - 1], ch.data(), ch.size());
  return b;
}

std::vector<uint8_t> sacn_packet(const std::array<uint8_t, 16>& cid, int universe, int priority, uint8_t sequence,
                                 uint8_t options, const Channels& ch, int address) {
  const size_t size = 638;
  std::vector<uint8_t> b(size, 0);
  auto be16 = [&](size_t at, unsigned v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); };
  be16(0, 0x0010);                                      // preamble size
  memcpy(&b[4], "ASC-E1.17\0\0\0", 12);                 // ACN packet identifier
  be16(16, 0x7000 | unsigned(size - 16));               // root flags and length
  b[21] = 0x04;                                         // root vector: E1.31 data
  memcpy(&b[22], cid.data(), 16);                       // CID
  be16(38, 0x7000 | unsigned(size - 38));               // framing flags and length
  b[43] = 0x02;                                         // framing vector: data packet
  memcpy(&b[44], "vistrane-console", 17);               // source name
  b[108] = uint8_t(priority);                           // priority
  b[111] = sequence;                                    // sequence number
  b[112] = options;                                     // options
  be16(113, unsigned(universe));                        // universe
  be16(115, 0x7000 | unsigned(size - 115));             // DMP flags and length
  b[117] = 0x02;                                        // DMP vector
  b[118] = 0xA1;                                        // address and data type
  be16(121, 1);                                         // address increment
  be16(123, 513);                                       // property value count
  memcpy(&b[126 + address - 1], ch.data(), ch.size());  // after start code 0
  return b;
}

namespace {

class UdpLink final : public Link {
 public:
  UdpLink(int fd, sockaddr_in to, const Target& t) : fd_(fd), to_(to), t_(t) {
    std::random_device rd;
    for (auto& x : cid_) x = uint8_t(rd());
  }
  ~UdpLink() override { ::close(fd_); }
  bool send(const Channels& ch, std::string* error) override {
    auto pkt = t_.kind == Target::Kind::ArtNet ? artdmx_packet(t_.universe, ch, t_.address, next_art())
                                               : sacn_packet(cid_, t_.universe, t_.priority, seq_++, 0, ch, t_.address);
    last_ = ch;
    return transmit(pkt, error);
  }
  bool finish(std::string* error) override {
    if (t_.kind != Target::Kind::Sacn) return true;
    bool sent = false;
    for (int i = 0; i < 3; ++i)  // E1.31 sends the terminated packet three times
      sent = transmit(sacn_packet(cid_, t_.universe, t_.priority, seq_++, 0x40, last_, t_.address), error) || sent;
    return sent;
  }

 private:
  uint8_t next_art() {
    // From 255 the remainder is 0, so the next number is 1; from the initial 0 the first one sent
    // is also 1.
    art_seq_ = uint8_t(art_seq_ % 255 + 1);  // 1..255; 0 would switch sequencing off
    return art_seq_;
  }
  bool transmit(const std::vector<uint8_t>& pkt, std::string* error) {
    auto send = [&] {
      return ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    };
    // A connected socket reports a missed earlier datagram (nobody listening yet) on the next
    // send; the player may simply not be up yet, so that one is sent again.
    ssize_t sent = send();
    if (sent < 0 && errno == ECONNREFUSED) sent = send();
    if (sent < 0) {
      *error = std::string("send: ") + strerror(errno);
      return false;
    }
    return true;
  }
  int fd_;
  sockaddr_in to_;
  Target t_;
  std::array<uint8_t, 16> cid_{};
  uint8_t seq_ = 0;
  uint8_t art_seq_ = 0;
  Channels last_{};
};

// The socket stays unconnected and the path is looked up on every send, so a player that recreates
// its socket at the same path is reached again without a new link.
class RawLink final : public Link {
 public:
  RawLink(int fd, sockaddr_un to) : fd_(fd), to_(to) {}
  ~RawLink() override { ::close(fd_); }
  bool send(const Channels& ch, std::string* error) override {
    uint8_t frame[17];
    uint8_t sum = 0;
    // The checksum is the channel sum modulo 256: sixteen channels at 255 add up to 4080, which
    // leaves 240.
    for (int i = 0; i < 16; ++i) frame[i] = ch[i], sum = uint8_t(sum + ch[i]);
    frame[16] = sum;
    if (::sendto(fd_, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0) {
      *error = "send to " + std::string(to_.sun_path) + ": " + strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
  sockaddr_un to_;
};

// Art-Net nodes tell merge sources apart by address and expect senders on the Art-Net port, so
// the console sends from it where it can: shared with address reuse (as olad and the player bind
// it) and connected to the destination, so that this socket never takes a datagram meant for a
// player or olad on this host. Result: the socket, or -1 (then any port will do).
int artnet_port_socket(sockaddr_in from, const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Needed before connect(), which refuses a broadcast destination on a socket without it.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // `from` is a by-value copy, so the caller's address keeps port 0 and can still be used to bind
  // the fallback socket to any port.
  from.sin_port = htons(vt::dmxnet::kArtNetPort);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Sending to an address of this host, the datagrams would come from that same address and
  // port, which the connected socket matches best: it would take its own datagrams.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_addr.s_addr == to.sin_addr.s_addr) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Link> open_link(const Target& target, std::string* error) {
  // A working copy, in which the -1 universe is replaced by the protocol's default; the link gets
  // this copy, not the caller's Target.
  Target t = target;
  // 16 channels starting at 497 end at slot 512, the last of a universe.
  if (t.address < 1 || t.address > 497) {
    *error = "--address must be 1..497";
    return nullptr;
  }
  if (t.kind == Target::Kind::Raw) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, since the copy below includes the
    // terminating NUL.
    if (t.raw_path.size() >= sizeof to.sun_path) {
      *error = "raw socket path too long";
      return nullptr;
    }
    memcpy(to.sun_path, t.raw_path.c_str(), t.raw_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + strerror(errno);
      return nullptr;
    }
    return std::make_unique<RawLink>(fd, to);
  }
  if (t.kind == Target::Kind::ArtNet) {
    if (t.universe < 0) t.universe = 0;
    if (t.universe > 0x7FFF) {
      *error = "Art-Net universe must be 0..32767";
      return nullptr;
    }
  } else {
    if (t.universe < 0) t.universe = 1;
    if (t.universe < 1 || t.universe > 63999 || t.priority < 0 || t.priority > 200) {
      *error = "sACN universe must be 1..63999 and priority 0..200";
      return nullptr;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(t.kind == Target::Kind::ArtNet ? vt::dmxnet::kArtNetPort : vt::dmxnet::kSacnPort);
  if (t.host.empty()) {
    to.sin_addr.s_addr = htonl(0xEFFF0000u | unsigned(t.universe));
  } else if (inet_pton(AF_INET, t.host.c_str(), &to.sin_addr) != 1) {
    *error = "\"" + t.host + "\" is not an IPv4 address";
    return nullptr;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (!t.bind.empty() && inet_pton(AF_INET, t.bind.c_str(), &from.sin_addr) != 1) {
    *error = "cannot bind to \"" + t.bind + "\"";
    return nullptr;
  }
  int fd = -1;
  if (t.kind == Target::Kind::ArtNet) fd = artnet_port_socket(from, to);
  // Reached for sACN, and for Art-Net when the shared port could not be had.
  if (fd < 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  if (!t.bind.empty()) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // A non-zero port means artnet_port_socket() has already bound this socket; a second bind()
    // would fail.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    if (bound.sin_port == 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      *error = "cannot bind to \"" + t.bind + "\"";
      ::close(fd);
      return nullptr;
    }
    // Multicast leaves through the interface of the source address.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
  }
  return std::make_unique<UdpLink>(fd, to, t);
}

}  // namespace vt::console
