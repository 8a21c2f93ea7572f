// image_decode: JPEG decoder component on libjpeg-turbo (input port 320, output port 321).
//
// The whole file arrives in input buffers, the last one flagged OMX_BUFFERFLAG_EOS. Once the
// header is parsed the output format is announced (OMX_EventPortSettingsChanged, 321); a file
// whose header cannot be parsed announces nothing and posts no error. Every file that shows
// nothing (empty, too large, not a JPEG, data that cannot be decoded after the announcement)
// gives one line on stderr naming why. The picture is decoded
// with DCT scaling straight to the smallest size that still covers the display, into planar
// YUV (or grey, or RGB for CMYK files), and sent through the tunnel as one frame.
//
// A file is measured from its markers before anything is decoded: one that would cost more than
// the bounds below (a decompression bomb) is refused with a line on stderr, and the player's error
// picture, "/image/file_error.jpg", is decoded in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "omx/component.h"

namespace vt::omx {

struct JpegScale {
  int num = 1, denom = 1;     // the chosen TurboJPEG scaling factor
  int width = 0, height = 0;  // decoded size at that factor
};

// The smallest TurboJPEG scaling factor, at most 1/1, whose output still covers the picture's
// letterboxed size on a display_w x display_h screen. Pure function; any thread.
JpegScale choose_jpeg_scale(int width, int height, int display_w, int display_h);

// What a JPEG file asks of the decoder, read from its markers alone.
struct JpegCost {
  bool frame = false;         // a frame header was found
  int width = 0, height = 0;  // as the frame header declares them
  bool progressive = false;
  int scans = 0;                   // start-of-scan markers in the file
  uint64_t coefficient_bytes = 0;  // whole-picture coefficient buffers a multi-scan file needs, else 0
};
// Pure function; any thread. Every declared length is clamped to the bytes present.
JpegCost inspect_jpeg(const uint8_t* data, size_t len);

// What a still may cost. Real photos stay far below each; bombs declare far more.
struct JpegBounds {
  int64_t source_pixels = int64_t(1) << 28;          // 16384 x 16384
  int64_t decoded_pixels = int64_t(1) << 25;         // at the chosen DCT scale
  uint64_t coefficient_bytes = uint64_t(256) << 20;  // a 42 MP 4:4:4 or 85 MP 4:2:0 progressive photo
  int scans = 100;                                   // encoders write about ten
};
// Pure function. Result: why `cost` decoded at `scale` is over a bound, or "" within every bound.
std::string jpeg_refusal(const JpegCost& cost, const JpegScale& scale, const JpegBounds& bounds = {});

}  // namespace vt::omx
