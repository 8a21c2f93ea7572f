// Where a check's time goes, one file at a time on this thread: the default inspection and the
// deep one of each file given, in ms per file (best of the runs), the access units the default one
// decoded and what it found.
//
//   vistrane-bench-inspect FILE... [--runs N (20)]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inspect.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best time of `runs` inspections of `path`, in ms; `info` takes the last one's result.
double best_ms(const std::string& path, bool loop_check, bool deep, int runs, vt::media::FileInfo* info = nullptr) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    vt::media::FileInfo f = vt::media::inspect_file(path, 1920, 1080, loop_check, deep);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (info != nullptr) *info = std::move(f);
  }
  return best;
}

// What the default inspection found, in a few words.
std::string verdict(const vt::media::FileInfo& f) {
  const vt::media::ClipInfo& c = f.clip;
  if (!f.error.empty()) return f.error;
  if (c.codec.empty()) return "-";
  std::string s = c.seamless ? "seamless" : c.loop_note.empty() ? "no loop verdict" : c.loop_note;
  if (!c.damage.empty()) s += "; " + c.damage;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The check's own heap settings (stick_check.cpp): decoder buffers stay in the heap from file to
  // file, so the first file is not timed with fresh pages the later ones do not need.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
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
  std::printf("%10s %10s %10s %8s  file: default verdict\n", "default", "no loop", "deep", "decoded");
  for (const std::string& f : files) {
    vt::media::FileInfo info;
    const double quick = best_ms(f, true, false, runs, &info);
    std::printf("%10.2f %10.2f %10.2f %8d  %s: %s\n", quick, best_ms(f, false, false, runs),
                best_ms(f, true, true, std::max(1, runs / 10)), info.clip.decoded, f.c_str(), verdict(info).c_str());
  }
  return 0;
}
