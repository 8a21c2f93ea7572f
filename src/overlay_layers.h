// One implementation of the overlay layers (colour wash, PNG overlay element, master dimmer),
// their update loop and the PNG loader, for both display variants. dim_color, dim_color720 and
// png_overlay keep the named entry points; they call into this with their variant.
#pragma once

#include <cstdint>

#include "png_utils.h"

enum class OverlayVariant { V1080, V720 };

// Constants that tell the two variants apart.
struct OverlayConstants {
  int column_rows;             // rows of the colour wash column: 1080 or 720
  int colimage_pixels;         // pixels of each CPU colour picture: 17408 or 11520
  const char* blank_png;       // picture loaded at set-up
  const char* png_folder;      // internal overlay folder (numbers 0 and 201..255)
  const char* error_png;       // replaces missing, unreadable or wrong-size pictures
  int png_width, png_height;   // required overlay picture size
  IMAGE_LAYER_T* layer1;       // goes with pngresource1
  IMAGE_LAYER_T* layer2;       // goes with pngresource2
  bool commit_per_change;      // 720: one update per kind of change; 1080: one per pass
};
const OverlayConstants& overlay_constants(OverlayVariant v);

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

// One pass of the PNG loader (png_overlay). Result: true when it loaded a picture and raised
// gotpng_flag, false when it idled (the loop sleeps 5 ms). PNG loader thread only.
bool png_loader_pass(OverlayVariant v);
[[noreturn]] void png_loader_loop(OverlayVariant v);
// Resolves png_select as sampled into the picture path (get_png_filename / _720).
void png_resolve(OverlayVariant v);

// Tests: forget the loader's last number and sample (back to the start values). No thread may run.
void png_loader_reset_for_test();
// Tests: the loader's sampled number and resolved path.
const char* png_loader_filename();
void png_loader_set_select(uint8_t new_select);

// Reads the size a PNG file's header announces, without decoding. Result false when the file
// cannot be opened or does not start like a PNG.
bool png_header_size(const char* file, int32_t* width, int32_t* height);
