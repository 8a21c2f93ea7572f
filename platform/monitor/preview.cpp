#include "monitor/preview.h"

#include <pixman.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vt::monitor {

namespace {

bool usable(const FrameView& f) {
  return f.pixels && f.width > 0 && f.height > 0 && f.stride >= f.width && f.width <= 16384 && f.height <= 16384;
}

struct PixmanImage {
  pixman_image_t* image;
  explicit PixmanImage(pixman_image_t* i) : image(i) {}
  ~PixmanImage() {
    if (image) pixman_image_unref(image);
  }
};

struct TjHandle {
  tjhandle h = tjInitCompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

void preview_size(int width, int height, int max_w, int max_h, int* out_w, int* out_h) {
  int w = max_w, h = height > 0 && width > 0 ? static_cast<int>((int64_t(max_w) * height + width / 2) / width) : max_h;
  if (h > max_h) {
    h = max_h;
    w = static_cast<int>((int64_t(max_h) * width + height / 2) / std::max(height, 1));
  }
  *out_w = std::max(w, 1);
  *out_h = std::max(h, 1);
}

std::string encode_preview(const FrameView& f, int max_w, int max_h, int quality) {
  if (!usable(f) || max_w < 1 || max_h < 1) return {};
  int w, h;
  preview_size(f.width, f.height, max_w, max_h, &w, &h);
  std::vector<uint32_t> small(size_t(w) * h);
  // pixman takes non-const bits but only reads a source image.
  PixmanImage src(
      pixman_image_create_bits(PIXMAN_x8r8g8b8, f.width, f.height, const_cast<uint32_t*>(f.pixels), f.stride * 4));
  PixmanImage dst(pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h, small.data(), w * 4));
  if (!src.image || !dst.image) return {};
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(double(f.width) / w),
                              pixman_double_to_fixed(double(f.height) / h));
  pixman_image_set_transform(src.image, &t);
  pixman_image_set_filter(src.image, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(src.image, PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, src.image, nullptr, dst.image, 0, 0, 0, 0, 0, 0, w, h);

  TjHandle tj;
  if (!tj.h) return {};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // x8r8g8b8 words are B, G, R, X bytes in memory on a little-endian machine.
  int rc = tjCompress2(tj.h, reinterpret_cast<const unsigned char*>(small.data()), w, w * 4, h, TJPF_BGRX, &jpeg, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::string out;
  if (rc == 0 && jpeg) out.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

std::string encode_png(const FrameView& f) {
  if (!usable(f)) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<uint8_t> row(size_t(f.width) * 3);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, f.width, f.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < f.height; ++y) {
    const uint32_t* src = f.pixels + size_t(y) * f.stride;
    for (int x = 0; x < f.width; ++x) {
      row[size_t(x) * 3] = static_cast<uint8_t>(src[x] >> 16);
      row[size_t(x) * 3 + 1] = static_cast<uint8_t>(src[x] >> 8);
      row[size_t(x) * 3 + 2] = static_cast<uint8_t>(src[x]);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vt::monitor
