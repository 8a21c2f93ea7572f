// Output selection at start-up: headless, window or full screen, the renderer, and the snapshot output.
#include <glob.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "dispmanx/dispmanx.h"
#include "dispmanx/engine.h"
#include "dispmanx/snapshot.h"

namespace vt::dispmanx {

bool kms_device_present() {
  glob_t g{};
  // glob returns 0 only when at least one path matches, so no match and a read error both count as
  // no device. The zeroed glob_t lets globfree run in either case.
  bool found = glob("/dev/dri/card*", 0, nullptr, &g) == 0;
  globfree(&g);
  return found;
}

namespace {
std::atomic<bool> kms_required{false};
}  // namespace

void require_kms_output(bool required) { kms_required.store(required); }

bool set_render(Render render) {
  std::string line;
  const Render given = engine().compositor.use_renderer(render, &line);
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  return render != Render::Gpu || given == Render::Gpu;
}

Render active_render() { return engine().compositor.renderer(); }

uint64_t compositor_passes() { return engine().compositor.passes(); }

void prompt_compositor() { engine().compositor.prompt(); }

bool start_output(Output output, const std::string& snapshot_path) {
  static std::once_flag once;
  bool ok = true;
  std::call_once(once, [&] {
    start_snapshots(snapshot_path);
    Compositor& c = engine().compositor;
    switch (output) {
      case Output::Headless: break;
      case Output::Window:
      case Output::Fullscreen: ok = c.open_window(output == Output::Fullscreen); break;
      case Output::Auto: {
        const char* x = std::getenv("DISPLAY");
        const char* wl = std::getenv("WAYLAND_DISPLAY");
        if ((x && *x) || (wl && *wl)) {
          if (!c.open_window(false)) std::fprintf(stderr, "display: no window, running headless\n");
        } else if (kms_device_present()) {
          // A board without a desktop: the console's KMS output, full screen.
          setenv("SDL_VIDEODRIVER", "kmsdrm", 0);
          if (c.open_window(true)) {
            std::fprintf(stderr, "display: no desktop, KMS console output\n");
          } else if (kms_required.load()) {
            // The board's display (start-up waited for its connector) that does not open (no EGL,
            // a wedged controller) fails the start, for systemd to try again.
            std::fprintf(stderr, "display: the KMS console output did not open; check libEGL, Mesa and the display\n");
            ok = false;
          } else {
            std::fprintf(stderr, "display: no desktop and no KMS output, running headless\n");
          }
        }
        break;
      }
    }
  });
  return ok;
}

}  // namespace vt::dispmanx
