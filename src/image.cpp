// Cue engine: the cue selection loop (update_image, update_image720) and the player slot
// rotation (image_jpeg, image_video, image_none). Everything in this file runs on the cue thread;
// the only state it shares with other threads is the shared control state of defines.h.
#include "image.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "defines.h"
#include "io/board.h"
#include "jpeg.h"
#include "media_resolve.h"
#include "names.h"
#include "newnewvideo.h"
#include "player_lines.h"
#include "time.h"

namespace {

using media_resolve::Variant;

constexpr useconds_t kIdleSleepUs = 5000;
constexpr size_t kPathSize = PATH_SIZE;
static_assert(kPathSize == media_resolve::kPathSize, "the scan and the cue loop share one path size");
constexpr const auto& file_table = vt::names::three_digits;

// ---- Cue loop state (cue thread only).
uint8_t new_source = 0;
uint8_t new_select = 0;
uint32_t new_time = 0;
uint8_t current_source = 0;
uint8_t current_select = 0;
char img_string[10];
char dir_name[kPathSize];  // "dirname": the folder being scanned, ending in "/"
char filename[kPathSize];

// ---- Slot rotation state (cue thread only).
pthread_t jpeg_thread_a, jpeg_thread_b, jpeg_thread_c;
pthread_t video_thread_a, video_thread_b, video_thread_c;
IMAGE_DATA_TYPE_T jpeg_data_a, jpeg_data_b, jpeg_data_c;
IMAGE_DATA_TYPE_T video_data_a, video_data_b, video_data_c;
int jpeg_a = 0, jpeg_b = 0, jpeg_c = 0;
int video_a = 0, video_b = 0, video_c = 0;
int jpeg_thread_index = 1;
int video_thread_index = 1;
uint8_t current_screen = NO_IMAGE;
uint8_t prev_screen = NO_IMAGE;
uint8_t prevprev_screen = NO_IMAGE;
int32_t current_layer = 5;
pthread_t fade_out_image;
int fade_out = 0;
uint8_t fade_out_screen = NO_IMAGE;  // the slot the last blackout fade-out ramps

constexpr int32_t kFirstLayer = 5;
// How long a cue waits for a blackout fade-out it cut short to end (it ends within a sub-step).
constexpr long kFadeOutEndNs = 100'000'000L;

struct Slot {
  uint8_t screen;
  pthread_t* thread;
  IMAGE_DATA_TYPE_T* data;
  int* used;
  void* (*routine)(void*);
};
const Slot kJpegSlots[3] = {
    {JPEG_A, &jpeg_thread_a, &jpeg_data_a, &jpeg_a, jpeg_decode_a},
    {JPEG_B, &jpeg_thread_b, &jpeg_data_b, &jpeg_b, jpeg_decode_b},
    {JPEG_C, &jpeg_thread_c, &jpeg_data_c, &jpeg_c, jpeg_decode_c},
};
const Slot kVideoSlots[3] = {
    {VIDEO_A, &video_thread_a, &video_data_a, &video_a, video_decode_a},
    {VIDEO_B, &video_thread_b, &video_data_b, &video_b, video_decode_b},
    {VIDEO_C, &video_thread_c, &video_data_c, &video_c, video_decode_c},
};

int default_starter(pthread_t* thread, void* (*routine)(void*), void* arg) {
  return pthread_create(thread, nullptr, routine, arg);
}
cue_test::ThreadStarter thread_starter = default_starter;
std::atomic<uint64_t> loop_cycles{0};

// Diagnostics go out at once: the line is what an operator (or a test) waits for.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void raise_exit(uint8_t screen) {
  pthread_mutex_lock(&flag_mutex);
  exit_flag[screen].store(1);
  pthread_mutex_unlock(&flag_mutex);
}

// The slot gets a new picture: its exit flag is cleared and its start counted together, so a late
// retire meant for the slot's previous picture (retire_start) no longer reaches it.
void begin_start(uint8_t screen) {
  pthread_mutex_lock(&flag_mutex);
  exit_flag[screen].store(0);
  slot_starts[screen].fetch_add(1);
  pthread_mutex_unlock(&flag_mutex);
}

bool is_video_screen(uint8_t screen) { return screen >= VIDEO_A && screen <= VIDEO_C; }

const Slot& next_slot(const Slot (&slots)[3], int& index) {
  const Slot* s;
  if (index == 1) {
    s = &slots[0];
    index = 2;
  } else if (index == 2) {
    s = &slots[1];
    index = 3;
  } else {
    s = &slots[2];
    index = 1;
  }
  return *s;
}

// The picture of the last blackout fade-out when the cue being taken cut that fade short: the
// blackout has forgotten it, so nothing else would tell it to leave. The fade-out is joined first;
// it ends within a sub-step once the console's numbers are no longer its own. One that runs on
// (a version picture is taken with the numbers unchanged) is left running, never waited for.
// Result NO_IMAGE when there is none.
uint8_t take_unfinished_fade_out() {
  if (fade_out != 1) return NO_IMAGE;
  const TIME_DATA_TYPE_T& rec = fade_time_val[fade_out_screen];
  if (rec.source == new_source && rec.select == new_select) return NO_IMAGE;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += kFadeOutEndNs;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_nsec -= 1'000'000'000L;
    ++deadline.tv_sec;
  }
  if (pthread_timedjoin_np(fade_out_image, nullptr, &deadline) != 0) return NO_IMAGE;
  fade_out = 0;
  const uint8_t s = fade_out_screen;
  fade_out_screen = NO_IMAGE;
  if (s == NO_IMAGE) return NO_IMAGE;
  pthread_mutex_lock(&dmx_mutex);
  const uint8_t alpha = alpha_val[s].load();
  pthread_mutex_unlock(&dmx_mutex);
  return alpha != 0 ? s : NO_IMAGE;  // a finished fade has told its picture to leave
}

// Takes a half-faded picture off the screen at once (its player applies the alpha within a few
// ms) and tells it to leave.
void retire_now(uint8_t screen) {
  pthread_mutex_lock(&dmx_mutex);
  alpha_val[screen].store(0);
  pthread_mutex_unlock(&dmx_mutex);
  raise_exit(screen);
}

enum class Kind { Still, Video };

void start_cue(Kind kind, const char* file) {
  // A blackout fade this cue cut short: its picture goes before the new one is up.
  if (const uint8_t ghost = take_unfinished_fade_out(); ghost != NO_IMAGE) retire_now(ghost);

  // The picture started three cues before this one leaves now.
  raise_exit(prevprev_screen);

  const uint8_t saved_current = current_screen;
  const uint8_t saved_prev = prev_screen;
  const uint8_t saved_prevprev = prevprev_screen;
  const int32_t saved_layer = current_layer;

  prevprev_screen = prev_screen;
  prev_screen = current_screen;

  // A video after a video cuts unless video cross-fades are enabled.
  if (kind == Kind::Video && xfade_flag.load() == 0 && is_video_screen(prev_screen)) new_time = 0;

  // Layer limit: no picture may reach the colour wash in front. This cue starts again on the
  // first layer, below the pictures still showing, so it cuts: the older pictures leave now and
  // the one showing leaves as soon as the new one is on screen (the new player's cut).
  if (current_layer >= COLOR_FRONT) {
    say("layer limit reached - cue starts again on layer %d\n", kFirstLayer);
    raise_exit(prevprev_screen);
    current_layer = kFirstLayer;
    new_time = 0;
  }

  const Slot& slot =
      kind == Kind::Still ? next_slot(kJpegSlots, jpeg_thread_index) : next_slot(kVideoSlots, video_thread_index);
  if (*slot.used == 1) {
    raise_exit(slot.screen);
    pthread_join(*slot.thread, nullptr);
    *slot.used = 0;
  }

  current_screen = slot.screen;

  IMAGE_DATA_TYPE_T& rec = *slot.data;
  snprintf(rec.file_name, sizeof rec.file_name, "%s", file);
  rec.source = new_source;
  rec.select = new_select;
  rec.layer = current_layer++;
  rec.previous_screen = prev_screen;
  rec.previous_start = slot_starts[prev_screen].load();
  rec.time = new_time;

  begin_start(slot.screen);

  if (int rc = thread_starter(slot.thread, slot.routine, &rec); rc != 0) {
    // Nothing new reaches the screen: keep the history on what is showing so the next cue
    // retires it as usual, and leave the slot free so no later join waits on it.
    say("cannot start player thread for %s (error %d) - picture unchanged\n", vt::names::printable(file).c_str(), rc);
    current_screen = saved_current;
    prev_screen = saved_prev;
    prevprev_screen = saved_prevprev;
    current_layer = saved_layer;
  } else {
    *slot.used = 1;
    // A still cut retires the picture two cues back at once.
    if (kind == Kind::Still && new_time == 0) raise_exit(prevprev_screen);
  }

  current_source = new_source;
  current_select = new_select;
}

// One cycle of the cue loop.
void cue_cycle(Variant variant, int& sn_flag_flag) {
  const media_resolve::VariantPaths& v = media_resolve::variant_paths(variant);
  pthread_mutex_lock(&dmx_mutex);
  new_source = image_source.load();
  new_select = image_select.load();
  new_time = time_val.load();
  pthread_mutex_unlock(&dmx_mutex);

  if (sn_flag.load() == 1) {
    if (sn_flag_flag == 0) {
      sn_flag_flag = 1;
      snprintf(filename, sizeof filename, "%s", media_resolve::kVersionPicture);
      new_time = 0;
      image_jpeg(filename);
    }
    usleep(kIdleSleepUs);
    return;
  }
  sn_flag_flag = 0;

  if (new_source == current_source && new_select == current_select) {
    usleep(kIdleSleepUs);
    return;
  }

  if (new_select == 0) {
    image_none();
    return;
  }

  memcpy(img_string, file_table[new_select].data(), 4);

  char open_path[kPathSize];
  media_resolve::cue_folder(variant, new_source, open_path, dir_name);
  DIR* d = io::opendir(open_path);

  if (d == nullptr) {
    say("%s\n", player_lines::kNoFolder);
    snprintf(filename, sizeof filename, "%s", v.error_picture);
  } else {
    snprintf(filename, sizeof filename, "%s", v.error_picture);
    const size_t dir_len = strlen(dir_name);
    const char* name = media_resolve::first_match(
        [d]() -> const char* {
          struct dirent* dir = io::readdir(d);
          return dir != nullptr ? dir->d_name : nullptr;
        },
        img_string, dir_len,
        [](const char* skipped) {
          say("%s\n", player_lines::line(player_lines::kNameTooLong, vt::names::printable(skipped).c_str()).c_str());
        });
    if (name != nullptr) {
      memcpy(filename, dir_name, dir_len);
      memcpy(filename + dir_len, name, strlen(name) + 1);
    }
    io::closedir(d);
  }

  say("The filename is: %s\n", vt::names::printable(filename).c_str());

  const media_resolve::CueKind kind = media_resolve::cue_kind(filename);
  if (kind == media_resolve::CueKind::Still) {
    image_jpeg(filename);
  } else if (kind == media_resolve::CueKind::Clip) {
    image_video(filename);
  } else {
    say("%s\n", player_lines::kInvalidType);
    snprintf(filename, sizeof filename, "%s", v.error_picture);
    image_jpeg(filename);
  }
}

void cue_loop(Variant v, const std::atomic<bool>* stop) {
  jpeg_thread_index = 1;
  video_thread_index = 1;
  jpeg_a = jpeg_b = jpeg_c = 0;
  video_a = video_b = video_c = 0;
  sn_flag.store(0);
  devamp_flag.store(0);
  int sn_flag_flag = 0;
  while (stop == nullptr || !stop->load()) {
    cue_cycle(v, sn_flag_flag);
    loop_cycles.fetch_add(1);
  }
}

}  // namespace

void* update_image(void* threadid) {
  cue_loop(Variant::V1080, nullptr);
  return nullptr;
}

void* update_image720(void* threadid) {
  cue_loop(Variant::V720, nullptr);
  return nullptr;
}

void image_jpeg(const char* filename) { start_cue(Kind::Still, filename); }

void image_video(const char* filename) { start_cue(Kind::Video, filename); }

void image_none() {
  say("image_none routine accessed...\n");
  pthread_mutex_lock(&flag_mutex);
  exit_flag[prevprev_screen].store(1);
  exit_flag[prev_screen].store(1);
  pthread_mutex_unlock(&flag_mutex);

  // A repeated blackout that cut the last fade-out short takes its picture on to black.
  uint8_t fading = current_screen;
  if (const uint8_t ghost = take_unfinished_fade_out(); ghost != NO_IMAGE) {
    if (fading == NO_IMAGE)
      fading = ghost;
    else
      retire_now(ghost);
  }

  if (new_time == 0) {
    raise_exit(fading);
  } else {
    if (fade_out == 1) {
      pthread_join(fade_out_image, nullptr);
      fade_out = 0;
    }
    TIME_DATA_TYPE_T& rec = fade_time_val[fading];
    rec.current_screen = fading;
    rec.prev_screen = NO_IMAGE;
    rec.time = new_time;
    rec.select = new_select;
    rec.source = new_source;
    if (int rc = thread_starter(&fade_out_image, do_fade_out, &rec); rc != 0) {
      // Without its fade the picture would stay: cut to black instead.
      say("cannot start fade out thread (error %d) - cutting to black\n", rc);
      raise_exit(fading);
    } else {
      fade_out = 1;
      fade_out_screen = fading;
    }
  }

  vampdone_flag_a.store(1);
  vampdone_flag_b.store(1);
  vampdone_flag_c.store(1);

  current_screen = NO_IMAGE;
  prev_screen = NO_IMAGE;
  prevprev_screen = NO_IMAGE;
  current_layer = kFirstLayer;

  current_source = new_source;
  current_select = new_select;
}

uint64_t cue_loop_passes() { return loop_cycles.load(); }

namespace cue_test {

void run_loop(bool variant720, const std::atomic<bool>& stop) {
  cue_loop(variant720 ? Variant::V720 : Variant::V1080, &stop);
}

uint64_t cycles() { return loop_cycles.load(); }

int32_t current_layer() { return ::current_layer; }

void set_current_layer(int32_t layer) { ::current_layer = layer; }

void set_thread_starter(ThreadStarter starter) { thread_starter = starter != nullptr ? starter : default_starter; }

void reset() {
  for (const Slot* slots : {kJpegSlots, kVideoSlots}) {
    for (int i = 0; i < 3; ++i) {
      const Slot& s = slots[i];
      if (*s.used == 1) {
        raise_exit(s.screen);
        pthread_join(*s.thread, nullptr);
        *s.used = 0;
      }
    }
  }
  if (fade_out == 1) {
    pthread_join(fade_out_image, nullptr);
    fade_out = 0;
  }
  fade_out_screen = NO_IMAGE;
  for (auto& e : exit_flag) e.store(0);
  jpeg_thread_index = video_thread_index = 1;
  current_screen = prev_screen = prevprev_screen = NO_IMAGE;
  ::current_layer = kFirstLayer;
  current_source = current_select = 0;
  new_source = new_select = 0;
  new_time = 0;
  thread_starter = default_starter;
}

}  // namespace cue_test
