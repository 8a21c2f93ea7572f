// Where a check's time goes, one file at a time on this thread: the default inspection and the
// deep one of each file given, in ms per file (best of the runs).
//
//   vistrane-bench-inspect FILE... [--runs N (20)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inspect.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best time of `runs` inspections of `path`, in ms.
double best_ms(const std::string& path, bool loop_check, bool deep, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    vt::media::inspect_file(path, 1920, 1080, loop_check, deep);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      files.emplace_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: vistrane-bench-inspect FILE... [--runs N]\n");
    return 2;
  }
  std::printf("%10s %10s %10s  file\n", "default", "no loop", "deep");
  for (const std::string& f : files)
    std::printf("%10.2f %10.2f %10.2f  %s\n", best_ms(f, true, false, runs), best_ms(f, false, false, runs),
                best_ms(f, true, true, std::max(1, runs / 10)), f.c_str());
  return 0;
}
