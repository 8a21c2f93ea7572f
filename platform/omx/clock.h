// The "clock" component: one clock output (port 80, OMX_CLOCKPORT0) whose media time the
// scheduler follows. States through OMX_IndexConfigTimeClockState:
// - OMX_TIME_ClockStateWaitingForStartTime with a wait mask: the clock starts once every port of
//   the mask has reported a start-time buffer, at the earliest reported media time;
// - OMX_TIME_ClockStateRunning: runs at once from nStartTime;
// - OMX_TIME_ClockStateStopped: halts; media time is unknown until it starts again.
//
// Threads: every call is thread-safe. Subscribers are called on the thread that changed the
// state, with no lock held. Ownership: the component and the scheduler share the clock state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "omx/component.h"
#include "omx/omx.h"

namespace vt::omx {

// The time source of timing code; tests hand in a fake one.
using NowFn = std::function<SteadyClock::time_point()>;

class ClockState : public MediaClock {
 public:
  explicit ClockState(NowFn now = &SteadyClock::now);

  // Applies a clock-state record. Result OMX_ErrorBadParameter for an unknown state.
  OMX_ERRORTYPE set_state(const OMX_TIME_CONFIG_CLOCKSTATETYPE& cfg);
  // Fills eState, nStartTime (media time at the start), nOffset and nWaitMask.
  void get_state(OMX_TIME_CONFIG_CLOCKSTATETYPE* out) const;
  OMX_TIME_CLOCKSTATE state() const;

  std::optional<OMX_TICKS> media_time() const override;
  std::optional<SteadyClock::time_point> wall_time(OMX_TICKS pts) const override;
  void start_time(OMX_U32 port_mask, OMX_TICKS pts) override;
  int subscribe(std::function<void()> fn) override;
  void unsubscribe(int token) override;

 private:
  void notify();

  const NowFn now_;
  mutable std::mutex mtx_;
  OMX_TIME_CLOCKSTATE state_ = OMX_TIME_ClockStateStopped;
  OMX_U32 wait_mask_ = 0;
  OMX_U32 reported_ = 0;
  OMX_TICKS earliest_ = 0;
  OMX_TICKS offset_ = 0;
  OMX_TICKS start_media_ = 0;
  SteadyClock::time_point start_wall_{};
  int next_token_ = 1;
  std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> subscribers_;
};

// A clock component on `now` (make_clock() uses the steady clock).
std::shared_ptr<Component> make_clock(NowFn now);

}  // namespace vt::omx
