// The variant table and the PNG layer records of the overlay layers.
#include "overlay_variant.h"

// Keeps one constants row and one shape record per display variant, which the two accessors hand
// out by reference, so callers share these objects.
IMAGE_LAYER_T pngLayer1, pngLayer2;
IMAGE_LAYER_T pngLayer1_720, pngLayer2_720;

namespace {

// Row order matters: the accessors below take index 1 for V720 and index 0 otherwise.
const OverlayConstants kConstants[2] = {
    {1080, 17408, "/image/png/000_blank.png", "/image/png", "/image/png/file_error.png", 1920, 1080, &pngLayer1,
     &pngLayer2, false},
    {720, 11520, "/image/png720/000_blank.png", "/image/png720", "/image/png720/file_error.png", 1280, 720,
     &pngLayer1_720, &pngLayer2_720, true},
};

PngResourceShape g_shape[2];

}  // namespace

const OverlayConstants& overlay_constants(OverlayVariant v) { return kConstants[v == OverlayVariant::V720 ? 1 : 0]; }
PngResourceShape& png_resource_shape(OverlayVariant v) { return g_shape[v == OverlayVariant::V720 ? 1 : 0]; }
