// The one compositor of the process: its scene and the thread that composes it.
//
// Threads: engine() may be called from any thread; it is created on first use and never
// destroyed (player threads may still call in while the process exits).
#pragma once

#include "dispmanx/compositor.h"
#include "dispmanx/scene.h"

namespace vt::dispmanx {

struct Engine {
  Scene scene;
  Compositor compositor{scene};
};

Engine& engine();

}  // namespace vt::dispmanx
