/*
 * Turns the command line, a few environment variables and the saved desk settings into the Options
 * and io::Config the player starts with. One table from program() drives both parsing and the
 * usage text, and each row writes straight into an Options object. The given flags recorded while
 * parsing are what later let apply_state rank an option above a saved value and a saved value
 * above a default. desk_keeper covers the other direction, merging changes made at run time and
 * saving them.
 */
#include "host/cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "base/cmdline.h"
#include "fixture/channels.h"
#include "host/board_check.h"
#include "host/startup_checks.h"
#include "io/board_map.h"
#include "showcard/pictures.h"

#ifndef VT_VERSION
// Stands in when the build defines no version; the option table and version() both use it.
#define VT_VERSION "0.0.0"
#endif

namespace vt::host {

namespace {

using cmdline::Option;

Result<long> to_int(const std::string& s, long lo, long hi) {
  auto v = cmdline::parse_integer(s, lo, hi);
  if (!v) return fail(v.error());
  return static_cast<long>(*v);
}

// Only checks: the text is returned as it came. inet_pton wants all four decimal parts, so
// "192.168.1" and host names are refused.
Result<std::string> ipv4(const std::string& value) {
  in_addr a;
  if (inet_pton(AF_INET, value.c_str(), &a) != 1)
    return fail("expected an IPv4 address like 192.168.1.10, got '" + value + "'");
  return value;
}

// On failure some fields may already be changed. That does no harm in parse_command_line, which
// parses into a local object and drops it on error.
Status parse_dmx(const std::string& value, Options* o) {
  const std::string accepted = "artnet[:UNIVERSE], sacn[:UNIVERSE], ola[:UNIVERSE], raw:PATH or spi";
  // The first colon splits, so a raw path may itself contain colons: "raw:/tmp/a:b" gives the path
  // "/tmp/a:b".
  auto colon = value.find(':');
  std::string kind = value.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : value.substr(colon + 1);
  if (kind == "artnet" || kind == "sacn" || kind == "ola") {
    bool artnet = kind == "artnet";
    o->dmx = artnet ? Options::Dmx::ArtNet : kind == "sacn" ? Options::Dmx::Sacn : Options::Dmx::Ola;
    // Tests for the colon and not for an empty argument, so "artnet:" is checked as a number
    // instead of passing as a source without a universe.
    if (colon != std::string::npos) {
      // Art-Net counts from 0 up to a 15-bit 32767; sACN and olad start at 1, with upper limits of
      // 63999 and 65535.
      long lo = artnet ? 0 : 1, hi = artnet ? 32767 : kind == "sacn" ? 63999 : 65535;
      auto v = to_int(arg, lo, hi);
      if (!v)
        return fail(kind + " universe must be " + std::to_string(lo) + "-" + std::to_string(hi) + ", got '" + arg +
                    "'");
      o->universe = static_cast<int>(*v);
    }
  } else if (kind == "raw" && colon != std::string::npos && !arg.empty()) {
    // A Unix socket path on Linux has room for 108 bytes including the terminating zero.
    if (arg.size() > 107) return fail("raw:PATH must be at most 107 characters");
    o->dmx = Options::Dmx::Raw;
    o->raw_path = arg;
  } else if (value == "spi") {
    // Compares the whole value, so "spi:1" ends in the error below, as do "raw" and "raw:".
    o->dmx = Options::Dmx::Spi;
  } else {
    return fail("expected " + accepted + ", got '" + value + "'");
  }
  return {};
}

// Both numbers are checked before either is stored. "1280x720" splits at position 4 into 1280 and
// 720.
Status parse_mode(const std::string& value, Options* o) {
  auto x = value.find('x');
  const Error refused = fail("expected WIDTHxHEIGHT from 16x16 to 7680x4320, got '" + value + "'");
  if (x == std::string::npos) return refused;
  auto w = to_int(value.substr(0, x), 16, 7680);
  auto h = to_int(value.substr(x + 1), 16, 4320);
  if (!w || !h) return refused;
  o->mode_width = static_cast<int>(*w);
  o->mode_height = static_cast<int>(*h);
  return {};
}

Status parse_http(const std::string& value, Options* o) {
  if (value == "off") {
    o->http = false;
    return {};
  }
  auto colon = value.rfind(':');
  std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  auto v = to_int(port, 0, 65535);
  if (!v) return fail("expected [ADDR:]PORT (port 0-65535) or off, got '" + value + "'");
  if (colon != std::string::npos) {
    auto a = ipv4(value.substr(0, colon));
    if (!a) return fail(a.error());
    o->http_address = *a;
  }
  // Set explicitly so that a port also undoes an earlier off.
  o->http = true;
  o->http_port = static_cast<int>(*v);
  return {};
}

Status parse_display(const std::string& value, Options* o) {
  // The error text below spells these names out again, so a new mode has to be added in both
  // places.
  static const std::pair<const char*, dispmanx::Output> kModes[] = {{"auto", dispmanx::Output::Auto},
                                                                    {"window", dispmanx::Output::Window},
                                                                    {"fullscreen", dispmanx::Output::Fullscreen},
                                                                    {"headless", dispmanx::Output::Headless}};
  for (const auto& [name, mode] : kModes)
    if (value == name) {
      o->display = mode;
      return {};
    }
  return fail("expected auto, window, fullscreen or headless, got '" + value + "'");
}

Status parse_name(const std::string& value, Options* o) {
  bool printable = !value.empty() && value.size() <= 63;
  // Bytes from 0x80 up fail either way: where char is signed they are negative and below 0x20,
  // where it is unsigned they are not below 0x7F.
  for (char c : value) printable = printable && c >= 0x20 && c < 0x7F;
  if (!printable) return fail("expected 1 to 63 printable ASCII characters, got '" + value + "'");
  o->name = value;
  return {};
}

// Serves both --render and the VISTRANE_RENDER variable, so both accept the same words.
Status parse_render(const std::string& value, Options* o) {
  static const std::pair<const char*, dispmanx::Render> kRenders[] = {
      {"cpu", dispmanx::Render::Cpu}, {"gpu", dispmanx::Render::Gpu}, {"auto", dispmanx::Render::Auto}};
  for (const auto& [name, r] : kRenders)
    if (value == name) {
      o->render = r;
      return {};
    }
  return fail("expected gpu, cpu or auto, got '" + value + "'");
}

Status parse_test_picture(const std::string& value, Options* o) {
  // The accepted names and the list in the error text both come from showcard, so a new picture
  // needs no change here.
  for (auto n : showcard::kTestPictureNames)
    if (n == value) {
      o->test_picture = value;
      return {};
    }
  return fail("expected " + showcard::test_picture_list() + ", got '" + value + "'");
}

Status parse_user(const std::string& value, Options* o) {
  // Only the length is checked here; find_user looks the name up later. An empty name is refused
  // because find_user would take it for the calling user.
  if (value.empty() || value.size() > 32) return fail("expected a user name, got '" + value + "'");
  o->user = value;
  return {};
}

// A row whose value goes through `parse` into the options.
Option row(std::string name, std::string value_name, std::string help, Options* o,
           Status (*parse)(const std::string&, Options*)) {
  // The option keeps the bare pointer o, so the Options object must outlive the table. parse is a
  // plain function pointer, which is why the lambdas given to row() capture nothing.
  return Option{std::move(name), std::move(value_name), std::move(help),
                [o, parse](const std::string& v) { return parse(v, o); }};
}

Option address_row(std::string name, std::string help, std::string* out) {
  // Writes to out only after the address has been accepted, so a refused value leaves the field
  // alone.
  return Option{std::move(name), "ADDR", std::move(help), [out](const std::string& v) -> Status {
                  auto a = ipv4(v);
                  if (!a) return fail(a.error());
                  *out = *a;
                  return {};
                }};
}

// The player's table; `board_check` is set by --board-check, which acts after the parse.
cmdline::Program program(Options* o, bool* board_check) {
  cmdline::Program p;
  p.name = "vistrane";
  p.version = VT_VERSION;
  p.options = {
      row("dmx", "SRC",
          "artnet[:UNIVERSE] (Art-Net node on UDP 6454, default universe 0),\n"
          "sacn[:UNIVERSE] (E1.31 on UDP 5568, default universe 1),\n"
          "ola[:UNIVERSE] (client of a running olad, default universe 1),\n"
          "raw:PATH (17-byte frames on a Unix datagram socket created at PATH),\n"
          "spi (the real interface board). Default: spi when /dev/spidev0.0\n"
          "exists, otherwise artnet.",
          o,
          [](const std::string& v, Options* o) {
            Status st = parse_dmx(v, o);
            // A source without a universe leaves the number negative and so does not count as
            // given; a saved universe may then still apply.
            o->universe_given = st.ok() && o->universe >= 0;
            return st;
          }),
      row("address", "N", "first of the 16 channels for network sources, 1-497 (default 1)", o,
          [](const std::string& v, Options* o) -> Status {
            // 16 channels from address 497, the last one the help allows, end at 497 + 15 = 512,
            // the last slot of a DMX universe.
            auto a = cmdline::parse_integer(v, fixture::kFirstAddress, fixture::kLastAddress);
            if (!a) return fail(a.error());
            o->address = static_cast<int>(*a);
            // Kept apart from the value because --address 1 equals the default and must still win
            // over a saved address.
            o->address_given = true;
            return {};
          }),
      address_row("bind", "listen on this IPv4 address only", &o->bind),
      address_row("artnet-controller", "send unsolicited ArtPollReplies there instead of broadcasting",
                  &o->artnet_controller),
      row("name", "TEXT", "Art-Net short and long node name, 1-63 characters (default Vistrane)", o,
          [](const std::string& v, Options* o) {
            Status st = parse_name(v, o);
            // One flag covers the short and the long name, since --name sets both.
            o->name_given = st.ok();
            return st;
          }),
      cmdline::text("root", "DIR", "/image, /mnt/BOOT and /vistrane resolve under DIR", &o->root),
      cmdline::text("usb", "DIR", "folder that is the USB stick's contents once it exists", &o->usb),
      cmdline::integer("resolution", "0-7", "resolution setting lines of the emulated board (default 0)",
                       &o->resolution, 0, 7),
      row("personality", "1-4", "DMX personality setting lines of the emulated board (default 1)", o,
          [](const std::string& v, Options* o) -> Status {
            // Counted from 1 as the user types it; board_config takes 1 off to get the setting
            // bits.
            auto p = cmdline::parse_integer(v, 1, fixture::kPersonalityCount);
            if (!p) return fail(p.error());
            o->personality = static_cast<int>(*p);
            o->personality_given = true;
            return {};
          }),
      row("display", "MODE", "auto (window when a display is available), window, fullscreen, headless", o,
          parse_display),
      row("render", "R",
          "compose with the CPU (cpu, the default), OpenGL ES (gpu), or OpenGL ES\n"
          "when a context opens, else the CPU (auto)",
          o, parse_render),
      row("mode", "WxH", "boot mode of the display (default 1920x1080)", o, parse_mode),
      cmdline::text("snapshot", "FILE", "on SIGUSR1 write the screen to FILE as PNG", &o->snapshot),
      row("http", "[ADDR:]PORT",
          "show monitor web page (default port 8080 on the --bind address);\n--http off turns it off", o, parse_http),
      cmdline::text(
          "state", "DIR",
          "keep what a desk sets (RDM, ArtAddress) in DIR/settings; command-line\noptions win over it at start",
          &o->state),
      row("test-picture", "NAME", "show a test picture over everything from the start: bars, ramp, grid", o,
          parse_test_picture),
      cmdline::flag("board-check",
                    "print what the player started with the other options would use on this\n"
                    "machine (board or network, media, stick, device rights, display) and what\n"
                    "is missing, each with its fix; exit 1 if the setup lacks something",
                    board_check),
      row("user", "NAME", "with --board-check: the user the service runs as (default: you)", o, parse_user),
  };
  p.footer = "SIGTERM and SIGINT end the player with status 0. Bad arguments exit with status 2.";
  return p;
}

void split_into(const char* env, std::set<std::string>* out) {
  // An unset variable adds nothing.
  if (!env) return;
  std::string s = env;
  size_t start = 0;
  // The bound includes the end, so text after the last comma is handled like the rest. "a,,b,"
  // yields a and b: empty items are dropped, and the set drops repeats.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out->insert(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// The folder the board's kernel files are read under: the running system, or a fake tree (tests).
std::string tree_root() {
  // Must read the same variable as tree_root in board_check.cpp, or the check and the player would
  // look at different trees.
  const char* root = getenv("VISTRANE_BOARD_ROOT");
  return root ? root : "";
}

}  // namespace

std::string usage() {
  // The rows need somewhere to point, but nothing is parsed, so these locals only have to live
  // until the text is built.
  Options o;
  bool board_check = false;
  return cmdline::usage(program(&o, &board_check));
}

// Fills *options only when it returns Parse::Run; on Parse::Exit just *status is set, and the
// caller ends with it.
Parse parse_command_line(int argc, char** argv, Options* options, int* status) {
  Options o;
  // Read before the command line so that --render overwrites it. An empty variable counts as
  // unset, but a wrong word ends the start with status 2 even if --render is given.
  if (const char* r = getenv("VISTRANE_RENDER"); r && *r) {
    if (Status st = parse_render(r, &o); !st.ok()) {
      fprintf(stderr, "vistrane: VISTRANE_RENDER: %s\n", st.error().c_str());
      *status = 2;
      return Parse::Exit;
    }
  }
  const cmdline::Outcome outcome = cmdline::parse(program(&o, &o.board_check), argc, argv);
  if (!outcome.run) {
    *status = outcome.status;
    return Parse::Exit;
  }
  // Acts only after the whole line is parsed, so the options may stand before or after
  // --board-check.
  if (o.board_check) {
    *status = run_board_check(o);
    return Parse::Exit;
  }
  *options = o;
  *status = 0;
  return Parse::Run;
}

io::Config board_config(Options* options, bool spidev_exists) {
  // Writes the choice back into the caller's options, so code that reads dmx afterwards no longer
  // sees Auto.
  if (options->dmx == Options::Dmx::Auto) options->dmx = spidev_exists ? Options::Dmx::Spi : Options::Dmx::ArtNet;
  io::Config c;
  // Network and raw sources run on the emulated board; only spi uses the real one.
  c.board = options->dmx == Options::Dmx::Spi ? io::Board::Real : io::Board::Emulated;
  c.root = options->root;
  c.usb = options->usb;
  c.tree_root = tree_root();
  // A Pi still mounts real sticks when DMX comes from elsewhere, unless a --usb folder stands in
  // for the stick.
  c.real_stick = c.board == io::Board::Emulated && options->usb.empty() && io::is_raspberry_pi(c.tree_root);
  // Active low: a set bit reads 0.
  int r = options->resolution, p = options->personality - 1;
  c.gpio22 = (r & 1) ? 0 : 1;
  c.gpio23 = (r & 2) ? 0 : 1;
  c.gpio24 = (r & 4) ? 0 : 1;
  c.gpio25 = (p & 1) ? 0 : 1;
  c.gpio27 = (p & 2) ? 0 : 1;
  split_into(getenv("VISTRANE_EMU_MISSING"), &c.missing);
  split_into(getenv("VISTRANE_EMU_FAILING"), &c.failing);
  // Presence alone turns tracing on, even with an empty value.
  c.trace = getenv("VISTRANE_TRACE") != nullptr;
  return c;
}

const char* version() { return VT_VERSION; }

// Lays the saved settings under the command line: a saved value is taken only where no option was
// given. The origins are filled in even without a state folder, so origins_report can be used
// either way.
settings::Values apply_state(Options* o, bool look_only) {
  using settings::Origin;
  auto given = [](bool g) { return g ? Origin::kOption : Origin::kDefault; };
  o->origins.address = given(o->address_given);
  o->origins.universe = given(o->universe_given);
  o->origins.name = o->origins.long_name = given(o->name_given);
  o->origins.personality = given(o->personality_given);
  // The label has no option, so it comes from the file or stays at its default.
  o->origins.label = Origin::kDefault;
  // Copied before the file is read, so it keeps the command line's universe even if a saved one
  // replaces o->universe below.
  o->switch_universe = o->universe;
  if (o->state.empty()) return {};
  // The service's folder exists (systemd makes it); one given by hand is made here.
  if (!look_only && mkdir(o->state.c_str(), 0755) != 0 && errno != EEXIST)
    fprintf(stderr, "settings: cannot make %s (%s); what a desk sets will not be kept\n", o->state.c_str(),
            strerror(errno));
  // With look_only the second argument is false; this is how the board check reads the settings
  // without altering the folder.
  settings::Loaded loaded = settings::load(o->state, !look_only);
  if (!loaded.note.empty()) fprintf(stderr, "%s\n", loaded.note.c_str());
  const settings::Values& v = loaded.values;
  // Does nothing if the file lacks the value or an option was given; otherwise value and origin
  // change together, so the report cannot name the wrong source.
  auto take = [](const auto& from, auto& to, bool given, Origin& origin) {
    if (!from || given) return;
    to = *from;
    origin = Origin::kFile;
  };
  take(v.address, o->address, o->address_given, o->origins.address);
  // A saved Port-Address is an Art-Net one; other protocols number their universes otherwise.
  if (o->dmx == Options::Dmx::ArtNet || o->dmx == Options::Dmx::Auto)
    take(v.port_address, o->universe, o->universe_given, o->origins.universe);
  take(v.short_name, o->name, o->name_given, o->origins.name);
  take(v.long_name, o->long_name, o->name_given, o->origins.long_name);
  take(v.label, o->label, false, o->origins.label);
  take(v.personality, o->personality, o->personality_given, o->origins.personality);
  // Returns everything that was loaded, including values an option overrode or the protocol ruled
  // out, so that a later save based on them does not lose them.
  return v;
}

std::string origins_report(const Options& o) {
  using settings::to_string;
  auto line = [](const std::string& what, const std::string& value, settings::Origin origin) {
    return "  " + what + ": " + value + " (" + to_string(origin) + ")\n";
  };
  std::string r = "settings a desk can change (" + (o.state.empty() ? std::string("not kept") : o.state) + "):\n";
  r += line("start address", std::to_string(o.address), o.origins.address);
  // A negative universe means none was chosen.
  r += line("universe", o.universe < 0 ? "protocol default" : std::to_string(o.universe), o.origins.universe);
  r += line("name", o.name.empty() ? "Vistrane" : "\"" + o.name + "\"", o.origins.name);
  // Left out when empty, unlike the label, which is shown even as empty quotes.
  if (!o.long_name.empty()) r += line("long name", "\"" + o.long_name + "\"", o.origins.long_name);
  r += line("label", "\"" + o.label + "\"", o.origins.label);
  r += line("personality", std::to_string(o.personality), o.origins.personality);
  return r;
}

std::function<void(const settings::Values&)> desk_keeper(const Options& options, settings::Values kept) {
  // Without a state folder the result is an empty function, which throws when called, so the
  // caller has to test it first.
  if (options.state.empty()) return {};
  struct Keeper {
    explicit Keeper(const std::string& dir, settings::Values v) : writer(dir), values(std::move(v)) {}
    settings::Writer writer;
    std::mutex mutex;
    settings::Values values;
  };
  // Shared because std::function needs a copyable target and a mutex cannot be copied; copies of
  // the function then use the same writer, lock and values.
  auto keeper = std::make_shared<Keeper>(options.state, std::move(kept));
  return [keeper](const settings::Values& c) {
    // Held through the merge and the save, so two changes at once cannot lose a field or hand over
    // their saves in the wrong order.
    std::lock_guard lock(keeper->mutex);
    settings::Values& v = keeper->values;
    // Only fields present in the change replace the kept ones. A change that holds just a label
    // therefore still saves the earlier address and names with it.
    if (c.address) v.address = c.address;
    if (c.port_address) v.port_address = c.port_address;
    if (c.personality) v.personality = c.personality;
    if (c.label) v.label = c.label;
    if (c.short_name) v.short_name = c.short_name;
    if (c.long_name) v.long_name = c.long_name;
    keeper->writer.save(v);
  };
}

}  // namespace vt::host
