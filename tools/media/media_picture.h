// An RGBA picture in memory, the common input of the media writers.
#pragma once

#include <cstdint>
#include <vector>

namespace vt::media {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom

  Picture() = default;
  Picture(int w, int h, Rgba fill = {}) : width(w), height(h), rgba(size_t(w) * h * 4) {
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = fill.r;
      rgba[i + 1] = fill.g;
      rgba[i + 2] = fill.b;
      rgba[i + 3] = fill.a;
    }
  }
  uint8_t* at(int x, int y) { return &rgba[(size_t(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
  void fill_rect(int x0, int y0, int w, int h, Rgba c) {
    for (int y = y0 < 0 ? 0 : y0; y < y0 + h && y < height; ++y)
      for (int x = x0 < 0 ? 0 : x0; x < x0 + w && x < width; ++x) {
        uint8_t* p = at(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
      }
  }
};

}  // namespace vt::media
