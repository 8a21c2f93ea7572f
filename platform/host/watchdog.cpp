/*
 * Turns progress counters into systemd notifications. start() takes the time-out from the
 * environment and the constructor launches run(), which prompts the parts, waits one period and
 * compares each counter with its previous reading until the destructor stops it.
 */
#include "host/watchdog.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <utility>

namespace vt::host {

void notify_ready() { sd_notify(0, "READY=1"); }

Result<std::unique_ptr<Watchdog>> Watchdog::start(std::vector<WatchedPart> parts) {
  uint64_t usec = 0;
  const int r = sd_watchdog_enabled(0, &usec);
  if (r < 0)
    return fail(std::string("watchdog: WATCHDOG_USEC or WATCHDOG_PID unreadable (") + std::strerror(-r) +
                "); set WatchdogSec= in the unit to a time such as 10s");
  if (r == 0) return std::unique_ptr<Watchdog>{};
  // Three checks per time-out: one late check still leaves a notification in time.
  return std::make_unique<Watchdog>(std::move(parts), std::chrono::microseconds(usec / 3));
}

Watchdog::Watchdog(std::vector<WatchedPart> parts, std::chrono::microseconds period)
    : parts_(std::move(parts)), period_(period), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    // Without the lock, the wake-up could fall between run()'s test of stop_ and its sleep, and
    // join() would wait out the period.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::run() {
  std::vector<uint64_t> seen(parts_.size());
  for (size_t i = 0; i < parts_.size(); ++i) seen[i] = parts_[i].count();
  std::string stalled;  // the parts that did not move at the last check; empty: all moved
  for (;;) {
    // Prompting before the wait gives an idle part the whole period to advance its counter.
    for (const WatchedPart& p : parts_)
      if (p.prompt) p.prompt();
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, period_, [&] { return stop_; })) return;
    }
    std::string now_stalled;
    for (size_t i = 0; i < parts_.size(); ++i) {
      const uint64_t c = parts_[i].count();
      // Any difference is progress, so a counter that wraps to 0 still counts as moved.
      if (c == seen[i]) {
        if (!now_stalled.empty()) now_stalled += ", ";
        now_stalled += parts_[i].name;
      }
      seen[i] = c;
    }
    if (now_stalled.empty()) {
      // The first good check after a stall also replaces the no-progress status.
      sd_notify(0, stalled.empty() ? "WATCHDOG=1" : "WATCHDOG=1\nSTATUS=running");
    } else if (now_stalled != stalled) {
      sd_notify(0, ("STATUS=no progress: " + now_stalled).c_str());
    }
    stalled = std::move(now_stalled);
    checks_.fetch_add(1);
  }
}

}  // namespace vt::host
