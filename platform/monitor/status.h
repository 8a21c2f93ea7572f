// What the player publishes for the show monitor beyond its shared control state: which file each
// slot plays on which layer and whether it holds its last frame, the overlay picture it loaded,
// and its own standard-output lines.
//
// Threads: every call may be made from any thread. The hooks take only the monitor's own lock, for
// a few stores, and never wait on anything else, so the player's threads are not held up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::monitor {

constexpr int kSlots = 7;  // screen numbers 0..6; 0 (no picture) is never live

// ---- Hooks the player calls (one line each where a slot starts, holds and ends).

// The player of `slot` started on `layer` with `file` (copied).
void slot_started(int slot, const char* file, int32_t layer);
// The player of `slot` stopped at the clip's end and keeps its last frame.
void slot_holding(int slot);
// The player of `slot` has torn its pipeline down.
void slot_ended(int slot);
// Marks a player's life: started on construction, ended on destruction (covers early returns).
class SlotScope {
 public:
  SlotScope(int slot, const char* file, int32_t layer) : slot_(slot) { slot_started(slot, file, layer); }
  ~SlotScope() { slot_ended(slot_); }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  int slot_;
};
// The PNG loader made `file` (copied) the overlay picture.
void overlay_loaded(const char* file);

// ---- What the monitor reads (copies).

struct SlotStatus {
  bool live = false;
  bool holding = false;
  int32_t layer = 0;
  std::string file;
};
std::array<SlotStatus, kSlots> slots();
std::string overlay_file();

// One standard-output line of the player.
struct LogLine {
  uint64_t seq = 0;     // 1, 2, 3, ... in order of arrival
  int64_t unix_ms = 0;  // wall-clock time stamp
  std::string text;     // without the line end
};
constexpr size_t kLogLines = 500;     // the ring keeps the newest lines
constexpr size_t kLogLineMax = 1000;  // longer lines are cut

// Appends text to the ring; a line ends at '\n' (a partial line waits for the rest).
void log_write(const char* data, size_t size);
// Lines with seq > `after`, oldest first (at most kLogLines).
std::vector<LogLine> log_since(uint64_t after);
// seq of the newest line (0: none yet).
uint64_t log_last_seq();

// Main thread, before any other thread: makes `stdout` a stream that writes as before (through
// host::output_write, the output queue once started) and also into the ring, line by line, on
// the writing thread. Keeps line buffering.
void tee_stdout();

// Tests: clears slots, overlay and log.
void reset_for_test();

}  // namespace vt::monitor
