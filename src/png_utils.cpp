// CPU-side image buffers in the compositor's layout.
#include "png_utils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gives each CPU image a zeroed buffer and the pair of pixel accessors that fits its type.
// initImage chooses bits per pixel and accessors, pads both sides to multiples of 16 and records
// the pitch, from which the accessors later locate a pixel. Direct colour types fill just the
// Direct pointers and indexed types just the Indexed ones; the other pair stays null, so callers
// must use the pair that matches the type. destroyImage nulls all four pointers, so an image must
// pass through initImage again before its accessors are called.
constexpr int32_t align_to_16(int32_t n) { return (n + 15) & ~15; }

// Does no bounds check, so callers test inside() first. At 24 bits per pixel, x = 5 lands 15 bytes
// into the row. The 4 bit accessors do their own x / 2 instead.
uint8_t* pixel_at(IMAGE_T* image, int32_t x, int32_t y) {
  return static_cast<uint8_t*>(image->buffer) + size_t(y) * image->pitch + size_t(x) * image->bitsPerPixel / 8;
}

// Tests the requested width and height, not the padded ones, so the alignment padding stays out of
// reach. Outside, setters write nothing and getters leave the caller's output as it was.
bool inside(const IMAGE_T* image, int32_t x, int32_t y) {
  return image->buffer && x >= 0 && y >= 0 && x < image->width && y < image->height;
}

void set_rgb565(IMAGE_T* image, int32_t x, int32_t y, const RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  // Keeps the top 5, 6 and 5 bits: red 200, green 100, blue 50 become 25, 25 and 6, packed as
  // 0xCB26.
  uint16_t v = uint16_t(((c->red >> 3) << 11) | ((c->green >> 2) << 5) | (c->blue >> 3));
  std::memcpy(pixel_at(image, x, y), &v, 2);
}
void get_rgb565(IMAGE_T* image, int32_t x, int32_t y, RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  uint16_t v;
  std::memcpy(&v, pixel_at(image, x, y), 2);
  // Repeating the top bits in the freed low ones stretches the range to full scale: 31 becomes
  // 255, and 25 becomes 206.
  uint8_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
  *c = {uint8_t((r << 3) | (r >> 2)), uint8_t((g << 2) | (g >> 4)), uint8_t((b << 3) | (b >> 2)), 255};
}
void set_rgba16(IMAGE_T* image, int32_t x, int32_t y, const RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  uint16_t v = uint16_t(((c->red >> 4) << 12) | ((c->green >> 4) << 8) | ((c->blue >> 4) << 4) | (c->alpha >> 4));
  std::memcpy(pixel_at(image, x, y), &v, 2);
}
// Multiplying a nibble by 17 maps 0..15 onto 0..255 exactly; a level of 200 is stored as 12 and
// comes back as 204.
void get_rgba16(IMAGE_T* image, int32_t x, int32_t y, RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  uint16_t v;
  std::memcpy(&v, pixel_at(image, x, y), 2);
  *c = {uint8_t(((v >> 12) & 15) * 17), uint8_t(((v >> 8) & 15) * 17), uint8_t(((v >> 4) & 15) * 17),
        uint8_t((v & 15) * 17)};
}
// Alpha is dropped here; the getter reports 255 instead.
void set_rgb888(IMAGE_T* image, int32_t x, int32_t y, const RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  uint8_t* p = pixel_at(image, x, y);
  p[0] = c->red, p[1] = c->green, p[2] = c->blue;
}
void get_rgb888(IMAGE_T* image, int32_t x, int32_t y, RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  const uint8_t* p = pixel_at(image, x, y);
  *c = {p[0], p[1], p[2], 255};
}
// The raw copy relies on RGBA8_T being four bytes in the buffer's red, green, blue, alpha order.
void set_rgba32(IMAGE_T* image, int32_t x, int32_t y, const RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  std::memcpy(pixel_at(image, x, y), c, 4);
}
void get_rgba32(IMAGE_T* image, int32_t x, int32_t y, RGBA8_T* c) {
  if (!inside(image, x, y)) return;
  std::memcpy(c, pixel_at(image, x, y), 4);
}
void set_8bpp(IMAGE_T* image, int32_t x, int32_t y, int8_t index) {
  if (inside(image, x, y)) *pixel_at(image, x, y) = uint8_t(index);
}
// Indices from 128 up come back negative, as the index type is signed; 200 reads as -56.
void get_8bpp(IMAGE_T* image, int32_t x, int32_t y, int8_t* index) {
  if (inside(image, x, y)) *index = int8_t(*pixel_at(image, x, y));
}
// Two pixels per byte: even x in the high nibble.
void set_4bpp(IMAGE_T* image, int32_t x, int32_t y, int8_t index) {
  if (!inside(image, x, y)) return;
  // The byte is shared with the neighbouring pixel, so the write below keeps the other nibble. x =
  // 5 is the low nibble of byte 2.
  uint8_t* p = static_cast<uint8_t*>(image->buffer) + size_t(y) * image->pitch + x / 2;
  *p = (x & 1) ? uint8_t((*p & 0xf0) | (index & 0x0f)) : uint8_t((*p & 0x0f) | ((index & 0x0f) << 4));
}
void get_4bpp(IMAGE_T* image, int32_t x, int32_t y, int8_t* index) {
  if (!inside(image, x, y)) return;
  const uint8_t* p = static_cast<uint8_t*>(image->buffer) + size_t(y) * image->pitch + x / 2;
  *index = int8_t((x & 1) ? (*p & 0x0f) : (*p >> 4));
}

}  // namespace

// An earlier buffer is overwritten without being freed, so the image must hold none on entry.
bool initImage(IMAGE_T* image, VC_IMAGE_TYPE_T type, int32_t width, int32_t height, bool dither) {
  uint16_t bits = 0;
  decltype(image->setPixelDirect) set_direct = nullptr;
  decltype(image->getPixelDirect) get_direct = nullptr;
  decltype(image->setPixelIndexed) set_indexed = nullptr;
  decltype(image->getPixelIndexed) get_indexed = nullptr;
  switch (type) {
    case VC_IMAGE_4BPP: bits = 4, set_indexed = set_4bpp, get_indexed = get_4bpp; break;
    case VC_IMAGE_8BPP: bits = 8, set_indexed = set_8bpp, get_indexed = get_8bpp; break;
    case VC_IMAGE_RGB565:
      bits = 16, set_direct = set_rgb565, get_direct = get_rgb565;  // dithering: plain truncation
      break;
    case VC_IMAGE_RGB888: bits = 24, set_direct = set_rgb888, get_direct = get_rgb888; break;
    case VC_IMAGE_RGBA16: bits = 16, set_direct = set_rgba16, get_direct = get_rgba16; break;
    case VC_IMAGE_RGBA32: bits = 32, set_direct = set_rgba32, get_direct = get_rgba32; break;
    // Returns before the image is touched, so a refused type leaves its fields as they were.
    default: std::fprintf(stderr, "image: unknown type (%d)\n", int(type)); return false;
  }
  (void)dither;
  image->bitsPerPixel = bits;
  image->setPixelDirect = set_direct;
  image->getPixelDirect = get_direct;
  image->setPixelIndexed = set_indexed;
  image->getPixelIndexed = get_indexed;
  image->type = type;
  image->width = width;
  image->height = height;
  // Computed wide: a hostile header must not wrap the size into a small buffer.
  const int64_t pitch =
      (width < 0 ? -1 : int64_t(align_to_16(int32_t(std::min<int64_t>(width, 0x7ffffff0)))) * bits / 8);
  // Padded like the width: 1920 x 1080 in RGBA32 gives a pitch of 7680, 1088 rows and 8355840
  // bytes. The clamp keeps the + 15 in align_to_16 within 32 bits.
  const int64_t rows = height < 0 ? -1 : int64_t(align_to_16(int32_t(std::min<int64_t>(height, 0x7ffffff0))));
  const int64_t size = pitch * rows;
  void* buffer = nullptr;
  // The limits match the 32 bit fields the results are stored in. An empty picture still gets one
  // byte, so a null buffer can only mean failure.
  if (pitch >= 0 && rows >= 0 && pitch <= INT32_MAX && rows <= INT32_MAX && size <= int64_t(UINT32_MAX))
    buffer = std::calloc(size_t(size) ? size_t(size) : 1, 1);
  // Negative and oversized dimensions arrive here too, without an allocation having been tried;
  // false is returned for an unknown type alone.
  if (!buffer) {
    std::fprintf(stderr, "image: memory exhausted\n");
    std::exit(1);
  }
  image->pitch = int32_t(pitch);
  image->alignedHeight = int32_t(rows);
  image->size = uint32_t(size);
  image->buffer = buffer;
  return true;
}

void destroyImage(IMAGE_T* image) {
  if (image->buffer) std::free(image->buffer);
  image->type = VC_IMAGE_TYPE_T(0);
  image->width = 0;
  image->height = 0;
  image->pitch = 0;
  image->alignedHeight = 0;
  image->bitsPerPixel = 0;
  image->size = 0;
  image->buffer = nullptr;
  image->setPixelDirect = nullptr;
  image->getPixelDirect = nullptr;
  image->setPixelIndexed = nullptr;
  image->getPixelIndexed = nullptr;
}
