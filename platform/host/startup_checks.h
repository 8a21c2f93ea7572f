// Checks start-up makes on the emulated board before the player's own sequence begins, so that a
// machine without a show or without a display says so in one line instead of failing later.
//
// Main thread only, after io::configure() and before any other thread starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispmanx/dispmanx.h"

namespace vt::host {

// The display driver SDL would use here and the modes its first output offers ("kmsdrm:
// 1920x1080@60 1280x720@60 ..."); "" without a real display. Main thread.
std::string output_modes();

// The internal picture the player cannot start without, for the display variant that
// `resolution` (the setting, 0-7) selects: the 1080 or 720 blank overlay picture, which sizes the
// overlay resources. Result: its player path when it is not a regular file under
// io::host_path(), "" when it is there.
std::string missing_internal_media(int resolution);

// The one line naming `missing` and how to make a show, for a root given as `root` ("" : none).
std::string missing_media_line(const std::string& missing, const std::string& root);

// The output to start for `requested`. A window or full screen needs a real display: SDL's
// stand-in drivers (offscreen, dummy) show nothing, so without a real one the result is nullopt
// with `*error` set to one line. Auto becomes Headless without a display, with `*note` set to one
// line saying so. An SDL_VIDEODRIVER set by the user is taken as asked for and not second-guessed.
std::optional<dispmanx::Output> choose_output(dispmanx::Output requested, std::string* error, std::string* note);

// EX_TEMPFAIL: no display came within the wait; systemd starts the player again.
constexpr int kExitNoDisplay = 75;

// A DRM connector as sysfs shows it: /sys/class/drm/card1-HDMI-A-1/status.
struct Connector {
  std::string name;                // "card1-HDMI-A-1"
  std::string status;              // "connected", "disconnected", "unknown"
  std::vector<std::string> modes;  // "1920x1080", ... (the connector's modes file)
};

// The KMS devices (/dev/dri/card*) and the connectors under `tree_root` ("" : this machine).
// Main thread.
std::vector<std::string> kms_cards(const std::string& tree_root);
std::vector<Connector> kms_connectors(const std::string& tree_root);

struct DisplayWait {
  std::string tree_root;                      // "" : this machine
  std::chrono::milliseconds timeout{60'000};  // how long a display may take to come
  std::chrono::milliseconds recheck{1'000};   // sysfs has no change events: read again this often
};

// `--display auto` without a desktop takes the console's KMS output: waits until a KMS device
// exists and one of its connectors is connected (a projector switched on late, an extender, a
// display controller still probing), with one line on stderr when it has to wait. Wakes on the
// kernel's uevents, and reads the files again every `recheck`. Main thread. Result: ok once there;
// after `timeout`, the one line to exit with kExitNoDisplay.
vt::Status wait_for_kms_output(const DisplayWait& wait);

// Whether `requested` takes the console's KMS output and must wait for it first: auto, no desktop,
// no SDL_VIDEODRIVER, on the real board (which drives a display). The emulated board goes on as
// before: the KMS output when there is one, headless otherwise. Main thread.
bool waits_for_kms(dispmanx::Output requested, bool real_board);

// The wait start-up allows: DisplayWait's 60 s, or VISTRANE_DISPLAY_WAIT seconds (test hook).
DisplayWait display_wait(const std::string& tree_root);

}  // namespace vt::host
