// The platform's own full-screen pictures: the identify picture and the test pictures for focusing
// projectors. Pure drawing into memory; identify.h puts them on screen.
//
// Threads: any thread; a Font argument is used by the calling thread only for the call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "showcard/font.h"

namespace vt::showcard {

// A picture in the compositor's screen layout (x8r8g8b8 words: 0x00RRGGBB), rows without padding.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> px;  // width * height

  Canvas() = default;
  Canvas(int w, int h, uint32_t fill = 0) : width(w), height(h), px(size_t(w) * h, fill) {}
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
  // Fills a rectangle, clipped to the canvas.
  void fill(int x, int y, int w, int h, uint32_t rgb);
  // Blends `rgb` through the coverage of `mask` placed at (x, y), clipped to the canvas.
  void paint(const Mask& mask, int x, int y, uint32_t rgb);
};

// The test pictures by name, in the order a desk lists them.
inline constexpr std::array<std::string_view, 3> kTestPictureNames{"bars", "ramp", "grid"};
// "bars, ramp or grid": the names as one line names them.
std::string test_picture_list();

// Draws test picture `name` at `width` x `height` (each clamped to 16..8192):
//  bars: eight full-intensity bars, left to right white, yellow, cyan, green, magenta, red, blue,
//        black, bar i covering columns [i*w/8, (i+1)*w/8);
//  ramp: grey rising from 0 at the left to 255 at the right, column x being x*255/(w-1);
//  grid: black, grey lines every w/16 and h/9 pixels, a white border, a yellow centre cross through
//        the middle column and row, and the size ("1920 x 1080") written below the centre.
// Result: the picture, or a failure naming the known pictures for an unknown name.
vt::Result<Canvas> draw_test_picture(std::string_view name, int width, int height, const Font& font);
// Colours of the bars, left to right (0xRRGGBB).
inline constexpr std::array<uint32_t, 8> kBarColours{0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                                     0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
inline constexpr uint32_t kCrossColour = 0xFFFF00;
inline constexpr uint32_t kGridColour = 0x808080;

// What the identify picture says about the node.
struct IdentifyInfo {
  std::string name;  // node or device label
  std::string ip;    // "10.0.0.5", "" when unknown
  int universe = 0;  // Art-Net Port-Address or sACN universe, -1 when not on a network input
  int address = 1;   // DMX start address
  int personality = 1;
  int resolution = 0;  // the resolution setting 0..7
};

// The text lines of the identify picture, largest first.
std::vector<std::string> identify_lines(const IdentifyInfo& info, int width, int height);

// Pre-rendered text of the identify picture for one size; the moving pattern is drawn per frame.
struct IdentifyCard {
  int width = 0, height = 0;
  Mask text;                                               // all lines, centred
  int text_x = 0, text_y = 0;                              // where the mask goes
  int panel_x = 0, panel_y = 0, panel_w = 0, panel_h = 0;  // dark panel behind the text
};
IdentifyCard make_identify_card(const IdentifyInfo& info, int width, int height, const Font& font);
// Draws frame `phase` of the identify picture: diagonal stripes moved by `phase` steps, the dark
// panel, the text in white on it. `out` is resized to the card's size.
void draw_identify(const IdentifyCard& card, uint64_t phase, Canvas* out);
inline constexpr uint32_t kPanelColour = 0x101010;
inline constexpr uint32_t kTextColour = 0xFFFFFF;

}  // namespace vt::showcard
