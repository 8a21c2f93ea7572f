// Stand-ins for the players and the blackout fade-out, linked with the cue engine in place of the
// real ones. Each records its start record and then behaves as the players' contract says: it
// runs until its exit flag is raised. All functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "defines.h"

namespace cue_doubles {

enum class EventType { Start, End, FadeOut };

struct Event {
  EventType type;
  uint8_t slot;           // player slot, or the faded slot for FadeOut
  IMAGE_DATA_TYPE_T rec;  // Start: copy of the start record
  TIME_DATA_TYPE_T fade;  // FadeOut: copy of the fade record
};

class Recorder {
 public:
  void add(const Event& e);
  std::vector<Event> events() const;
  // Waits until `done(events)` holds; false after `timeout`.
  bool wait(const std::function<bool(const std::vector<Event>&)>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

Recorder& recorder();

// true: a started player raises its previous slot's exit flag at once, as a real player does
// after its cut or completed fade-in; false: only the rotation retires pictures.
extern std::atomic<bool> retire_previous;
// Fade-outs with a sequence number (0-based, from reset()) below this finish; the others hold
// until it is raised. Finishing raises the exit flags of the record's two slots.
extern std::atomic<int> fade_outs_released;
// With retire_previous: the next player started in this slot (-1: none) holds its retire of the
// previous picture until release_retire(), as a player whose fade-in ends late. Set while no
// double of that slot runs.
extern std::atomic<int> retire_held_slot;
// Waits until that player holds (false after `timeout`); releases it.
bool wait_retire_held(std::chrono::milliseconds timeout = std::chrono::seconds(20));
void release_retire();
// Players now running, per slot.
extern std::atomic<int> alive[SLOT_COUNT];

// Clears the recording and returns the doubles to their defaults. Only while no double runs.
void reset();

// Counting helpers over a recording.
int count(const std::vector<Event>& ev, EventType type, int slot = -1);
const Event* nth_start(const std::vector<Event>& ev, int n);                        // n-th Start (0-based) or null
int index_of(const std::vector<Event>& ev, EventType type, int slot, int nth = 0);  // -1 if none

}  // namespace cue_doubles
