// The "video_scheduler" component: frames from the decoder (port 10) go on to the renderer
// (port 11) when the clock (port 12) reaches their presentation time. The first start-time frame
// starts a clock that waits for it; a stopped clock holds every frame; the end-of-stream mark
// follows the last frame at once, so the renderer reports the end when that frame is shown.
//
// Threads: FramePacer is used by one thread (the scheduler's worker, or a test). The component
// waits for a frame, a clock change or its next deadline on its worker's condition variable.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "omx/clock.h"
#include "omx/component.h"

namespace vt::omx {

// The pacing decisions, apart from threads and ports so tests drive them with a fake clock.
class FramePacer {
 public:
  struct Options {
    // A due frame is skipped when the one after it is due as well (the picture catches up with
    // the clock instead of lagging behind it). The last frame before an end mark is always shown.
    bool drop_late = true;
    // Presented later than this after its time counts as late.
    std::chrono::microseconds late_after{20000};
    // Frames handed on that the renderer has not taken yet; at this many the scheduler waits for
    // it (and then skips what has become late), so a slow renderer never piles up pictures.
    int max_downstream = 2;
  };
  struct Step {
    std::vector<FramePtr> present;  // in order, to hand on now (end marks included)
    int dropped = 0;                // frames let go without being shown
    // When to look again; none: on the next frame, a clock change or a frame taken downstream.
    std::optional<SteadyClock::time_point> wake;
  };
  struct Stats {
    uint64_t presented = 0;
    uint64_t dropped = 0;
    uint64_t late = 0;
    int64_t max_late_us = 0;
  };

  FramePacer() : FramePacer(Options{}) {}
  explicit FramePacer(const Options& options) : options_(options) {}

  void push(FramePtr frame) { queue_.push_back(std::move(frame)); }
  // Drops every queued frame (flush). Result: how many were queued.
  size_t clear();
  size_t size() const { return queue_.size(); }

  // What to do at `now`, with `downstream` frames handed on and not yet taken by the renderer.
  // With no clock the frames pass at once. A start-time frame at the front reports its time to
  // the clock (OMX_CLOCKPORT0) before it is timed.
  Step advance(SteadyClock::time_point now, MediaClock* clock, int downstream = 0);

  const Stats& stats() const { return stats_; }

 private:
  Options options_;
  std::deque<FramePtr> queue_;
  const Frame* reported_start_ = nullptr;
  Stats stats_;
};

// Totals over every scheduler of the process, for benches: pictures handed to renderers, skipped
// as late, and shown late.
struct SchedulerTotals {
  uint64_t presented = 0;
  uint64_t dropped = 0;
  uint64_t late = 0;
  int64_t max_late_us = 0;
};
SchedulerTotals scheduler_totals();
void reset_scheduler_totals();

// A scheduler with its own pacing options (make_video_scheduler() uses the defaults). Its deadlines
// are steady-clock instants, as the clock's wall_time() gives them.
std::shared_ptr<Component> make_video_scheduler(const FramePacer::Options& options);

}  // namespace vt::omx
