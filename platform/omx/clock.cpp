/*
 * Maps media time to wall time through one anchor pair: a media time and the wall time at which it
 * was reached. A clock gets its anchor either directly when set running, or once all awaited ports
 * have reported their start times. Only a running clock answers time queries. State changes are
 * made under the mutex and announced to subscribers after it is released; the component wraps this
 * state and shares it with whoever follows its output port.
 */
#include "omx/clock.h"

#include <algorithm>

namespace vt::omx {

// An empty function would throw when called, so it is replaced by the steady clock.
ClockState::ClockState(NowFn now) : now_(now ? std::move(now) : NowFn(&SteadyClock::now)) {}

OMX_ERRORTYPE ClockState::set_state(const OMX_TIME_CONFIG_CLOCKSTATETYPE& cfg) {
  {
    std::lock_guard lk(mtx_);
    switch (cfg.eState) {
      case OMX_TIME_ClockStateRunning:
        state_ = OMX_TIME_ClockStateRunning;
        offset_ = cfg.nOffset;
        start_media_ = cfg.nStartTime + offset_;
        // Both halves of the anchor change under the same lock, so a query cannot combine an old
        // media time with a new wall time.
        start_wall_ = now_();
        break;
      case OMX_TIME_ClockStateWaitingForStartTime:
        offset_ = cfg.nOffset;
        wait_mask_ = cfg.nWaitMask;
        // Forgets reports from an earlier wait, so that each port in the mask has to report again.
        reported_ = 0;
        earliest_ = 0;
        if (wait_mask_ == 0) {  // nobody to wait for: run from the given start
          state_ = OMX_TIME_ClockStateRunning;
          start_media_ = cfg.nStartTime + offset_;
          start_wall_ = now_();
        } else {
          state_ = OMX_TIME_ClockStateWaitingForStartTime;
        }
        break;
      case OMX_TIME_ClockStateStopped:
        // The anchor stays in place, so get_state() still returns the last start time.
        state_ = OMX_TIME_ClockStateStopped;
        reported_ = 0;
        break;
      // Leaves the state as it was and returns before subscribers are called.
      default: return OMX_ErrorBadParameter;
    }
  }
  notify();
  return OMX_ErrorNone;
}

void ClockState::get_state(OMX_TIME_CONFIG_CLOCKSTATETYPE* out) const {
  std::lock_guard lk(mtx_);
  out->eState = state_;
  out->nStartTime = start_media_;
  out->nOffset = offset_;
  out->nWaitMask = wait_mask_;
}

OMX_TIME_CLOCKSTATE ClockState::state() const {
  std::lock_guard lk(mtx_);
  return state_;
}

std::optional<OMX_TICKS> ClockState::media_time() const {
  std::lock_guard lk(mtx_);
  if (state_ != OMX_TIME_ClockStateRunning) return std::nullopt;
  // Ticks are microseconds: 250 ms after an anchor of 1000000 the result is 1250000.
  return start_media_ + std::chrono::duration_cast<std::chrono::microseconds>(now_() - start_wall_).count();
}

std::optional<SteadyClock::time_point> ClockState::wall_time(OMX_TICKS pts) const {
  std::lock_guard lk(mtx_);
  if (state_ != OMX_TIME_ClockStateRunning) return std::nullopt;
  // The inverse of media_time(); a pts before the anchor gives a wall time before the start.
  return start_wall_ + std::chrono::microseconds(pts - start_media_);
}

void ClockState::start_time(OMX_U32 port_mask, OMX_TICKS pts) {
  {
    std::lock_guard lk(mtx_);
    // Reports that come after the start, or from ports outside the mask, have no effect.
    if (state_ != OMX_TIME_ClockStateWaitingForStartTime || !(port_mask & wait_mask_)) return;
    // The first report sets the value and later ones can only lower it. If two awaited ports
    // report 40000 and then 0, the clock starts at 0 plus the offset.
    earliest_ = reported_ ? std::min(earliest_, pts) : pts;
    reported_ |= port_mask & wait_mask_;
    if (reported_ != wait_mask_) return;
    state_ = OMX_TIME_ClockStateRunning;
    start_media_ = earliest_ + offset_;
    start_wall_ = now_();
  }
  notify();
}

int ClockState::subscribe(std::function<void()> fn) {
  std::lock_guard lk(mtx_);
  const int token = next_token_++;
  subscribers_.emplace_back(token, std::make_shared<std::function<void()>>(std::move(fn)));
  return token;
}

void ClockState::unsubscribe(int token) {
  std::lock_guard lk(mtx_);
  std::erase_if(subscribers_, [&](const auto& s) { return s.first == token; });
}

// Must be called without the mutex, which is not recursive. Callbacks run from a copied list, so
// they may query the clock, subscribe or unsubscribe. The copy also keeps a callback alive if it
// is removed meanwhile, and it may then still run once.
void ClockState::notify() {
  std::vector<std::shared_ptr<std::function<void()>>> fns;
  {
    std::lock_guard lk(mtx_);
    for (auto& s : subscribers_) fns.push_back(s.second);
  }
  for (auto& fn : fns) (*fn)();
}

namespace {

class ClockComponent : public Component {
 public:
  explicit ClockComponent(NowFn now) : Component("clock"), clock_(std::make_shared<ClockState>(std::move(now))) {
    add_port(kClockOut, OMX_DirOutput, OMX_PortDomainOther, 0, 0);
    OMX_PARAM_PORTDEFINITIONTYPE def;
    init_struct(def);
    def.eDomain = OMX_PortDomainOther;
    announce_format(kClockOut, def, false);
  }

  OMX_ERRORTYPE get_config(OMX_INDEXTYPE index, void* structure) override {
    // Only the clock state is handled here; other indexes go to the base class.
    if (index != OMX_IndexConfigTimeClockState) return Component::get_config(index, structure);
    clock_->get_state(static_cast<OMX_TIME_CONFIG_CLOCKSTATETYPE*>(structure));
    return OMX_ErrorNone;
  }
  OMX_ERRORTYPE set_config(OMX_INDEXTYPE index, const void* structure) override {
    if (index != OMX_IndexConfigTimeClockState) return Component::set_config(index, structure);
    return clock_->set_state(*static_cast<const OMX_TIME_CONFIG_CLOCKSTATETYPE*>(structure));
  }
  std::shared_ptr<MediaClock> clock_output(OMX_U32 port) override { return port == kClockOut ? clock_ : nullptr; }

 private:
  std::shared_ptr<ClockState> clock_;
};

}  // namespace

std::shared_ptr<Component> make_clock(NowFn now) { return std::make_shared<ClockComponent>(std::move(now)); }
std::shared_ptr<Component> make_clock() { return make_clock(&SteadyClock::now); }

}  // namespace vt::omx
