// Text for the platform's own pictures (identify, test pictures) and the media tool's generated
// pictures: the system's font through fontconfig and FreeType, or our own 5x7 block font when the
// system has none.
//
// Threads: glyph5x7 is constant data, any thread. A Font is used by one thread at a time (a FreeType
// face is not shareable); different Fonts may be used by different threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt::showcard {

// The block font's glyph of `c`: 7 rows of 5 bits, bit 4 the leftmost column. Digits, letters
// (lower case drawn as capitals), space and - . : / _ # % ( ) , x; anything else is a box.
const std::array<uint8_t, 7>& glyph5x7(char c);

// Coverage of rendered text: one byte per pixel, 0 nothing to 255 fully covered.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> alpha;  // width * height
  uint8_t at(int x, int y) const { return alpha[size_t(y) * width + x]; }
};

class Font {
 public:
  // The system's bold sans-serif face as fontconfig resolves it, loaded by FreeType; the block font
  // when none is found or it cannot be loaded (one line on stderr says so). Never fails.
  static Font system();
  // Our own block font, whatever the system has.
  static Font blocks();

  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  ~Font();

  // True for a FreeType face, false for the block font.
  bool scalable() const { return face_ != nullptr; }
  // The face's file, "" for the block font.
  const std::string& file() const { return file_; }

  // One line of `text` (UTF-8; what the face lacks draws as its missing-glyph sign) whose capital
  // letters are about `cap_height` pixels tall (clamped to 4..1024). The mask is as wide as the
  // text and as tall as the face's ascent plus descent; empty text gives an empty mask.
  Mask render(std::string_view text, int cap_height) const;

 private:
  struct Face;
  explicit Font(std::unique_ptr<Face> face, std::string file);
  std::unique_ptr<Face> face_;
  std::string file_;
};

}  // namespace vt::showcard
