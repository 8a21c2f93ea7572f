// vistrane-media: check a show before the performance, convert media into what the player plays,
// build a numbered stick from a folder of media.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert.h"
#include "names.h"
#include "profiles.h"
#include "stick_build.h"
#include "stick_check.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const char* const kUsage =
    "usage: vistrane-media check [--root DIR] [--usb DIR] [--resolution 0-7] [--deep] [--json]\n"
    "       vistrane-media convert IN OUT [--mode WxH] [--fps N] [--quality Q] [--codec h264|hevc] [--preset P]\n"
    "       vistrane-media build SRC_DIR STICK_DIR [--force] [--mode WxH] [--quality Q] [--codec h264|hevc] [--preset "
    "P]\n"
    "       vistrane-media profiles DIR\n"
    "\n"
    "check    what every folder, file and overlay number plays, and the problems found; exit 1 on a problem\n"
    "         (--usb alone: the stick without the internal folder; --deep: every picture of every clip decoded)\n"
    "convert  OUT .h264/.h265: a raw clip; .jpg: a baseline still; .png: an RGBA overlay; all at the display size\n"
    "build    SRC_DIR's media (sorted by name) into STICK_DIR/vistrane001/001_..., SRC_DIR/png into STICK_DIR/png\n"
    "profiles the console profiles (GDTF, Open Fixture Library, QLC+) from the channel table into DIR\n";

int usage_error(const std::string& what) {
  fprintf(stderr, "vistrane-media: %s (see --help)\n", what.c_str());
  return 2;
}

bool parse_int(const char* s, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

bool parse_mode(const char* s, int* w, int* h) {
  return std::sscanf(s, "%dx%d", w, h) == 2 && *w >= 16 && *h >= 16 && *w <= 8192 && *h <= 8192;
}

// A progress bar with the time left on a terminal; nothing otherwise (the per-file line follows).
class Bar {
 public:
  Bar() : tty_(::isatty(STDERR_FILENO) == 1) {}
  // An empty name: a line follows, so the bar goes.
  void show(const std::string& name, const vt::media::Progress& p) {
    if (name.empty()) return end();
    if (!tty_ || p.total <= 0) return;
    if (name != name_)
      name_ = name, shown_name_ = vt::names::printable(name.c_str()), started_ = std::chrono::steady_clock::now();
    const double f = std::min(1.0, p.done / p.total);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const int left = f > 0.01 ? int(elapsed * (1 - f) / f + 0.5) : -1;
    char bar[31];
    const int filled = int(f * 30);
    for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
    bar[30] = '\0';
    if (left >= 0)
      fprintf(stderr, "\r%3d%% [%s] %02d:%02d left  %.40s", int(f * 100), bar, left / 60, left % 60,
              shown_name_.c_str());
    else
      fprintf(stderr, "\r%3d%% [%s]   --:--    %.40s", int(f * 100), bar, shown_name_.c_str());
    shown_ = true;
  }
  void end() {
    if (shown_) fprintf(stderr, "\r%*s\r", 90, "");
    shown_ = false;
  }

 private:
  bool tty_;
  bool shown_ = false;
  std::string name_, shown_name_;
  std::chrono::steady_clock::time_point started_;
};

void on_signal(int) { vt::media::request_stop(); }

// Options shared by convert and build. Result: false after a usage message.
bool convert_option(int argc, char** argv, int& i, vt::media::ConvertOptions& c, int* status) {
  const std::string a = argv[i];
  auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
  const char* v = nullptr;
  if (a == "--mode") {
    if ((v = value()) == nullptr || !parse_mode(v, &c.width, &c.height))
      return *status = usage_error("--mode takes WxH"), false;
  } else if (a == "--fps") {
    if ((v = value()) == nullptr || !parse_int(v, 1, 240, &c.fps))
      return *status = usage_error("--fps takes 1..240"), false;
  } else if (a == "--quality") {
    if ((v = value()) == nullptr || !parse_int(v, 0, 100, &c.quality))
      return *status = usage_error("--quality takes 0..100 (clips: CRF, stills: JPEG quality)"), false;
  } else if (a == "--codec") {
    if ((v = value()) == nullptr || (std::strcmp(v, "h264") != 0 && std::strcmp(v, "hevc") != 0))
      return *status = usage_error("--codec takes h264 or hevc"), false;
    c.codec = v;
  } else if (a == "--preset") {
    if ((v = value()) == nullptr) return *status = usage_error("--preset takes a name"), false;
    c.preset = v;
  } else {
    return *status = usage_error("unexpected argument \"" + a + "\""), false;
  }
  return true;
}

int run_check(int argc, char** argv) {
  vt::media::CheckOptions o;
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--root" || a == "--usb" || a == "--resolution") && i + 1 >= argc)
      return usage_error(a + " takes a value");
    if (a == "--root") {
      o.root = argv[++i];
    } else if (a == "--usb") {
      o.usb = argv[++i];
    } else if (a == "--resolution") {
      if (!parse_int(argv[++i], 0, 7, &o.resolution)) return usage_error("--resolution takes 0..7");
    } else if (a == "--json") {
      json = true;
    } else if (a == "--deep") {
      o.deep = true;
    } else {
      return usage_error("unexpected argument \"" + a + "\"");
    }
  }
  o.internal = !(o.root.empty() && !o.usb.empty());  // a stick on its own, away from the player
  const vt::media::Report r = vt::media::check_show(o);
  if (json)
    vt::media::print_report_json(r, stdout);
  else
    vt::media::print_report(r, stdout);
  return r.problems.empty() ? 0 : 1;
}

int run_convert(int argc, char** argv) {
  vt::media::ConvertOptions c;
  std::string in, out;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] != '-' && in.empty()) {
      in = argv[i];
    } else if (argv[i][0] != '-' && out.empty()) {
      out = argv[i];
    } else if (!convert_option(argc, argv, i, c, &status)) {
      return status;
    }
  }
  if (out.empty()) return usage_error("convert takes IN and OUT");
  Bar bar;
  const vt::media::ConvertResult r =
      vt::media::convert(in, out, c, [&](const vt::media::Progress& p) { bar.show(in, p); });
  bar.end();
  if (!r.ok) {
    fprintf(stderr, "vistrane-media: %s\n", vt::names::printable(r.error.c_str()).c_str());
    return 1;
  }
  if (r.fps_num > 0)
    printf("%s -> %s: %lld frames, %dx%d, %.4g fps\n", vt::names::printable(in.c_str()).c_str(),
           vt::names::printable(out.c_str()).c_str(), static_cast<long long>(r.frames), r.width, r.height,
           double(r.fps_num) / r.fps_den);
  else
    printf("%s -> %s: %dx%d\n", vt::names::printable(in.c_str()).c_str(), vt::names::printable(out.c_str()).c_str(),
           r.width, r.height);
  return 0;
}

int run_build(int argc, char** argv) {
  vt::media::BuildOptions b;
  std::string src, stick;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--force") == 0) {
      b.force = true;
    } else if (argv[i][0] != '-' && src.empty()) {
      src = argv[i];
    } else if (argv[i][0] != '-' && stick.empty()) {
      stick = argv[i];
    } else if (!convert_option(argc, argv, i, b.convert, &status)) {
      return status;
    }
  }
  if (stick.empty()) return usage_error("build takes SRC_DIR and STICK_DIR");
  Bar bar;
  const int rc = vt::media::build_stick(
      src, stick, b, stdout, stderr, [&](const std::string& name, const vt::media::Progress& p) { bar.show(name, p); });
  bar.end();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  av_log_set_level(AV_LOG_FATAL);  // our own line says what failed
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const std::string cmd = argv[1];
  if (cmd == "check") return run_check(argc, argv);
  if (cmd == "convert") return run_convert(argc, argv);
  if (cmd == "build") return run_build(argc, argv);
  if (cmd == "profiles") {
    if (argc != 3) return usage_error("profiles takes DIR");
    if (auto st = vt::media::write_profiles(argv[2]); !st) {
      fprintf(stderr, "vistrane-media: %s\n", st.error().c_str());
      return 1;
    }
    return 0;
  }
  return usage_error("unknown command \"" + cmd + "\"");
}
