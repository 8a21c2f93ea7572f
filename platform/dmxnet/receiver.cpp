// The network frame sources: UDP sockets and an I/O thread around the protocol classes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "dmxnet/dmxnet.h"
#include "dmxnet/protocol.h"
#include "io/board.h"
#include "io/fd.h"

namespace vt::dmxnet {

namespace {

using io::Fd;

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.ip);
  a.sin_port = htons(e.port);
  return a;
}

std::optional<uint32_t> parse_ip(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// A UDP socket bound to ip:port with address reuse, so a controller on the same host (olad binds
// *:6454 with reuse) and several players on different loopback addresses can coexist.
Fd udp_socket(uint32_t ip, uint16_t port, std::string* error) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = errno_text("socket");
    return Fd();
  }
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);  // the address each datagram reached
  sockaddr_in a = to_sockaddr({ip, port});
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = errno_text("bind " + to_string({ip, port}));
    return Fd();
  }
  return fd;
}

// One line when another socket on this host already has `port` (olad, a second player): both
// get broadcasts and multicast, but a unicast datagram reaches only one of them.
void say_if_port_shared(const char* prefix, uint16_t port) {
  bool shared = false;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(path);
    std::stringstream table;
    table << in.rdbuf();
    shared = shared || port_in_udp_table(table.str(), port);
  }
  if (shared)
    fprintf(stderr,
            "%s: another program on this host already has UDP %u (olad, or a second player); both hear broadcasts "
            "and multicast, but unicast to this host reaches only one of them: send broadcast, or stop the other\n",
            prefix, unsigned(port));
}

// Broadcast address of the interface that carries `ip`; nullopt when it has none (loopback).
std::optional<uint32_t> interface_broadcast(uint32_t ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<uint32_t> result;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) != ip) continue;
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
      result = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    break;
  }
  freeifaddrs(list);
  return result;
}

// The local address the host would use towards `to` (no packet is sent); 0 when unknown.
uint32_t local_address_towards(uint32_t to) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in a = to_sockaddr({to, kArtNetPort});
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohl(a.sin_addr.s_addr);
}

// MAC address of the interface that carries local address `ip`; nullopt when none has it, zeros
// for interfaces without one (loopback).
std::optional<std::array<uint8_t, 6>> interface_mac(uint32_t ip) {
  ifaddrs* list = nullptr;
  if (ip == 0 || getifaddrs(&list) != 0) return std::nullopt;
  std::string name;
  for (ifaddrs* i = list; i && name.empty(); i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
        ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) == ip)
      name = i->ifa_name;
  std::optional<std::array<uint8_t, 6>> mac;
  for (ifaddrs* i = list; i && !name.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || name != i->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen == 6) memcpy(mac.emplace().data(), ll->sll_addr, 6);
    break;
  }
  freeifaddrs(list);
  return mac;
}

// The first non-zero MAC address of the host's interfaces (zeros when there is none).
std::array<uint8_t, 6> any_mac() {
  std::array<uint8_t, 6> mac{};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return mac;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6 || std::all_of(ll->sll_addr, ll->sll_addr + 6, [](uint8_t b) { return b == 0; })) continue;
    memcpy(mac.data(), ll->sll_addr, 6);
    break;
  }
  freeifaddrs(list);
  return mac;
}

// The machine's identity, so the RDM UID stays the same across restarts; "" when unreadable.
std::string machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && id.size() >= 16 && id.size() <= 64) return id;
  }
  return "";
}

// Kernel-side filters: data for other universes (the bulk of a busy show network) is dropped
// before it wakes the I/O thread. Everything else, malformed packets included, still reaches the
// parser and is counted there. Classic BPF loads are big endian; a load past the end would drop
// the packet, so short packets are passed on first. A UDP socket's filter sees the packet from
// its UDP header on, so offsets and lengths count those 8 bytes.
constexpr uint32_t kUdp = 8;

bool attach_filter(int fd, std::vector<sock_filter> code) {
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

constexpr sock_filter op(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) { return {code, jt, jf, k}; }

// While no data of the node's own universe arrives, one in kDense foreign data packets is let
// through, enough to name the universes a console uses at a fraction of the cost of all of them;
// on a busy network (more than kBusy samples a second) one in kSparse.
constexpr uint32_t kDense = 8, kSparse = 256;
constexpr double kBusy = 50;

// The end of a filter, where it has found data for another universe: drop it, or pass one in
// `sample` (a power of two).
std::vector<sock_filter> foreign_tail(uint32_t sample) {
  if (!sample) return {op(BPF_RET | BPF_K, 0)};
  return {
      op(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)),
      op(BPF_ALU | BPF_AND | BPF_K, sample - 1),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      op(BPF_RET | BPF_K, 0xFFFFFFFF),  // pass the sample
      op(BPF_RET | BPF_K, 0),
  };
}

// clang-format off
bool attach_artnet_filter(int fd, int port_address, uint32_t sample_foreign = 0) {
  const uint32_t subuni_net = uint32_t(port_address & 0xFF) << 8 | uint32_t((port_address >> 8) & 0x7F);
  std::vector<sock_filter> code = {
      op(BPF_LD | BPF_W | BPF_LEN, 0),
      op(BPF_JMP | BPF_JGE | BPF_K, kUdp + 16, 0, 9),    // shorter than an ArtDmx header: pass
      op(BPF_LD | BPF_W | BPF_ABS, kUdp + 0),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0x4172742d, 0, 7),   // "Art-"
      op(BPF_LD | BPF_W | BPF_ABS, kUdp + 4),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0x4e657400, 0, 5),   // "Net\0"
      op(BPF_LD | BPF_H | BPF_ABS, kUdp + 8),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0x0050, 0, 3),       // OpCode 0x5000 (little endian)
      op(BPF_LD | BPF_H | BPF_ABS, kUdp + 14),
      op(BPF_ALU | BPF_AND | BPF_K, 0xFF7F),             // SubUni, Net (its top bit is not address)
      op(BPF_JMP | BPF_JEQ | BPF_K, subuni_net, 0, 1),
      op(BPF_RET | BPF_K, 0xFFFFFFFF),                   // pass
  };                                                     // then: ArtDmx for another Port-Address
  for (const sock_filter& f : foreign_tail(sample_foreign)) code.push_back(f);
  return attach_filter(fd, std::move(code));
}

bool attach_sacn_filter(int fd, int universe, uint32_t sample_foreign = 0) {
  std::vector<sock_filter> code = {
      op(BPF_LD | BPF_W | BPF_LEN, 0),
      op(BPF_JMP | BPF_JGE | BPF_K, kUdp + 126, 0, 6),   // shorter than a data packet: pass
      op(BPF_LD | BPF_W | BPF_ABS, kUdp + 4),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0x4153432d, 0, 4),   // "ASC-"
      op(BPF_LD | BPF_W | BPF_ABS, kUdp + 8),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0x45312e31, 0, 2),   // "E1.1"
      op(BPF_LD | BPF_H | BPF_ABS, kUdp + 113),          // universe
      op(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(universe), 0, 1),
      op(BPF_RET | BPF_K, 0xFFFFFFFF),                   // pass
  };                                                     // then: another universe
  for (const sock_filter& f : foreign_tail(sample_foreign)) code.push_back(f);
  return attach_filter(fd, std::move(code));
}
// clang-format on

// steady_clock is CLOCK_MONOTONIC on Linux.
timespec to_timespec(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// The local address a datagram reached (for broadcasts: the address of the interface it came
// in on), from its IP_PKTINFO; 0 when it carries none.
uint32_t local_address(msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof info);
    return ntohl(info.ipi_spec_dst.s_addr);
  }
  return 0;
}

class SocketSender final : public Sender {
 public:
  explicit SocketSender(int fd) : fd_(fd) {}
  void send_to(const uint8_t* data, size_t size, const Endpoint& to) override {
    sockaddr_in a = to_sockaddr(to);
    if (::sendto(fd_, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && !warned_) {
      fprintf(stderr, "artnet: cannot send to %s: %s\n", to_string(to).c_str(), strerror(errno));
      warned_ = true;
    }
  }

 private:
  int fd_;
  bool warned_ = false;
};

// One I/O thread waiting in poll on the sockets and a stop event, with the protocol's next
// deadline as time-out. `Protocol` is ArtNetNode or SacnReceiver.
template <typename Protocol>
class NetReceiver final : public Receiver {
 public:
  // `refilter(sample)` re-attaches the socket filters, letting one in `sample` foreign data
  // packets through (0: none); empty without socket filters.
  NetReceiver(std::vector<Fd> sockets, Fd stop, std::unique_ptr<Sender> sender,
              std::function<std::unique_ptr<Protocol>(Sender*)> make, std::function<void(uint32_t)> refilter,
              uint64_t table_limit)
      : sockets_(std::move(sockets)),
        stop_(std::move(stop)),
        sender_(std::move(sender)),
        refilter_(std::move(refilter)),
        limit_(table_limit) {
    protocol_ = make(sender_.get());
    thread_ = std::thread([this] { run(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
  }
  ~NetReceiver() override {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  Counts counts() const override {
    Counts c{accepted_.load(), ignored_.load(), rdm_.load(), refused_.load(), replaced_.load(), limit_, 0};
    timespec t{};
    if (clock_gettime(cpu_clock_, &t) == 0) c.cpu_seconds = double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    return c;
  }
  std::vector<SourceInfo> sources() const override {
    std::lock_guard lock(protocol_mutex_);
    return protocol_->sources(Clock::now());
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (const Fd& s : sockets_) fds.push_back({s.get(), POLLIN, 0});
    fds.push_back({stop_.get(), POLLIN, 0});
    // One recvmmsg call takes every datagram that is waiting (up to kBatch), so a flood costs
    // one wake-up and one call per batch rather than per packet.
    constexpr size_t kBatch = 32, kBuf = 2048;
    std::vector<uint8_t> bufs(kBatch * kBuf);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::array<sockaddr_in, kBatch> froms{};
    using Control = std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))>;
    alignas(cmsghdr) std::array<Control, kBatch> controls{};
    uint32_t sample = 0;  // the socket filters pass one in `sample` foreign data packets (0: none)
    TimePoint sample_window = Clock::now();
    uint64_t window_foreign = 0;
    double foreign_rate = 0;  // sampled foreign packets per second, over the last window
    bool first = true;
    // Flood guard: while ignored packets arrive faster than kFloodRate, wake-ups are coalesced
    // into kCoalesce batches (a wait for a deadline), which bounds the cost of hostile or foreign
    // traffic; a valid packet then waits at most kCoalesce longer.
    constexpr uint64_t kFloodRate = 1000;  // ignored packets per second
    constexpr auto kCoalesce = std::chrono::milliseconds(1);
    TimePoint window = Clock::now();
    uint64_t window_ignored = 0, window_start_count = 0;
    bool flooded = false;
    TimePoint last_wake = Clock::now();
    for (;;) {
      if (flooded) {
        timespec until = to_timespec(last_wake + kCoalesce);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
      }
      TimePoint deadline;
      {
        std::lock_guard lock(protocol_mutex_);
        TimePoint now = Clock::now();
        if (first || now >= protocol_->next_deadline()) protocol_->tick(now);
        first = false;
        deadline = protocol_->next_deadline();
        if (refilter_) {
          if (now - sample_window >= std::chrono::seconds(1)) {
            foreign_rate = double(protocol_->stats().foreign - window_foreign) /
                           std::chrono::duration<double>(now - sample_window).count();
            sample_window = now;
            window_foreign = protocol_->stats().foreign;
          }
          uint32_t next = !protocol_->wants_foreign(now)                                     ? 0
                          : sample == kDense && foreign_rate > kBusy                         ? kSparse
                          : sample == kSparse && foreign_rate * kSparse < kBusy * kDense / 2 ? kDense
                          : sample                                                           ? sample
                                                                                             : kDense;
          if (next != sample) refilter_(sample = next);
        }
      }
      int timeout = -1;
      if (deadline != TimePoint::max()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = int(std::clamp<long long>(ms, 0, 60000));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "dmxnet: poll failed: %s\n", strerror(errno));
        return;
      }
      if (fds.back().revents) return;
      last_wake = Clock::now();
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // A bounded number of batches, so a flood on one socket cannot starve the others or the stop.
        for (int round = 0; round < 4; ++round) {
          for (size_t k = 0; k < kBatch; ++k) {
            iovs[k] = {bufs.data() + k * kBuf, kBuf};
            msgs[k].msg_hdr = {};
            msgs[k].msg_hdr.msg_name = &froms[k];
            msgs[k].msg_hdr.msg_namelen = sizeof froms[k];
            msgs[k].msg_hdr.msg_iov = &iovs[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            msgs[k].msg_hdr.msg_control = controls[k].data();
            msgs[k].msg_hdr.msg_controllen = controls[k].size();
          }
          int got = ::recvmmsg(fds[i].fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          const TimePoint at = Clock::now();
          std::lock_guard lock(protocol_mutex_);
          for (int k = 0; k < got; ++k) {
            Endpoint src{ntohl(froms[k].sin_addr.s_addr), ntohs(froms[k].sin_port)};
            // An oversized datagram was cut to the buffer: hand over nothing of it, so it counts as malformed.
            size_t size = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[k].msg_len;
            protocol_->receive(bufs.data() + k * kBuf, size, src, at, local_address(msgs[k].msg_hdr));
          }
          const Stats& s = protocol_->stats();
          accepted_.store(s.accepted, std::memory_order_relaxed);
          ignored_.store(s.malformed + s.foreign + s.discarded, std::memory_order_relaxed);
          rdm_.store(s.rdm, std::memory_order_relaxed);
          refused_.store(s.refused, std::memory_order_relaxed);
          replaced_.store(s.replaced, std::memory_order_relaxed);
          if (size_t(got) < kBatch) break;
        }
      }
      window_ignored = ignored_.load(std::memory_order_relaxed);
      if (last_wake - window >= std::chrono::milliseconds(100)) {
        flooded = (window_ignored - window_start_count) * 10 > kFloodRate;
        window = last_wake;
        window_start_count = window_ignored;
      }
    }
  }

  std::vector<Fd> sockets_;
  Fd stop_;
  std::unique_ptr<Sender> sender_;
  // The protocol is driven by the I/O thread; sources() reads its table in between batches.
  mutable std::mutex protocol_mutex_;
  std::unique_ptr<Protocol> protocol_;
  std::function<void(uint32_t)> refilter_;  // I/O thread only
  clockid_t cpu_clock_{};                   // written before the thread handle is shared; read-only afterwards
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> ignored_{0};
  std::atomic<uint64_t> rdm_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> replaced_{0};
  const uint64_t limit_;  // the source table's size
  std::thread thread_;
};

void offer(const Channels& c) { io::emu_offer_channels(c); }

}  // namespace

std::unique_ptr<Receiver> start_ola(const Options& options, std::string* error);  // ola_source.cpp

std::unique_ptr<Receiver> start(const Options& options, std::string* error) {
  std::string err;
  auto fail = [&](const std::string& e) -> std::unique_ptr<Receiver> {
    if (error) *error = e;
    return nullptr;
  };
  if (options.address < 1 || options.address > 497)
    return fail("--address " + std::to_string(options.address) + " is outside 1..497");
  if (options.protocol == Protocol::Ola) return start_ola(options, error);
  uint32_t bind_ip = INADDR_ANY;
  if (!options.bind.empty()) {
    auto ip = parse_ip(options.bind);
    if (!ip) return fail("--bind " + options.bind + " is not an IPv4 address");
    bind_ip = *ip;
  }
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return fail(errno_text("eventfd"));

  if (options.protocol == Protocol::ArtNet) {
    int universe = options.universe < 0 ? 0 : options.universe;
    if (universe > 0x7FFF) return fail("Art-Net Port-Address " + std::to_string(universe) + " is outside 0..32767");
    ArtNetNode::Config config;
    config.port_address = universe;
    config.address = options.address;
    if (!options.artnet_controller.empty()) {
      auto ip = parse_ip(options.artnet_controller);
      if (!ip) return fail("--artnet-controller " + options.artnet_controller + " is not an IPv4 address");
      config.announce_to = {*ip, kArtNetPort};
    } else {
      auto bcast = bind_ip != INADDR_ANY ? interface_broadcast(bind_ip) : std::optional<uint32_t>(INADDR_BROADCAST);
      if (bcast) config.announce_to = {*bcast, kArtNetPort};
    }
    // Bound: replies name the bound address. Otherwise each reply names the address its poll
    // reached, and announcements the address towards where they go.
    config.node_ip = bind_ip;
    if (bind_ip == INADDR_ANY) {
      const uint32_t towards = config.announce_to.ip && config.announce_to.ip != INADDR_BROADCAST
                                   ? config.announce_to.ip
                                   : 0x08080808;  // the default route's address
      config.announce_ip = [towards] { return local_address_towards(towards); };
    }
    config.name = options.name;
    config.long_name = options.long_name;
    config.default_port_address = options.default_universe;
    config.mac_of = interface_mac;
    if (options.rdm) {
      rdm::Config r;
      r.uid = rdm::prototype_uid(machine_id(), any_mac(), options.bind);
      r.label = options.label;
      r.personality = options.personality;
      r.personality_locked = options.personality_locked;
      r.software_version = options.version;
      unsigned major = 0, minor = 0, patch = 0;  // "1.2.3" -> 0x010203
      if (sscanf(options.version.c_str(), "%u.%u.%u", &major, &minor, &patch) >= 1)
        r.software_version_id = (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
      config.rdm = r;
      config.rdm_hooks = options.rdm_hooks;
      fprintf(stderr, "artnet: RDM device %s\n", rdm::to_string(r.uid).c_str());
    }
    config.desk_changed = options.desk_changed;
    say_if_port_shared("artnet", kArtNetPort);
    Fd sock = udp_socket(bind_ip, kArtNetPort, &err);
    if (!sock) return fail(err);
    std::vector<int> filtered;
    if (attach_artnet_filter(sock.get(), universe))
      filtered.push_back(sock.get());
    else
      fprintf(stderr, "artnet: no socket filter (%s); other universes are filtered in the node\n", strerror(errno));
    auto sender = std::make_unique<SocketSender>(sock.get());
    std::vector<Fd> sockets;
    sockets.push_back(std::move(sock));
    // A socket bound to a unicast address never sees broadcasts, which is how controllers poll
    // and often send ArtDmx; the interface's broadcast address gets a socket of its own.
    if (bind_ip != INADDR_ANY) {
      if (auto bcast = interface_broadcast(bind_ip)) {
        Fd b = udp_socket(*bcast, kArtNetPort, &err);
        if (b && attach_artnet_filter(b.get(), universe)) {
          filtered.push_back(b.get());
          sockets.push_back(std::move(b));
        } else {
          fprintf(stderr, "artnet: no broadcasts on %s (%s)\n", to_string({*bcast, kArtNetPort}).c_str(),
                  b ? strerror(errno) : err.c_str());
        }
      }
    }
    fprintf(stderr, "artnet: node \"%s\" on %s, Port-Address %d, channels %d to %d\n",
            options.name.empty() ? "Vistrane" : options.name.c_str(), to_string({bind_ip, kArtNetPort}).c_str(),
            universe, options.address, options.address + 15);
    // The filters follow ArtAddress to a new Port-Address; both run on the I/O thread.
    struct Filter {
      int universe;
      uint32_t sample = 0;
    };
    auto filter = std::make_shared<Filter>(Filter{universe});
    auto refilter = [filtered, filter](uint32_t sample) {
      filter->sample = sample;
      for (int fd : filtered) attach_artnet_filter(fd, filter->universe, sample);
    };
    config.port_address_changed = [filtered, filter](int pa) {
      filter->universe = pa;
      for (int fd : filtered) attach_artnet_filter(fd, pa, filter->sample);
    };
    return std::make_unique<NetReceiver<ArtNetNode>>(
        std::move(sockets), std::move(stop), std::move(sender),
        [config](Sender* s) { return std::make_unique<ArtNetNode>(config, *s, offer); },
        filtered.empty() ? std::function<void(uint32_t)>() : refilter, artnet::kMaxSources);
  }

  int universe = options.universe < 0 ? 1 : options.universe;
  if (universe < 1 || universe > 63999)
    return fail("sACN universe " + std::to_string(universe) + " is outside 1..63999");
  const uint32_t group = sacn::multicast_group(universe);
  std::vector<Fd> sockets;
  say_if_port_shared("sacn", kSacnPort);
  Fd unicast = udp_socket(bind_ip, kSacnPort, &err);
  if (!unicast) return fail(err);
  const bool filtered = attach_sacn_filter(unicast.get(), universe);
  if (!filtered)
    fprintf(stderr, "sacn: no socket filter (%s); other universes are filtered in the receiver\n", strerror(errno));
  // The group socket hears only our own universe's group, so only the unicast socket samples.
  auto refilter = [fd = unicast.get(), universe](uint32_t sample) { attach_sacn_filter(fd, universe, sample); };
  int zero = 0;
  // Only the groups this socket joins, not every group some process on the host joined.
  setsockopt(unicast.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  auto join = [&](int fd) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(bind_ip);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      fprintf(stderr, "sacn: cannot join %s (%s); unicast only\n", to_string({group, kSacnPort}).c_str(),
              strerror(errno));
      return false;
    }
    return true;
  };
  if (bind_ip == INADDR_ANY) {
    join(unicast.get());
    sockets.push_back(std::move(unicast));
  } else {
    // A socket bound to a unicast address never sees the group, so the group gets its own socket.
    sockets.push_back(std::move(unicast));
    Fd multicast = udp_socket(group, kSacnPort, &err);
    if (multicast && join(multicast.get())) {
      setsockopt(multicast.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
      sockets.push_back(std::move(multicast));
    } else if (!multicast) {
      fprintf(stderr, "sacn: %s; unicast only\n", err.c_str());
    }
  }
  fprintf(stderr, "sacn: receiver on %s, universe %d (group %s), channels %d to %d\n",
          to_string({bind_ip, kSacnPort}).c_str(), universe, to_string({group, kSacnPort}).c_str(), options.address,
          options.address + 15);
  SacnReceiver::Config config{universe, options.address};
  return std::make_unique<NetReceiver<SacnReceiver>>(
      std::move(sockets), std::move(stop), nullptr,
      [config](Sender*) { return std::make_unique<SacnReceiver>(config, offer); },
      filtered ? std::function<void(uint32_t)>(refilter) : std::function<void(uint32_t)>(), sacn::kMaxSources);
}

}  // namespace vt::dmxnet
