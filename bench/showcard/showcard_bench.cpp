// Identify and test picture figures at 1080p: the process CPU while identify is off (its worker
// waits on a condition: nothing), while it is on (four pattern frames a second), and the time a
// test picture takes to reach the screen. Plain timed program; exit 1 when a target is missed.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "dispmanx/dispmanx.h"
#include "showcard/identify.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Process CPU as a share of one core over `seconds` of wall time, spent waiting on frames.
double cpu_share(double seconds) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t seen = 0;
  while (Clock::now() < end) seen = vt::dispmanx::wait_frame(seen, end);
  return (cpu_seconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  vt::dispmanx::reset_for_test();
  vt::dispmanx::set_mode(1920, 1080);
  bool ok = true;
  vt::showcard::set_identify(false, {});
  vt::showcard::wait_applied(Clock::now() + std::chrono::seconds(30));
  const double off = cpu_share(2.0);
  printf("identify off: %.2f %% of a core (target < 1 %%)\n", off * 100);
  ok = ok && off < 0.01;

  vt::showcard::set_identify(true, {"Stage left", "10.0.0.5", 1, 1, 4, 0});
  vt::showcard::wait_applied(Clock::now() + std::chrono::seconds(30));
  const uint64_t f0 = vt::showcard::identify_frames();
  const double on = cpu_share(4.0);
  const double rate = double(vt::showcard::identify_frames() - f0) / 4.0;
  printf("identify on: %.1f %% of a core at %.1f pattern frames/s (target < 25 %%, >= 3 frames/s)\n", on * 100, rate);
  ok = ok && on < 0.25 && rate >= 3;
  vt::showcard::set_identify(false, {});

  for (auto name : vt::showcard::test_picture_names()) {
    const auto t0 = Clock::now();
    (void)vt::showcard::show_test_picture(name);
    vt::showcard::wait_applied(t0 + std::chrono::seconds(30));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    printf("test picture %.*s on screen in %.1f ms (target < 250 ms)\n", int(name.size()), name.data(), ms);
    ok = ok && ms < 250;
  }
  vt::showcard::reset_for_test();
  return ok ? 0 : 1;
}
