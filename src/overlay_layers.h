// One implementation of the overlay layers (colour wash, PNG overlay element, master dimmer) and
// their update loop, for both display variants. dim_color and dim_color720 keep the named entry
// points; they call into this with their variant.
#pragma once

#include <cstdint>

#include "overlay_variant.h"

// Set-up of the overlay elements (dim_color_init / dim_color_init720). Main thread, once, before
// the overlay and PNG threads start. Result 0; a refused step ends the process in an assertion.
int overlay_init(OverlayVariant v);

// What the overlay update loop last applied (its locals between passes).
struct OverlayLoopState {
  uint8_t mydim = 255;
  uint8_t myalpha = 0;
  uint8_t mypngalpha = 0;
};

// One pass of the overlay update loop. Result: true when it applied changes (the loop then goes on
// at once), false when nothing changed (the loop sleeps 5 ms). Overlay thread only.
bool overlay_pass(OverlayVariant v, OverlayLoopState* loop);
// The loop itself; never returns.
[[noreturn]] void overlay_loop(OverlayVariant v);
