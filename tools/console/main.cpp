// vistrane-console: send the player's channels by name, once or as a timed cue list.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "console.h"

using namespace vt::console;

namespace {

// Command-line values and an optional cue file become one channel state, which is sent through a
// link. Options are parsed first, then the assignments and cues, and only then is the link opened,
// so bad input ends the run before anything is sent. `main` sends each change itself, while `hold`
// fills the time between changes by repeating the current state. The signal flag ends both the
// waits and the cue loop, and control still reaches the link's `finish`.
volatile sig_atomic_t g_stop = 0;
// Storing to a `volatile sig_atomic_t` is all the handler does, since little else is permitted in
// signal context.
void on_signal(int) { g_stop = 1; }

const char kDescription[] =
    "Sends the player's 16 channels. Without --cues: the assignments once (then for --hold seconds);\n"
    "every channel not named is sent as 0.\n"
    "With --cues: the cue list, re-sending the current state every --refresh ms (default 100).\n"
    "Channels: dimmer folder file fade(0..65535) red green blue colour=R,G,B opacity control\n"
    "          overlay overlay_opacity led chN=V (N = 1..16)\n"
    "Cue list: one cue per line, \"at SECONDS name=value ...\"; '#' starts a comment; values carry on.\n"
    "Defaults: --to artnet:127.0.0.1, Art-Net universe 0, sACN universe 1 priority 100, address 1.";

struct Settings {
  Target target;
  std::string cues_path;
  // The two times differ in unit: `refresh_ms` is divided by 1000 in `main`, `hold_s` is already
  // seconds.
  double refresh_ms = 100, hold_s = 0;
  bool loop = false;
  std::vector<std::string> assignments;
};

// One row per option; the ranges are the protocols' own (the link checks the combination).
vt::cmdline::Program program(Settings* s) {
  using namespace vt::cmdline;
  Program p;
  p.name = "vistrane-console";
  p.version = VT_VERSION;
  p.operands = "[name=value ...]";
  p.description = kDescription;
  // The options write through pointers into `*s`, so it must outlive the parse. Address stops at
  // 497 because 16 channels from there end at 497 + 15 = 512, the last DMX slot.
  p.options = {
      Option{"to", "DEST", "artnet:HOST, sacn[:HOST] (no HOST: multicast) or raw:PATH",
             [s](const std::string& v) -> vt::Status {
               std::string error;
               if (!parse_target(v, &s->target, &error)) return vt::fail(error);
               return {};
             }},
      integer("universe", "N", "Art-Net 0-32767, sACN 1-63999", &s->target.universe, 0, 63999),
      integer("address", "N", "first of the player's channels, 1-497", &s->target.address, 1, 497),
      integer("priority", "N", "sACN priority, 0-200", &s->target.priority, 0, 200),
      text("bind", "ADDR", "send from this IPv4 address", &s->target.bind),
      decimal("refresh", "MS", "re-send the state every MS milliseconds (5-60000)", &s->refresh_ms, 5, 60000),
      decimal("hold", "SECONDS", "keep sending for this long after the last cue (0-86400)", &s->hold_s, 0, 86400),
      flag("loop", "play the cue list again from the start at its end", &s->loop),
      text("cues", "FILE", "the cue list to play", &s->cues_path),
  };
  // Only the '=' is checked here; `apply` judges the name and value later, in the order given.
  p.operand = [s](const std::string& a) -> vt::Status {
    if (a.find('=') == std::string::npos) return vt::fail("unexpected argument '" + a + "' (see --help)");
    s->assignments.push_back(a);
    return {};
  };
  return p;
}

// Carries whole seconds out of the nanoseconds: 5 s 900000000 ns plus 0.25 gives 1150000000 ns,
// hence 6 s 150000000 ns. `seconds` must not be negative, as `%` would keep the sign.
timespec add(timespec t, double seconds) {
  long long ns = t.tv_nsec + static_cast<long long>(seconds * 1e9);
  t.tv_sec += ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Re-sends `ch` every `refresh` seconds until `until` (absolute, CLOCK_MONOTONIC).
bool hold(Link& link, const Channels& ch, timespec until, double refresh, std::string* error) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  while (!g_stop && before(now, until)) {
    timespec next = add(now, refresh);
    // Shortens the last wait so a cue isn't delayed by a refresh period: with 0.1 s refresh and
    // 0.25 s to go, sends fall at about 0.1, 0.2 and 0.25.
    if (before(until, next)) next = until;
    // A signal interrupts this sleep, so a stop needn't wait out a long refresh; one more send
    // follows before the loop ends.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!link.send(ch, error)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.target.host = "127.0.0.1";
  const vt::cmdline::Outcome parsed = vt::cmdline::parse(program(&settings), argc, argv);
  if (!parsed.run) return parsed.status;
  Target& target = settings.target;
  const std::string& cues_path = settings.cues_path;
  const double refresh = settings.refresh_ms / 1000.0, hold_s = settings.hold_s;
  const bool loop = settings.loop;
  const std::vector<std::string>& assignments = settings.assignments;
  std::string error;

  // Zeroed, then changed in place by assignments and cues, so with a cue list the command-line
  // values are the state held until the first cue.
  Channels ch{};
  for (const auto& s : assignments)
    if (!apply(s, &ch, &error)) {
      fprintf(stderr, "vistrane-console: %s\n", error.c_str());
      return 2;
    }
  std::vector<Cue> cues;
  if (!cues_path.empty()) {
    std::ifstream in(cues_path);
    if (!in) {
      fprintf(stderr, "vistrane-console: cannot read %s\n", cues_path.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!parse_cues(text.str(), &cues, &error)) {
      fprintf(stderr, "vistrane-console: %s: %s\n", cues_path.c_str(), error.c_str());
      return 2;
    }
  }
  auto link = open_link(target, &error);
  if (!link) {
    fprintf(stderr, "vistrane-console: %s\n", error.c_str());
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Line buffering makes each cue line appear as it happens even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto fail = [&]() {
    fprintf(stderr, "vistrane-console: %s\n", error.c_str());
    return 1;
  };
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A cue file that yields no cues also takes this branch.
  if (cues.empty()) {
    if (!link->send(ch, &error)) return fail();
    if (!hold(*link, ch, add(start, hold_s), refresh, &error)) return fail();
  } else {
    do {
      for (const auto& cue : cues) {
        // Cue times count from `start`, not from the previous cue, so sending delays don't add up
        // over the list.
        if (!hold(*link, ch, add(start, cue.at), refresh, &error)) return fail();
        if (g_stop) break;
        for (const auto& s : cue.assignments) apply(s, &ch, &error);
        std::string text;
        for (const auto& s : cue.assignments) text += " " + s;
        printf("cue at %.1f s:%s\n", cue.at, text.c_str());
        if (!link->send(ch, &error)) return fail();
      }
      // The final hold runs from the present moment, so a late last cue still gets its full
      // `hold_s`.
      timespec end;
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (!hold(*link, ch, add(end, hold_s), refresh, &error)) return fail();
      // Each pass gets a new time origin, but `ch` isn't reset: the next pass begins with the
      // values the last one left.
      clock_gettime(CLOCK_MONOTONIC, &start);
    } while (loop && !g_stop);
  }
  if (!link->finish(&error)) return fail();
  return 0;
}
