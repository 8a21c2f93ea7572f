/*
 * Queues incoming frames and hands each to the output port when the clock reaches its time.
 * FramePacer::advance() makes the decisions without touching a port: which frames at the front go
 * on, which are skipped and when to look again. VideoScheduler::run() carries them out, and
 * frames, clock changes, deadlines, releases downstream and the move to Executing all lead to it.
 * The process totals grow by what each advance() added to the pacer's own statistics.
 */
#include "omx/video_scheduler.h"

namespace vt::omx {

namespace {
std::atomic<uint64_t> g_presented{0}, g_dropped{0}, g_late{0};
std::atomic<int64_t> g_max_late_us{0};

bool timed(const Frame& f) { return f.has_picture() && !(f.flags & OMX_BUFFERFLAG_TIME_UNKNOWN); }
}  // namespace

SchedulerTotals scheduler_totals() {
  return {g_presented.load(), g_dropped.load(), g_late.load(), g_max_late_us.load()};
}

void reset_scheduler_totals() {
  g_presented = 0;
  g_dropped = 0;
  g_late = 0;
  g_max_late_us = 0;
}

// Forgetting reported_start_ matters because a later frame may be allocated at the same address
// and would then pass as already reported.
size_t FramePacer::clear() {
  const size_t n = queue_.size();
  queue_.clear();
  reported_start_ = nullptr;
  return n;
}

// Only the front of the queue is judged, so order is kept, and the loop ends at the first frame
// that must wait. Leaving without step.wake means that an event, not a time, brings the next look.
FramePacer::Step FramePacer::advance(SteadyClock::time_point now, MediaClock* clock, int downstream) {
  Step step;
  auto pop = [&] {
    queue_.pop_front();
    reported_start_ = nullptr;
  };
  while (!queue_.empty()) {
    FramePtr f = queue_.front();
    if (!f->has_picture()) {  // an end mark follows the last frame at once
      step.present.push_back(std::move(f));
      pop();
      continue;
    }
    if (!clock || !timed(*f)) {
      // Frames chosen in this step count too: with a limit of 2 and one frame downstream, one
      // picture goes on and the next stays queued.
      if (downstream + int(step.present.size()) >= options_.max_downstream) break;
      step.present.push_back(std::move(f));
      ++stats_.presented;
      pop();
      continue;
    }
    // A start-time frame can stay at the front over many calls while the clock waits, so its
    // address is remembered and its time is reported once.
    if ((f->flags & OMX_BUFFERFLAG_STARTTIME) && reported_start_ != f.get()) {
      reported_start_ = f.get();
      clock->start_time(OMX_CLOCKPORT0, f->pts);
    }
    const auto due = clock->wall_time(f->pts);
    if (!due) break;  // clock waiting or stopped: its next change wakes us
    if (*due > now) {
      step.wake = *due;
      break;
    }
    // With frames due at 0 and 40 ms, a look at 45 ms skips the first, while one at 39 ms shows
    // it. This comes before the downstream limit, so late frames are skipped even while the
    // renderer is full.
    if (options_.drop_late && queue_.size() > 1 && timed(*queue_[1])) {
      const auto next_due = clock->wall_time(queue_[1]->pts);
      if (next_due && *next_due <= now) {
        ++step.dropped;
        ++stats_.dropped;
        pop();
        continue;
      }
    }
    if (downstream + int(step.present.size()) >= options_.max_downstream) break;
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - *due);
    // A frame exactly late_after behind is still on time; the maximum below also records smaller
    // delays.
    if (late > options_.late_after) ++stats_.late;
    stats_.max_late_us = std::max<int64_t>(stats_.max_late_us, late.count());
    ++stats_.presented;
    step.present.push_back(std::move(f));
    pop();
  }
  return step;
}

namespace {

// Frames in the pacer's queue are also kept by the base for the input port, so each one popped
// needs exactly one release_frame().
class VideoScheduler : public Component {
 public:
  explicit VideoScheduler(const FramePacer::Options& options) : Component("video_scheduler"), pacer_(options) {
    add_port(kSchedulerIn, OMX_DirInput, OMX_PortDomainVideo, 0, 0);
    add_port(kSchedulerOut, OMX_DirOutput, OMX_PortDomainVideo, 0, 0);
    add_port(kSchedulerClock, OMX_DirInput, OMX_PortDomainOther, 0, 0);
  }
  ~VideoScheduler() override {
    if (clock_) clock_->unsubscribe(token_);
  }

  void on_input_format(OMX_U32 port, const OMX_PARAM_PORTDEFINITIONTYPE& def) override {
    if (port == kSchedulerIn) announce_format(kSchedulerOut, def);
  }

  void on_clock(OMX_U32 port, std::shared_ptr<MediaClock> clock) override {
    if (port != kSchedulerClock) return;
    // token_ belongs to the old clock, so it must be given back before clock_ is replaced.
    if (clock_) clock_->unsubscribe(token_);
    clock_ = std::move(clock);
    if (clock_) {
      // Called on the thread that changed the clock; the look happens on our worker.
      std::weak_ptr<Component> self = weak_from_this();
      // The callback holds a weak pointer: a strong one would form a cycle, since the component
      // owns the clock.
      token_ = clock_->subscribe([self] {
        if (auto s = self.lock()) static_cast<VideoScheduler*>(s.get())->post_run();
      });
    }
    run();
  }

  Use on_frame(OMX_U32 port, const FramePtr& frame) override {
    if (port != kSchedulerIn) return Use::Done;
    pacer_.push(frame);
    run();
    return Use::Kept;
  }

  void on_state(OMX_STATETYPE, OMX_STATETYPE to) override {
    if (to == OMX_StateExecuting)
      run();
    else
      cancel_wake();
  }

  void on_flush(OMX_U32 port) override {
    if (port == kSchedulerIn) {
      pacer_.clear();  // the base lets go of the kept frames
      cancel_wake();
    }
  }

  void on_wakeup() override { run(); }

  void on_released(OMX_U32 port) override {
    if (port == kSchedulerOut) run();
  }

  void post_run() {
    post([this] { run(); });
  }

 private:
  void run() {
    if (state() != OMX_StateExecuting || pacer_.size() == 0) return;
    const FramePacer::Stats before = pacer_.stats();
    FramePacer::Step step = pacer_.advance(SteadyClock::now(), clock_.get(), in_flight(kSchedulerOut));
    for (int i = 0; i < step.dropped; ++i) release_frame(kSchedulerIn);
    for (FramePtr& f : step.present) {
      emit(kSchedulerOut, std::move(f));
      release_frame(kSchedulerIn);
    }
    // This refers to the live statistics while `before` is a copy; adding the difference lets
    // several schedulers share the totals.
    const FramePacer::Stats& after = pacer_.stats();
    g_presented += after.presented - before.presented;
    g_dropped += after.dropped - before.dropped;
    g_late += after.late - before.late;
    int64_t m = g_max_late_us.load();
    // A failed exchange reloads m, so the loop also ends when another scheduler has stored a
    // larger maximum.
    while (after.max_late_us > m && !g_max_late_us.compare_exchange_weak(m, after.max_late_us)) {
    }
    if (step.wake)
      wake_at(*step.wake);
    else
      cancel_wake();
  }

  FramePacer pacer_;
  std::shared_ptr<MediaClock> clock_;
  int token_ = 0;
};

}  // namespace

std::shared_ptr<Component> make_video_scheduler(const FramePacer::Options& options) {
  return std::make_shared<VideoScheduler>(options);
}
std::shared_ptr<Component> make_video_scheduler() { return make_video_scheduler(FramePacer::Options{}); }

}  // namespace vt::omx
