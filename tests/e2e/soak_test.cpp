// A shortened soak of random cues (VT_SOAK_CUES, default 150); the full 10,000 run is the
// bench vistrane-bench-cue-soak.
#include <gtest/gtest.h>

#include <cstdlib>

#include "soak.h"

TEST(CueSoak, RandomCuesEndWithTheLastCueOnScreenAndNothingLeftBehind) {
  int cues = 150;
  if (const char* env = getenv("VT_SOAK_CUES"); env && *env) cues = atoi(env);
  uint32_t seed = 20261222;
  if (const char* env = getenv("VT_SOAK_SEED"); env && *env) seed = static_cast<uint32_t>(strtoul(env, nullptr, 10));
  vt::e2e::SoakReport r = vt::e2e::run_soak(cues, seed);
  EXPECT_TRUE(r.ok) << "seed " << seed << ": " << r.error;
  EXPECT_EQ(r.cues, cues);
  printf("soak: %d cues, %d players in %.1f s; threads %d -> %d; rss %ld -> %ld kB\n", r.cues, r.players, r.seconds,
         r.threads_before, r.threads_after, r.rss_before_kb, r.rss_after_kb);
}
