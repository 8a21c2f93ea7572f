// A console on the emulated board's raw DMX socket, for benches that run the player in process:
// each send is one 17-byte frame (16 channels and their sum). Bench thread only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vt::bench {

class RawConsole {
 public:
  explicit RawConsole(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {}
  ~RawConsole() { close(fd_); }
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;

  // Result: false when the datagram was not sent whole.
  bool send(const std::array<uint8_t, 16>& channels) {
    uint8_t f[17];
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += f[i] = channels[size_t(i)];
    f[16] = static_cast<uint8_t>(sum);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    return sendto(fd_, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == sizeof f;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace vt::bench
