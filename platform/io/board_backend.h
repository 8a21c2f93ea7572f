// The two boards behind board.h: the emulated board and the real board. board.cpp puts the
// fault injection (Config::missing, Config::failing) and the --root / stick path mapping in front
// and hands each backend only the board's own paths: "/sys/class/gpio/...", "/dev/spidev0.0" and
// "/dev/mem", plus every mount(2).
//
// Internal to vt_io. Threads: every call is thread-safe; reset() runs on the main thread while no
// player thread uses the board.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "io/board.h"

namespace io {

inline constexpr const char* kSpiDev = "/dev/spidev0.0";
inline constexpr const char* kDevMem = "/dev/mem";

// Counts what the SPI device hands over, for spi_stats(). Thread-safe.
class SpiCounter {
 public:
  void count(const uint8_t* rx);
  SpiStats get() const;
  void reset();

 private:
  mutable std::mutex mutex_;
  SpiStats stats_;
};

class BoardBackend {
 public:
  virtual ~BoardBackend() = default;

  // Starts afresh for `config` (the board's lines, files, counters). Result: false with one line on
  // stderr when the board cannot be used; `*exit_status` then says how the player should exit.
  virtual bool reset(const Config& config, int* exit_status) = 0;

  // Board paths only. Results and errno as the Linux calls; descriptors are the kernel's (an
  // eventfd for a file the backend stands in for), released by close().
  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buf, size_t count) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // An ioctl that fault injection refused before it reached the device.
  virtual void ioctl_refused(int fd, unsigned long request) = 0;
  virtual int close(int fd) = 0;
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;

  // What to hand the kernel's poll for a board descriptor: `*p` is rewritten in place (descriptor
  // and events). `*edge`: the result's POLLIN is an edge, reported as POLLPRI | POLLERR.
  virtual void poll_target(struct pollfd* p, bool* edge) = 0;

  // Any mount(2) the player makes; `host_target` is the target after path mapping.
  virtual int mount(const char* source, const char* target, const std::string& host_target, const char* fstype,
                    unsigned long flags, const void* data) = 0;

  // True once the stick's stand-in folder (Config::usb) is what /vistrane shows.
  virtual bool stick_mounted() = 0;

  virtual SpiStats spi_stats() = 0;
};

// The process-wide backends; never destroyed (player threads may use them while the process exits).
BoardBackend& emulated_board();
BoardBackend& real_board();
// The real board's map of the running kernel (valid after its reset()).
const BoardMap& real_board_map();

}  // namespace io
