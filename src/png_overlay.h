// PNG overlay: the PNG reader, the number-to-file rule and the loader thread of both variants.
#pragma once

#include <cstdint>

#include "overlay_variant.h"
#include "png_utils.h"

// Reads the PNG at `file` into `image` (which must hold no buffer) in the file's own type:
// VC_IMAGE_RGBA32 with an alpha channel or tRNS, else VC_IMAGE_RGB888. True on success; on false
// the image may hold a buffer the caller releases. Any thread, one image per call.
bool loadPng(IMAGE_T* image, const char* file);
// The same, converted as it is read to `type` (VC_IMAGE_RGBA32 or VC_IMAGE_RGB888): opaque where
// the file has no alpha, grey and palette expanded, palette transparency kept. False (libpng's line
// on stderr) for a file with transparency read as VC_IMAGE_RGB888, or any other type.
bool loadPng(IMAGE_T* image, const char* file, VC_IMAGE_TYPE_T type);
void get_png_filename();
void get_png_filename_720();
// Loader threads (1080 and 720 variants); never return.
void* update_png(void* ptr);
void* update_png_720(void* ptr);

// One pass of the PNG loader. Result: true when it loaded a picture and raised gotpng_flag, false
// when it idled or had nothing the overlay resources would take (the loop sleeps 5 ms). PNG loader
// thread only.
bool png_loader_pass(OverlayVariant v);
[[noreturn]] void png_loader_loop(OverlayVariant v);
// Resolves png_select as sampled into the picture path (get_png_filename / _720).
void png_resolve(OverlayVariant v);

// Tests: forget the loader's last number and sample (back to the start values). No thread may run.
void png_loader_reset_for_test();

// Reads the size a PNG file's header announces, without decoding. Result false when the file
// cannot be opened or does not start like a PNG.
bool png_header_size(const char* file, int32_t* width, int32_t* height);
