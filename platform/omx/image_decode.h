// image_decode: JPEG decoder component on libjpeg-turbo (input port 320, output port 321).
//
// The whole file arrives in input buffers, the last one flagged OMX_BUFFERFLAG_EOS. Once the
// header is parsed the output format is announced (OMX_EventPortSettingsChanged, 321); a file
// whose header cannot be parsed announces nothing and posts no error. The picture is decoded
// with DCT scaling straight to the smallest size that still covers the display, into planar
// YUV (or grey, or RGB for CMYK files), and sent through the tunnel as one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "omx/component.h"

namespace vt::omx {

struct JpegScale {
  int num = 1, denom = 1;    // the chosen TurboJPEG scaling factor
  int width = 0, height = 0; // decoded size at that factor
};

// Largest JPEG file the decoder takes, and most pixels it decodes after scaling (a hostile header
// asks for more); a file beyond either announces nothing.
constexpr size_t kMaxJpegBytes = 512u << 20;
constexpr int64_t kMaxJpegDecodedPixels = int64_t(1) << 27;

// The smallest TurboJPEG scaling factor, at most 1/1, whose output still covers the picture's
// letterboxed size on a display_w x display_h screen. Pure function; any thread.
JpegScale choose_jpeg_scale(int width, int height, int display_w, int display_h);

}  // namespace vt::omx
