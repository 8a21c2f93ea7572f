// CPU renderer of the compositor: element content scaled once to its place on screen, and the
// per-frame blend of the element stack, band by band.
//
// Threads: no internal state; each Content and screen is used by one thread at a time (the
// compositor thread, or a benchmark). The block pool passed in is thread-safe.
#pragma once

#include <pixman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dispmanx/blend.h"
#include "dispmanx/block_pool.h"
#include "dispmanx/dispmanx.h"
#include "dispmanx/pixman_image.h"

namespace vt::dispmanx {

// Bytes per pixel of a resource type the compositor stores; 0 for a type it does not take.
int bytes_per_pixel(VC_IMAGE_TYPE_T type);

// How the per-pixel alpha of a source is used.
enum class AlphaUse {
  Ignore,         // every pixel opaque (fixed-opacity modes, or a type without alpha)
  Straight,       // per-pixel alpha, colours not premultiplied (the usual PNG case)
  Premultiplied,  // per-pixel alpha, colours already premultiplied
};

// Pixels of a resource as the renderer reads them.
struct SourceView {
  VC_IMAGE_TYPE_T type = VC_IMAGE_MIN;
  const uint8_t* data = nullptr;
  int pitch = 0;
  int width = 0;
  int height = 0;
};

// An element's content, scaled to the part of its destination that lies on screen.
struct Content {
  // Part of the screen covered; width 0 when nothing is visible.
  int x = 0, y = 0, width = 0, height = 0;
  bool solid = false;            // one colour over the whole rectangle
  uint32_t colour = 0;           // premultiplied a8r8g8b8, when solid
  bool opaque = false;           // every pixel has alpha 255
  std::vector<uint32_t> pixels;  // premultiplied a8r8g8b8 rows of `width`, when built here
  // The rows shown, `stride` pixels apart, when not solid: `pixels`, or the source's own pixels
  // when they are already in the screen's layout at their own size (borrowed: then valid only
  // while the source is unchanged, and read under the source's lock).
  const uint32_t* rows = nullptr;
  int stride = 0;
  bool borrowed = false;
  PixmanImage image;  // wraps `rows`
  // Per row, one flag per blend::kClearChunk pixels: every pixel of the chunk is 0 (a transparent
  // part of an overlay). Empty when not worked out (see mark_clear_chunks).
  std::vector<uint8_t> clear;

  bool empty() const { return width <= 0 || height <= 0; }
  const uint32_t* row(int y) const { return rows + size_t(y) * stride; }
  const uint8_t* clear_row(int y) const {
    const size_t chunks = size_t((width + blend::kClearChunk - 1) / blend::kClearChunk);
    return clear.empty() ? nullptr : clear.data() + size_t(y) * chunks;
  }
};

// Works out `clear` for a content with per-pixel alpha and rows of its own; clears it otherwise.
// Called after the rows are written. Pure but for `c`.
void mark_clear_chunks(Content* c);

// Converts the region [x0, x1) x [y0, y1) of `src` (inside it) to premultiplied a8r8g8b8 rows of
// x1 - x0 pixels at `out`, as `alpha` reads it (the caller owns `out`). Pure but for `out`.
void convert_region(const SourceView& src, AlphaUse alpha, int x0, int y0, int x1, int y1, uint32_t* out);

// Scales the 16.16 rectangle `src_rect` of `src` into `dest_rect` (display pixels, may reach off
// screen) of a screen_w x screen_h display, bilinear. Result: the content; empty when nothing of
// it is on screen or the source rectangle holds no pixel. Its pixel block is kept when its size
// is right; otherwise the old one goes back to `pool` and the new one comes from it (null: freed
// and allocated).
void build_content(Content* out, const SourceView& src, AlphaUse alpha, const VC_RECT_T& src_rect,
                   const VC_RECT_T& dest_rect, int screen_w, int screen_h, BlockPool* pool = nullptr);

// One entry of the stack to blend, back to front.
struct Layer {
  const Content* content = nullptr;
  uint8_t opacity = 255;
};

// True when `l` is opaque and covers the whole W x H screen: nothing under it shows. Pure.
bool covers_screen(const Layer& l, int W, int H);
// Index of the topmost layer of `stack` that covers the screen (0 if none). Pure.
size_t first_shown(const std::vector<Layer>& stack, int W, int H);

// Memory traffic of compositor work, counted from what it touches: bytes read from pictures and
// bytes written to screens or content blocks (flat colours read nothing; layers hidden under the
// topmost opaque full-screen layer are not read). A model, not a cache measurement.
struct Traffic {
  uint64_t read = 0;
  uint64_t written = 0;
};
// What compose() reads and writes for `stack` on a W x H screen. Pure.
Traffic stack_traffic(const std::vector<Layer>& stack, int W, int H);
// What build_content() reads and writes to make `out` from `src` (call after it). Pure.
Traffic content_traffic(const SourceView& src, const VC_RECT_T& src_rect, const Content& out);

// A screen buffer: x8r8g8b8 rows without padding.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  // Sizes the buffer; pixels are kept when the size is unchanged (compose overwrites them all).
  void resize(int w, int h);
};

// Blends `stack` (back to front, over black) into `frame`, every pixel 0x00RRGGBB; with
// `keep_alpha`, over a transparent ground into premultiplied a8r8g8b8 (a stack pre-composed to be
// blended as one layer later). Layers of opacity 0 are skipped and everything below the topmost
// opaque full-screen layer is left out. With the SIMD row kernels (blend.h) the screen is composed
// row by row, every layer applied while the row is in L1; without them this is compose_pixman.
constexpr int kDefaultBandRows = 16;
void compose(Frame* frame, const std::vector<Layer>& stack, int band_rows = kDefaultBandRows, bool keep_alpha = false);

// The same with pixman, `band_rows` rows at a time (results may differ by one level of rounding;
// the top byte of each pixel is left as pixman writes it).
void compose_pixman(Frame* frame, const std::vector<Layer>& stack, int band_rows = kDefaultBandRows,
                    bool keep_alpha = false);

// One whole-screen pixman pass per layer (for comparison in benchmarks).
void compose_whole_passes(Frame* frame, const std::vector<Layer>& stack);

}  // namespace vt::dispmanx
