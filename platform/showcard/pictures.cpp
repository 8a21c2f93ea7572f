// Test pictures and the identify picture, drawn into memory.
#include "showcard/pictures.h"

#include <algorithm>

namespace vt::showcard {

namespace {

// Mixes each 8-bit channel by a/255, adding 127 to round to nearest. White over black at a = 128
// gives (255 * 128 + 127) / 255 = 128. The top byte of the result is 0.
uint32_t mix(uint32_t under, uint32_t over, unsigned a) {
  auto ch = [&](int shift) {
    const unsigned u = (under >> shift) & 0xFF, o = (over >> shift) & 0xFF;
    return ((o * a + u * (255 - a) + 127) / 255) << shift;
  };
  return ch(16) | ch(8) | ch(0);
}

void draw_bars(Canvas& c) {
  for (int x = 0; x < c.width; ++x) {
    // Scaling before dividing spreads widths that are not a multiple of 8 over the bars. At width
    // 1920, column 239 gives 0, column 240 gives 1 and column 1919 gives 7, so the index stays
    // within the table.
    const uint32_t col = kBarColours[size_t(x) * 8 / c.width];
    for (int y = 0; y < c.height; ++y) c.px[size_t(y) * c.width + x] = col;
  }
}

void draw_ramp(Canvas& c) {
  for (int x = 0; x < c.width; ++x) {
    // Dividing by width - 1 makes the last column exactly 255; it needs a width of at least 2,
    // which the clamp in draw_test_picture ensures. At 1920, column 960 gives 244800 / 1919 = 127.
    const uint32_t v = uint32_t(x) * 255 / uint32_t(c.width - 1);
    const uint32_t col = v << 16 | v << 8 | v;
    for (int y = 0; y < c.height; ++y) c.px[size_t(y) * c.width + x] = col;
  }
}

void draw_grid(Canvas& c, const Font& font) {
  const int w = c.width, h = c.height;
  const int line = std::max(1, std::min(w, h) / 540);  // 2 px at 1080p
  // Each line straddles its division: at 1920 wide the first is centred on 120 and covers columns
  // 119 and 120.
  for (int i = 1; i < 16; ++i) c.fill(i * w / 16 - line / 2, 0, line, h, kGridColour);
  for (int i = 1; i < 9; ++i) c.fill(0, i * h / 9 - line / 2, w, line, kGridColour);
  // Border: where the picture ends, on any projector.
  c.fill(0, 0, w, line, 0xFFFFFF);
  c.fill(0, h - line, w, line, 0xFFFFFF);
  c.fill(0, 0, line, h, 0xFFFFFF);
  c.fill(w - line, 0, line, h, 0xFFFFFF);
  const int cross = line * 2;
  // Drawn after the border, so the cross runs over it and reaches the picture's edges.
  c.fill(w / 2 - cross / 2, 0, cross, h, kCrossColour);
  c.fill(0, h / 2 - cross / 2, w, cross, kCrossColour);
  const Mask size = font.render(std::to_string(w) + " x " + std::to_string(h), std::max(8, h / 20));
  // At 1080 high the text starts at 540 + 120 + 30 = 690, a little below the first grid line under
  // the centre.
  const int tx = w / 2 - size.width / 2, ty = h / 2 + h / 9 + h / 36;
  const int pad = std::max(2, size.height / 4);
  // The black box must come before the text: it covers the grid lines and the cross that would
  // otherwise run through the digits.
  c.fill(tx - pad, ty - pad, size.width + 2 * pad, size.height + 2 * pad, 0x000000);
  c.paint(size, tx, ty, 0xFFFFFF);
}

}  // namespace

void Canvas::fill(int x, int y, int w, int h, uint32_t rgb) {
  // Clips to half-open ranges: x = -1 with w = 2 becomes columns 0 up to but not including 1.
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
  for (int yy = y0; yy < y1; ++yy)
    std::fill(px.begin() + size_t(yy) * width + x0, px.begin() + size_t(yy) * width + x1, rgb);
}

void Canvas::paint(const Mask& mask, int x, int y, uint32_t rgb) {
  // A negative position skips the mask's first rows or columns: at y = -3 drawing starts with mask
  // row 3 on canvas row 0.
  for (int my = std::max(0, -y); my < mask.height && y + my < height; ++my)
    for (int mx = std::max(0, -x); mx < mask.width && x + mx < width; ++mx) {
      const uint8_t a = mask.at(mx, my);
      if (a == 0) continue;
      uint32_t& d = px[size_t(y + my) * width + x + mx];
      // Full coverage takes the colour directly, which is what mix() would give, without its
      // arithmetic.
      d = a == 255 ? rgb : mix(d, rgb, a);
    }
}

std::string test_picture_list() {
  std::string s;
  for (size_t i = 0; i < kTestPictureNames.size(); ++i) {
    if (i) s += i + 1 == kTestPictureNames.size() ? " or " : ", ";
    s += kTestPictureNames[i];
  }
  return s;
}

vt::Result<Canvas> draw_test_picture(std::string_view name, int width, int height, const Font& font) {
  // The picture may differ from the size asked for, so the drawing functions take their dimensions
  // from the canvas.
  Canvas c(std::clamp(width, 16, 8192), std::clamp(height, 16, 8192));
  if (name == "bars")
    draw_bars(c);
  else if (name == "ramp")
    draw_ramp(c);
  else if (name == "grid")
    draw_grid(c, font);
  else
    return vt::fail("unknown test picture '" + std::string(name) + "': expected " + test_picture_list());
  return c;
}

// The order matters: make_identify_card draws the first line at twice the capital height of the
// others. A negative universe is left out and the address stands alone.
std::vector<std::string> identify_lines(const IdentifyInfo& info, int width, int height) {
  std::vector<std::string> lines;
  // A label from the network is bounded where it is set; this bounds the drawing work regardless.
  lines.push_back(info.name.empty() ? "Vistrane" : info.name.substr(0, 64));
  lines.push_back(info.ip.empty() ? "IP unknown" : "IP " + info.ip.substr(0, 64));
  std::string patch = "Address " + std::to_string(info.address);
  if (info.universe >= 0) patch = "Universe " + std::to_string(info.universe) + "  " + patch;
  lines.push_back(patch);
  lines.push_back("Personality " + std::to_string(info.personality));
  lines.push_back("Resolution " + std::to_string(info.resolution) + ": " + std::to_string(width) + " x " +
                  std::to_string(height));
  return lines;
}

IdentifyCard make_identify_card(const IdentifyInfo& info, int width, int height, const Font& font) {
  IdentifyCard card;
  card.width = std::clamp(width, 16, 8192);
  card.height = std::clamp(height, 16, 8192);
  const auto lines = identify_lines(info, card.width, card.height);
  // The name large, the rest smaller; each line shrunk until it fits 90 % of the width.
  std::vector<Mask> masks;
  for (size_t i = 0; i < lines.size(); ++i) {
    int cap = i == 0 ? card.height / 8 : card.height / 16;
    Mask m = font.render(lines[i], cap);
    // Integer division makes each step strictly smaller (135, 121, 108 and so on at 1080 high), so
    // the loop ends by 4, the smallest height the font renders.
    const int room = card.width * 9 / 10;
    while (m.width > room && cap > 4) m = font.render(lines[i], cap = cap * 9 / 10);
    if (m.width > room) {  // still too long at the smallest size: its end is cut
      Mask cut;
      cut.width = room;
      cut.height = m.height;
      for (int y = 0; y < m.height; ++y)
        cut.alpha.insert(cut.alpha.end(), m.alpha.begin() + size_t(y) * m.width,
                         m.alpha.begin() + size_t(y) * m.width + room);
      m = std::move(cut);
    }
    masks.push_back(std::move(m));
  }
  const int gap = card.height / 60;
  int text_w = 0, text_h = 0;
  for (const auto& m : masks) text_w = std::max(text_w, m.width), text_h += m.height + gap;
  // The loop adds a gap after each line; the last one is taken off so that the block centres on
  // its text alone.
  text_h -= gap;
  card.text.width = text_w;
  card.text.height = text_h;
  // Starts with zero coverage, so the space beside shorter lines and in the gaps lets the panel
  // show through.
  card.text.alpha.assign(size_t(text_w) * text_h, 0);
  int y = 0;
  for (const auto& m : masks) {
    const int x = (text_w - m.width) / 2;
    for (int my = 0; my < m.height; ++my)
      std::copy_n(m.alpha.begin() + size_t(my) * m.width, m.width,
                  card.text.alpha.begin() + size_t(y + my) * text_w + x);
    y += m.height + gap;
  }
  card.text_x = (card.width - text_w) / 2;
  // On a very small output the lines can be taller than the card and text_y negative; the panel is
  // then held to the card's bounds and paint() clips the text.
  card.text_y = (card.height - text_h) / 2;
  const int pad = card.height / 30;
  card.panel_x = std::max(0, card.text_x - pad);
  card.panel_y = std::max(0, card.text_y - pad);
  card.panel_w = std::min(card.width, text_w + 2 * pad);
  card.panel_h = std::min(card.height, text_h + 2 * pad);
  return card;
}

void draw_identify(const IdentifyCard& card, uint64_t phase, Canvas* out) {
  if (out->width != card.width || out->height != card.height) *out = Canvas(card.width, card.height);
  // Wide diagonal stripes of saturated colours that travel a quarter stripe per step: seen moving
  // from the back of a hall, unlike anything a show puts up.
  static constexpr uint32_t kStripes[] = {0xFF00FF, 0x00FFFF, 0xFFFF00, 0x00FF00};
  const int stripe = std::max(8, card.height / 6);
  // At 1080 high a stripe is 180 wide and each phase shifts it by 45, moving the pattern towards
  // the top left; after 16 phases (720, four stripes) it repeats.
  const uint64_t shift = phase * uint64_t(stripe / 4);
  for (int y = 0; y < card.height; ++y) {
    uint32_t* row = out->px.data() + size_t(y) * card.width;
    // Writes each pixel of the frame, so `out` needs no clearing and can be reused from one phase
    // to the next. The panel and text must follow, or the stripes would cover them.
    for (int x = 0; x < card.width; ++x) row[x] = kStripes[((uint64_t(x + y) + shift) / stripe) % 4];
  }
  out->fill(card.panel_x, card.panel_y, card.panel_w, card.panel_h, kPanelColour);
  out->paint(card.text, card.text_x, card.text_y, kTextColour);
}

}  // namespace vt::showcard
