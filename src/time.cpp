#include "time.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "defines.h"
#include "io/board.h"
#include "player_common.h"

void TIMER_Init() {
  int fd = io::open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    printf("can't open /dev/mem - need root ?\n");
    exit(-1);
  }
  void* map = io::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, ST_BASE);
  io::close(fd);
  if (map == MAP_FAILED) {
    printf("mmap error %ld\n", reinterpret_cast<long>(map));
    exit(-1);
  }
  TIMER_registers = reinterpret_cast<volatile int64_t*>(static_cast<uint8_t*>(map) + TIMER_OFFSET);
}

int64_t TIMER_GetSysTick() {
  // The two words are read separately; read the high word again to catch a wrap of the low word.
  // Acquire loads keep the three reads in order on weakly ordered CPUs (the page's writer stores
  // with release).
  auto* words = reinterpret_cast<volatile uint32_t*>(TIMER_registers);
  uint32_t hi = __atomic_load_n(&words[1], __ATOMIC_ACQUIRE);
  uint32_t lo = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
  uint32_t hi2 = __atomic_load_n(&words[1], __ATOMIC_ACQUIRE);
  if (hi2 != hi) {
    lo = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
    hi = hi2;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

// ---- Fades

namespace vt::players {
namespace {
FadeHooks fade_hooks;
}
void set_fade_hooks(const FadeHooks& hooks) { fade_hooks = hooks; }
void clear_fade_hooks() { fade_hooks = FadeHooks{}; }
}  // namespace vt::players

namespace {

using vt::players::fade_hooks;

// Sub-steps are paced against absolute deadlines, so a long fade lasts T x 312 us per step and
// not that plus the wake-up cost of every sleep.
struct SubStepClock {
  timespec next{};

  SubStepClock() { clock_gettime(CLOCK_MONOTONIC, &next); }

  void sleep_one() {
    next.tv_nsec += vt::players::kFadeSubStepNs;
    if (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    if (fade_hooks.sleep_until) {
      fade_hooks.sleep_until(next);
      return;
    }
    // After a stall of more than 100 ms (a suspended machine, a debugger) start afresh instead
    // of racing through the missed sub-steps.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long behind = (now.tv_sec - next.tv_sec) * 1'000'000'000LL + (now.tv_nsec - next.tv_nsec);
    if (behind > 100'000'000LL) {
      next = now;
      return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
};

// One ramp of alpha_val[S] towards `end`; true when it reached it, false when it was stopped.
bool fade_ramp(TIME_DATA_TYPE_T* rec, bool fade_in, uint8_t end) {
  const uint8_t s = rec->current_screen;
  uint32_t time_count = rec->time;
  uint32_t time_counter = 0;
  int skip_count = 0;

  pthread_mutex_lock(&dmx_mutex);
  uint8_t x = alpha_val[s];
  if (fade_in) time_quit[rec->prev_screen] = 1;
  pthread_mutex_unlock(&dmx_mutex);
  if (fade_in) printf("fade in thread starting alpha = %d  current screen = %d\n", x, s);

  SubStepClock clock;
  while (x != end) {
    while (time_counter < time_count) {
      pthread_mutex_lock(&dmx_mutex);
      uint8_t source = image_source;
      uint8_t select = image_select;
      uint32_t tv = time_val;
      uint8_t quit = fade_in ? time_quit[s].load() : 0;
      pthread_mutex_unlock(&dmx_mutex);
      if (source != rec->source || select != rec->select || quit == 1) return false;
      if (tv != rec->time) {
        rec->time = tv;
        time_count = tv;
      }
      clock.sleep_one();
      ++time_counter;
    }
    time_counter = 0;

    x = fade_in ? x + 1 : x - 1;

    bool write = true;
    if (time_count < 30) {
      if (skip_count == 0) {
        if (time_count <= 7)
          skip_count = 5;
        else if (time_count <= 11)
          skip_count = 4;
        else if (time_count <= 15)
          skip_count = 3;
        else
          skip_count = 2;
      }
      --skip_count;
      write = skip_count == 0 || x == end;
    }
    if (write) {
      pthread_mutex_lock(&dmx_mutex);
      alpha_val[s] = x;
      pthread_mutex_unlock(&dmx_mutex);
      if (fade_hooks.published) fade_hooks.published(s, x);
    }
  }
  return true;
}

}  // namespace

void* do_fade_in(void* time_data) {
  auto* rec = static_cast<TIME_DATA_TYPE_T*>(time_data);
  if (fade_ramp(rec, true, 255)) retire_start(rec->prev_screen, rec->prev_start);
  return nullptr;
}

void* do_fade_out(void* time_data) {
  auto* rec = static_cast<TIME_DATA_TYPE_T*>(time_data);
  if (fade_ramp(rec, false, 0)) {
    pthread_mutex_lock(&flag_mutex);
    exit_flag[rec->prev_screen] = 1;
    exit_flag[rec->current_screen] = 1;
    pthread_mutex_unlock(&flag_mutex);
  }
  return nullptr;
}

int vt::players::start_fade_or_cut(uint8_t slot, const IMAGE_DATA_TYPE_T& data, TIME_DATA_TYPE_T& time_d,
                                   pthread_t& fade_thread) {
  if (data.time != 0) {
    time_d.current_screen = slot;
    time_d.prev_screen = data.previous_screen;
    time_d.prev_start = data.previous_start;
    time_d.source = data.source;
    time_d.select = data.select;
    time_d.time = data.time;
    pthread_mutex_lock(&dmx_mutex);
    time_quit[slot] = 0;
    pthread_mutex_unlock(&dmx_mutex);
    const int rc = fade_hooks.start_thread ? fade_hooks.start_thread(&fade_thread, do_fade_in, &time_d)
                                           : pthread_create(&fade_thread, nullptr, do_fade_in, &time_d);
    if (rc == 0) return 1;
    // Without its fade the picture would stay transparent and the previous one would never
    // leave: cut in instead, as the blackout cuts when its fade cannot start.
    printf("cannot start fade in thread (error %d) - cutting in\n", rc);
    pthread_mutex_lock(&dmx_mutex);
    alpha_val[slot] = 255;
    pthread_mutex_unlock(&dmx_mutex);
  }
  retire_start(data.previous_screen, data.previous_start);
  return 0;
}
