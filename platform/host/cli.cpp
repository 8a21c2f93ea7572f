#include "host/cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/board_check.h"
#include "host/startup_checks.h"
#include "io/board_map.h"
#include "showcard/pictures.h"

#ifndef VT_VERSION
#define VT_VERSION "0.0.0"
#endif

namespace vt::host {

namespace {

struct Failure {
  std::string message;
};

std::optional<long> to_int(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::strtol(s.c_str(), nullptr, 10);
}

long int_in(const std::string& option, const std::string& value, long lo, long hi) {
  auto v = to_int(value);
  if (!v || *v < lo || *v > hi)
    throw Failure{option + ": expected a number " + std::to_string(lo) + "-" + std::to_string(hi) + ", got '" + value +
                  "'"};
  return *v;
}

std::string ipv4(const std::string& option, const std::string& value) {
  in_addr a;
  if (inet_pton(AF_INET, value.c_str(), &a) != 1)
    throw Failure{option + ": expected an IPv4 address like 192.168.1.10, got '" + value + "'"};
  return value;
}

void parse_dmx(const std::string& value, Options* o) {
  const std::string accepted = "artnet[:UNIVERSE], sacn[:UNIVERSE], ola[:UNIVERSE], raw:PATH or spi";
  auto colon = value.find(':');
  std::string kind = value.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : value.substr(colon + 1);
  if (kind == "artnet" || kind == "sacn" || kind == "ola") {
    bool artnet = kind == "artnet";
    o->dmx = artnet ? Options::Dmx::ArtNet : kind == "sacn" ? Options::Dmx::Sacn : Options::Dmx::Ola;
    if (colon != std::string::npos) {
      long lo = artnet ? 0 : 1, hi = artnet ? 32767 : kind == "sacn" ? 63999 : 65535;
      auto v = to_int(arg);
      if (!v || *v < lo || *v > hi)
        throw Failure{"--dmx: " + kind + " universe must be " + std::to_string(lo) + "-" + std::to_string(hi) +
                      ", got '" + arg + "'"};
      o->universe = static_cast<int>(*v);
    }
  } else if (kind == "raw" && colon != std::string::npos && !arg.empty()) {
    if (arg.size() > 107) throw Failure{"--dmx: raw:PATH must be at most 107 characters"};
    o->dmx = Options::Dmx::Raw;
    o->raw_path = arg;
  } else if (value == "spi") {
    o->dmx = Options::Dmx::Spi;
  } else {
    throw Failure{"--dmx: expected " + accepted + ", got '" + value + "'"};
  }
}

void parse_mode(const std::string& value, Options* o) {
  auto x = value.find('x');
  std::optional<long> w, h;
  if (x != std::string::npos) {
    w = to_int(value.substr(0, x));
    h = to_int(value.substr(x + 1));
  }
  if (!w || !h || *w < 16 || *w > 7680 || *h < 16 || *h > 4320)
    throw Failure{"--mode: expected WIDTHxHEIGHT from 16x16 to 7680x4320, got '" + value + "'"};
  o->mode_width = static_cast<int>(*w);
  o->mode_height = static_cast<int>(*h);
}

void parse_http(const std::string& value, Options* o) {
  if (value == "off") {
    o->http = false;
    return;
  }
  auto colon = value.rfind(':');
  std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  auto v = to_int(port);
  if (!v || *v > 65535) throw Failure{"--http: expected [ADDR:]PORT (port 0-65535) or off, got '" + value + "'"};
  if (colon != std::string::npos) o->http_address = ipv4("--http", value.substr(0, colon));
  o->http = true;
  o->http_port = static_cast<int>(*v);
}

void split_into(const char* env, std::set<std::string>* out) {
  if (!env) return;
  std::string s = env;
  size_t start = 0;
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
  const char* root = getenv("VISTRANE_BOARD_ROOT");
  return root ? root : "";
}

dispmanx::Render render(const std::string& what, const std::string& value) {
  if (value == "cpu") return dispmanx::Render::Cpu;
  if (value == "gpu") return dispmanx::Render::Gpu;
  if (value == "auto") return dispmanx::Render::Auto;
  throw Failure{what + ": expected gpu, cpu or auto, got '" + value + "'"};
}

}  // namespace

std::string usage() {
  return "usage: vistrane [--dmx SRC] [--address N] [--bind ADDR] [--artnet-controller ADDR] [--name TEXT]\n"
         "                [--root DIR] [--usb DIR] [--resolution 0-7] [--personality 1-4]\n"
         "                [--display auto|window|fullscreen|headless] [--render gpu|cpu|auto] [--mode WxH]\n"
         "                [--snapshot FILE] [--http [ADDR:]PORT|off] [--state DIR] [--test-picture NAME]\n"
         "                [--board-check [--user NAME]]\n"
         "                [--help] [--version]\n"
         "\n"
         "  --dmx SRC            artnet[:UNIVERSE] (Art-Net node on UDP 6454, default universe 0),\n"
         "                       sacn[:UNIVERSE] (E1.31 on UDP 5568, default universe 1),\n"
         "                       ola[:UNIVERSE] (client of a running olad, default universe 1),\n"
         "                       raw:PATH (17-byte frames on a Unix datagram socket created at PATH),\n"
         "                       spi (the real interface board). Default: spi when /dev/spidev0.0\n"
         "                       exists, otherwise artnet.\n"
         "  --address N          first of the 16 channels for network sources, 1-497 (default 1)\n"
         "  --bind ADDR          listen on this IPv4 address only\n"
         "  --artnet-controller ADDR  send unsolicited ArtPollReplies there instead of broadcasting\n"
         "  --name TEXT          Art-Net short and long node name, 1-63 characters (default Vistrane)\n"
         "  --root DIR           /image, /mnt/BOOT and /vistrane resolve under DIR\n"
         "  --usb DIR            folder that is the USB stick's contents once it exists\n"
         "  --resolution 0-7     resolution setting lines of the emulated board (default 0)\n"
         "  --personality 1-4    DMX personality setting lines of the emulated board (default 1)\n"
         "  --display MODE       auto (window when a display is available), window, fullscreen, headless\n"
         "  --render R           compose with the CPU (cpu, the default), OpenGL ES (gpu), or OpenGL ES\n"
         "                       when a context opens, else the CPU (auto)\n"
         "  --mode WxH           boot mode of the display (default 1920x1080)\n"
         "  --snapshot FILE      on SIGUSR1 write the screen to FILE as PNG\n"
         "  --http [ADDR:]PORT   show monitor web page (default port 8080 on the --bind address);\n"
         "                       --http off turns it off\n"
         "  --state DIR          keep what a desk sets (RDM, ArtAddress) in DIR/settings; command-line\n"
         "                       options win over it at start\n"
         "  --test-picture NAME  show a test picture over everything from the start: bars, ramp, grid\n"
         "  --board-check        print what the player started with the other options would use on this\n"
         "                       machine (board or network, media, stick, device rights, display) and what\n"
         "                       is missing, each with its fix; exit 1 if the setup lacks something\n"
         "  --user NAME          with --board-check: the user the service runs as (default: you)\n"
         "  --help, --version\n"
         "\n"
         "SIGTERM and SIGINT end the player with status 0. Bad arguments exit with status 2.\n";
}

Parse parse_command_line(int argc, char** argv, Options* options, int* status) {
  Options o;
  try {
    if (const char* r = getenv("VISTRANE_RENDER"); r && *r) o.render = render("VISTRANE_RENDER", r);
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      std::string value;
      bool has_inline = false;
      if (arg.rfind("--", 0) == 0) {
        auto eq = arg.find('=');
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
          arg = arg.substr(0, eq);
          has_inline = true;
        }
      }
      if (arg == "--help" || arg == "-h") {
        fputs(usage().c_str(), stdout);
        *status = 0;
        return Parse::Exit;
      }
      if (arg == "--board-check") {
        o.board_check = true;  // checked once every option is read
        continue;
      }
      if (arg == "--version") {
        printf("vistrane %s\n", VT_VERSION);
        *status = 0;
        return Parse::Exit;
      }
      static const std::vector<std::string> with_value = {
          "--dmx",         "--address", "--bind",         "--artnet-controller",
          "--name",        "--root",    "--usb",          "--resolution",
          "--personality", "--display", "--mode",         "--snapshot",
          "--http",        "--state",   "--test-picture", "--user",
          "--render"};
      bool known = false;
      for (const auto& w : with_value) known = known || w == arg;
      if (!known) throw Failure{"unknown option '" + arg + "' (see --help)"};
      if (!has_inline) {
        if (i + 1 >= argc) throw Failure{arg + ": missing value (see --help)"};
        value = argv[++i];
      }
      if (arg == "--dmx") {
        parse_dmx(value, &o);
        o.universe_given = o.universe >= 0;
      } else if (arg == "--address") {
        o.address = static_cast<int>(int_in(arg, value, 1, 497));
        o.address_given = true;
      } else if (arg == "--bind") {
        o.bind = ipv4(arg, value);
      } else if (arg == "--artnet-controller") {
        o.artnet_controller = ipv4(arg, value);
      } else if (arg == "--name") {
        bool printable = !value.empty() && value.size() <= 63;
        for (char c : value) printable = printable && c >= 0x20 && c < 0x7F;
        if (!printable) throw Failure{"--name: expected 1 to 63 printable ASCII characters, got '" + value + "'"};
        o.name = value;
        o.name_given = true;
      } else if (arg == "--state") {
        if (value.empty()) throw Failure{"--state: expected a folder, got ''"};
        o.state = value;
      } else if (arg == "--root" || arg == "--usb" || arg == "--snapshot") {
        if (value.empty()) throw Failure{arg + ": expected a path, got ''"};
        (arg == "--root" ? o.root : arg == "--usb" ? o.usb : o.snapshot) = value;
      } else if (arg == "--resolution") {
        o.resolution = static_cast<int>(int_in(arg, value, 0, 7));
      } else if (arg == "--personality") {
        o.personality = static_cast<int>(int_in(arg, value, 1, 4));
        o.personality_given = true;
      } else if (arg == "--display") {
        if (value == "auto")
          o.display = dispmanx::Output::Auto;
        else if (value == "window")
          o.display = dispmanx::Output::Window;
        else if (value == "fullscreen")
          o.display = dispmanx::Output::Fullscreen;
        else if (value == "headless")
          o.display = dispmanx::Output::Headless;
        else
          throw Failure{"--display: expected auto, window, fullscreen or headless, got '" + value + "'"};
      } else if (arg == "--render") {
        o.render = render(arg, value);
      } else if (arg == "--mode") {
        parse_mode(value, &o);
      } else if (arg == "--http") {
        parse_http(value, &o);
      } else if (arg == "--test-picture") {
        bool known_picture = false;
        for (auto n : showcard::kTestPictureNames) known_picture = known_picture || n == value;
        if (!known_picture)
          throw Failure{"--test-picture: expected " + showcard::test_picture_list() + ", got '" + value + "'"};
        o.test_picture = value;
      } else if (arg == "--user") {
        if (value.empty() || value.size() > 32) throw Failure{"--user: expected a user name, got '" + value + "'"};
        o.user = value;
      }
    }
  } catch (const Failure& f) {
    fprintf(stderr, "vistrane: %s\n", f.message.c_str());
    *status = 2;
    return Parse::Exit;
  }
  if (o.board_check) {
    *status = run_board_check(o);
    return Parse::Exit;
  }
  *options = o;
  *status = 0;
  return Parse::Run;
}

io::Config board_config(Options* options, bool spidev_exists) {
  if (options->dmx == Options::Dmx::Auto) options->dmx = spidev_exists ? Options::Dmx::Spi : Options::Dmx::ArtNet;
  io::Config c;
  c.board = options->dmx == Options::Dmx::Spi ? io::Board::Real : io::Board::Emulated;
  c.root = options->root;
  c.usb = options->usb;
  c.tree_root = tree_root();
  // Active low: a set bit reads 0.
  int r = options->resolution, p = options->personality - 1;
  c.gpio22 = (r & 1) ? 0 : 1;
  c.gpio23 = (r & 2) ? 0 : 1;
  c.gpio24 = (r & 4) ? 0 : 1;
  c.gpio25 = (p & 1) ? 0 : 1;
  c.gpio27 = (p & 2) ? 0 : 1;
  split_into(getenv("VISTRANE_EMU_MISSING"), &c.missing);
  split_into(getenv("VISTRANE_EMU_FAILING"), &c.failing);
  c.trace = getenv("VISTRANE_TRACE") != nullptr;
  return c;
}

const char* version() { return VT_VERSION; }

settings::Values apply_state(Options* o, bool look_only) {
  using settings::Origin;
  auto given = [](bool g) { return g ? Origin::kOption : Origin::kDefault; };
  o->origins.address = given(o->address_given);
  o->origins.universe = given(o->universe_given);
  o->origins.name = o->origins.long_name = given(o->name_given);
  o->origins.personality = given(o->personality_given);
  o->origins.label = Origin::kDefault;
  o->switch_universe = o->universe;
  if (o->state.empty()) return {};
  // The service's folder exists (systemd makes it); one given by hand is made here.
  if (!look_only && mkdir(o->state.c_str(), 0755) != 0 && errno != EEXIST)
    fprintf(stderr, "settings: cannot make %s (%s); what a desk sets will not be kept\n", o->state.c_str(),
            strerror(errno));
  settings::Loaded loaded = settings::load(o->state, !look_only);
  if (!loaded.note.empty()) fprintf(stderr, "%s\n", loaded.note.c_str());
  const settings::Values& v = loaded.values;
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
  return v;
}

std::string origins_report(const Options& o) {
  using settings::to_string;
  auto line = [](const std::string& what, const std::string& value, settings::Origin origin) {
    return "  " + what + ": " + value + " (" + to_string(origin) + ")\n";
  };
  std::string r = "settings a desk can change (" + (o.state.empty() ? std::string("not kept") : o.state) + "):\n";
  r += line("start address", std::to_string(o.address), o.origins.address);
  r += line("universe", o.universe < 0 ? "protocol default" : std::to_string(o.universe), o.origins.universe);
  r += line("name", o.name.empty() ? "Vistrane" : "\"" + o.name + "\"", o.origins.name);
  if (!o.long_name.empty()) r += line("long name", "\"" + o.long_name + "\"", o.origins.long_name);
  r += line("label", "\"" + o.label + "\"", o.origins.label);
  r += line("personality", std::to_string(o.personality), o.origins.personality);
  return r;
}

std::function<void(const settings::Values&)> desk_keeper(const Options& options, settings::Values kept) {
  if (options.state.empty()) return {};
  struct Keeper {
    explicit Keeper(const std::string& dir, settings::Values v) : writer(dir), values(std::move(v)) {}
    settings::Writer writer;
    std::mutex mutex;
    settings::Values values;
  };
  auto keeper = std::make_shared<Keeper>(options.state, std::move(kept));
  return [keeper](const settings::Values& c) {
    std::lock_guard lock(keeper->mutex);
    settings::Values& v = keeper->values;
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
