// UDP helpers for the network DMX tests and benches: loopback addresses of their own per process
// (so parallel tests never share a port), a sender/receiver socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt::dmxnet::testnet {

// A 127/8 address for `role` (1..15) unique to this process: 127.(role,pid high).(pid).(pid).
inline std::string loopback(int role) {
  unsigned pid = unsigned(getpid());
  return "127." + std::to_string((role << 4) | ((pid >> 16) & 0x0F)) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string(pid & 255);
}

class Udp {
 public:
  // Bound to `ip`:`port` (0: any port), with address reuse.
  explicit Udp(const std::string& ip, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + ip);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int fd() const { return fd_; }

  bool send(const std::vector<uint8_t>& data, const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    for (;;) {
      ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (n >= 0) return true;
      if (errno != ENOBUFS && errno != EAGAIN) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
  // The next datagram, or nullopt after `timeout`; `from_port`: its source port.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout, uint16_t* from_port = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> b(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    b.resize(size_t(n));
    return b;
  }

 private:
  int fd_ = -1;
};

}  // namespace vt::dmxnet::testnet
