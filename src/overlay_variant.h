// The two display variants of the overlay layers: the constants that tell them apart and the PNG
// layer records that set-up, the overlay update loop and the PNG loader pass between them.
#pragma once

#include <atomic>
#include <cstdint>

#include "png_utils.h"

enum class OverlayVariant { V1080, V720 };

// Constants that tell the two variants apart.
struct OverlayConstants {
  int column_rows;            // rows of the colour wash column: 1080 or 720
  int colimage_pixels;        // pixels of each CPU colour picture: 17408 or 11520
  const char* blank_png;      // picture loaded at set-up
  const char* png_folder;     // internal overlay folder (numbers 0 and 201..255)
  const char* error_png;      // replaces missing, unreadable or wrong-size pictures
  int png_width, png_height;  // required overlay picture size
  IMAGE_LAYER_T* layer1;      // goes with pngresource1
  IMAGE_LAYER_T* layer2;      // goes with pngresource2
  bool commit_per_change;     // 720: one update per kind of change; 1080: one per pass
};
// Any thread; the table is constant.
const OverlayConstants& overlay_constants(OverlayVariant v);

// The overlay's two layer records per variant.
extern IMAGE_LAYER_T pngLayer1, pngLayer2;
extern IMAGE_LAYER_T pngLayer1_720, pngLayer2_720;

// Pixel type and size of the two PNG resources, fixed by the blank picture at set-up
// (VC_IMAGE_MIN and 0 until then). Set-up writes it before the PNG loader thread exists; the loader brings every
// picture to it, so that no file can make the compositor refuse the overlay write.
struct PngResourceShape {
  std::atomic<VC_IMAGE_TYPE_T> type{VC_IMAGE_MIN};
  std::atomic<int32_t> width{0}, height{0};
};
PngResourceShape& png_resource_shape(OverlayVariant v);
