// Row blend kernels of the compositor on premultiplied a8r8g8b8 / x8r8g8b8 pixels.
//
// Pixman's fast paths process four pixels per step and are bound by arithmetic on this class of
// machine; these kernels do the same operations eight pixels per step (AVX2) on one row at a
// time, so the row stays in L1 while every layer is applied. Available only where the CPU has
// AVX2 (checked at run time); elsewhere the renderer composes with pixman.
//
// Threads: pure functions.
#pragma once

#include <cstdint>

namespace vt::dispmanx::blend {

// True when the kernels below may be used on this CPU.
bool available();

// d = c (premultiplied colour) for n pixels.
void fill(uint32_t* d, uint32_t c, int n);
// d = c + d * (255 - alpha(c)) / 255.
void over_solid(uint32_t* d, uint32_t c, int n);
// d = s | 0xff000000 for n pixels: an opaque source, whatever its padding byte holds.
void copy_opaque(uint32_t* d, const uint32_t* s, int n);
// d = s * m / 255 + d * (255 - m) / 255, for opaque sources (read with alpha 255).
void lerp(uint32_t* d, const uint32_t* s, uint8_t m, int n);
// s' = s * m / 255 (m = 255: s); d = s' + d * (255 - alpha(s')) / 255.
void over(uint32_t* d, const uint32_t* s, uint8_t m, int n);

// One layer of a fused row: every layer of the row applied per group of pixels in registers.
struct RowOp {
  enum Kind { OverSolid, Copy, Lerp, Over } kind;
  const uint32_t* src;  // row of the layer's content (Copy, Lerp, Over)
  uint32_t colour;      // premultiplied (OverSolid)
  uint8_t opacity;      // Lerp, Over
  // Over: optional flags, one per kClearChunk pixels of the row from its start, set where every
  // pixel of `src` is 0 (blending it changes nothing, so it need not be read).
  const uint8_t* clear = nullptr;
};
constexpr int kClearChunk = 32;
// d = the ops applied in order to a row starting as `ground`, n pixels, each written 0x00RRGGBB
// (or, with `keep_alpha`, premultiplied a8r8g8b8 over a transparent ground). Copy and Lerp read
// their sources as opaque. The row goes through the cache (no streaming stores): the window's
// upload, the snapshot and the monitor read the screen next, and on a board without a large
// cache streaming stores gain nothing.
void fused_row(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n, bool keep_alpha = false);

}  // namespace vt::dispmanx::blend
