/*
 * Runs fake players for the cue engine, one shared loop behind the six decode entry points, and
 * records what happens. player() logs a Start, polls exit_flag under flag_mutex until it is
 * raised, then logs an End; do_fade_out() logs a FadeOut and raises the flags of its two slots. A
 * test steers both through the atomics, follows them with recorder().wait(), and calls reset()
 * once no double runs.
 */
#include "doubles.h"

#include <pthread.h>

#include <thread>

#include "jpeg.h"
#include "newnewvideo.h"
#include "time.h"

namespace cue_doubles {

std::atomic<bool> retire_previous{false};
std::atomic<int> retire_held_slot{-1};
std::atomic<int> fade_outs_released{1 << 30};
std::atomic<int> alive[SLOT_COUNT]{};
namespace {
std::atomic<int> fade_out_seq{0};
}

void Recorder::add(const Event& e) {
  {
    std::lock_guard lock(m_);
    events_.push_back(e);
  }
  cv_.notify_all();
}

std::vector<Event> Recorder::events() const {
  std::lock_guard lock(m_);
  return events_;
}

bool Recorder::wait(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::milliseconds timeout) const {
  // The predicate runs with m_ held, so it must use the vector it is given; calling back into the
  // recorder would deadlock.
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return done(events_); });
}

void Recorder::clear() {
  std::lock_guard lock(m_);
  events_.clear();
}

Recorder& recorder() {
  static Recorder r;
  return r;
}

void reset() {
  recorder().clear();
  retire_previous = false;
  release_retire();
  retire_held_slot = -1;
  fade_outs_released = 1 << 30;
  fade_out_seq = 0;
  for (auto& a : alive) a = 0;
}

int count(const std::vector<Event>& ev, EventType type, int slot) {
  int n = 0;
  for (const auto& e : ev)
    if (e.type == type && (slot < 0 || e.slot == slot)) ++n;
  return n;
}

// The result points into ev, so the vector must outlive it.
const Event* nth_start(const std::vector<Event>& ev, int n) {
  for (const auto& e : ev)
    if (e.type == EventType::Start && n-- == 0) return &e;
  return nullptr;
}

int index_of(const std::vector<Event>& ev, EventType type, int slot, int nth) {
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i].type == type && ev[i].slot == slot && nth-- == 0) return static_cast<int>(i);
  return -1;
}

namespace {

std::mutex hold_m;
std::condition_variable hold_cv;
bool holding = false, released = false;

void hold_retire(uint8_t slot) {
  int held = slot;
  // The exchange succeeds for the chosen slot and stores -1 in the same step, so one start is
  // held: with 2 set, slot 1 passes straight through and the next start in slot 2 waits.
  if (!retire_held_slot.compare_exchange_strong(held, -1)) return;
  std::unique_lock lk(hold_m);
  holding = true;
  // Discards a release made before the hold began, so a test calls wait_retire_held() before
  // release_retire().
  released = false;
  hold_cv.notify_all();
  hold_cv.wait(lk, [] { return released; });
  holding = false;
}

}  // namespace

bool wait_retire_held(std::chrono::milliseconds timeout) {
  std::unique_lock lk(hold_m);
  return hold_cv.wait_for(lk, timeout, [] { return holding; });
}

void release_retire() {
  {
    std::lock_guard lk(hold_m);
    released = true;
  }
  hold_cv.notify_all();
}

namespace {

void raise_exit(uint8_t slot) {
  pthread_mutex_lock(&flag_mutex);
  exit_flag[slot].store(1);
  pthread_mutex_unlock(&flag_mutex);
}

void* player(uint8_t slot, void* ptr) {
  Event e{EventType::Start, slot, *static_cast<IMAGE_DATA_TYPE_T*>(ptr), {}};
  // Counted before Start is logged, and uncounted before End, so a test that has seen either event
  // finds alive already updated.
  alive[slot]++;
  recorder().add(e);
  if (retire_previous) {
    hold_retire(slot);
    retire_start(e.rec.previous_screen, e.rec.previous_start);
  }
  for (;;) {
    pthread_mutex_lock(&flag_mutex);
    uint8_t quit = exit_flag[slot].load();
    pthread_mutex_unlock(&flag_mutex);
    if (quit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  alive[slot]--;
  recorder().add({EventType::End, slot, {}, {}});
  return nullptr;
}

}  // namespace
}  // namespace cue_doubles

using cue_doubles::player;

void* jpeg_decode_a(void* p) { return player(JPEG_A, p); }
void* jpeg_decode_b(void* p) { return player(JPEG_B, p); }
void* jpeg_decode_c(void* p) { return player(JPEG_C, p); }
void* video_decode_a(void* p) { return player(VIDEO_A, p); }
void* video_decode_b(void* p) { return player(VIDEO_B, p); }
void* video_decode_c(void* p) { return player(VIDEO_C, p); }

void* do_fade_out(void* p) {
  using namespace cue_doubles;
  auto& r = *static_cast<TIME_DATA_TYPE_T*>(p);
  // Numbers start at 0: with fade_outs_released at 1, the first fade-out finishes and the second
  // keeps polling until the limit is at least 2.
  const int seq = fade_out_seq++;
  recorder().add({EventType::FadeOut, r.current_screen, {}, r});
  while (seq >= fade_outs_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  raise_exit(r.prev_screen);
  raise_exit(r.current_screen);
  return nullptr;
}
