// Images of a composed screen for the show monitor: a small JPEG preview and a full-size PNG.
//
// Any thread; each call uses its own encoder, so calls may run concurrently. The frame is only
// read.
#pragma once

#include <cstdint>
#include <string>

namespace vt::monitor {

// A composed screen: x8r8g8b8 pixels (the top byte undefined), `stride` pixels per row.
struct FrameView {
  const uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Size of the preview of a `width` x `height` screen: the largest that fits `max_w` x `max_h`
// with the screen's aspect kept (at least 1x1).
void preview_size(int width, int height, int max_w, int max_h, int* out_w, int* out_h);

// The screen scaled to fit `max_w` x `max_h` (bilinear, pixman) as a baseline JPEG (TurboJPEG).
// Result: the JPEG file's bytes, "" for an empty frame or an encoder failure.
std::string encode_preview(const FrameView& frame, int max_w = 480, int max_h = 270, int quality = 80);

// The whole screen as an RGB PNG (dispmanx::encode_png). Result: the file's bytes, "" on failure.
std::string encode_png(const FrameView& frame);

}  // namespace vt::monitor
