// Random cues against the real binary: files of both kinds and invalid ones, blackouts, fade
// times 0 to 40, play modes and devamp, each cue awaited; then a last still cue that must be on
// screen with every other player gone and the process back to its thread count. Shared by the
// end-to-end test (short) and the cue bench (full). Test thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::e2e {

struct SoakReport {
  bool ok = false;
  std::string error;  // why not ok, with the tail of the transcript
  int cues = 0;       // cues acted on (filename or blackout lines)
  int players = 0;    // players started
  double seconds = 0;
  int threads_before = -1;  // one still on screen, at the start and at the end
  int threads_after = -1;
  long rss_before_kb = -1;
  long rss_after_kb = -1;
  std::vector<long> rss_kb;  // after each tenth of the cues: a leak grows, allocator caches level off
  long rss_settled_kb = -1;  // after SoakOptions::settle on the last still
};

struct SoakOptions {
  bool progress = false;           // a line on stderr every 500 cues
  bool full_size = false;          // 1920x1080 screen, stills and clips (default: small ones, scaled)
  std::chrono::seconds settle{0};  // time on the last still before rss_settled_kb
};

SoakReport run_soak(int cues, uint32_t seed, const SoakOptions& options = {});

}  // namespace vt::e2e
