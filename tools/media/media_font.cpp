// The platform's 5x7 block font drawn into media pictures.
#include "media_font.h"

#include <cstdint>

#include "showcard/font.h"

namespace vt::media {

// Each character takes 6 blocks, less the blank column after the last: 3 characters at scale 2
// give 36 - 2 = 34.
int text_width(const std::string& text, int scale) { return text.empty() ? 0 : int(text.size()) * 6 * scale - scale; }

void draw_text(Picture& pic, int x, int y, const std::string& text, int scale, Rgba colour) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto& rows = vt::showcard::glyph5x7(text[i]);
    int gx = x + int(i) * 6 * scale;
    // Bit 0x10 of a row is its leftmost column, 0x01 its rightmost.
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (rows[r] & (0x10 >> c)) pic.fill_rect(gx + c * scale, y + r * scale, scale, scale, colour);
  }
}

void draw_text_centred(Picture& pic, int cx, int cy, const std::string& text, int scale, Rgba colour, Rgba shadow) {
  int x = cx - text_width(text, scale) / 2;
  int y = cy - text_height(scale) / 2;
  // Half a block, but at least one pixel: at scale 1 a zero offset would hide the shadow under the
  // text.
  int off = scale / 2 > 0 ? scale / 2 : 1;
  // Shadow first, so the text covers it where they overlap.
  draw_text(pic, x + off, y + off, text, scale, shadow);
  draw_text(pic, x, y, text, scale, colour);
}

}  // namespace vt::media
