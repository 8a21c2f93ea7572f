// PNG overlay: the PNG reader, the number-to-file rule and the loader thread of both variants.
#pragma once

#include <cstdint>

#include "overlay_variant.h"
#include "png_utils.h"

// Reads the PNG at `file` into `image` (which must hold no buffer). True on success.
bool loadPng(IMAGE_T* image, const char* file);
void get_png_filename();
void get_png_filename_720();
// Loader threads (1080 and 720 variants); never return.
void* update_png(void* ptr);
void* update_png_720(void* ptr);

// One pass of the PNG loader. Result: true when it loaded a picture and raised gotpng_flag, false
// when it idled (the loop sleeps 5 ms). PNG loader thread only.
bool png_loader_pass(OverlayVariant v);
[[noreturn]] void png_loader_loop(OverlayVariant v);
// Resolves png_select as sampled into the picture path (get_png_filename / _720).
void png_resolve(OverlayVariant v);

// Tests: forget the loader's last number and sample (back to the start values). No thread may run.
void png_loader_reset_for_test();

// Reads the size a PNG file's header announces, without decoding. Result false when the file
// cannot be opened or does not start like a PNG.
bool png_header_size(const char* file, int32_t* width, int32_t* height);
