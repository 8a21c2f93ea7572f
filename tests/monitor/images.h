// Decoding the monitor's images in tests: JPEG (TurboJPEG) and PNG (libpng) to RGB.
#pragma once

#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt::monitor::test {

// Turns JPEG and PNG data into packed 8-bit RGB, so that tests can check sizes and pixel colours.
// Both decoders return an empty picture with size 0 by 0 when the data cannot be decoded. Pixel
// access does not check its range, so the size has to be verified before a pixel or the centre is
// read.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> px;  // width * height * 3
  std::array<int, 3> at(int x, int y) const {
    // In a picture 480 wide, pixel (240, 135) starts at (135 * 480 + 240) * 3 = 195120.
    size_t i = (size_t(y) * width + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
  std::array<int, 3> centre() const { return at(width / 2, height / 2); }
};

inline bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance = 12) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

inline Rgb decode_jpeg(const std::string& data) {
  Rgb out;
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  if (h && tjDecompressHeader3(h, src, data.size(), &w, &hgt, &sub, &cs) == 0) {
    out.px.resize(size_t(w) * hgt * 3);
    // Pitch 0 means rows without padding, as at() expects. The size is set only after success.
    if (tjDecompress2(h, src, data.size(), out.px.data(), w, 0, hgt, TJPF_RGB, 0) == 0) {
      out.width = w;
      out.height = hgt;
    } else {
      out.px.clear();
    }
  }
  if (h) tjDestroy(h);
  return out;
}

inline Rgb decode_png(const std::string& data) {
  Rgb out;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return out;
  // The format must be set before the size is computed, because PNG_IMAGE_SIZE depends on it.
  img.format = PNG_FORMAT_RGB;
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    out.width = int(img.width);
    out.height = int(img.height);
  } else {
    out.px.clear();
  }
  png_image_free(&img);
  return out;
}

}  // namespace vt::monitor::test
