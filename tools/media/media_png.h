// PNG writer (libpng) and the player's internal overlay pictures.
#pragma once

#include <cstddef>
#include <string>

#include "media_picture.h"

namespace vt::media {

enum class PngKind {
  Rgba,         // colour type 6, 8 bit
  Rgb,          // colour type 2, 8 bit
  PaletteTrns,  // colour type 3 with a tRNS chunk (fully transparent entry for alpha 0 pixels)
  Palette,      // colour type 3 without tRNS (alpha ignored)
  Grey,         // colour type 0, 8 bit
  Grey4,        // colour type 0, 4 bit
  GreyAlpha,    // colour type 4
  Rgb16,        // colour type 2, 16 bit
  Rgba16,       // colour type 6, 16 bit
  RgbGamma,     // colour type 2 with a gAMA chunk
};

// Writes `pic` as PNG. Result false with `error` set on failure.
bool write_png(const std::string& path, const Picture& pic, PngKind kind, std::string* error = nullptr);

// Writes the internal overlay pictures under `image_dir` (the folder that stands for /image):
// png/000_blank.png, png/file_error.png (1920x1080) and png720/... (1280x720).
bool make_internal_png(const std::string& image_dir, std::string* error = nullptr);

// Hostile fixtures, for tests that the reader bounds what a file may cost.
// One zTXt chunk (length, type, data, CRC) whose text inflates to `inflated` bytes: a few KB on
// disk per 8 MB in memory. Empty on failure.
std::string png_ztxt_chunk(size_t inflated);
// The PNG file `png` (its bytes) with `count` copies of `chunk` right after its header chunk.
std::string png_with_chunks(std::string png, const std::string& chunk, int count);

}  // namespace vt::media
