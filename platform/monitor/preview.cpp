/*
 * Turns raw screen pixels into JPEG or PNG bytes held in a string. For the JPEG, the frame is
 * checked, a target size is worked out, pixman scales into a temporary buffer of that size and
 * TurboJPEG compresses the buffer. The PNG path hands the frame on at full size. Nothing is kept
 * between calls.
 */
#include "monitor/preview.h"

#include <pixman.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dispmanx/pixman_image.h"
#include "dispmanx/snapshot.h"

namespace vt::monitor {

namespace {

bool usable(const FrameView& f) {
  return f.pixels && f.width > 0 && f.height > 0 && f.stride >= f.width && f.width <= 16384 && f.height <= 16384;
}

struct TjHandle {
  tjhandle h = tjInitCompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

void preview_size(int width, int height, int max_w, int max_h, int* out_w, int* out_h) {
  // Tries the full width first and falls back to the full height when the result is too tall. A
  // 720x576 screen in 480x270 gives h = 384, so h becomes 270 and w = (270 * 720 + 288) / 576 =
  // 338.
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
  const dispmanx::PixmanImage src(
      pixman_image_create_bits(PIXMAN_x8r8g8b8, f.width, f.height, const_cast<uint32_t*>(f.pixels), f.stride * 4));
  const dispmanx::PixmanImage dst(pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h, small.data(), w * 4));
  if (!src || !dst) return {};
  pixman_transform_t t;
  // A pixman transform maps destination to source, so the factor is source over target: 1920 to
  // 480 gives 4.0.
  pixman_transform_init_scale(&t, pixman_double_to_fixed(double(f.width) / w),
                              pixman_double_to_fixed(double(f.height) / h));
  pixman_image_set_transform(src.get(), &t);
  pixman_image_set_filter(src.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Repeats the edge pixels, so that bilinear samples past the border do not blend with black.
  pixman_image_set_repeat(src.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, dst.get(), 0, 0, 0, 0, 0, 0, w, h);

  TjHandle tj;
  if (!tj.h) return {};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // x8r8g8b8 words are B, G, R, X bytes in memory on a little-endian machine.
  int rc = tjCompress2(tj.h, reinterpret_cast<const unsigned char*>(small.data()), w, w * 4, h, TJPF_BGRX, &jpeg, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::string out;
  if (rc == 0 && jpeg) out.assign(reinterpret_cast<const char*>(jpeg), size);
  // TurboJPEG allocated this buffer because jpeg started null, so tjFree must release it after the
  // copy.
  tjFree(jpeg);
  return out;
}

std::string encode_png(const FrameView& f) {
  auto png = dispmanx::encode_png(f.pixels, f.width, f.height, f.stride);
  return png ? std::move(*png) : std::string();
}

}  // namespace vt::monitor
