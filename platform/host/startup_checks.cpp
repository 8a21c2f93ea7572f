/*
 * Decides before the show starts whether a picture can appear: choose_output asks SDL which video
 * driver it would use, while wait_for_kms_output reads the kernel's device and connector files
 * until something is connected. The environment steers both paths: a desktop variable or
 * SDL_VIDEODRIVER makes waits_for_kms answer no, and SDL_VIDEODRIVER alone makes choose_output
 * skip its probe. output_modes can set that variable itself, so calling it earlier can change what
 * the other two answer. The tree root passed to the kernel file readers lets them work on a copy
 * of /dev and /sys.
 */
#include "host/startup_checks.h"

#include <SDL.h>
#include <dirent.h>
#include <glob.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "io/board.h"
#include "io/fd.h"

namespace vt::host {

namespace {

// A variable that is present but empty counts as unset.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The video driver SDL would use here ("" when it finds none). Initialises and quits SDL's video
// subsystem again, so the output starts from a clean state.
std::string sdl_driver(std::string* error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *error = SDL_GetError();
    return {};
  }
  const char* name = SDL_GetCurrentVideoDriver();
  std::string driver = name ? name : "";
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return driver;
}

bool real_driver(const std::string& driver) { return !driver.empty() && driver != "offscreen" && driver != "dummy"; }

}  // namespace

std::string output_modes() {
  const bool desktop = set("DISPLAY") || set("WAYLAND_DISPLAY");
  if (!desktop && !set("SDL_VIDEODRIVER")) {
    if (!dispmanx::kms_device_present()) return {};  // nothing to ask SDL about
    // Stays in the process environment after the return; the final 0 keeps a value that already
    // exists.
    setenv("SDL_VIDEODRIVER", "kmsdrm", 0);
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return {};
  const char* name = SDL_GetCurrentVideoDriver();
  std::string out;
  // A null name becomes "" and fails this test, so the std::string(name) below never sees null.
  // The result reads like "kmsdrm: 1920x1080@60 1280x720@60".
  if (real_driver(name ? name : "")) {
    out = std::string(name) + ":";
    // SDL reports a failure here as a negative count, which runs no iteration and leaves just the
    // driver name and colon.
    for (int i = 0, n = SDL_GetNumDisplayModes(0); i < n; ++i) {
      SDL_DisplayMode m;
      if (SDL_GetDisplayMode(0, i, &m) != 0) continue;
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `" " + std::to_string(...)`.
      out += ' ';
      out += std::to_string(m.w);
      out += 'x';
      out += std::to_string(m.h);
      out += '@';
      out += std::to_string(m.refresh_rate);
    }
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return out;
}

// Returns the show's own path, not the host path, so the message names what the show lacks.
// Settings 0 and 7 need the 1080 picture, 1 to 6 the 720 one; a directory in its place counts as
// missing.
std::string missing_internal_media(int resolution) {
  const bool v1080 = resolution == 0 || resolution == 7;
  const char* path = v1080 ? "/image/png/000_blank.png" : "/image/png720/000_blank.png";
  const std::string host = io::host_path(path);
  struct stat st;
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  return {};
}

std::string missing_media_line(const std::string& missing, const std::string& root) {
  const std::string where = root.empty() ? "no --root given" : "under --root " + root;
  return "vistrane: internal picture " + missing + " is missing (" + where +
         "); make a show with 'vistrane-mkshow DIR' and run with --root DIR/root --usb DIR/usb";
}

// Three outcomes: the requested output; Headless with `*note` set, for Auto only; or nullopt with
// `*error` set, when an explicit window or fullscreen request cannot be met.
std::optional<dispmanx::Output> choose_output(dispmanx::Output requested, std::string* error, std::string* note) {
  using dispmanx::Output;
  if (requested == Output::Headless || set("SDL_VIDEODRIVER")) return requested;
  const bool env = set("DISPLAY") || set("WAYLAND_DISPLAY");
  if (requested == Output::Auto && !env) {
    if (dispmanx::kms_device_present()) return requested;  // the console's KMS output, full screen
    *note = "vistrane: no display (DISPLAY and WAYLAND_DISPLAY are unset), running headless";
    return Output::Headless;
  }
  std::string why;
  const std::string driver = sdl_driver(&why);
  if (real_driver(driver)) return requested;
  // Empty here means SDL started, but with a driver that shows nothing, for example "offscreen".
  if (why.empty()) why = "no video driver but SDL's " + driver + " stand-in";
  if (requested == Output::Auto) {
    *note = "vistrane: no display reachable (" + why + "), running headless";
    return Output::Headless;
  }
  *error = std::string("vistrane: --display ") + (requested == Output::Window ? "window" : "fullscreen") +
           ": no display reachable (" + why + "); use --display headless or auto";
  return std::nullopt;
}

namespace {

std::string under_root(const std::string& root, const std::string& path) {
  return root.empty() || root == "/" ? path : root + path;
}

// An unreadable or empty file gives "", which any_connected treats as not connected.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kernel's uevents (a device added, a connector's hotplug), or an invalid descriptor where
// they cannot be had; the files are read again on a timer either way.
io::Fd uevent_socket() {
  io::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!fd) return fd;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = 1;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

bool any_connected(const std::vector<Connector>& connectors) {
  // Compares the whole word, because "disconnected" also contains "connected".
  return std::any_of(connectors.begin(), connectors.end(), [](const Connector& c) { return c.status == "connected"; });
}

// What is missing, for the waiting and the giving-up lines.
std::string display_state(const std::vector<std::string>& cards, const std::vector<Connector>& connectors) {
  // This test must come first: the next line uses cards.front().
  if (cards.empty()) return "no KMS device (/dev/dri/card*)";
  if (connectors.empty()) return "no display connector on " + cards.front();
  std::string out = "no connector connected (";
  for (size_t i = 0; i < connectors.size(); ++i)
    out += (i ? ", " : "") + connectors[i].name + " " + connectors[i].status;
  return out + ")";
}

}  // namespace

std::vector<std::string> kms_cards(const std::string& tree_root) {
  std::vector<std::string> cards;
  glob_t g{};
  const std::string pattern = under_root(tree_root, "/dev/dri/card*");
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    // The length of the root prefix, cut off so that callers get plain device paths. With root
    // "/tmp/t" the pattern has 20 characters, less 14 gives 6, and "/tmp/t/dev/dri/card0" becomes
    // "/dev/dri/card0".
    const size_t skip = pattern.size() - std::string("/dev/dri/card*").size();
    for (size_t i = 0; i < g.gl_pathc; ++i) cards.push_back(std::string(g.gl_pathv[i]).substr(skip));
  }
  globfree(&g);
  return cards;
}

std::vector<Connector> kms_connectors(const std::string& tree_root) {
  std::vector<Connector> out;
  glob_t g{};
  // The second dash part selects connectors and passes over the plain card directories. For
  // "/sys/class/drm/card0-HDMI-A-1/status" the name below becomes "card0-HDMI-A-1".
  const std::string pattern = under_root(tree_root, "/sys/class/drm/card*-*/status");
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string status_path = g.gl_pathv[i];
      std::string dir = status_path.substr(0, status_path.rfind('/'));
      Connector c;
      c.name = dir.substr(dir.rfind('/') + 1);
      c.status = first_line(status_path);
      std::ifstream modes(dir + "/modes");
      // Keeps at most 64 modes; blank lines take no place in that limit.
      for (std::string m; std::getline(modes, m) && c.modes.size() < 64;)
        if (!m.empty()) c.modes.push_back(m);
      out.push_back(std::move(c));
    }
  }
  globfree(&g);
  return out;
}

bool waits_for_kms(dispmanx::Output requested, bool real_board) {
  if (requested != dispmanx::Output::Auto || set("SDL_VIDEODRIVER") || set("DISPLAY") || set("WAYLAND_DISPLAY"))
    return false;
  return real_board;
}

DisplayWait display_wait(const std::string& tree_root) {
  DisplayWait w;
  w.tree_root = tree_root;
  if (const char* s = std::getenv("VISTRANE_DISPLAY_WAIT")) {
    const long v = std::strtol(s, nullptr, 10);
    // Zero is accepted and means a single look without waiting; a value out of range leaves the
    // default timeout.
    if (v >= 0 && v <= 3600) w.timeout = std::chrono::seconds(v);
  }
  return w;
}

vt::Status wait_for_kms_output(const DisplayWait& wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait.timeout;
  io::Fd events;
  bool said = false;
  for (;;) {
    // Both lists are read afresh on every round and before the deadline test, so a display that
    // appears during the last sleep still counts.
    const auto cards = kms_cards(wait.tree_root);
    const auto connectors = kms_connectors(wait.tree_root);
    if (!cards.empty() && any_connected(connectors)) return {};
    const auto now = Clock::now();
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(wait.timeout).count());
    if (now >= deadline)
      return vt::fail("vistrane: no display after " + std::to_string(seconds) +
                      " s: " + display_state(cards, connectors) +
                      "; connect and switch on the display (check the HDMI cable or extender); systemd starts the "
                      "player again");
    if (!said) {
      fprintf(stderr, "vistrane: waiting up to %ld s for a display: %s\n", seconds,
              display_state(cards, connectors).c_str());
      said = true;
      // Opened only once waiting is needed. A hotplug between the first reading and this call goes
      // unheard, but the timed recheck finds it.
      events = uevent_socket();
    }
    const auto next = std::min(deadline, now + wait.recheck);
    // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left, poll gets 1
    // instead of 0 and the loop does not spin up to the deadline.
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    if (events) {
      struct pollfd p {
        events.get(), POLLIN, 0
      };
      if (::poll(&p, 1, ms) > 0) {
        char buf[4096];
        // Empties the non-blocking socket so that a burst of events causes one new reading instead
        // of one per message. The contents are ignored; an event only ends the sleep early.
        while (::recv(events.get(), buf, sizeof buf, 0) > 0) {
        }
      }
    } else {
      ::poll(nullptr, 0, ms);  // the deadline of the next reading
    }
  }
}

}  // namespace vt::host
