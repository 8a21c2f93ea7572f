// vistrane-console: send the player's channels by name, once or as a timed cue list.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "console.h"

using namespace vt::console;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: vistrane-console [--to artnet:HOST | sacn[:HOST] | raw:PATH] [--universe N] [--address N]\n"
    "                        [--priority N] [--bind ADDR] [--refresh MS] [--hold SECONDS] [--loop]\n"
    "                        [--cues FILE] [name=value ...] | --help | --version\n"
    "Sends the player's 16 channels. Without --cues: the assignments once (then for --hold seconds);\n"
    "every channel not named is sent as 0.\n"
    "With --cues: the cue list, re-sending the current state every --refresh ms (default 100).\n"
    "Channels: dimmer folder file fade(0..65535) red green blue colour=R,G,B opacity control\n"
    "          overlay overlay_opacity led chN=V (N = 1..16)\n"
    "Cue list: one cue per line, \"at SECONDS name=value ...\"; '#' starts a comment; values carry on.\n"
    "Defaults: --to artnet:127.0.0.1, Art-Net universe 0, sACN universe 1 priority 100, address 1.\n";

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
    if (before(until, next)) next = until;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!link.send(ch, error)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Target target;
  target.host = "127.0.0.1";
  std::string cues_path;
  double refresh = 0.1, hold_s = 0;
  bool loop = false;
  std::vector<std::string> assignments;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "vistrane-console: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = value();
      char* end = nullptr;
      double d = strtod(v.c_str(), &end);
      if (*end || v.empty()) {
        fprintf(stderr, "vistrane-console: %s takes a number, not \"%s\"\n", a.c_str(), v.c_str());
        exit(2);
      }
      return d;
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      printf("vistrane-console %s\n", VT_VERSION);
      return 0;
    } else if (a == "--to") {
      if (!parse_target(value(), &target, &error)) {
        fprintf(stderr, "vistrane-console: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--universe")
      target.universe = int(number());
    else if (a == "--address")
      target.address = int(number());
    else if (a == "--priority")
      target.priority = int(number());
    else if (a == "--bind")
      target.bind = value();
    else if (a == "--refresh")
      refresh = number() / 1000.0;
    else if (a == "--hold")
      hold_s = number();
    else if (a == "--loop")
      loop = true;
    else if (a == "--cues")
      cues_path = value();
    else if (a.find('=') != std::string::npos && a[0] != '-')
      assignments.push_back(a);
    else {
      fprintf(stderr, "vistrane-console: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (refresh < 0.005) refresh = 0.005;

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
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto fail = [&]() {
    fprintf(stderr, "vistrane-console: %s\n", error.c_str());
    return 1;
  };
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (cues.empty()) {
    if (!link->send(ch, &error)) return fail();
    if (!hold(*link, ch, add(start, hold_s), refresh, &error)) return fail();
  } else {
    do {
      for (const auto& cue : cues) {
        if (!hold(*link, ch, add(start, cue.at), refresh, &error)) return fail();
        if (g_stop) break;
        for (const auto& s : cue.assignments) apply(s, &ch, &error);
        std::string text;
        for (const auto& s : cue.assignments) text += " " + s;
        printf("cue at %.1f s:%s\n", cue.at, text.c_str());
        if (!link->send(ch, &error)) return fail();
      }
      timespec end;
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (!hold(*link, ch, add(end, hold_s), refresh, &error)) return fail();
      clock_gettime(CLOCK_MONOTONIC, &start);
    } while (loop && !g_stop);
  }
  link->finish();
  return 0;
}
