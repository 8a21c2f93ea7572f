#include "host/startup_checks.h"

#include <SDL.h>
#include <sys/stat.h>

#include <cstdlib>

#include "io/board.h"

namespace vt::host {

namespace {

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
    setenv("SDL_VIDEODRIVER", "kmsdrm", 0);
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return {};
  const char* name = SDL_GetCurrentVideoDriver();
  std::string out;
  if (real_driver(name ? name : "")) {
    out = std::string(name) + ":";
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
  if (why.empty()) why = "no video driver but SDL's " + driver + " stand-in";
  if (requested == Output::Auto) {
    *note = "vistrane: no display reachable (" + why + "), running headless";
    return Output::Headless;
  }
  *error = std::string("vistrane: --display ") + (requested == Output::Window ? "window" : "fullscreen") +
           ": no display reachable (" + why + "); use --display headless or auto";
  return std::nullopt;
}

}  // namespace vt::host
