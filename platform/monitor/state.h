// The monitor's view of the player as JSON: channels with their meaning, settings, DMX input and
// sources, the layer stack per slot, wash, overlay, dimmer and status LED.
//
// Reads the player's shared control state (atomics only, no player lock), the status hooks and
// the board's statistics. One StateReader per thread (it keeps the frame-rate history).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include <nlohmann/json.hpp>

#include "monitor/monitor.h"

namespace vt::monitor {

class StateReader {
 public:
  explicit StateReader(const Config& config) : config_(config) {}
  // The state now. `frame` may be null (nothing composed yet).
  nlohmann::json read(const dispmanx::ComposedFrame* frame, std::chrono::steady_clock::time_point now);

 private:
  double frames_per_second(uint64_t transfers, std::chrono::steady_clock::time_point now);
  const Config& config_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
};

}  // namespace vt::monitor
