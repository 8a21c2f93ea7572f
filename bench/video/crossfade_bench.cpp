// Two 1920x1080 30 fps clips through two component pipelines at once, as two video players would
// run them: A loops; after 2 s B starts on the layer above and fades in over 2 s while A goes on;
// both play to the end of the run. Counts frames handed to the renderers, skipped as late, and
// shown late (more than 20 ms after their time), on the first N cores of the machine.
// Two renderers are measured: the real one on the headless 1920x1080 compositor, and a stand-in
// that takes each frame at once (decode, pacing and tunnels only).
//
//   bench_video_crossfade [seconds (10)] [cores (2)] [screen|null|both (both)]
#include <sys/resource.h>

#include <cstring>
#include <thread>

#include "bench_util.h"
#include "dispmanx/dispmanx.h"
#include "omx/video_scheduler.h"
#include "video_pipeline.h"

namespace vt::video::bench {
namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double cpu = 0;  // process CPU time over the run, in seconds
  vt::omx::SchedulerTotals totals;
  uint64_t on_screen = 0;
  double seconds = 0;
  double expected_frames = 0;
};

void set_alpha(vt::video::test::VideoPipeline& p, OMX_U32 alpha) {
  OMX_CONFIG_DISPLAYREGIONTYPE r;
  vt::omx::init_struct(r);
  r.nPortIndex = 90;
  r.set = OMX_DISPLAY_SET_ALPHA;
  r.alpha = alpha;
  OMX_SetConfig(ilclient_get_handle(p.render), OMX_IndexConfigDisplayRegion, &r);
}

Result run(const std::vector<uint8_t>& a_bytes, const std::vector<uint8_t>& b_bytes, double seconds) {
  vt::dispmanx::reset_for_test();
  vt::omx::reset_scheduler_totals();
  const uint64_t screen0 = vt::omx::frames_presented();
  vt::video::test::VideoPipeline a, b;
  a.layer = 5;
  b.layer = 6;
  b.alpha = 0;
  std::atomic<bool> stop_a{false}, stop_b{false};
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (!a.build()) std::exit(1);
  std::thread feed_a([&] { a.feed(a_bytes, 1000000, &stop_a); });
  std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
  const auto tb = Clock::now();
  if (!b.build()) std::exit(1);
  std::thread feed_b([&] { b.feed(b_bytes, 1000000, &stop_b); });
  // Fade B in over 2 s, in 25 steps, as the fade thread ramps alpha_val.
  while (!b.port_settings) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int step = 1; step <= 25; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    set_alpha(b, OMX_U32(step * 255 / 25));
  }
  std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
  const auto t1 = Clock::now();
  Result r;
  r.cpu = cpu_seconds() - cpu0;
  r.totals = vt::omx::scheduler_totals();
  r.on_screen = vt::omx::frames_presented() - screen0;
  r.seconds = ms(t1 - t0) / 1000.0;
  r.expected_frames = 30.0 * (ms(t1 - t0) + ms(t1 - tb)) / 1000.0;
  stop_a = true;
  stop_b = true;
  feed_a.join();
  feed_b.join();
  b.teardown();
  a.teardown();
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("%-28s %5.1f s  due ~%4.0f  handed on %4llu  skipped %3llu  late %3llu  max late %5.1f ms  on screen "
              "%4llu  CPU %3.0f%% of one core\n",
              name, r.seconds, r.expected_frames, (unsigned long long)r.totals.presented,
              (unsigned long long)r.totals.dropped, (unsigned long long)r.totals.late, r.totals.max_late_us / 1000.0,
              (unsigned long long)r.on_screen, 100.0 * r.cpu / r.seconds);
}

}  // namespace
}  // namespace vt::video::bench

int main(int argc, char** argv) {
  using namespace vt::video::bench;
  const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 10.0;
  const int cores = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string mode = argc > 3 ? argv[3] : "both";
  // Clips first, on every core; the measurement on the limited set.
  const auto a_bytes = read_file(bench_clip(300, 30, 0));
  const auto b_bytes = read_file(bench_clip(300, 30, 1));
  const int kept = cores > 0 ? limit_cpus(cores) : usable_cpus();
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 1;
  std::printf("two 1920x1080 30 fps clips, B fading in over A, on %d cores:\n", kept);
  bool ok = true;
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
    print("with video_render, 1080p", r);
    ok = ok && r.totals.dropped == 0 && r.totals.late == 0;
  }
  return ok ? 0 : 1;
}
