// Two 1920x1080 30 fps clips through two component pipelines at once, as two video players would
// run them: A loops; after 2 s B starts on the layer above and fades in over it, driven by the
// players' own fade thread (do_fade_in, fade time 30) whose alpha_val the bench carries to B's
// renderer as the player's buffer wait does; both play to the end of the run. Above them the
// overlay layers run as on stage: the colour wash in front, a 1920x1080 RGBA PNG overlay (number
// 201) and the master dimmer, all partly transparent, kept by the real update_dim_color and
// update_png threads. Counts frames handed to the renderers, skipped as late, and shown late
// (more than 20 ms after their time), on the first N cores of the machine, with the CPU of the
// process and of its thread groups.
// Each figure is taken with the CPU compositor and then the GPU one (OpenGL ES; llvmpipe here),
// the GL driver's threads counted apart, with the bytes uploaded to textures per composition.
// Two video renderers are measured: the real one on the headless 1920x1080 compositor, and a stand-in
// that takes each frame at once (decode, pacing and tunnels only; the overlays are still composed).
//
//   vistrane-bench-video-crossfade [seconds (10)] [cores (2)] [screen|null|both|loop (both)]
//                                  [overlays|bare (overlays)] [clip (high-bframes-1080p) | all]
//                                  [cpu|gpu|both (both)]
//
// Clips are those of clip_table() (bench_util.h). "loop" plays A alone for the whole run (no B, no
// fade) on the real renderer: the CPU of a playing loop, to set beside ffmpeg decoding the same
// clip in real time on the same cores (printed as a command line to run).
// XFADE_NO_CARRY=1 runs the fade thread without carrying its alpha to the renderer (B stays
// hidden), to tell the cost of the alpha changes from that of the pictures; XFADE_SNAPSHOT=path.png
// writes the composed screen at the end of each run.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <thread>

#include "bench_util.h"
#include "defines.h"
#include "dim_color.h"
#include "dispmanx/dispmanx.h"
#include "io/board.h"
#include "media_png.h"
#include "omx/video_scheduler.h"
#include "pipeline.h"
#include "png_overlay.h"
#include "time.h"

namespace vt::video::bench {
namespace {

constexpr uint8_t kOverlayPng = 201;  // internal overlay folder: /image/png/201_*.png
constexpr uint32_t kFadeTime = 30;    // time_val of the cue: 255 steps of 30 x 312 us, about 2.4 s

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t this_tid() { return pid_t(syscall(SYS_gettid)); }

// CPU seconds of every thread of the process now, by thread id (from /proc/self/task).
std::map<pid_t, double> thread_cpu() {
  std::map<pid_t, double> out;
  static const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    if (!p) continue;
    unsigned long long ut = 0, st = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      out[pid_t(std::atoi(e->d_name))] = double(ut + st) / tick;
  }
  closedir(d);
  return out;
}

// Threads of the GL driver (Mesa's llvmpipe rasteriser here, a GPU driver's helpers on a board),
// by the names the driver gives them, counted apart from the player's.
std::set<pid_t> gl_driver_threads() {
  std::set<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
    if (!f) continue;
    char name[32] = {};
    const bool got = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    static const char* const kDriver[] = {"llvmpipe", "lp:", "gallium", "glthread", "v3d", "mesa", "disk$", "gdrv"};
    for (const char* k : kDriver)
      if (got && std::strncmp(name, k, std::strlen(k)) == 0) out.insert(pid_t(std::atoi(e->d_name)));
  }
  closedir(d);
  return out;
}

std::set<pid_t> thread_ids() {
  std::set<pid_t> s;
  for (const auto& [tid, cpu] : thread_cpu()) s.insert(tid);
  return s;
}

// Threads the process runs outside the pipelines, for the CPU breakdown.
std::set<pid_t> g_compositor_tids;  // display engine (compositor and snapshot threads)
std::set<pid_t> g_overlay_tids;     // update_dim_color and update_png

// Overlay values of the run: every layer on and partly transparent.
void set_overlay_state() {
  pthread_mutex_lock(&dmx_mutex);
  dimmer = 64;  // dimmer layer: black at 64/255 over everything
  color_r = 200;
  color_g = 40;
  color_b = 120;
  color_a = 100;
  color_flag = 1;  // wash in front of the pictures
  png_alpha = 128;
  png_select = kOverlayPng;
  pthread_mutex_unlock(&dmx_mutex);
}

// The overlay layers as start-up builds them, with their two threads, on a temporary root that
// holds the internal pictures and overlay 201: a full-screen picture with alpha everywhere between
// 64 and 255, so every pixel of the layer is blended. Returns once overlay 201 is on screen.
// Result: false when a picture cannot be written.
bool start_overlays(const std::string& root) {
  std::filesystem::create_directories(root + "/image/png");
  std::string error;
  if (!vt::media::make_internal_png(root + "/image", &error)) {
    std::fprintf(stderr, "make_internal_png: %s\n", error.c_str());
    return false;
  }
  vt::media::Picture pic(1920, 1080);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      uint8_t* p = pic.at(x, y);
      p[0] = uint8_t(x / 8), p[1] = uint8_t(y / 5), p[2] = uint8_t(255 - x / 8), p[3] = uint8_t(64 + (x + y) % 192);
    }
  pic.fill_rect(100, 100, 400, 200, vt::media::Rgba{255, 255, 255, 255});
  if (!vt::media::write_png(root + "/image/png/201_bench_overlay.png", pic, vt::media::PngKind::Rgba, &error)) {
    std::fprintf(stderr, "write_png: %s\n", error.c_str());
    return false;
  }
  io::Config c;
  c.root = root;
  if (!io::configure(c)) return false;
  // The overlay modules print their set-up and loader lines; keep the figures readable.
  std::fflush(stdout);
  FILE* saved = stdout;
  FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull) stdout = devnull;
  const std::set<pid_t> before = thread_ids();
  dim_color_init();
  set_overlay_state();
  pthread_t dim_thread, png_thread;
  pthread_create(&dim_thread, nullptr, update_dim_color, nullptr);
  pthread_create(&png_thread, nullptr, update_png, nullptr);
  pthread_detach(dim_thread);
  pthread_detach(png_thread);
  // Loaded, then shown: the overlay thread wrote it to pngresource2, showed it and swapped the
  // pair, so the resource the next picture goes to is pngresource1 again.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  bool shown = false;
  while (!shown && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    shown = cur_pngres.load() == pngresource1.load() && gotpng_flag.load(std::memory_order_acquire) == 0;
  }
  vt::dispmanx::capture();  // the composed scene with every overlay
  std::fflush(stdout);
  stdout = saved;
  if (devnull) std::fclose(devnull);
  for (pid_t t : thread_ids())
    if (!before.count(t)) g_overlay_tids.insert(t);
  if (!shown) std::fprintf(stderr, "overlay %d was not shown within 20 s\n", kOverlayPng);
  return shown;
}

struct Result {
  double cpu = 0;  // process CPU time over the run, in seconds
  double cpu_compositor = 0, cpu_overlay = 0, cpu_feeders = 0, cpu_components = 0, cpu_busiest = 0;
  double cpu_gl = 0;       // the GL driver's threads (GPU renderer)
  uint64_t uploaded = 0;   // bytes uploaded to GPU textures over the run
  uint64_t readbacks = 0;  // GPU screens read back over the run (the bench's own looks at it)
  vt::omx::SchedulerTotals totals;
  uint64_t on_screen = 0;
  uint64_t compositions = 0;
  int elements = 0;  // on screen at the end: both videos and the three overlay layers
  int alpha_changes = 0;
  double alpha_wait_mean_ms = 0, alpha_wait_max_ms = 0;  // OMX_SetConfig of B's alpha, call to return
  std::vector<double> skip_at, late_at;                  // seconds after the start of the run
  double b_start = 0, fade_start = 0, fade_end = 0;
  double seconds = 0;
  double expected_frames = 0;
};

uint64_t compositions_now() {
  vt::dispmanx::Probe p;
  return vt::dispmanx::probe(0, 0, &p) ? p.frame : 0;
}

Result run(const std::vector<uint8_t>& a_bytes, const std::vector<uint8_t>& b_bytes, double seconds,
           bool with_b = true) {
  vt::omx::reset_scheduler_totals();
  const uint64_t screen0 = vt::omx::frames_presented();
  const uint64_t comp0 = compositions_now();
  const uint64_t up0 = vt::dispmanx::composition_counters().bytes_uploaded;
  const uint64_t rb0 = vt::dispmanx::composition_counters().readbacks;
  vt::test::VideoPipeline a, b;
  a.layer = 5;
  b.layer = 6;
  b.alpha = 0;
  std::atomic<bool> stop_a{false}, stop_b{false}, stop_alpha{false};
  std::atomic<pid_t> tid_a{0}, tid_b{0}, tid_alpha{0};
  std::atomic<int> alpha_changes{0};
  double alpha_wait_sum = 0, alpha_wait_max = 0;  // carry thread only until it is joined
  const bool carry_alpha = !std::getenv("XFADE_NO_CARRY");
  const std::set<pid_t> tids0 = thread_ids();
  const std::map<pid_t, double> tcpu0 = thread_cpu();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto since = [&](Clock::time_point t) { return ms(t - t0) / 1000.0; };
  // When skips and late frames happen, to line them up with B's start and the fade.
  std::vector<double> skip_at, late_at;
  std::atomic<bool> stop_watch{false};
  std::thread watch([&] {
    vt::omx::SchedulerTotals seen;
    while (!stop_watch) {
      // Coarse enough to cost the figures nothing, fine enough to line skips up with the fade.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const vt::omx::SchedulerTotals now = vt::omx::scheduler_totals();
      for (uint64_t i = seen.dropped; i < now.dropped; ++i) skip_at.push_back(since(Clock::now()));
      for (uint64_t i = seen.late; i < now.late; ++i) late_at.push_back(since(Clock::now()));
      seen = now;
    }
  });
  if (!a.build()) std::exit(1);
  std::thread feed_a([&] {
    tid_a = this_tid();
    a.feed(a_bytes, 1000000, &stop_a);
  });
  // The figures of the run so far; `feeders` are the threads that feed and carry the alpha.
  auto figures = [&](std::initializer_list<pid_t> feeders) {
    Result r;
    r.cpu = cpu_seconds() - cpu0;
    const std::map<pid_t, double> tcpu1 = thread_cpu();
    r.totals = vt::omx::scheduler_totals();
    r.on_screen = vt::omx::frames_presented() - screen0;
    r.compositions = compositions_now() - comp0;
    r.elements = vt::dispmanx::element_count();
    const std::set<pid_t> gl = gl_driver_threads();
    r.uploaded = vt::dispmanx::composition_counters().bytes_uploaded - up0;
    r.readbacks = vt::dispmanx::composition_counters().readbacks - rb0;
    for (const auto& [tid, c1] : tcpu1) {
      auto old = tcpu0.find(tid);
      const double c = c1 - (old != tcpu0.end() ? old->second : 0.0);
      if (gl.count(tid)) {
        r.cpu_gl += c;
        continue;
      }
      if (g_compositor_tids.count(tid))
        r.cpu_compositor += c;
      else if (g_overlay_tids.count(tid))
        r.cpu_overlay += c;
      else if (std::find(feeders.begin(), feeders.end(), tid) != feeders.end())
        r.cpu_feeders += c;
      else if (!tids0.count(tid))
        r.cpu_components += c;
      if (!g_compositor_tids.count(tid)) r.cpu_busiest = std::max(r.cpu_busiest, c);
    }
    return r;
  };
  auto end_watch = [&](Result& r) {
    stop_watch = true;
    watch.join();
    r.skip_at = skip_at;
    r.late_at = late_at;
  };
  if (!with_b) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
    Result r = figures({tid_a.load()});
    r.seconds = ms(Clock::now() - t0) / 1000.0;
    r.expected_frames = 30.0 * r.seconds;
    end_watch(r);
    stop_a = true;
    feed_a.join();
    a.teardown();
    return r;
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
  const auto tb = Clock::now();
  if (!b.build()) std::exit(1);
  std::thread feed_b([&] {
    tid_b = this_tid();
    b.feed(b_bytes, 1000000, &stop_b);
  });
  // B's first format is in and its renderer runs: the players' fade thread ramps alpha_val[B];
  // the player carries each change to its renderer between buffers, looking every 1 ms.
  while (!b.port_settings) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  static TIME_DATA_TYPE_T fade;
  pthread_mutex_lock(&dmx_mutex);
  alpha_val[VIDEO_B] = 0;
  time_quit[VIDEO_B] = 0;
  time_val = kFadeTime;
  fade.source = image_source;
  fade.select = image_select;
  pthread_mutex_unlock(&dmx_mutex);
  fade.time = kFadeTime;
  fade.current_screen = VIDEO_B;
  fade.prev_screen = VIDEO_A;
  std::thread carry([&] {
    tid_alpha = this_tid();
    uint8_t shown = 0;
    while (!stop_alpha) {
      pthread_mutex_lock(&dmx_mutex);
      const uint8_t want = alpha_val[VIDEO_B];
      pthread_mutex_unlock(&dmx_mutex);
      if (want != shown && carry_alpha) {
        const auto c0 = Clock::now();
        b.set_alpha(want);
        const double w = ms(Clock::now() - c0);
        alpha_wait_sum += w;
        alpha_wait_max = std::max(alpha_wait_max, w);
        shown = want;
        ++alpha_changes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  pthread_t fade_thread;
  const double fade_start = since(Clock::now());
  pthread_create(&fade_thread, nullptr, do_fade_in, &fade);
  pthread_join(fade_thread, nullptr);
  const double fade_end = since(Clock::now());
  std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
  const auto t1 = Clock::now();
  Result r = figures({tid_a.load(), tid_b.load(), tid_alpha.load()});
  // For a look at the composed scene: XFADE_SNAPSHOT=path.png.
  if (const char* snap = std::getenv("XFADE_SNAPSHOT")) vt::dispmanx::write_snapshot(snap);
  r.seconds = ms(t1 - t0) / 1000.0;
  r.expected_frames = 30.0 * (ms(t1 - t0) + ms(t1 - tb)) / 1000.0;
  stop_alpha = true;
  carry.join();
  r.alpha_changes = alpha_changes;
  r.alpha_wait_mean_ms = r.alpha_changes ? alpha_wait_sum / r.alpha_changes : 0;
  r.alpha_wait_max_ms = alpha_wait_max;
  end_watch(r);
  r.b_start = since(tb);
  r.fade_start = fade_start;
  r.fade_end = fade_end;
  stop_a = true;
  stop_b = true;
  feed_a.join();
  feed_b.join();
  b.teardown();
  a.teardown();
  return r;
}

void print(const char* name, const Result& r) {
  std::printf(
      "%-30s %5.1f s  due ~%4.0f  handed on %4llu  skipped %3llu  late %3llu  max late %5.1f ms  on screen "
      "%4llu  CPU %3.0f%% of one core\n",
      name, r.seconds, r.expected_frames, (unsigned long long)r.totals.presented, (unsigned long long)r.totals.dropped,
      (unsigned long long)r.totals.late, r.totals.max_late_us / 1000.0, (unsigned long long)r.on_screen,
      100.0 * r.cpu / r.seconds);
  auto pc = [&](double c) { return 100.0 * c / r.seconds; };
  std::printf(
      "%-30s compositor %3.0f%% (%llu compositions, %.1f ms CPU each)  overlay threads %4.1f%%  feeders + "
      "alpha %4.1f%%  decode/schedule/render %3.0f%% (busiest thread %3.0f%%)  alpha changes %d  elements %d\n",
      "", pc(r.cpu_compositor), (unsigned long long)r.compositions,
      r.compositions ? 1000.0 * r.cpu_compositor / double(r.compositions) : 0.0, pc(r.cpu_overlay), pc(r.cpu_feeders),
      pc(r.cpu_components), pc(r.cpu_busiest), r.alpha_changes, r.elements);
  std::printf("%-30s alpha change (OMX_SetConfig on B's renderer): mean %.1f ms, max %.1f ms\n", "",
              r.alpha_wait_mean_ms, r.alpha_wait_max_ms);
  if (vt::dispmanx::active_render() == vt::dispmanx::Render::Gpu)
    std::printf(
        "%-30s GL driver threads %3.0f%%, the process outside them %3.0f%%; uploaded %.1f MB per composition; %llu "
        "screens read back\n",
        "", pc(r.cpu_gl), pc(r.cpu - r.cpu_gl),
        r.compositions ? double(r.uploaded) / double(r.compositions) / 1e6 : 0.0, (unsigned long long)r.readbacks);
  if (r.skip_at.empty() && r.late_at.empty()) return;
  std::printf("%-30s B built at %.2f s, fade %.2f..%.2f s;", "", r.b_start, r.fade_start, r.fade_end);
  // The first few of each; a debug build skips hundreds.
  constexpr size_t kShown = 12;
  for (size_t i = 0; i < std::min(kShown, r.skip_at.size()); ++i) std::printf(" skip %.2f s", r.skip_at[i]);
  if (r.skip_at.size() > kShown) std::printf(" (+%zu skips)", r.skip_at.size() - kShown);
  for (size_t i = 0; i < std::min(kShown, r.late_at.size()); ++i) std::printf(" late %.2f s", r.late_at[i]);
  if (r.late_at.size() > kShown) std::printf(" (+%zu late)", r.late_at.size() - kShown);
  std::printf("\n");
}

}  // namespace
}  // namespace vt::video::bench

int main(int argc, char** argv) {
  using namespace vt::video::bench;
  const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 10.0;
  const int cores = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string mode = argc > 3 ? argv[3] : "both";
  const bool overlays = !(argc > 4 && std::strcmp(argv[4], "bare") == 0);
  const std::string which = argc > 5 ? argv[5] : "high-bframes-1080p";
  const std::string renderers = argc > 6 ? argv[6] : "both";
  std::vector<ClipKind> clips;
  for (const ClipKind& k : clip_table())
    if (which == "all" || which == k.name) clips.push_back(k);
  if (clips.empty()) {
    std::fprintf(stderr, "no clip named %s\n", which.c_str());
    return 2;
  }
  // Clips first, on every core; the measurement on the limited set.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> bytes;
  for (const ClipKind& k : clips)
    bytes.emplace_back(read_file(bench_clip(k, 300, 30, 0)), read_file(bench_clip(k, 300, 30, 1)));
  const int kept = cores > 0 ? limit_cpus(cores) : usable_cpus();
  const std::set<pid_t> before_output = thread_ids();
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 1;
  vt::dispmanx::capture();  // the compositor thread runs
  for (pid_t t : thread_ids())
    if (!before_output.count(t)) g_compositor_tids.insert(t);
  const std::string root = std::filesystem::temp_directory_path() / ("vt-crossfade-bench-" + std::to_string(getpid()));
  if (overlays && !start_overlays(root)) return 1;
  bool ok = true;
  std::vector<vt::dispmanx::Render> render_list;
  if (renderers != "gpu") render_list.push_back(vt::dispmanx::Render::Cpu);
  if (renderers != "cpu") render_list.push_back(vt::dispmanx::Render::Gpu);
  for (vt::dispmanx::Render render : render_list)
    for (size_t i = 0; i < clips.size(); ++i) {
      if (!vt::dispmanx::set_render(render)) continue;
      const auto& [a_bytes, b_bytes] = bytes[i];
      const ClipKind& k = clips[i];
      std::printf("clip %s (%dx%d 30 fps%s%s), %s on %d cores, 1920x1080 screen, %s, %s renderer:\n", k.name, k.width,
                  k.height, *k.profile ? ", " : "", k.profile,
                  mode == "loop" ? "A looping alone" : "B fading in over A", kept,
                  overlays ? "colour wash 100 in front, PNG overlay 201 at 128, dimmer 64" : "no overlay layers",
                  render == vt::dispmanx::Render::Gpu ? "GPU" : "CPU");
      if (mode == "null" || mode == "both") {
        auto null_render = [] { return std::shared_ptr<vt::omx::Component>(std::make_shared<NullRender>()); };
        vt::omx::register_factory("video_render", null_render);
        const Result r = run(a_bytes, b_bytes, seconds);
        vt::omx::register_factory("video_render", nullptr);
        print("decode + schedule (no render)", r);
        ok = ok && r.totals.dropped == 0 && r.totals.late == 0;
      }
      if (mode == "screen" || mode == "both") {
        const Result r = run(a_bytes, b_bytes, seconds);
        print("with video_render", r);
        ok = ok && r.totals.dropped == 0 && r.totals.late == 0;
      }
      if (mode == "loop") {
        const Result r = run(a_bytes, b_bytes, seconds, false);
        print("one clip looping, video_render", r);
        std::printf(
            "%-30s anchor: taskset -c <the same %d cores> ffmpeg -threads %d -re -stream_loop -1 -i %s -t %.0f "
            "-f null -\n",
            "", kept, kept, bench_clip(k, 300, 30, 0).c_str(), seconds);
        ok = ok && r.totals.dropped == 0 && r.totals.late == 0;
      }
    }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::fflush(stdout);
  // The overlay threads never return; leave without running static destructors under them.
  _exit(ok ? 0 : 1);
}
