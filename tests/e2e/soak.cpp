/*
 * Puts the player through a long seeded run of random cues and checks that it comes back to where
 * it began. The starting state is one still on screen with its player alone; threads and memory
 * are measured there, and again after the run has returned to the same still. In between, each cue
 * is sent only after the one before was acted on, which is seen by counting printed lines. Memory
 * figures are only reported, while a changed thread count or a leftover player fails the run.
 */
#include "soak.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "harness.h"
#include "show.h"

namespace vt::e2e {

namespace {

using namespace std::chrono_literals;

// The comparison guards an unsigned subtraction: 100 lines start at 60, but 12 lines start at 0
// instead of wrapping round.
std::string tail(const test::Player& p, size_t n = 40) {
  auto lines = p.lines();
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i].text + "\n";
  return out;
}

// The three kinds fill 1 to 13 without gaps, so 1 + pick(kInvalid) below reaches each file.
constexpr int kStills = 6;    // /image/001..006.jpg
constexpr int kClips = 6;     // /image/007..012.h264
constexpr int kInvalid = 13;  // /image/013.mp4

}  // namespace

// The same seed and count give the same cues and pauses, though not the same timing inside the
// player. The first check that fails fills `error` and ends the run; `ok` is set only after the
// last.
SoakReport run_soak(int cues, uint32_t seed, const SoakOptions& options) {
  SoakReport r;
  Show show = options.full_size ? Show(1920, 1080) : Show();
  // Has to come before the media are written, as still() and clip() use the size current at the
  // call.
  if (options.full_size) show.set_media_size(1920, 1080);
  char name[64];
  for (int i = 1; i <= kStills; ++i) {
    snprintf(name, sizeof name, "/image/%03d.jpg", i);
    show.still(name, colour_of(i));
  }
  for (int i = kStills + 1; i <= kStills + kClips; ++i) {
    snprintf(name, sizeof name, "/image/%03d.h264", i);
    show.clip(name, colour_of(i));
  }
  snprintf(name, sizeof name, "/image/%03d.mp4", kInvalid);
  show.other(name);
  show.still("/vistrane/vistrane001/001.jpg", colour_of(101));
  show.clip("/vistrane/vistrane001/002.h264", colour_of(102));

  // Personality 4 is the one that fades video into video, and control value 130 belongs to it.
  auto p = show.start(launch(4));
  if (!p) {
    r.error = "start-up failed";
    return r;
  }
  auto fail = [&](const std::string& why) {
    r.error = why + "\n--- last lines:\n" + tail(*p);
    return r;
  };
  auto players = [&] { return p->count("...in jpeg_") + p->count("In video thread"); };
  auto leavers = [&] { return p->count("...leaving jpeg_decode_") + p->count("...leaving video_decode_"); };
  // A cue prints one of these two lines, the second for file 0. Overlays print a filename too, so
  // `png` must stay 0 for the count to follow cues alone.
  auto reactions = [&] { return p->count("The filename is: ") + p->count("image_none routine accessed..."); };

  // One still on screen and nothing else: the state the run must come back to.
  Console c;
  c.file = 1;
  if (!send(*p, c) || !wait_screen(*p, colour_of(1))) return fail("first cue not on screen");
  // The baseline is taken only when a single player is left, or threads about to end would be
  // counted in it.
  if (!test::wait_until([&] { return leavers() == players() - 1; })) return fail("players left over at start");
  r.threads_before = thread_count(p->pid());
  r.rss_before_kb = resident_kb(p->pid());

  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const uint8_t modes[] = {0, 128, 129, 130};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < cues; ++i) {
    // Redrawn until folder or file differs, since the player ignores a repeat and the wait below
    // would time out. With a picture up, 100 draws give about 12 blackouts, 9 stick files and 79
    // internal ones; after a blackout no second one is drawn.
    Console next = c;
    do {
      if (c.file != 0 && pick(100) < 12) {
        next.file = 0;
      } else if (pick(100) < 10) {
        next.folder = 1;
        next.file = static_cast<uint8_t>(1 + pick(2));
      } else {
        next.folder = 0;
        next.file = static_cast<uint8_t>(1 + pick(kInvalid));
      }
    } while (next.folder == c.folder && next.file == c.file);
    next.fade = static_cast<uint16_t>(pick(41));
    next.control = modes[pick(4)];
    // Counted before sending, otherwise a quick reaction would already be included and the wait
    // would miss it.
    const int before = reactions();
    if (!send(*p, next)) return fail("frame not accepted");
    if (!test::wait_until([&] { return reactions() > before; }, 30s))
      return fail("cue " + std::to_string(i) + " not acted on within 30 s (deadlock?)");
    c = next;
    ++r.cues;
    // Now and then let a fade run its course.
    if (pick(100) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
    // 1000 cues give a sample every 100. Below 10 cues the step would be 0, and the first test
    // keeps the modulo from dividing by it.
    if (cues >= 10 && (i + 1) % (cues / 10) == 0) r.rss_kb.push_back(resident_kb(p->pid()));
    if (options.progress && (i + 1) % 500 == 0) fprintf(stderr, "soak: %d cues\n", i + 1);
  }
  // The last cue: a still cut after a blackout cut.
  c.fade = 0;
  c.control = 0;
  // The blackout makes file 1 a real change even if it was the last one drawn. When the run ended
  // on file 0 it is skipped, as a repeat would bring no reaction.
  if (c.file != 0) {
    c.file = 0;
    const int before = reactions();
    if (!send(*p, c) || !test::wait_until([&] { return reactions() > before; }, 30s))
      return fail("blackout not acted on");
  }
  c.folder = 0;
  c.file = 1;
  if (!send(*p, c)) return fail("frame not accepted");
  std::string seen;
  if (!wait_screen(*p, colour_of(1), &seen, 60s)) return fail("last cue not on screen: " + seen);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!test::wait_until([&] { return leavers() == players() - 1; }, 60s))
    return fail(std::to_string(players()) + " players started, " + std::to_string(leavers()) + " left");
  r.players = players();
  // The result is dropped on purpose: threads may end a little after their leaving line, and a
  // count that never settles is reported below with both numbers.
  test::wait_until([&] { return thread_count(p->pid()) == r.threads_before; }, 30s);
  r.threads_after = thread_count(p->pid());
  r.rss_after_kb = resident_kb(p->pid());
  if (options.settle.count() > 0) {
    std::this_thread::sleep_for(options.settle);  // the measure is memory after this long on one still
    r.rss_settled_kb = resident_kb(p->pid());
  }
  if (r.threads_after != r.threads_before)
    return fail("threads: " + std::to_string(r.threads_before) + " before, " + std::to_string(r.threads_after) +
                " after");
  if (!p->running()) return fail("player ended");
  for (const char* what : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
    if (p->count(what) > 0) return fail(std::string("sanitizer report: ") + what);
  r.ok = true;
  return r;
}

}  // namespace vt::e2e
