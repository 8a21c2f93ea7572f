// What the player publishes for the show monitor: its control state as one typed snapshot (read
// through a reader the player registers), which file each slot plays on which layer and whether
// it holds its last frame, the overlay picture it loaded, and its own standard-output lines. The
// monitor reads only this; it knows nothing of the player's globals.
//
// Threads: every call may be made from any thread. The hooks take only the monitor's own lock, for
// a few stores, and never wait on anything else, so the player's threads are not held up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt::monitor {

constexpr int kSlots = 7;  // screen numbers 0..6; 0 (no picture) is never live

// ---- Hooks the player calls (one line each where a slot starts, holds and ends).

// The player of `slot` started on `layer` with `file` (copied).
void slot_started(int slot, const char* file, int32_t layer);
// The player of `slot` stopped at the clip's end and keeps its last frame.
void slot_holding(int slot);
// The player of `slot` has fed its decoder up to byte `offset` of its `size`-byte clip; an offset
// below the previous one starts a new pass (the clip looped).
void slot_progress(int slot, uint64_t offset, uint64_t size);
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

// ---- The player's control state, as the monitor shows it.

struct ControlStatus {
  bool variant720 = false;  // the display variant the player runs
  int personality = 0;
  int folder = 0;  // folder and file numbers as the cue loop uses them (converted in percent mode)
  int file = 0;    // 0: a blackout
  uint32_t fade = 0;
  bool percent = false;  // percent mode: folder, file and overlay numbers are converted
  bool wash_front = false, play_once = false, hold = false, devamp = false, version = false;
  std::array<int, kSlots> alpha{};     // per screen number: its opacity 0..255
  std::array<bool, kSlots> leaving{};  // per screen number: told to leave
  std::array<int, 4> wash{};           // red, green, blue, opacity 0..255
  int32_t wash_layer = 0;
  int overlay_number = 0;
  int overlay_opacity = 0;
  int32_t overlay_layer = 0;
  int dimmer = 0;  // the picture level 0..255 (255: full picture)
  int32_t dimmer_layer = 0;
  bool led_blinking = false;
  bool stick_mounted = false;
  int stick_files = 0;  // numbered entries in the stick's folders, counted when it was mounted
  // The entry folder/file resolves to by the player's rules.
  bool file_found = false;
  std::string file_name;  // "002_intro.h264"
  std::string file_kind;  // "still", "video" or "invalid" (shows the error picture)
};

// Player start-up: `reader` makes a snapshot of the control state; the monitor calls it on its own
// threads each time it looks, so it must read only the player's atomics and folders and never
// wait. Any thread; replaces the previous reader (an empty one: none).
void set_control_reader(std::function<ControlStatus()> reader);

// ---- What the monitor reads (copies).

// The control state now (the reader's snapshot; a default one without a reader). Any thread.
ControlStatus control_status();

struct SlotStatus {
  bool live = false;
  bool holding = false;
  int32_t layer = 0;
  std::string file;
  uint64_t offset = 0;                                 // clips: bytes fed to the decoder in this pass
  uint64_t size = 0;                                   // clips: the file's size (0: not known)
  std::chrono::steady_clock::time_point pass_start{};  // clips: when this pass began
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

// Tests: clears slots, overlay and log (the control reader stays).
void reset_for_test();

}  // namespace vt::monitor
