// The full soak: 10,000 random cues (or argv[1]) against the real binary; see tests/e2e/soak.h.
// argv[3] "full": 1920x1080 screen and media, then 30 s on the last still before its memory.
// Prints RESULT lines; exit status 0 when the run ended clean.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "soak.h"

int main(int argc, char** argv) {
  const int cues = argc > 1 ? atoi(argv[1]) : 10000;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 20261222u;
  vt::e2e::SoakOptions options;
  options.progress = true;
  options.full_size = argc > 3 && std::string(argv[3]) == "full";
  if (options.full_size) options.settle = std::chrono::seconds(30);
  vt::e2e::SoakReport r = vt::e2e::run_soak(cues, seed, options);
  printf(
      "RESULT soak seed %u: %s; %d cues, %d players in %.1f s (%.1f ms per cue); threads %d -> %d; rss %ld -> %ld kB\n",
      seed, r.ok ? "clean" : "FAILED", r.cues, r.players, r.seconds, r.cues ? 1000.0 * r.seconds / r.cues : 0.0,
      r.threads_before, r.threads_after, r.rss_before_kb, r.rss_after_kb);
  printf("RESULT soak rss after each tenth (kB):");
  for (long kb : r.rss_kb) printf(" %ld", kb);
  printf("\n");
  if (r.rss_settled_kb >= 0)
    printf("RESULT soak rss after the first cue %ld kB, after 30 s on the last still %ld kB (%+ld kB)\n",
           r.rss_before_kb, r.rss_settled_kb, r.rss_settled_kb - r.rss_before_kb);
  if (!r.ok) fprintf(stderr, "%s\n", r.error.c_str());
  return r.ok ? 0 : 1;
}
