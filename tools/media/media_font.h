// The platform's 5x7 block font (showcard/font.h) for big, readable numbers and short labels in
// generated pictures.
#pragma once

#include <string>

#include "media_picture.h"

namespace vt::media {

// Width and height in pixels of `text` drawn with blocks of `scale` pixels (one blank column
// between characters).
int text_width(const std::string& text, int scale);
inline int text_height(int scale) { return 7 * scale; }

// Draws `text` (digits, A-Z, a-z as capitals, space and - . : / _ # %) with its top-left corner
// at (x, y); parts outside the picture are clipped; unknown characters draw as a box.
void draw_text(Picture& pic, int x, int y, const std::string& text, int scale, Rgba colour);

// Draws `text` centred on (cx, cy), with a `shadow` copy offset by one block behind it.
void draw_text_centred(Picture& pic, int cx, int cy, const std::string& text, int scale, Rgba colour,
                       Rgba shadow = {0, 0, 0, 255});

}  // namespace vt::media
