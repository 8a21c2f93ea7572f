/*
 * Works out what the player would use on this machine and prints findings, with exit status 1 when
 * something needed is absent. run_board_check settles the DMX source first, because that choice
 * decides which checks run and whether a finding counts as missing or only as a warning. Each
 * check appends to one shared Report, which is printed in one go after the last of them. Two roots
 * are in play: the tree root for kernel and device files, and the options' root for media and the
 * stick's target.
 */
#include "host/board_check.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <glob.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/startup_checks.h"
#include "io/board_map.h"
#include "io/fd.h"
#include "io/stick.h"

namespace vt::host {

namespace {

constexpr uint16_t kArtNetPort = 6454;
constexpr uint16_t kSacnPort = 5568;
constexpr uint16_t kOladPort = 9010;  // olad's RPC port on the loopback

// Gathers the findings in memory, so the checks need not know about the output or the exit status.
// Only missing() affects the result.
class Report {
 public:
  void line(const std::string& text) { out_ << text << "\n"; }
  // Something the setup needs: the check exits 1.
  void missing(const std::string& text) {
    out_ << "missing: " << text << "\n";
    failed_ = true;
  }
  // Something that works, but not as well as it could; the fix is in the line.
  void warn(const std::string& text) { out_ << "warning: " << text << "\n"; }
  std::string text() const { return out_.str(); }
  bool failed() const { return failed_; }

 private:
  std::ostringstream out_;
  // Set by missing() and not cleared again, so one missing item decides the exit status whatever
  // later checks find.
  bool failed_ = false;
};

// An empty result stands for the running system; under() treats it like "/".
std::string tree_root() {
  const char* root = getenv("VISTRANE_BOARD_ROOT");
  return root ? root : "";
}

// Plain joining, so path must begin with a slash and root should not end in one: "/tmp/t" and
// "/dev/spidev0.0" give "/tmp/t/dev/spidev0.0", while "" or "/" returns the path unchanged.
std::string under(const std::string& root, const std::string& path) {
  return root.empty() || root == "/" ? path : root + path;
}

// stat follows symbolic links, so a link to a regular file counts. A failing stat, for whatever
// reason, reads as absent.
bool regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns an empty list both when nothing matches and when glob fails; callers do not tell the two
// apart.
std::vector<std::string> glob_paths(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed so that globfree below can run on each path, also after a glob that found nothing.
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

// Auto gives false here, so run_board_check replaces it with a concrete source before asking.
bool network(Options::Dmx dmx) {
  return dmx == Options::Dmx::ArtNet || dmx == Options::Dmx::Sacn || dmx == Options::Dmx::Ola;
}

const char* dmx_name(Options::Dmx dmx) {
  switch (dmx) {
    case Options::Dmx::ArtNet: return "artnet";
    case Options::Dmx::Sacn: return "sacn";
    case Options::Dmx::Ola: return "ola";
    case Options::Dmx::Raw: return "raw";
    case Options::Dmx::Spi: return "spi";
    case Options::Dmx::Auto: break;
  }
  return "auto";
}

// ---- The interface board.

void check_board(const std::string& root, const io::BoardMap& map, Report* r) {
  std::string report = io::board_report(map, "");
  // The device lines of the board report (SPI, GPIO, timer); its display and stick lines are
  // replaced by the fuller checks below, its missing lines become this report's.
  std::istringstream in(report);
  // The board report is taken apart by its line prefixes, so a change to the wording of those
  // prefixes in io::board_report must be followed here.
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("display:", 0) == 0 || l.rfind("stick:", 0) == 0) continue;
    // The prefix is 9 characters long; it is cut off because Report::missing writes it again and
    // also marks the check as failed.
    if (l.rfind("missing: ", 0) == 0)
      r->missing(l.substr(9));
    else
      r->line(l);
  }
  // Without GPIO access there are no lines whose holders or pull-ups could be looked at.
  if (map.gpio == io::BoardMap::Gpio::None) return;
  const auto held = io::held_lines(map, root);
  // substr throws if the message is shorter than 4 characters, so held_line_message has to keep
  // its prefix.
  for (const io::HeldLine& h : held) r->missing(io::held_line_message(h).substr(4));  // without "io: "
  if (held.empty()) r->line("GPIO lines: 7 17 22 23 24 25 27: no other consumer seen");
  if (map.gpio == io::BoardMap::Gpio::CharDev)
    r->line("pull-ups: setting lines 22-25 and 27 requested with pull-up bias");
  else
    r->warn(
        "pull-ups: sysfs GPIO cannot pull the setting lines up, so unjumpered lines read as set; add "
        "gpio=22-25,27=pu to config.txt");
}

// The timer the player will use: the SoC's counter on the real board when /dev/mem may be
// opened, the clock page otherwise (and always on the emulated board).
void check_timer(const io::BoardMap& map, bool real, uid_t uid, Report* r) {
  // The uid is that of the user the service will run as, not of the caller: a check run by root
  // for an ordinary --user still reports the clock page.
  if (!real) {
    r->line("timer: the player uses the emulated clock page (no interface board with this --dmx)");
  } else if (map.timer == io::BoardMap::Timer::Soc && uid != 0) {
    r->line("timer: the player uses the monotonic clock page: /dev/mem needs root (the SoC timer is used as root)");
  } else {
    r->line(std::string("timer: the player uses ") +
            (map.timer == io::BoardMap::Timer::Soc ? "the SoC system timer" : "the monotonic clock page"));
  }
}

// ---- The network.

// The interface that has `address` ("" : any): its name, or "" when none has it.
std::string interface_of(const std::string& address) {
  // A failure to list the interfaces gives the same empty name as finding none.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test has to come before sa_family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    // Without an address the first interface that is not loopback is taken; with one, loopback is
    // allowed too. The comparison is on text, so the address must be written the way inet_ntop
    // writes it.
    if (address.empty() ? !(a->ifa_flags & IFF_LOOPBACK) : address == text) {
      // ifa_name points into the list, so the name is copied out before freeifaddrs.
      name = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

// Binds the port as the receiver will (address reuse on, as the receivers do not use it for
// UDP). Result: 0 when free, else errno.
int try_udp_port(const std::string& address, uint16_t port) {
  io::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The text has already passed ipv4() when --bind was parsed. An empty address keeps INADDR_ANY
  // from the line above.
  if (!address.empty()) inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // The result, including errno, is worked out before fd is destroyed at the end of the function,
  // so closing the socket cannot change the reported error.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

// Only a TCP connection is made and no request is sent, so true means that something listens on
// the port, not that it answers as olad.
bool olad_reachable() {
  io::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kOladPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;  // refused at once on loopback
}

void check_network(const Options& o, Report* r) {
  const std::string bind = o.bind;
  const std::string where = bind.empty() ? "all addresses" : bind;
  const std::string iface = interface_of(bind);
  // Stops here because the port test would have to bind to the same absent address, and its
  // failure would only repeat this finding in less helpful words.
  if (!bind.empty() && iface.empty()) {
    r->missing("network: no interface is up with --bind " + bind +
               "; give the address of the show network's "
               "interface (ip -4 addr) or leave --bind out");
    return;
  }
  // With no --bind and only loopback up, this is a plain line and not a failure.
  r->line("network: " + (iface.empty() ? std::string("no interface up but loopback") : "interface " + iface) +
          (bind.empty() ? "" : " has " + bind));
  // With olad the player is a client and takes no UDP port of its own, so the port test below does
  // not apply.
  if (o.dmx == Options::Dmx::Ola) {
    if (olad_reachable())
      r->line("olad: reachable on 127.0.0.1:9010");
    else
      r->missing(
          "olad: nothing answers on 127.0.0.1:9010; install and start it (apt install ola; systemctl "
          "enable --now olad)");
    return;
  }
  // Only Art-Net and sACN get this far: Ola has returned above, and the caller passes network
  // sources only.
  const uint16_t port = o.dmx == Options::Dmx::ArtNet ? kArtNetPort : kSacnPort;
  const int err = try_udp_port(bind, port);
  const std::string what = "UDP " + std::to_string(port) + " on " + where;
  if (err == 0)
    r->line("port: " + what + " is free");
  else if (err == EADDRINUSE)
    r->missing("port: " + what + " is taken by another program (ss -ulpn 'sport = " + std::to_string(port) +
               "'); stop it, or olad's " + dmx_name(o.dmx) + " plugin, and run the player alone on it");
  else
    r->missing("port: " + what + ": " + strerror(err));
}

// ---- Media, stick, rights, display.

void check_media(const Options& o, bool player_checks, Report* r) {
  const std::string root = o.root;
  // Settings 0 and 7 use the full-size pictures, 1 to 6 the 720 folders. Resolution 3, for
  // example, looks for /image/png720/000_blank.png, /image/png720/file_error.png and
  // /image/image720/file_error.jpg.
  const bool v1080 = o.resolution == 0 || o.resolution == 7;
  const std::string where = root.empty() ? "/" : root;
  const std::string fix = "; make a show with 'vistrane-mkshow DIR' and run with --root DIR/root";
  const std::string blank = v1080 ? "/image/png/000_blank.png" : "/image/png720/000_blank.png";
  // Cleared by each absent picture, so the closing line appears only if all three were found.
  bool all = true;
  if (!regular(under(root, blank))) {
    all = false;
    // The player does not start without it (checked at start for a --root or the emulated board).
    const std::string text = "media: " + blank + " (the blank overlay) missing under " + where + fix;
    if (player_checks)
      r->missing(text);
    else
      r->warn(text);
  }
  // The error pictures give warnings at most, because the player runs without them.
  for (const char* p : {v1080 ? "/image/png/file_error.png" : "/image/png720/file_error.png",
                        v1080 ? "/image/file_error.jpg" : "/image/image720/file_error.jpg"}) {
    if (regular(under(root, p))) continue;
    all = false;
    r->warn(std::string("media: error picture ") + p + " missing under " + where +
            ": a broken file shows nothing instead" + fix);
  }
  if (all) r->line("media: blank overlay and error pictures present under " + where);
}

void check_stick(const std::string& root, const Options& o, bool real, Report* r) {
  if (!real) {
    // The --usb folder is used as given, not placed under a root. Its absence is no failure, since
    // it may appear later.
    const bool there = !o.usb.empty() && is_dir(o.usb);
    r->line("stick: " + (o.usb.empty() ? std::string("no --usb folder: the internal folder is shown")
                                       : o.usb + (there ? " is the stick's contents" : " does not exist yet")));
    return;
  }
  // The mount target lies under the options' root, while the device nodes and /proc/mounts below
  // are looked up under the tree root.
  const std::string target = under(o.root, "/vistrane");
  r->line("stick: target " + target + (is_dir(target) ? " exists" : " is made by the player"));
  // As the player mounts: /dev/sda1 unless it is on the system's disk, else the removable disk.
  const bool sda1 = access(under(root, "/dev/sda1").c_str(), F_OK) == 0;
  // The disk is examined only when the node exists.
  const bool sda1_system = sda1 && io::on_system_disk(root, "/dev/sda1");
  if (sda1_system) r->line("stick: /dev/sda1 is on the system's disk and is never shown");
  // A system disk at /dev/sda1 falls through to the search, so a stick under another device name
  // is still found.
  std::string device = sda1 && !sda1_system ? "/dev/sda1" : io::find_stick(root).device;
  if (device.empty()) {
    r->line("stick: none plugged in (the internal folder is shown until one is)");
    return;
  }
  auto type = io::stick_filesystem(root, device);
  if (!type) {
    r->warn("stick: " + device + ": " + type.error() + "; format it as exFAT or FAT32");
    return;
  }
  // An empty mount type means the player has no way to mount this filesystem, even though it was
  // recognised.
  const std::string fs = io::stick_mount_type(*type);
  if (fs.empty()) {
    r->warn("stick: " + device + " is " + *type + ", which the player does not mount; format it as exFAT or FAT32");
    return;
  }
  bool mounted = false;
  std::ifstream mounts(under(root, "/proc/mounts"));
  // The first two fields of each line are source and target; getline swallows the rest so that the
  // next round starts on a new line.
  for (std::string src, dst, rest; mounts >> src >> dst && std::getline(mounts, rest);)
    if (dst == target) mounted = true;
  r->line("stick: " + device + " (" + *type + ") mounts read-only as " + fs + " on " + target +
          (mounted ? ", mounted now" : ", not mounted now"));
}

// The identity that may_open tests against a device's mode bits.
struct User {
  std::string name;
  uid_t uid = 0;
  std::set<gid_t> groups;
};

// An empty name means the calling user, by real uid. On false, u is left untouched, so callers can
// fall back or report.
bool find_user(const std::string& name, User* u) {
  passwd* pw = name.empty() ? getpwuid(getuid()) : getpwnam(name.c_str());
  if (!pw) return false;
  u->name = pw->pw_name;
  u->uid = pw->pw_uid;
  u->groups.insert(pw->pw_gid);
  // Goes in as the capacity and comes back as the number of groups. With more than 64 the call
  // returns -1, and only the primary group inserted above counts.
  int n = 64;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  if (getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &n) >= 0)
    gids.resize(static_cast<size_t>(n));
  else
    gids.clear();
  u->groups.insert(gids.begin(), gids.end());
  return true;
}

// Whether `u` may read and write `path` by its mode bits (as the kernel decides for a device).
bool may_open(const User& u, const struct stat& st) {
  if (u.uid == 0) return true;
  // The first class that matches decides and there is no falling through: an owner without the
  // owner bits is refused even if the group bits would let him in. With mode 0660 a group member
  // passes and a stranger does not.
  if (st.st_uid == u.uid) return (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR);
  if (u.groups.count(st.st_gid)) return (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
  return (st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH);
}

void check_rights(const std::string& root, const Options& o, bool real, Report* r) {
  User u;
  if (!find_user(o.user, &u)) {
    r->missing("user: no user " + o.user + "; create it (the package makes 'vistrane') or name another with --user");
    return;
  }
  std::vector<std::string> devices;
  for (const char* pattern : {"/dev/gpiochip*", "/dev/spidev*", "/dev/dri/*"})
    for (const std::string& p : glob_paths(under(root, pattern))) devices.push_back(p);
  int denied = 0;
  for (const std::string& path : devices) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || may_open(u, st)) continue;
    // Takes the tree root off again for display. Root "/tmp/t" gives "/tmp/t/", 7 characters, so
    // the text from position 6 on is "/dev/..."; an empty root cuts nothing.
    const std::string shown = path.substr(under(root, "/").size() - 1);
    // A group id without an entry is shown as its number.
    group* g = getgrgid(st.st_gid);
    const std::string gname = g ? g->gr_name : std::to_string(st.st_gid);
    const bool dri = shown.rfind("/dev/dri/", 0) == 0;
    // Display devices matter unless the output is headless; GPIO and SPI devices matter only when
    // DMX comes from the interface board.
    const bool needed = dri ? o.display != dispmanx::Output::Headless : real;
    const std::string text = "rights: user " + u.name + " cannot open " + shown + " (group " + gname +
                             "); add it to the group: usermod -aG " + gname + " " + u.name;
    ++denied;
    if (needed)
      r->missing(text);
    else
      r->warn(text);
  }
  if (denied == 0)
    r->line("rights: user " + u.name + " may open " +
            (devices.empty() ? std::string("every board device (none found)") : "the board's devices"));
}

void check_display(const std::string& root, const Options& o, bool real, Report* r) {
  using dispmanx::Output;
  if (o.display == Output::Headless) {
    r->line("display: headless (--display headless)");
    return;
  }
  // The presence of either variable is enough, even with an empty value. A desktop then owns the
  // screen, so the DRM and EGL checks are left out.
  const bool desktop = getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
  if (desktop) {
    r->line("display: a window on the desktop" + std::string(o.display == Output::Fullscreen ? ", fullscreen" : ""));
    return;
  }
  const auto cards = kms_cards(root);
  const auto connectors = kms_connectors(root);
  // Window and full screen need a display; auto on the real board waits for one, then exits 75.
  const bool needed = o.display != Output::Auto;
  // Decides in one place how serious a display problem is, so that the three callers below treat
  // it alike.
  auto lack = [&](const std::string& text) {
    if (needed)
      r->missing(text);
    else
      r->warn(text + (real ? " (the player waits 60 s for it, then exits 75 for systemd to retry)"
                           : " (the player runs headless)"));
  };
  if (cards.empty()) {
    lack("display: no DRM device (/dev/dri/card*); enable dtoverlay=vc4-kms-v3d in config.txt");
  } else {
    std::string connected;
    for (const Connector& c : connectors) {
      std::string modes;
      // Shows the first four modes at most, separated by spaces.
      for (size_t i = 0; i < c.modes.size() && i < 4; ++i) modes += (i ? " " : "") + c.modes[i];
      r->line("display: " + c.name + " " + c.status + (modes.empty() ? "" : ", modes " + modes));
      // An exact match, so "disconnected" does not count. With several connected the last name
      // stays, but only whether it is empty matters.
      if (c.status == "connected") connected = c.name;
    }
    if (connected.empty())
      lack("display: no connector connected on " + cards.front() +
           "; connect and switch on the display (check the HDMI cable or extender)");
  }
  // Loading is the whole test; the handle is released at once.
  if (void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL)) {
    dlclose(egl);
    r->line("display: EGL loadable (libEGL.so.1)");
  } else {
    // dlerror describes the latest dl failure, so it must be read before any other dl call.
    lack("display: libEGL.so.1 cannot be loaded (" + std::string(dlerror()) +
         "); apt install libegl1 libgles2 libgl1-mesa-dri");
  }
}

}  // namespace

int run_board_check(const Options& options) {
  Options o = options;
  const std::string root = tree_root();
  const bool spidev = access(under(root, "/dev/spidev0.0").c_str(), F_OK) == 0;
  // The same rule as in board_config; the two must stay alike or the check would describe another
  // setup than the one the player starts.
  if (o.dmx == Options::Dmx::Auto) o.dmx = spidev ? Options::Dmx::Spi : Options::Dmx::ArtNet;
  const bool real = o.dmx == Options::Dmx::Spi;
  Report r;
  if (real) {
    r.line("setup: DMX from the interface board (spi)");
  } else if (network(o.dmx)) {
    r.line(std::string("setup: DMX over the network (") + dmx_name(o.dmx) +
           (o.universe >= 0 ? " universe " + std::to_string(o.universe) : std::string()) +
           "); the interface board is not used");
  } else {
    // Only Raw is left here, because Auto was replaced above.
    r.line("setup: DMX from raw:" + o.raw_path + " (the emulated board)");
  }
  io::BoardMap map = io::probe_board(root);
  if (real)
    check_board(root, map, &r);
  else if (network(o.dmx))
    check_network(o, &r);
  User u;
  // An unknown --user falls back to the caller's uid here; check_rights reports the unknown name
  // itself.
  check_timer(map, real, find_user(o.user, &u) ? u.uid : getuid(), &r);
  check_media(o, !real || !o.root.empty(), &r);
  // A Pi is the board for its stick and display also when DMX comes over the network.
  const bool pi = io::is_raspberry_pi(root);
  // For network and raw sources this is the condition board_config uses for real_stick: a Pi
  // without a --usb folder.
  check_stick(root, o, real || (pi && o.usb.empty()), &r);
  check_rights(root, o, real, &r);
  check_display(root, o, real || pi, &r);
  fputs(r.text().c_str(), stdout);
  // The settings a desk can change, and where each comes from; a damaged file is named, not moved.
  if (!o.state.empty()) {
    Options shown = o;
    // Looking only: no folder is made, and the work is done on a copy that serves just the report.
    apply_state(&shown, true);
    fputs(origins_report(shown).c_str(), stdout);
  }
  fflush(stdout);
  return r.failed() ? 1 : 0;
}

}  // namespace vt::host
