#include "timer_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "io/board.h"

namespace io {

namespace {

constexpr size_t kPage = 4096;

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The page lives in a memfd. The refresh thread writes through its own mapping; readers get
// separate read-only mappings of the same memory, like the board's hardware registers.
class TimerPage {
 public:
  static TimerPage& instance() {
    static TimerPage* page = new TimerPage;  // never destroyed: readers may outlive static teardown
    return *page;
  }

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0 && writer_ != nullptr; }

 private:
  TimerPage() {
    fd_ = memfd_create("vistrane-timer", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, kPage) != 0) return;
    void* w = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (w == MAP_FAILED) return;
    writer_ = static_cast<uint8_t*>(w);
    refresh();
    std::thread([this] { run(); }).detach();
  }

  void refresh() {
    // The two words as the SoC's registers hold them, each stored with release so that a reader's
    // acquire loads see them in order on weakly ordered CPUs (arm64). The low word is stored
    // first: a reader that sees the high word change re-reads the low one. (The counter sits at
    // byte 4, so one 8-byte atomic store is not possible there.)
    uint64_t us = now_us();
    auto* words = reinterpret_cast<uint32_t*>(writer_ + kTimerCounterOffset);
    __atomic_store_n(&words[0], static_cast<uint32_t>(us), __ATOMIC_RELEASE);
    __atomic_store_n(&words[1], static_cast<uint32_t>(us >> 32), __ATOMIC_RELEASE);
  }

  void run() {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
      next.tv_nsec += kTimerPeriodUs * 1000L;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      refresh();
      // After a long stall (suspend, debugger) restart the period from now instead of catching up.
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec + 1) next = now;
    }
  }

  int fd_ = -1;
  uint8_t* writer_ = nullptr;
};

}  // namespace

void* timer_page_map(size_t length, int prot, off_t offset) {
  if (offset != kTimerBlock || length == 0 || length > kPage) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  if (prot & ~PROT_READ) {
    errno = EACCES;
    return MAP_FAILED;
  }
  TimerPage& page = TimerPage::instance();
  if (!page.ok()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(nullptr, length, PROT_READ, MAP_SHARED, page.fd(), 0);
}

}  // namespace io
