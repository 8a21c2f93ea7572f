// vistrane-media: check a show before the performance, convert media into what the player plays,
// build a numbered stick from a folder of media.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline.h"
#include "convert.h"
#include "names.h"
#include "profiles.h"
#include "stick_build.h"
#include "stick_check.h"

extern "C" {
#include <libavutil/log.h>
}

#ifndef VT_VERSION
// Turns the first argument into one of four commands, each with its own run_ function. Such a
// function builds a cmdline::Program whose options and operands write straight into its local
// variables, parses argv from index 2, because argv[1] is the command, then calls the media code
// and turns the outcome into the exit status. Convert and build share a set of options and draw
// progress on stderr through Bar, which has to be ended before another line is printed.
#define VT_VERSION "0.0.0"
#endif

namespace {

const char* const kOverview =
    "usage: vistrane-media check [--root DIR] [--usb DIR] [--resolution 0-7] [--deep] [--json]\n"
    "       vistrane-media convert IN OUT [--mode WxH] [--fps N] [--quality Q] [--codec h264|hevc] [--preset P]\n"
    "       vistrane-media build SRC_DIR STICK_DIR [--force] [--mode WxH] [--quality Q] [--codec h264|hevc] [--preset "
    "P]\n"
    "       vistrane-media profiles DIR\n"
    "       vistrane-media COMMAND --help\n"
    "\n"
    "check    what every folder, file and overlay number plays, and the problems found; exit 1 on a problem\n"
    "         (--usb alone: the stick without the internal folder; --deep: every picture of every clip decoded)\n"
    "convert  OUT .h264/.h265: a raw clip; .jpg: a baseline still; .png: an RGBA overlay; all at the display size\n"
    "build    SRC_DIR's media (sorted by name) into STICK_DIR/vistrane001/001_..., SRC_DIR/png into STICK_DIR/png\n"
    "profiles the console profiles (GDTF, Open Fixture Library, QLC+) from the channel table into DIR\n";

namespace cmdline = vt::cmdline;

cmdline::Program program(std::string command, std::string operands, std::string description) {
  cmdline::Program p;
  p.name = "vistrane-media " + command;
  p.version = VT_VERSION;
  p.operands = std::move(operands);
  p.description = std::move(description);
  return p;
}

// Operands in order into `slots`; one more is refused.
std::function<vt::Status(const std::string&)> operands_into(std::vector<std::string*> slots) {
  // The position sits behind a shared_ptr because a lambda's captures are const and std::function
  // copies its callable, so all copies advance one counter. The slots are plain pointers, so the
  // strings must outlive the parse.
  return [slots, next = std::make_shared<size_t>(0)](const std::string& v) -> vt::Status {
    if (*next >= slots.size()) return vt::fail("unexpected argument '" + v + "'");
    *slots[(*next)++] = v;
    return {};
  };
}

// Both numbers are parsed before either is stored, so a refused value leaves the options as they
// were. For "1280x720" the 'x' is at 4: the width comes from the first four characters, the height
// from index 5 on.
vt::Status parse_mode(const std::string& v, vt::media::ConvertOptions* c) {
  const auto x = v.find('x');
  if (x == std::string::npos) return vt::fail("expected WxH, got '" + v + "'");
  auto w = cmdline::parse_integer(std::string_view(v).substr(0, x), 16, 8192);
  auto h = cmdline::parse_integer(std::string_view(v).substr(x + 1), 16, 8192);
  if (!w || !h) return vt::fail("expected WxH, each 16-8192, got '" + v + "'");
  c->width = static_cast<int>(*w);
  c->height = static_cast<int>(*h);
  return {};
}

// The options convert and build share.
void add_convert_options(cmdline::Program* p, vt::media::ConvertOptions* c) {
  // The callbacks keep the pointer c, not a copy, so the ConvertOptions must live until parsing is
  // done; build passes the one inside its BuildOptions.
  p->options.push_back({"mode", "WxH", "the display size to convert for (default 1920x1080)",
                        [c](const std::string& v) { return parse_mode(v, c); }});
  p->options.push_back(
      cmdline::integer("fps", "N", "clips: frames per second, 1-240 (default: the source's)", &c->fps, 1, 240));
  p->options.push_back(cmdline::integer(
      "quality", "Q", "0-100 (clips: CRF, default 20; stills: JPEG quality, default 90)", &c->quality, 0, 100));
  p->options.push_back({"codec", "h264|hevc", "the clip's codec (default: from OUT's extension, else h264)",
                        [c](const std::string& v) -> vt::Status {
                          if (v != "h264" && v != "hevc") return vt::fail("expected h264 or hevc, got '" + v + "'");
                          c->codec = v;
                          return {};
                        }});
  p->options.push_back(
      cmdline::text("preset", "P", "the encoder's preset, x264/x265 names (default medium)", &c->preset));
}

// A progress bar with the time left on a terminal; nothing otherwise (the per-file line follows).
class Bar {
 public:
  // Asks about stderr, where the bar is drawn, so redirecting stdout doesn't hide it.
  Bar() : tty_(::isatty(STDERR_FILENO) == 1) {}
  // An empty name: a line follows, so the bar goes.
  void show(const std::string& name, const vt::media::Progress& p) {
    if (name.empty()) return end();
    // A total of zero or less gives no fraction, and the division below needs one.
    if (!tty_ || p.total <= 0) return;
    // A changed name restarts the clock, so the time left is reckoned per file; the printable form
    // is made once here rather than on each call.
    if (name != name_)
      name_ = name, shown_name_ = vt::names::printable(name.c_str()), started_ = std::chrono::steady_clock::now();
    // Capped at 1 so that progress past the total can't show more than 100% or a negative time
    // left.
    const double f = std::min(1.0, p.done / p.total);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Assumes the rest runs at the pace so far: 10 s elapsed at 0.25 gives 10 * 0.75 / 0.25 = 30
    // s. Up to 1% the estimate would swing wildly, so -1 selects the "--:--" form.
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
    // 90 blanks cover the longest bar line: 50 columns up to the time and " left  ", then up to 40
    // bytes of name. The final \r lets the next line start at the left edge.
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

int run_check(int argc, char** argv) {
  vt::media::CheckOptions o;
  bool json = false;
  cmdline::Program p = program("check", "", "");
  p.options = {
      cmdline::text("root", "DIR", "the player's root (its internal folder is DIR/image)", &o.root),
      cmdline::text("usb", "DIR", "the stick's contents", &o.usb),
      cmdline::integer("resolution", "0-7", "the resolution setting the player runs with (default 0)", &o.resolution, 0,
                       7),
      cmdline::flag("deep", "decode every picture of every clip", &o.deep),
      cmdline::flag("json", "the report as JSON", &json),
  };
  if (auto r = cmdline::parse(p, argc, argv, 2); !r.run) return r.status;
  // Only --usb without --root turns the internal folders off. With neither option the real paths
  // are judged, internal folders included.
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
  cmdline::Program p = program("convert", "IN OUT", "");
  add_convert_options(&p, &c);
  p.operand = operands_into({&in, &out});
  if (auto r = cmdline::parse(p, argc, argv, 2); !r.run) return r.status;
  // Operands fill in order, so an empty OUT also covers a missing IN; `convert a.png` sets only IN
  // and is refused here.
  if (out.empty()) return cmdline::refuse(p, "takes IN and OUT (see --help)");
  Bar bar;
  const vt::media::ConvertResult r =
      vt::media::convert(in, out, c, [&](const vt::media::Progress& p) { bar.show(in, p); });
  // Clears the bar first, or the message below would be written onto its line.
  bar.end();
  if (!r.ok) {
    fprintf(stderr, "vistrane-media: %s\n", vt::names::printable(r.error.c_str()).c_str());
    return 1;
  }
  // The frame count and rate are printed only when there is a rate, which also keeps the division
  // to clips. 30000/1001 prints as 29.97.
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
  cmdline::Program p = program("build", "SRC_DIR STICK_DIR", "");
  p.options.push_back(cmdline::flag("force", "replace what is already on the stick", &b.force));
  add_convert_options(&p, &b.convert);
  p.operand = operands_into({&src, &stick});
  if (auto r = cmdline::parse(p, argc, argv, 2); !r.run) return r.status;
  if (stick.empty()) return cmdline::refuse(p, "takes SRC_DIR and STICK_DIR (see --help)");
  Bar bar;
  // The callback passes each name on to the bar, and an empty one clears it, so that build_stick
  // can print a line of its own. Its return value becomes the exit status.
  const int rc = vt::media::build_stick(
      src, stick, b, stdout, stderr, [&](const std::string& name, const vt::media::Progress& p) { bar.show(name, p); });
  bar.end();
  return rc;
}

int run_profiles(int argc, char** argv) {
  std::string dir;
  cmdline::Program p = program("profiles", "DIR", "");
  p.operand = operands_into({&dir});
  if (auto r = cmdline::parse(p, argc, argv, 2); !r.run) return r.status;
  if (dir.empty()) return cmdline::refuse(p, "takes DIR (see --help)");
  if (auto st = vt::media::write_profiles(dir); !st) {
    fprintf(stderr, "vistrane-media: %s\n", st.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc < 2 ? "" : argv[1];
  if (cmd.empty() || cmd == "--help" || cmd == "-h") {
    // Without a command the usage is an error: stderr and status 2. When asked for, it is the
    // output: stdout and status 0.
    fputs(kOverview, cmd.empty() ? stderr : stdout);
    return cmd.empty() ? 2 : 0;
  }
  if (cmd == "--version") {
    printf("vistrane-media %s\n", VT_VERSION);
    return 0;
  }
  av_log_set_level(AV_LOG_PANIC);  // our own line says what failed (some decoders log errors as fatal)
  // Installed before any command starts, replacing the default action, which would end the process
  // on the spot.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (cmd == "check") return run_check(argc, argv);
  if (cmd == "convert") return run_convert(argc, argv);
  if (cmd == "build") return run_build(argc, argv);
  if (cmd == "profiles") return run_profiles(argc, argv);
  fprintf(stderr, "vistrane-media: unknown command '%s' (see --help)\n", vt::names::printable(cmd.c_str()).c_str());
  return 2;
}
