// Checks start-up makes on the emulated board before the player's own sequence begins, so that a
// machine without a show or without a display says so in one line instead of failing later.
//
// Main thread only, after io::configure() and before any other thread starts.
#pragma once

#include <optional>
#include <string>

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

}  // namespace vt::host
