/*
 * Turns a resource's pixels into content ready for the screen and blends a stack of such content
 * into a frame. build_content clips an element to the screen and then picks the cheapest form: a
 * flat colour, the source's own rows, a straight conversion, or a bilinear scale through pixman.
 * The composing functions first run the stack through prepare, which drops what cannot show, then
 * blend back to front, either row by row with the blend kernels or in bands with pixman. Pixels in
 * between are premultiplied a8r8g8b8, and the blending arithmetic relies on no colour channel
 * exceeding its alpha. Contents must be built before they are composed, and borrowed rows must
 * still be valid at that point.
 */
#include "dispmanx/renderer.h"

#include "dispmanx/blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vt::dispmanx {

// The 0 doubles as the test for an unsupported type: build_content leaves the content empty on it,
// before any size or offset is worked out from it.
int bytes_per_pixel(VC_IMAGE_TYPE_T type) {
  switch (type) {
    case VC_IMAGE_RGB565:
    case VC_IMAGE_RGBA16: return 2;
    case VC_IMAGE_RGB888: return 3;
    case VC_IMAGE_RGBA32:
    case VC_IMAGE_XRGB8888: return 4;
    default: return 0;
  }
}

namespace {

struct Rgba {
  uint32_t r, g, b, a;
};

// Reads one pixel as 8-bit channels, not yet premultiplied. The 16-bit types are put together from
// bytes, low byte first. Types without alpha report 255, and an unknown type reads as transparent
// black.
Rgba read_pixel(VC_IMAGE_TYPE_T type, const uint8_t* p) {
  switch (type) {
    case VC_IMAGE_RGB565: {
      uint32_t v = p[0] | (uint32_t(p[1]) << 8);
      // The top bits of each channel are repeated in its low bits so that full intensity stays
      // full: red 31 gives 248 | 7 = 255, where a plain shift would stop at 248, and red 16 gives
      // 128 | 4 = 132.
      uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
      return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255};
    }
    case VC_IMAGE_RGBA16: {
      uint32_t v = p[0] | (uint32_t(p[1]) << 8);
      // Multiplying by 17 repeats the four bits, so 0 to 15 spreads evenly over 0 to 255: 8
      // becomes 136 and 15 becomes 255.
      return {((v >> 12) & 15) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17};
    }
    case VC_IMAGE_RGB888: return {p[0], p[1], p[2], 255};
    case VC_IMAGE_RGBA32: return {p[0], p[1], p[2], p[3]};
    case VC_IMAGE_XRGB8888: return {p[2], p[1], p[0], 255};
    default: return {0, 0, 0, 0};
  }
}

// Rounded a * b / 255 without a division, for factors of 0 to 255. For 255 and 128: t = 32640 +
// 128 = 32768, plus t >> 8 = 128 makes 32896, and the last shift gives 128. A factor of 255
// returns the other one unchanged.
inline uint32_t mul255(uint32_t a, uint32_t b) {
  uint32_t t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

// Premultiplied a8r8g8b8 of a pixel as the alpha mode sees it.
uint32_t to_premultiplied(Rgba c, AlphaUse alpha) {
  if (alpha == AlphaUse::Ignore) c.a = 255;
  if (alpha == AlphaUse::Straight) {
    c.r = mul255(c.r, c.a);
    c.g = mul255(c.g, c.a);
    c.b = mul255(c.b, c.a);
  } else if (alpha == AlphaUse::Premultiplied) {
    // Holds the source to the premultiplied rule. Colour 200 with alpha 100 blended over white
    // would reach 200 + 155 = 355 and overflow its channel; clamped to 100 it ends at 255.
    c.r = std::min(c.r, c.a);
    c.g = std::min(c.g, c.a);
    c.b = std::min(c.b, c.a);
  }
  return (c.a << 24) | (c.r << 16) | (c.g << 8) | c.b;
}

// Opacity scales all four channels, because the colours are premultiplied and have to shrink along
// with alpha. For example 0x80800000 at opacity 128 becomes 0x40400000.
uint32_t scale_premultiplied(uint32_t c, uint32_t opacity) {
  if (opacity >= 255) return c;
  return (mul255(c >> 24, opacity) << 24) | (mul255((c >> 16) & 255, opacity) << 16) |
         (mul255((c >> 8) & 255, opacity) << 8) | mul255(c & 255, opacity);
}

// Widens 8-bit channels to pixman's 16 bits; the factor 257 maps 255 exactly to 65535. The input
// is already premultiplied, as pixman expects of a colour.
pixman_color_t to_pixman_colour(uint32_t c) {
  auto ch = [](uint32_t v) { return uint16_t(v * 257); };
  return {ch((c >> 16) & 255), ch((c >> 8) & 255), ch(c & 255), ch(c >> 24)};
}

bool has_alpha_channel(VC_IMAGE_TYPE_T type) { return type == VC_IMAGE_RGBA32 || type == VC_IMAGE_RGBA16; }

// True when every pixel of the region holds the same bytes.
bool region_is_uniform(const SourceView& src, int x0, int y0, int x1, int y1) {
  // The region must hold at least one pixel. A reference row is filled with copies of its first
  // pixel and compared with each row in turn, so a picture usually fails on an early row. Raw
  // bytes are compared, so a difference in the unused byte of XRGB8888 also counts; that only
  // costs the flat-colour shortcut.
  const int bpp = bytes_per_pixel(src.type);
  const int row_bytes = (x1 - x0) * bpp;
  const uint8_t* first = src.data + size_t(y0) * src.pitch + size_t(x0) * bpp;
  std::vector<uint8_t> ref(row_bytes);
  for (int x = 0; x < x1 - x0; ++x) std::memcpy(&ref[size_t(x) * bpp], first, bpp);
  for (int y = y0; y < y1; ++y)
    if (std::memcmp(src.data + size_t(y) * src.pitch + size_t(x0) * bpp, ref.data(), row_bytes) != 0) return false;
  return true;
}

}  // namespace

// The common layouts have loops of their own that give the same result as read_pixel followed by
// to_premultiplied; the last branch takes that general way for the rest. Output rows are packed, w
// pixels apart, whatever the source pitch.
void convert_region(const SourceView& src, AlphaUse alpha, int x0, int y0, int x1, int y1, uint32_t* out) {
  const int w = x1 - x0;
  const int bpp = bytes_per_pixel(src.type);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* p = src.data + size_t(y) * src.pitch + size_t(x0) * bpp;
    uint32_t* o = out + size_t(y - y0) * w;
    if (src.type == VC_IMAGE_RGBA32 && alpha == AlphaUse::Straight) {
      for (int x = 0; x < w; ++x, p += 4) {
        const uint32_t a = p[3];
        // Overlays are largely fully opaque or fully transparent, and both ends need no
        // multiplication. Alpha 0 must give exactly 0, colour included, since mark_clear_chunks
        // looks for pixels that are wholly 0.
        if (a == 255)
          o[x] = 0xff000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        else if (a == 0)
          o[x] = 0;
        else
          o[x] = (a << 24) | (mul255(p[0], a) << 16) | (mul255(p[1], a) << 8) | mul255(p[2], a);
      }
    } else if (src.type == VC_IMAGE_RGBA32 && alpha == AlphaUse::Ignore) {
      for (int x = 0; x < w; ++x, p += 4) o[x] = 0xff000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    } else if (src.type == VC_IMAGE_XRGB8888) {
      const auto* q = reinterpret_cast<const uint32_t*>(p);
      // The word already has the output's channel order; only its unused top byte has to be set to
      // 255.
      for (int x = 0; x < w; ++x) o[x] = 0xff000000u | q[x];
    } else if (src.type == VC_IMAGE_RGB888) {
      for (int x = 0; x < w; ++x, p += 3) o[x] = 0xff000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    } else {
      for (int x = 0; x < w; ++x, p += bpp) o[x] = to_premultiplied(read_pixel(src.type, p), alpha);
    }
  }
}

namespace {

// Where the visible part of a content block samples its resource: the source pixels touched
// (whole pixels, clamped) and the transform from content to resource coordinates.
struct Mapping {
  int x0, y0, x1, y1;
  double sx, sy;            // source rectangle's origin
  // Below 1 enlarges, above 1 shrinks: 640 source pixels shown over 1280 screen pixels give 0.5.
  double scale_x, scale_y;  // source pixels per screen pixel
  double off_x, off_y;      // visible part's offset in the destination rectangle
};

// Gives `out` a pixel block of `words` words (0: none): through `pool` when there is one.
void fit_pixels(Content* out, size_t words, BlockPool* pool) {
  if (pool)
    pool->fit(&out->pixels, words);
  else if (words == 0)
    std::vector<uint32_t>().swap(out->pixels);
  else
    out->pixels.resize(words);
}

// Fills `out` (its place and size set) with the source scaled through `m`, bilinear, edges padded.
void scale_content(Content* out, const SourceView& src, AlphaUse alpha, const Mapping& m, BlockPool* pool) {
  const pixman_format_code_t format = out->opaque ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
  // Done before rows and the pixman image take the address, because fitting may replace the block.
  fit_pixels(out, size_t(out->width) * out->height, pool);
  out->rows = out->pixels.data();
  out->stride = out->width;
  // Pixman reads a source in the screen's layout as it is; others are converted first.
  std::unique_ptr<uint32_t[]> converted;
  // Declared after `converted`, so it is destroyed first: pixman does not copy the bits it wraps,
  // and the image must not outlive them.
  PixmanImage source;
  int origin_x = 0, origin_y = 0;  // resource coordinates of the source image's (0, 0)
  // Pixman needs a stride that is a multiple of four bytes; any other pitch goes through the
  // conversion.
  if (src.type == VC_IMAGE_XRGB8888 && src.pitch % 4 == 0) {
    source.reset(pixman_image_create_bits(PIXMAN_x8r8g8b8, src.width, src.height,
                                          reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(src.data)), src.pitch));
  } else {
    // Only the touched region is converted, so the source image starts at (x0, y0) of the
    // resource. The origin records that shift for the transform below.
    converted.reset(new uint32_t[size_t(m.x1 - m.x0) * (m.y1 - m.y0)]);
    convert_region(src, alpha, m.x0, m.y0, m.x1, m.y1, converted.get());
    source.reset(pixman_image_create_bits(format, m.x1 - m.x0, m.y1 - m.y0, converted.get(), (m.x1 - m.x0) * 4));
    origin_x = m.x0;
    origin_y = m.y0;
  }

  out->image.reset(pixman_image_create_bits(format, out->width, out->height, out->pixels.data(), out->width * 4));
  // Without either image the content becomes empty, which prepare skips, so a failed allocation
  // costs the element and not the frame.
  if (!source || !out->image) {
    *out = Content{};
    return;
  }
  pixman_transform_t t;
  pixman_transform_init_identity(&t);
  t.matrix[0][0] = pixman_double_to_fixed(m.scale_x);
  // Pixman maps destination to source coordinates. With a source rectangle at 10, scale 0.5 and 20
  // destination pixels off the left edge, sampling starts at 10 + 20 * 0.5 = 20 in the resource;
  // in a converted block that starts at x0 = 10 this is 10.
  t.matrix[0][2] = pixman_double_to_fixed(m.sx - origin_x + m.off_x * m.scale_x);
  t.matrix[1][1] = pixman_double_to_fixed(m.scale_y);
  t.matrix[1][2] = pixman_double_to_fixed(m.sy - origin_y + m.off_y * m.scale_y);
  pixman_image_set_transform(source.get(), &t);
  pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Bilinear sampling at the border reads neighbours outside the image. Without padding they count
  // as transparent black and the edges fade.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, out->image.get(), 0, 0, 0, 0, 0, 0, out->width,
                           out->height);
}

}  // namespace

// Cuts the destination to the screen, finds the source pixels behind it, then chooses how to hold
// them. The early returns for invisible or unusable input leave an empty content that still owns
// its old pixel block, ready for the next build.
void build_content(Content* out, const SourceView& src, AlphaUse alpha, const VC_RECT_T& src_rect,
                   const VC_RECT_T& dest_rect, int screen_w, int screen_h, BlockPool* pool) {
  // The pixel block is kept, and its size too: a screen-sized one is faulted in afresh otherwise,
  // and resizing it clears it, every time, just before it is overwritten.
  std::vector<uint32_t> block = std::move(out->pixels);
  *out = Content{};
  out->pixels = std::move(block);
  if (!has_alpha_channel(src.type)) alpha = AlphaUse::Ignore;
  if (dest_rect.width <= 0 || dest_rect.height <= 0 || src_rect.width <= 0 || src_rect.height <= 0) return;
  if (!src.data || bytes_per_pixel(src.type) == 0) return;

  // Visible part of the destination.
  const int64_t dx0 = std::max<int64_t>(dest_rect.x, 0);
  const int64_t dy0 = std::max<int64_t>(dest_rect.y, 0);
  // Widened to 64 bits before the addition, since a position near the int limit plus a width would
  // overflow.
  const int64_t dx1 = std::min<int64_t>(int64_t(dest_rect.x) + dest_rect.width, screen_w);
  const int64_t dy1 = std::min<int64_t>(int64_t(dest_rect.y) + dest_rect.height, screen_h);
  if (dx1 <= dx0 || dy1 <= dy0) return;

  // Source pixels touched, in whole pixels, clamped to the resource.
  const double sx = src_rect.x / 65536.0, sy = src_rect.y / 65536.0;
  const double sw = src_rect.width / 65536.0, sh = src_rect.height / 65536.0;
  // Floor and ceiling take in partly covered pixels: a start of 1.5 and a width of 2 touch pixels
  // 1 to 3, so x0 = 1 and x1 = 4. Clamping happens on the doubles, before the conversion to int.
  const int x0 = int(std::clamp(std::floor(sx), 0.0, double(src.width)));
  const int y0 = int(std::clamp(std::floor(sy), 0.0, double(src.height)));
  const int x1 = int(std::clamp(std::ceil(sx + sw), 0.0, double(src.width)));
  const int y1 = int(std::clamp(std::ceil(sy + sh), 0.0, double(src.height)));
  if (x1 <= x0 || y1 <= y0) return;

  out->x = int(dx0);
  out->y = int(dy0);
  out->width = int(dx1 - dx0);
  out->height = int(dy1 - dy0);

  if (region_is_uniform(src, x0, y0, x1, y1)) {
    // A flat content is drawn from its colour alone, so its block is given up.
    fit_pixels(out, 0, pool);
    out->solid = true;
    out->colour = to_premultiplied(
        read_pixel(src.type, src.data + size_t(y0) * src.pitch + size_t(x0) * bytes_per_pixel(src.type)), alpha);
    out->opaque = (out->colour >> 24) == 255;
    return;
  }

  // Taken from the full rectangles, not the visible part, so an element sliding off screen keeps
  // its scale.
  const double scale_x = sw / dest_rect.width, scale_y = sh / dest_rect.height;
  const double off_x = double(dx0 - dest_rect.x), off_y = double(dy0 - dest_rect.y);
  // Sizes are compared in 16.16, in 64 bits because a large width times 65536 does not fit in 32.
  // A destination 100 wide needs a source width of 6553600. A fractional origin rules this out as
  // well, as it needs interpolation.
  const bool identity = src_rect.width == int64_t(dest_rect.width) * 65536 &&
                        src_rect.height == int64_t(dest_rect.height) * 65536 && (src_rect.x & 0xffff) == 0 &&
                        (src_rect.y & 0xffff) == 0;
  out->opaque = alpha == AlphaUse::Ignore;

  // Pixels are first converted to premultiplied 8888, the layout pixman's SIMD paths and the blend
  // kernels take.
  const pixman_format_code_t format = out->opaque ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
  const int64_t cx0 = int64_t(std::floor(sx + off_x)), cy0 = int64_t(std::floor(sy + off_y));
  // The direct paths read rows without padding, so the visible part must lie wholly inside the
  // resource. If it reaches past the edge, scale_content handles it at scale 1 and pads.
  if (identity && cx0 >= 0 && cy0 >= 0 && cx0 + out->width <= src.width && cy0 + out->height <= src.height) {
    if (src.type == VC_IMAGE_XRGB8888 && src.pitch % 4 == 0) {
      // Already in the screen's layout: shown from the source itself.
      fit_pixels(out, 0, pool);
      out->borrowed = true;
      out->stride = src.pitch / 4;
      out->rows = reinterpret_cast<const uint32_t*>(src.data + size_t(cy0) * src.pitch) + cx0;
      out->image.reset(
          pixman_image_create_bits(format, out->width, out->height, const_cast<uint32_t*>(out->rows), src.pitch));
      return;
    }
    // Shown at its own size: converted straight into the content.
    fit_pixels(out, size_t(out->width) * out->height, pool);
    out->rows = out->pixels.data();
    out->stride = out->width;
    convert_region(src, alpha, int(cx0), int(cy0), int(cx0) + out->width, int(cy0) + out->height, out->pixels.data());
    out->image.reset(pixman_image_create_bits(format, out->width, out->height, out->pixels.data(), out->width * 4));
    mark_clear_chunks(out);
    return;
  }
  scale_content(out, src, alpha, Mapping{x0, y0, x1, y1, sx, sy, scale_x, scale_y, off_x, off_y}, pool);
  mark_clear_chunks(out);
}

void mark_clear_chunks(Content* c) {
  // Opaque contents have no transparent pixels, and borrowed rows can change under the flags, so
  // neither gets any.
  const bool wanted = !c->solid && !c->opaque && !c->borrowed && c->rows && !c->empty();
  if (!wanted) {
    std::vector<uint8_t>().swap(c->clear);
    return;
  }
  // Rounded up so that a short last chunk has its flag too. Content::clear_row computes the same
  // count, and the two must stay in step.
  const int chunks = (c->width + blend::kClearChunk - 1) / blend::kClearChunk;
  c->clear.resize(size_t(chunks) * size_t(c->height));
  for (int y = 0; y < c->height; ++y) {
    const uint32_t* r = c->row(y);
    uint8_t* flags = c->clear.data() + size_t(y) * size_t(chunks);
    for (int k = 0; k < chunks; ++k) {
      const int x0 = k * blend::kClearChunk, x1 = std::min(c->width, x0 + blend::kClearChunk);
      // The OR of the pixels is 0 only if all of them are 0.
      uint32_t any = 0;
      for (int x = x0; x < x1; ++x) any |= r[x];
      flags[k] = any == 0;
    }
  }
}

void Frame::resize(int w, int h) {
  width = w;
  height = h;
  pixels.resize(size_t(w) * h);
}

namespace {

// A layer as one composing call sees it. It points to the caller's content without owning it, so
// the stack must outlive the call. The two images are filled in by compose_pixman only.
struct Prepared {
  const Content* content;
  uint32_t solid_colour;  // premultiplied, opacity applied
  PixmanImage solid;      // source for a translucent solid layer
  PixmanImage mask;       // opacity mask for a translucent picture layer
  uint8_t opacity;
  bool opaque;  // covers what it covers completely
};

}  // namespace

namespace {

// Visible layers, back to front, with everything below the topmost opaque full-screen one left out.
// `covered` tells whether that layer exists (otherwise the stack lies over black).
std::vector<Prepared> prepare(const std::vector<Layer>& stack, int W, int H, bool* covered) {
  std::vector<Prepared> layers;
  layers.reserve(stack.size());
  for (const Layer& l : stack) {
    if (!l.content || l.content->empty() || l.opacity == 0) continue;
    Prepared p{l.content, 0, nullptr, nullptr, l.opacity, false};
    if (l.content->solid) {
      p.solid_colour = scale_premultiplied(l.content->colour, l.opacity);
      // Rounding can bring a faint colour down to nothing: alpha 1 at opacity 100 gives 0, and the
      // layer is dropped.
      if ((p.solid_colour >> 24) == 0) continue;
      p.opaque = (p.solid_colour >> 24) == 255;
    } else {
      p.opaque = l.content->opaque && l.opacity == 255;
    }
    layers.push_back(std::move(p));
  }
  *covered = false;
  // Searched from the top down, so the first match hides the most. The matching layer itself
  // stays, as the new bottom.
  for (size_t i = layers.size(); i-- > 0;) {
    const Content& c = *layers[i].content;
    if (layers[i].opaque && c.x == 0 && c.y == 0 && c.width == W && c.height == H) {
      layers.erase(layers.begin(), layers.begin() + long(i));
      *covered = true;
      break;
    }
  }
  return layers;
}

}  // namespace

// The content must not be null here, unlike in prepare. The test has to agree with prepare's, or
// stack_traffic would count layers that are not drawn.
bool covers_screen(const Layer& l, int W, int H) {
  const Content& c = *l.content;
  const bool opaque = l.opacity == 255 && (c.solid ? (c.colour >> 24) == 255 : c.opaque);
  return opaque && c.x == 0 && c.y == 0 && c.width == W && c.height == H;
}

// A result of 0 can also mean that the bottom layer covers the screen; either way the caller
// starts at 0.
size_t first_shown(const std::vector<Layer>& stack, int W, int H) {
  for (size_t k = stack.size(); k-- > 0;)
    if (covers_screen(stack[k], W, H)) return k;
  return 0;
}

Traffic stack_traffic(const std::vector<Layer>& stack, int W, int H) {
  Traffic t;
  for (size_t k = first_shown(stack, W, H); k < stack.size(); ++k) {
    const Content& c = *stack[k].content;
    if (stack[k].opacity == 0 || c.solid || c.width <= 0) continue;
    t.read += uint64_t(c.width) * uint64_t(c.height) * 4;
  }
  // Counted once however many layers there are: a 1920 x 1080 screen is 8294400 bytes.
  t.written = uint64_t(W) * uint64_t(H) * 4;
  return t;
}

Traffic content_traffic(const SourceView& src, const VC_RECT_T& src_rect, const Content& out) {
  Traffic t;
  if (out.solid || out.borrowed || out.width <= 0) return t;  // a colour, or the source's own rows
  // The shift drops the 16.16 fraction, and the minimum below stops a rectangle larger than the
  // resource from counting pixels that do not exist.
  const uint64_t w = uint64_t(std::max(0, src_rect.width >> 16)), h = uint64_t(std::max(0, src_rect.height >> 16));
  t.read = std::min<uint64_t>(w * h, uint64_t(src.width) * uint64_t(src.height)) * uint64_t(bytes_per_pixel(src.type));
  t.written = uint64_t(out.width) * uint64_t(out.height) * 4;
  return t;
}

void compose(Frame* frame, const std::vector<Layer>& stack, int band_rows, bool keep_alpha) {
  const int W = frame->width, H = frame->height;
  if (W <= 0 || H <= 0) return;
  if (!blend::available()) {
    compose_pixman(frame, stack, band_rows, keep_alpha);
    if (!keep_alpha)
      for (uint32_t& p : frame->pixels) p &= 0xffffff;
    return;
  }
  bool covered = false;
  std::vector<Prepared> layers = prepare(stack, W, H, &covered);
  // A full-screen flat layer at the bottom over black is just its colour.
  size_t first = 0;
  uint32_t ground = 0;
  // prepare has already marked an opaque full-screen layer as covering, so this catches a
  // translucent one. Premultiplied colour over 0 is the colour itself, so it can serve as the
  // ground.
  if (!covered && !layers.empty() && layers[0].content->solid) {
    const Content& c = *layers[0].content;
    if (c.x == 0 && c.y == 0 && c.width == W && c.height == H) {
      ground = layers[0].solid_colour;
      first = 1;
      covered = true;
    }
  }
  // Row by row: where every layer spans the whole row, all of them are applied per group of pixels
  // in registers; elsewhere layer after layer while the row is in L1.
  std::vector<blend::RowOp> ops;
  ops.reserve(layers.size());
  for (int y = 0; y < H; ++y) {
    uint32_t* row = frame->pixels.data() + size_t(y) * W;
    ops.clear();
    // Kept per row, as an opaque strip replaces the ground only on the rows it crosses.
    uint32_t row_ground = ground;
    bool fused = true;
    for (size_t i = first; i < layers.size() && fused; ++i) {
      const Prepared& p = layers[i];
      const Content& c = *p.content;
      if (y < c.y || y >= c.y + c.height) continue;
      if (c.x != 0 || c.width != W) {
        // Nothing has been written to the row yet, so giving up on fusing it needs no undoing.
        // Other rows decide for themselves.
        fused = false;
        break;
      }
      const uint32_t* s = c.solid ? nullptr : c.row(y - c.y);
      if (c.solid && p.opaque) {
        ops.clear();  // hides everything below
        row_ground = p.solid_colour;
      } else if (c.solid) {
        ops.push_back({blend::RowOp::OverSolid, nullptr, p.solid_colour, 255});
      } else if (p.opaque) {
        ops.clear();
        ops.push_back({blend::RowOp::Copy, s, 0, 255});
      } else {
        // A picture without alpha needs one weight for the whole row, hence Lerp; Over also weighs
        // by each pixel's alpha.
        ops.push_back({c.opaque ? blend::RowOp::Lerp : blend::RowOp::Over, s, 0, p.opacity, c.clear_row(y - c.y)});
      }
    }
    if (fused) {
      blend::fused_row(row, row_ground, ops.data(), int(ops.size()), W, keep_alpha);
      continue;
    }
    // If prepare found a covering layer, that layer overwrites the whole row and filling would be
    // wasted. With first == 1 the covering layer was folded into the ground, so it still has to be
    // laid down.
    if (first == 1 || !covered) blend::fill(row, ground, W);
    for (size_t i = first; i < layers.size(); ++i) {
      const Prepared& p = layers[i];
      const Content& c = *p.content;
      if (y < c.y || y >= c.y + c.height) continue;
      uint32_t* d = row + c.x;
      if (c.solid) {
        if (p.opaque)
          blend::fill(d, p.solid_colour, c.width);
        else
          blend::over_solid(d, p.solid_colour, c.width);
        continue;
      }
      const uint32_t* s = c.row(y - c.y);
      if (p.opaque)
        blend::copy_opaque(d, s, c.width);
      else if (c.opaque)
        blend::lerp(d, s, p.opacity, c.width);
      else
        blend::over(d, s, p.opacity, c.width);
    }
    if (!keep_alpha)
      for (int x = 0; x < W; ++x) row[x] &= 0xffffff;
  }
}

void compose_pixman(Frame* frame, const std::vector<Layer>& stack, int band_rows, bool keep_alpha) {
  const int W = frame->width, H = frame->height;
  if (W <= 0 || H <= 0) return;
  bool covered = false;
  std::vector<Prepared> layers = prepare(stack, W, H, &covered);
  // The solid sources and opacity masks are made once here and reused by all bands.
  for (Prepared& p : layers) {
    if (p.content->solid && !p.opaque) {
      pixman_color_t c = to_pixman_colour(p.solid_colour);
      p.solid.reset(pixman_image_create_solid_fill(&c));
    } else if (!p.content->solid && p.opacity != 255) {
      pixman_color_t c = {0, 0, 0, uint16_t(p.opacity * 257)};
      p.mask.reset(pixman_image_create_solid_fill(&c));
    }
  }
  uint32_t* bits = frame->pixels.data();
  // Wraps the frame's own pixels, so drawing to it writes the frame. The stride is in bytes here,
  // while pixman_fill below takes it in 32-bit words.
  PixmanImage target(pixman_image_create_bits(keep_alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, W, H, bits, W * 4));
  pixman_image_t* dst = target.get();
  if (band_rows <= 0) band_rows = H;
  for (int by = 0; by < H; by += band_rows) {
    const int bh = std::min(band_rows, H - by);
    if (!covered) pixman_fill(bits, W, 32, 0, by, W, bh, 0);
    for (const Prepared& p : layers) {
      const Content& c = *p.content;
      // The layer's rows within this band. With 16-row bands, a layer starting at row 20 gets rows
      // 20 to 31 in the second band and goes on in the third at its own row 12, which is the y0 -
      // c.y passed below.
      const int y0 = std::max(by, c.y), y1 = std::min(by + bh, c.y + c.height);
      if (y1 <= y0) continue;
      if (c.solid) {
        if (p.opaque)
          pixman_fill(bits, W, 32, c.x, y0, c.width, y1 - y0, p.solid_colour);
        else
          pixman_image_composite32(PIXMAN_OP_OVER, p.solid.get(), nullptr, dst, 0, 0, 0, 0, c.x, y0, c.width, y1 - y0);
      } else {
        const pixman_op_t op = p.opaque ? PIXMAN_OP_SRC : PIXMAN_OP_OVER;
        pixman_image_composite32(op, c.image.get(), p.mask.get(), dst, 0, y0 - c.y, 0, 0, c.x, y0, c.width, y1 - y0);
      }
    }
  }
}

void compose_whole_passes(Frame* frame, const std::vector<Layer>& stack) {
  // A band as high as the frame makes the band loop run once.
  compose_pixman(frame, stack, frame->height);
}

}  // namespace vt::dispmanx
