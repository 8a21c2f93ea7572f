// A file descriptor with one owner: closed when the owner goes.
//
// Threads: like any value, used by one thread at a time; get() may be read from the thread the
// owner shares the descriptor with (a poll loop), as long as the owner outlives that use.
#pragma once

#include <unistd.h>

#include <utility>

namespace io {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd` (-1: none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // Closes the descriptor now.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Result: the descriptor, still owned here (-1: none).
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace io
