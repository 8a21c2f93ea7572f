// Player figures: fade durations against their nominal length, and the CPU the player threads
// themselves spend holding a still, looping a clip and holding a video frame (the video figures
// are reported without a target: the 1 ms bounded waits set them).
//
//   vistrane-bench-players [--quick]
//
// Prints one line per figure with its target; exit status 1 when a target is missed.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "defines.h"
#include "dispmanx/dispmanx.h"
#include "io/board.h"
#include "jpeg.h"
#include "media_h264.h"
#include "media_jpeg.h"
#include "newnewvideo.h"
#include "time.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool all_ok = true;

void report(const char* what, double value, const char* unit, double limit, bool below, const char* target) {
  bool ok = below ? value <= limit : value >= limit;
  all_ok = all_ok && ok;
  printf("%-44s %10.3f %-4s target %s  %s\n", what, value, unit, target, ok ? "ok" : "MISSED");
  fflush(stdout);
}

double thread_cpu_s(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void raise_exit(uint8_t slot) {
  pthread_mutex_lock(&flag_mutex);
  exit_flag[slot] = 1;
  pthread_mutex_unlock(&flag_mutex);
}

void fade_duration(uint32_t t, double tolerance) {
  pthread_mutex_lock(&dmx_mutex);
  image_source = 1;
  image_select = 1;
  time_val = t;
  alpha_val[JPEG_A] = 0;
  pthread_mutex_unlock(&dmx_mutex);
  TIME_DATA_TYPE_T rec{};
  rec.time = t;
  rec.source = 1;
  rec.select = 1;
  rec.prev_screen = NO_IMAGE;
  rec.current_screen = JPEG_A;
  auto t0 = Clock::now();
  pthread_t th;
  pthread_create(&th, nullptr, do_fade_in, &rec);
  pthread_join(th, nullptr);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  double nominal = 255.0 * t * 312e-6;
  char what[64], target[64];
  snprintf(what, sizeof what, "fade T=%u duration (nominal %.3f s)", t, nominal);
  snprintf(target, sizeof target, "within %.0f%%", tolerance * 100);
  report(what, took, "s", nominal * (1 + tolerance), true, target);
  report("  deviation", 100.0 * (took - nominal) / nominal, "%", tolerance * 100, true, target);
}

// CPU of one player thread over `window` once `ready` holds.
struct CpuFigure {
  double thread_pct = 0;
  double process_pct = 0;
};

CpuFigure measure(pthread_t player, std::chrono::seconds window) {
  double c0 = thread_cpu_s(player), p0 = process_cpu_s();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {100.0 * (thread_cpu_s(player) - c0) / wall, 100.0 * (process_cpu_s() - p0) / wall};
}

IMAGE_DATA_TYPE_T record(const char* path, int32_t layer, uint32_t time, uint8_t prev) {
  IMAGE_DATA_TYPE_T r{};
  snprintf(r.file_name, sizeof r.file_name, "%s", path);
  r.layer = layer;
  r.time = time;
  r.previous_screen = prev;
  r.source = 1;
  r.select = 1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  auto window = quick ? 2s : 5s;

  char tmpl[] = "/tmp/vt_players_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string root = tmpl;
  std::string img = root + "/image";
  mkdir(img.c_str(), 0755);
  io::Config cfg;
  cfg.board = io::Board::Emulated;
  cfg.root = root;
  io::configure(cfg);
  vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "");
  vt::dispmanx::set_mode(1920, 1080);

  // Fades.
  fade_duration(30, 0.02);
  if (!quick) fade_duration(126, 0.01);

  // A still held on screen.
  {
    vt::media::Picture pic(1920, 1080, {200, 120, 40, 255});
    for (int y = 0; y < 1080; y += 4) pic.fill_rect(0, y, 1920, 2, {20, 60, 200, 255});
    vt::media::write_jpeg(img + "/still.jpg", pic, 90);
    IMAGE_DATA_TYPE_T rec = record("/image/still.jpg", 5, 0, NO_IMAGE);
    exit_flag[JPEG_A] = 0;
    pthread_t th;
    pthread_create(&th, nullptr, jpeg_decode_a, &rec);
    wait_until([] { return vt::dispmanx::element_count() > 0; }, 30s);
    std::this_thread::sleep_for(500ms);
    CpuFigure f = measure(th, window);
    report("still held: player thread CPU", f.thread_pct, "%", 2.0, true, "< 2% of a core");
    printf("%-44s %10.3f %%\n", "still held: whole process CPU", f.process_pct);
    raise_exit(JPEG_A);
    pthread_join(th, nullptr);
  }

  // Video: a 1920x1080 30 fps clip playing, then held on its last frame.
  {
    vt::media::ClipOptions clip_options;
    clip_options.width = 1920;
    clip_options.height = 1080;
    clip_options.fps = 30;
    clip_options.frames = 90;
    std::string err;
    if (!vt::media::write_h264_clip(img + "/clip.h264", clip_options, &err)) {
      fprintf(stderr, "clip: %s\n", err.c_str());
      return 2;
    }
    // Looping first: the feeding loop runs, waiting for free input buffers.
    pthread_mutex_lock(&dmx_mutex);
    play_flag = 0;
    freeze_flag = 1;
    devamp_flag = 0;
    pthread_mutex_unlock(&dmx_mutex);
    IMAGE_DATA_TYPE_T rec = record("/image/clip.h264", 6, 0, NO_IMAGE);
    exit_flag[VIDEO_A] = 0;
    vampdone_flag_a = 0;
    pthread_t th;
    pthread_create(&th, nullptr, video_decode_a, &rec);
    wait_until([] { return vt::dispmanx::element_count() > 0; }, 30s);
    std::this_thread::sleep_for(500ms);
    CpuFigure play = measure(th, window);
    printf("%-44s %10.3f %%\n", "clip looping: player thread CPU", play.thread_pct);
    printf("%-44s %10.3f %%\n", "clip looping: whole process CPU", play.process_pct);
    // Then play once with freeze: at its next end of file it plays out and holds the last frame.
    pthread_mutex_lock(&flag_mutex);
    play_flag = 1;
    pthread_mutex_unlock(&flag_mutex);
    // Held once the clip has played out (the holding loop raises vampdone).
    wait_until([] { return vampdone_flag_a.load() == 1; }, 120s);
    std::this_thread::sleep_for(300ms);
    CpuFigure held = measure(th, window);
    printf("%-44s %10.3f %%\n", "video frame held: player thread CPU", held.thread_pct);
    printf("%-44s %10.3f %%\n", "video frame held: whole process CPU", held.process_pct);
    raise_exit(VIDEO_A);
    pthread_join(th, nullptr);
  }

  std::string rm = "rm -rf '" + root + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
  return all_ok ? 0 : 1;
}
