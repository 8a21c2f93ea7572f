// systemd's service watchdog, fed from the show's own progress. READY=1 tells systemd the player's
// threads run; WATCHDOG=1 goes out only while every watched part (the cue loop, the compositor)
// has moved on since the last check, so a part that hangs lets the watchdog time out and systemd
// restarts the player. The watchdog's own thread only looks: it never counts as progress.
//
// Threads: start() and the destructor on one thread (main); the check thread is the watchdog's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vt::host {

// One part of the show whose progress is watched.
struct WatchedPart {
  std::string name;                 // in the status line systemd shows ("cue loop")
  std::function<uint64_t()> count;  // a counter the part's own thread advances; called on the check thread
  std::function<void()> prompt;     // may be empty: asks an idle part for a no-op pass; must not block
};

// Sends READY=1 to systemd (sd_notify; nothing without NOTIFY_SOCKET). Any thread.
void notify_ready();

class Watchdog {
 public:
  // Starts the check thread when systemd asked for a watchdog (WATCHDOG_USEC, and WATCHDOG_PID
  // naming this process if set); a check every third of the time-out. Result: null when no
  // watchdog was asked for; a failure line when the environment is malformed.
  static Result<std::unique_ptr<Watchdog>> start(std::vector<WatchedPart> parts);

  // Checks every `period`, in place of start()'s environment.
  Watchdog(std::vector<WatchedPart> parts, std::chrono::microseconds period);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Stops the check thread and joins it (waits at most for one notification to be sent).
  ~Watchdog();

  // Checks made so far; each has sent what it decided before this counts it. Any thread.
  uint64_t checks() const { return checks_.load(); }

 private:
  void run();

  std::vector<WatchedPart> parts_;
  std::chrono::microseconds period_;
  std::atomic<uint64_t> checks_{0};
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts after everything it reads
};

}  // namespace vt::host
