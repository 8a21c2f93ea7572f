// System font through fontconfig and FreeType, with our own 5x7 block font behind it.
#include "showcard/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vt::showcard {

namespace {

// Draws a line of text into an 8-bit alpha mask, with a system font when one can be loaded and a
// built-in 5x7 font otherwise. system() asks fontconfig for a file and opens it with FreeType;
// each failure there falls back to blocks(), whose null face is what makes render() take the block
// path. In the built-in table a row is five bits with 0x10 as the leftmost column, top row first.
// render() is const but changes the size and glyph slot of the shared FreeType face, so calls on
// one system font must not overlap.
struct Glyph {
  char c;
  std::array<uint8_t, 7> rows;
};

constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
};

// A hollow frame drawn for characters the table lacks, so they show up instead of vanishing.
constexpr std::array<uint8_t, 7> kBox{0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

// Next code point of UTF-8 `s` from `i`; a broken sequence gives U+FFFD and skips one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  // The number of continuation bytes: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3. Bytes 0x80 to 0xC1
  // cannot start a sequence and give -1.
  int more = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  if (more < 0 || i + more > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte. For 0xC3 0xA9 the mask is 0x1F, leaving 3, and the
  // loop makes 3 * 64 + 0x29 = 0xE9.
  char32_t c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    const auto n = static_cast<unsigned char>(s[i + k]);
    // i has moved past the lead byte only, so decoding resumes at the byte that broke the sequence
    // and a valid character there is not lost.
    if ((n & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (n & 0x3F);
  }
  i += more;
  return c;
}

// The file of the best bold sans-serif scalable face fontconfig knows, "" for none.
std::string find_font_file() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return "";
  std::string file;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Bold"));
  if (pattern) {
    // Both substitutions must come before FcFontMatch: they add the configured rules and the
    // defaults the matching relies on.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Returns the nearest font, not necessarily the one named, which is why the match is checked
    // for a file and for being scalable.
    FcPattern* match = FcFontMatch(config, pattern, &result);
    if (match) {
      FcChar8* path = nullptr;
      FcBool scalable = FcFalse;
      // The path belongs to the match, so it is copied into the string before the pattern is
      // destroyed.
      if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path &&
          FcPatternGetBool(match, FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable)
        file = reinterpret_cast<const char*>(path);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return file;
}

}  // namespace

const std::array<uint8_t, 7>& glyph5x7(char c) {
  // The table has capitals only. The cast matters because toupper() is undefined for negative char
  // values.
  c = char(toupper(static_cast<unsigned char>(c)));
  for (const auto& g : kGlyphs)
    if (g.c == c) return g.rows;
  return kBox;
}

// Owns the FreeType handles. Either may still be null when system() gives up halfway, hence the
// checks; the face must go first, as closing the library destroys its faces too.
struct Font::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

Font::Font(std::unique_ptr<Face> face, std::string file) : face_(std::move(face)), file_(std::move(file)) {}
// Defaulted here, where Face is a complete type, because unique_ptr needs that to delete it.
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

Font Font::blocks() { return Font(nullptr, ""); }

Font Font::system() {
  const std::string file = find_font_file();
  if (file.empty()) {
    fprintf(stderr,
            "vistrane: no scalable font found by fontconfig; pictures use the built-in block font "
            "(install fonts-dejavu-core for smooth text)\n");
    return blocks();
  }
  auto face = std::make_unique<Face>();
  // The order of the tests matters: the face is opened only with a working library and examined
  // only once opened. On failure the unique_ptr releases whatever was created.
  if (FT_Init_FreeType(&face->library) != 0 || FT_New_Face(face->library, file.c_str(), 0, &face->face) != 0 ||
      !FT_IS_SCALABLE(face->face)) {
    fprintf(stderr, "vistrane: cannot load the font %s; pictures use the built-in block font (reinstall its package)\n",
            file.c_str());
    return blocks();
  }
  return Font(std::move(face), file);
}

// An empty text, or a size FreeType refuses, gives a mask without pixels. The mask's height is
// that of the whole line, so it usually exceeds cap_height with a system font.
Mask Font::render(std::string_view text, int cap_height) const {
  cap_height = std::clamp(cap_height, 4, 1024);
  Mask m;
  if (text.empty()) return m;
  if (!face_) {
    // Rounds to the nearest whole multiple of 7 pixels: a cap_height of 10 gives scale 1, 11 gives
    // 2.
    const int scale = std::max(1, (cap_height + 3) / 7);
    // Each cell is five columns and a gap, with no gap after the last: two characters at scale 2
    // take 2 * 12 - 2 = 22 pixels.
    m.width = int(text.size()) * 6 * scale - scale;
    m.height = 7 * scale;
    m.alpha.assign(size_t(m.width) * m.height, 0);
    for (size_t i = 0; i < text.size(); ++i) {
      // This path goes byte by byte, so a character of several UTF-8 bytes shows as several boxes.
      const auto& rows = glyph5x7(text[i]);
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 5; ++c)
          if (rows[r] & (0x10 >> c))
            for (int y = r * scale; y < (r + 1) * scale; ++y)
              std::fill_n(m.alpha.begin() + size_t(y) * m.width + int(i) * 6 * scale + c * scale, scale, 255);
    }
    return m;
  }
  FT_Face f = face_->face;
  // Size the em so capitals come out `cap_height` tall (the OS/2 table knows the face's cap height).
  int cap_units = f->units_per_EM * 7 / 10;
  // Faces without the table, or with no cap height in it, keep the estimate of 7/10 of the em.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->sCapHeight > 0)
    cap_units = os2->sCapHeight;
  // With 1000 units per em and capitals of 700, a cap_height of 70 gives an em of 100 pixels.
  const long em = std::clamp<long>(long(cap_height) * f->units_per_EM / std::max(1, cap_units), 4, 4096);
  if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(em)) != 0) return m;
  const int ascent = int(f->size->metrics.ascender >> 6);
  // FreeType gives the descender as a negative number in 1/64 pixel: -320 becomes 5 pixels below
  // the baseline.
  const int descent = int(-(f->size->metrics.descender >> 6));
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) cps.push_back(next_code_point(text, i));
  // Width from the advances, then the glyphs drawn at their pen positions.
  long width = 0;
  for (char32_t c : cps)
    if (FT_Load_Char(f, c, FT_LOAD_DEFAULT) == 0) width += f->glyph->advance.x >> 6;
  // Two spare columns leave room for a glyph reaching past its advance; the upper bound of 32768
  // limits the memory a long text can take.
  m.width = int(std::clamp<long>(width + 2, 1, 1 << 15));
  m.height = std::max(1, ascent + descent);
  m.alpha.assign(size_t(m.width) * m.height, 0);
  int pen = 0;
  for (char32_t c : cps) {
    if (FT_Load_Char(f, c, FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& bm = f->glyph->bitmap;
    if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
      // bitmap_top counts upwards from the baseline, which lies at row ascent, while mask rows
      // count downwards. With ascent 20 and top 15 the glyph starts at row 5.
      const int x0 = pen + f->glyph->bitmap_left, y0 = ascent - f->glyph->bitmap_top;
      for (int y = 0; y < int(bm.rows); ++y) {
        const int my = y0 + y;
        // Glyphs may reach outside the line box or start left of the pen, so each pixel is clipped
        // before it is written.
        if (my < 0 || my >= m.height) continue;
        for (int x = 0; x < int(bm.width); ++x) {
          const int mx = x0 + x;
          if (mx < 0 || mx >= m.width) continue;
          uint8_t& dst = m.alpha[size_t(my) * m.width + mx];
          // Neighbouring glyph boxes can overlap; taking the maximum keeps the empty pixels of one
          // from erasing the other.
          dst = std::max(dst, bm.buffer[y * bm.pitch + x]);
        }
      }
    }
    // Moves on even when nothing was drawn, as for a space.
    pen += int(f->glyph->advance.x >> 6);
  }
  return m;
}

}  // namespace vt::showcard
