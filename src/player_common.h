// Internals shared by the players and the fade engine: the fade engine's test seams and the
// video players' running state. Not used outside the players, their tests and benches.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace vt::players {

// Seams of the fade engine. The defaults sleep with clock_nanosleep(CLOCK_MONOTONIC,
// TIMER_ABSTIME) and observe nothing. Set them only while no fade thread runs; the fade threads
// read them, so a thread started afterwards sees the new values.
struct FadeHooks {
  // Replaces the sleep of one sub-step; `deadline` is the absolute CLOCK_MONOTONIC time the
  // sub-step ends at. Called on the fade thread with no lock held.
  void (*sleep_until)(const timespec& deadline) = nullptr;
  // Called on the fade thread right after it wrote `alpha` into alpha_val[slot] (no lock held).
  void (*published)(uint8_t slot, uint8_t alpha) = nullptr;
};
void set_fade_hooks(const FadeHooks& hooks);
// Back to the defaults.
void clear_fade_hooks();

// Length of one fade sub-step.
constexpr long kFadeSubStepNs = 312'000;

// 1 while a video player thread of the slot (4 to 6) runs: set as the thread's first action,
// cleared as its last. Lets a devamp wait give up on a player that has ended.
bool video_running(uint8_t slot);

}  // namespace vt::players
