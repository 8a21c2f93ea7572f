// The network frame sources: UDP sockets and an I/O thread around the protocol classes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dmxnet/dmxnet.h"
#include "dmxnet/protocol.h"
#include "io/board.h"

namespace vt::dmxnet {

namespace {

// Closes the descriptor it holds.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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
  sockaddr_in a = to_sockaddr({ip, port});
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = errno_text("bind " + to_string({ip, port}));
    return Fd();
  }
  return fd;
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
  NetReceiver(std::vector<Fd> sockets, Fd stop, std::unique_ptr<Sender> sender,
              std::function<std::unique_ptr<Protocol>(Sender*)> make)
      : sockets_(std::move(sockets)), stop_(std::move(stop)), sender_(std::move(sender)) {
    protocol_ = make(sender_.get());
    thread_ = std::thread([this] { run(); });
  }
  ~NetReceiver() override {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  Counts counts() const override { return {accepted_.load(), ignored_.load()}; }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (const Fd& s : sockets_) fds.push_back({s.get(), POLLIN, 0});
    fds.push_back({stop_.get(), POLLIN, 0});
    std::vector<uint8_t> buf(2048);
    for (;;) {
      TimePoint now = Clock::now();
      if (now >= protocol_->next_deadline()) protocol_->tick(now);
      TimePoint deadline = protocol_->next_deadline();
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
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // Drain a bounded batch, so a flood on one socket cannot starve the others or the stop.
        for (int batch = 0; batch < 64; ++batch) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &len);
          if (got < 0) break;
          Endpoint src{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
          // An oversized datagram was cut to the buffer: hand over nothing of it, so it counts as malformed.
          size_t size = size_t(got) <= buf.size() ? size_t(got) : 0;
          protocol_->receive(buf.data(), size, src, Clock::now());
          const Stats& s = protocol_->stats();
          accepted_.store(s.accepted, std::memory_order_relaxed);
          ignored_.store(s.malformed + s.foreign + s.discarded, std::memory_order_relaxed);
        }
      }
    }
  }

  std::vector<Fd> sockets_;
  Fd stop_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Protocol> protocol_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> ignored_{0};
  std::thread thread_;
};

void offer(const Channels& c) { io::emu_offer_channels(c); }

}  // namespace

std::unique_ptr<Receiver> start(const Options& options, std::string* error) {
  std::string err;
  auto fail = [&](const std::string& e) -> std::unique_ptr<Receiver> {
    if (error) *error = e;
    return nullptr;
  };
  if (options.address < 1 || options.address > 497)
    return fail("--address " + std::to_string(options.address) + " is outside 1..497");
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
    config.node_ip = bind_ip != INADDR_ANY ? bind_ip
                     : config.announce_to.ip && config.announce_to.ip != INADDR_BROADCAST
                         ? local_address_towards(config.announce_to.ip)
                         : local_address_towards(0x08080808);  // the default route's address
    Fd sock = udp_socket(bind_ip, kArtNetPort, &err);
    if (!sock) return fail(err);
    auto sender = std::make_unique<SocketSender>(sock.get());
    std::vector<Fd> sockets;
    sockets.push_back(std::move(sock));
    fprintf(stderr, "artnet: node \"Vistrane\" on %s, Port-Address %d, channels %d to %d\n",
            to_string({bind_ip, kArtNetPort}).c_str(), universe, options.address, options.address + 15);
    return std::make_unique<NetReceiver<ArtNetNode>>(
        std::move(sockets), std::move(stop), std::move(sender),
        [config](Sender* s) { return std::make_unique<ArtNetNode>(config, *s, offer); });
  }

  int universe = options.universe < 0 ? 1 : options.universe;
  if (universe < 1 || universe > 63999) return fail("sACN universe " + std::to_string(universe) + " is outside 1..63999");
  const uint32_t group = sacn::multicast_group(universe);
  std::vector<Fd> sockets;
  Fd unicast = udp_socket(bind_ip, kSacnPort, &err);
  if (!unicast) return fail(err);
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
      [config](Sender*) { return std::make_unique<SacnReceiver>(config, offer); });
}

}  // namespace vt::dmxnet
