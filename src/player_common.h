// Internals shared by the players and the fade engine: the fade engine's test seams and the
// video players' running state. Not used outside the players, their tests and benches.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "defines.h"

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
  // Starts a player's fade-in thread in place of pthread_create (same arguments and result); a
  // non-zero result stands for a thread that could not be started. Called on the player thread.
  int (*start_thread)(pthread_t* thread, void* (*routine)(void*), void* arg) = nullptr;
};
void set_fade_hooks(const FadeHooks& hooks);
// Back to the defaults.
void clear_fade_hooks();

// Length of one fade sub-step.
constexpr long kFadeSubStepNs = 312'000;

// 1 while a video player thread of the slot (4 to 6) runs: set as the thread's first action,
// cleared as its last. Lets a devamp wait give up on a player that has ended.
bool video_running(uint8_t slot);

// The start record's path in the player's own buffer, NUL-terminated whatever the record holds.
inline void copy_file_name(const IMAGE_DATA_TYPE_T& rec, char (&out)[PATH_SIZE]) {
  memcpy(out, rec.file_name, PATH_SIZE);
  out[PATH_SIZE - 1] = '\0';
}

// Sleeps `ms` milliseconds, resuming after signals.
inline void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// The players' fade-or-cut once their picture is on screen. With a fade time: fills `time_d`
// (which must outlive the fade thread), clears time_quit[slot] and starts do_fade_in; result 1
// when the thread runs (the caller joins `fade_thread` before it leaves). A fade that cannot be
// started becomes a cut, with a line: alpha_val[slot] goes to 255 (the caller's alpha loop shows
// it) and the previous slot is told to leave; result 0. With fade time 0: tells the previous slot
// to leave; result 0. Player thread.
int start_fade_or_cut(uint8_t slot, const IMAGE_DATA_TYPE_T& data, TIME_DATA_TYPE_T& time_d, pthread_t& fade_thread);

}  // namespace vt::players
