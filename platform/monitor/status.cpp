/*
 * Keeps the latest facts the player reports, behind one mutex, and hands out copies to whoever
 * asks. Slot hooks overwrite entries in a table, while text written to stdout is cut into numbered
 * lines in a bounded ring. The control state is not stored: a registered callback produces it on
 * request.
 */
#include "monitor/status.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "host/output_queue.h"

namespace vt::monitor {

namespace {

// Never destroyed: player threads may print while the process exits.
struct State {
  // Guards every field below.
  std::mutex mutex;
  std::array<SlotStatus, kSlots> slots;
  std::string overlay;
  std::shared_ptr<const std::function<ControlStatus()>> control;
  std::deque<LogLine> log;
  std::string partial;
  uint64_t seq = 0;
};

State& state() {
  static State* s = new State;
  return *s;
}

bool valid(int slot) { return slot > 0 && slot < kSlots; }

int64_t unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The caller must hold the mutex. Numbers keep rising as old lines drop out: after 501 lines the
// ring holds 2 to 501, so a reader can see that it missed one.
void push_line(State& s, std::string text) {
  if (text.size() > kLogLineMax) text.resize(kLogLineMax);
  s.log.push_back(LogLine{++s.seq, unix_ms(), std::move(text)});
  if (s.log.size() > kLogLines) s.log.pop_front();
}

// The queue writes descriptor 1 on its own thread, so the printing thread never waits for a reader.
ssize_t tee_write(void*, const char* data, size_t size) {
  host::output_write(data, size);
  log_write(data, size);
  // Reports everything as written, so stdio sees neither a short write nor an error.
  return static_cast<ssize_t>(size);
}

}  // namespace

void slot_started(int slot, const char* file, int32_t layer) {
  if (!valid(slot)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Replaces the whole entry, which also clears the hold flag, offset, size and pass start of the
  // previous clip.
  s.slots[slot] = SlotStatus{true, false, layer, file ? file : ""};
}

void slot_holding(int slot) {
  if (!valid(slot)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.slots[slot].holding = true;
}

void slot_progress(int slot, uint64_t offset, uint64_t size) {
  if (!valid(slot)) return;
  const auto now = std::chrono::steady_clock::now();
  State& s = state();
  std::lock_guard lock(s.mutex);
  SlotStatus& st = s.slots[slot];
  // A default time point means no pass has begun. Offsets 4096, 8192, 0 start a second pass at the
  // 0; an equal offset continues the current one.
  if (offset < st.offset || st.pass_start == std::chrono::steady_clock::time_point{}) st.pass_start = now;
  st.offset = offset;
  st.size = size;
}

void slot_ended(int slot) {
  if (!valid(slot)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.slots[slot] = SlotStatus{};
}

void overlay_loaded(const char* file) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.overlay = file ? file : "";
}

std::array<SlotStatus, kSlots> slots() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.slots;
}

std::string overlay_file() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.overlay;
}

void log_write(const char* data, size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      push_line(s, std::move(s.partial));
      s.partial.clear();
    } else if (s.partial.size() < kLogLineMax) {
      s.partial.push_back(data[i]);
    }
  }
}

std::vector<LogLine> log_since(uint64_t after) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<LogLine> out;
  for (const auto& l : s.log)
    if (l.seq > after) out.push_back(l);
  return out;
}

uint64_t log_last_seq() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.seq;
}

void tee_stdout() {
  cookie_io_functions_t io{};
  io.write = tee_write;
  FILE* f = fopencookie(nullptr, "w", io);
  if (!f) return;  // the player's lines still reach descriptor 1 through the old stream
  setvbuf(f, nullptr, _IOLBF, 0);
  // Pushes out what the old stream still buffers before the switch, so earlier text stays ahead of
  // later text.
  fflush(stdout);
  stdout = f;
}

void reset_for_test() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.slots = {};
  s.overlay.clear();
  s.log.clear();
  s.partial.clear();
  s.seq = 0;
}

void set_control_reader(std::function<ControlStatus()> reader) {
  // An empty function is stored as null, because calling it would throw; control_status() then
  // returns the defaults.
  auto r = reader ? std::make_shared<const std::function<ControlStatus()>>(std::move(reader)) : nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.control = std::move(r);
}

ControlStatus control_status() {
  State& s = state();
  std::shared_ptr<const std::function<ControlStatus()>> r;
  {
    std::lock_guard lock(s.mutex);
    // The shared pointer keeps this reader alive during the call, even if another thread replaces
    // it meanwhile.
    r = s.control;
  }
  return r ? (*r)() : ControlStatus{};  // outside the lock: the reader reads folders
}

}  // namespace vt::monitor
