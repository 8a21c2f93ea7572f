// PNG writer (libpng) and the player's internal overlay pictures.
#include "media_png.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace vt::media {
namespace {

// Turns RGBA pictures into PNG files of several colour types, draws the fixed overlay pictures and
// builds PNG bytes with bulky text chunks. Writing has two stages: rows and palette are laid out
// in memory first, so a picture with too many colours fails before a file is created, then libpng
// receives them. Both stages switch on the same kind, and the row layout of one must match the
// colour type and bit depth of the other. libpng reports errors by longjmp, so the functions that
// drive it set a return point before writing anything.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool make_dirs(const std::string& path, std::string* error) {
  // Creates each prefix in turn: "/x/y" gives "/x", then "/x/y". Starting at 1 skips the empty
  // part before a leading slash, and a folder that already exists counts as success.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fail(error, "cannot create " + part);
  }
  return true;
}

// The weights add up to 256, so white stays 255, and the 128 rounds to nearest. Pure red gives 77.
uint8_t grey_of(const uint8_t* p) { return uint8_t((p[0] * 77 + p[1] * 150 + p[2] * 29 + 128) >> 8); }

// Rows of the file's pixel layout, and the palette for the palette kind.
bool encode_rows(const Picture& pic, PngKind kind, std::vector<std::vector<uint8_t>>* rows,
                 std::vector<png_color>* palette, std::string* error) {
  std::map<uint32_t, uint8_t> index;                                // opaque colour -> palette entry
  // This entry is not entered in `index`, so opaque black gets an entry of its own instead of
  // turning transparent.
  if (kind == PngKind::PaletteTrns) palette->push_back({0, 0, 0});  // entry 0: fully transparent
  for (int y = 0; y < pic.height; ++y) {
    std::vector<uint8_t> row;
    if (kind == PngKind::Rgba) {  // the file layout already
      row.assign(pic.at(0, y), pic.at(0, y) + size_t(pic.width) * 4);
      rows->push_back(std::move(row));
      continue;
    }
    row.reserve(size_t(pic.width) * 6);
    for (int x = 0; x < pic.width; ++x) {
      const uint8_t* p = pic.at(x, y);
      switch (kind) {
        case PngKind::Rgba: row.insert(row.end(), p, p + 4); break;
        case PngKind::Rgb:
        case PngKind::RgbGamma: row.insert(row.end(), p, p + 3); break;
        case PngKind::Rgb16:
        case PngKind::Rgba16:
          for (int c = 0; c < (kind == PngKind::Rgba16 ? 4 : 3); ++c)
            row.insert(row.end(), {p[c], p[c]});  // v * 257, big-endian
          break;
        case PngKind::Grey: row.push_back(grey_of(p)); break;
        case PngKind::GreyAlpha: row.insert(row.end(), {grey_of(p), p[3]}); break;
        case PngKind::Grey4:
          // Two pixels share a byte, the left one in the high half: greys 200 and 100 become 0xC0,
          // then 0xC6. With an odd width the last low half stays 0.
          if (x % 2 == 0)
            row.push_back(uint8_t((grey_of(p) >> 4) << 4));
          else
            row.back() |= uint8_t(grey_of(p) >> 4);
          break;
        case PngKind::PaletteTrns:
        case PngKind::Palette: {
          // Only alpha 0 maps to the transparent entry; a pixel with any other alpha is stored as
          // its opaque colour.
          if (kind == PngKind::PaletteTrns && p[3] == 0) {
            row.push_back(0);
            break;
          }
          const uint32_t key = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
          auto it = index.find(key);
          if (it == index.end()) {
            // Row values are single bytes, so 256 entries is the limit, and checking before the
            // insert keeps the cast below in range. The transparent entry uses one of them, which
            // leaves 255 colours for that kind.
            if (palette->size() >= 256) return fail(error, "more than 255 colours for a palette picture");
            it = index.emplace(key, uint8_t(palette->size())).first;
            palette->push_back({p[0], p[1], p[2]});
          }
          row.push_back(it->second);
          break;
        }
      }
    }
    rows->push_back(std::move(row));
  }
  return true;
}

// Red frame and cross over a transparent picture: plainly an error sign.
Picture error_sign(int w, int h) {
  Picture pic(w, h, Rgba{0, 0, 0, 0});
  const Rgba red{255, 0, 0, 255};
  // 27 pixels at 1080 rows, 18 at 720.
  const int frame = std::max(4, h / 40);
  pic.fill_rect(0, 0, w, frame, red);
  pic.fill_rect(0, h - frame, w, frame, red);
  pic.fill_rect(0, 0, frame, h, red);
  pic.fill_rect(w - frame, 0, frame, h, red);
  // The two diagonals, frame-thick.
  const double len = std::sqrt(double(w) * w + double(h) * h);
  // Half the horizontal run of a diagonal in one row. A slanted line is thinner across than along
  // the row, hence the factor len / h: at 1920x1080 this is int(20.25 * 2.04) + 1 = 42, so runs
  // are 84 wide and the line about 41 across.
  const int half_x = int(frame * 0.75 * len / h) + 1;
  for (int y = 0; y < h; ++y) {
    const int centre = int(double(y) * w / h);
    // Near the corners the runs reach past the picture; fill_rect clips them.
    pic.fill_rect(centre - half_x, y, 2 * half_x, 1, red);
    pic.fill_rect(w - 1 - centre - half_x, y, 2 * half_x, 1, red);
  }
  return pic;
}

// Kept out of write_png: no vector grows in a function that calls setjmp (-Wclobbered).
[[gnu::noinline]] bool write_encoded(const std::string& path, const Picture& pic, PngKind kind,
                                     const std::vector<std::vector<uint8_t>>& rows,
                                     const std::vector<png_color>& palette, std::string* error) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return fail(error, "cannot create " + path + ": " + std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return fail(error, "libpng: cannot create write structures");
  }
  // A libpng error lands here with a nonzero value. `png`, `info` and `fp` are set before this
  // point and not changed after it, so they are still valid to clean up with.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return fail(error, "libpng: write failed for " + path);
  }
  png_init_io(png, fp);
  int colour = PNG_COLOR_TYPE_RGB, depth = 8;
  switch (kind) {
    case PngKind::Rgba: colour = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case PngKind::Rgb:
    case PngKind::RgbGamma: break;
    case PngKind::Rgb16: depth = 16; break;
    case PngKind::Rgba16: colour = PNG_COLOR_TYPE_RGB_ALPHA, depth = 16; break;
    case PngKind::Grey: colour = PNG_COLOR_TYPE_GRAY; break;
    case PngKind::Grey4: colour = PNG_COLOR_TYPE_GRAY, depth = 4; break;
    case PngKind::GreyAlpha: colour = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PngKind::PaletteTrns:
    case PngKind::Palette: colour = PNG_COLOR_TYPE_PALETTE; break;
  }
  // Header, palette, transparency and gamma must all be set before png_write_info, which writes
  // them out ahead of the rows.
  png_set_IHDR(png, info, png_uint_32(pic.width), png_uint_32(pic.height), depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (kind == PngKind::PaletteTrns || kind == PngKind::Palette)
    png_set_PLTE(png, info, const_cast<png_color*>(palette.data()), int(palette.size()));
  if (kind == PngKind::PaletteTrns) {
    // One alpha value covers entry 0; PNG treats palette entries beyond the list as opaque.
    png_byte trans[1] = {0};
    png_set_tRNS(png, info, trans, 1, nullptr);
  }
  // Linear-light data: read with a screen gamma of 2.2, mid grey 128 comes out near 186.
  if (kind == PngKind::RgbGamma) png_set_gAMA(png, info, 1.0);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The last buffered bytes are written on close, so this failure counts as a failed write.
  if (std::fclose(fp) != 0) return fail(error, "cannot write " + path);
  return true;
}

}  // namespace

bool write_png(const std::string& path, const Picture& pic, PngKind kind, std::string* error) {
  // The size must match exactly, because the rows are read through `at`, which does no bounds
  // check.
  if (pic.width <= 0 || pic.height <= 0 || pic.rgba.size() != size_t(pic.width) * pic.height * 4)
    return fail(error, "empty or inconsistent picture");
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_color> palette;
  if (!encode_rows(pic, kind, &rows, &palette, error)) return false;
  return write_encoded(path, pic, kind, rows, palette, error);
}

bool make_internal_png(const std::string& image_dir, std::string* error) {
  struct Variant {
    const char* folder;
    int w, h;
  };
  for (const Variant& v : {Variant{"png", 1920, 1080}, Variant{"png720", 1280, 720}}) {
    const std::string dir = image_dir + "/" + v.folder;
    // Must come before the writes, since write_png does not create folders.
    if (!make_dirs(dir, error)) return false;
    if (!write_png(dir + "/000_blank.png", Picture(v.w, v.h, Rgba{0, 0, 0, 0}), PngKind::Rgba, error)) return false;
    if (!write_png(dir + "/file_error.png", error_sign(v.w, v.h), PngKind::Rgba, error)) return false;
  }
  return true;
}

// Has libpng write a whole 1x1 grey PNG into a string and cuts the zTXt chunk out of it, so
// length, compression and CRC come from the library. A run of one letter deflates extremely well,
// which keeps the chunk small.
std::string png_ztxt_chunk(size_t inflated) {
  std::string file;
  std::string text(inflated, 'a');
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text t{};
  t.compression = PNG_TEXT_COMPRESSION_zTXt;
  t.key = const_cast<char*>("Comment");
  t.text = text.data();
  t.text_length = text.size();
  png_set_text(png, info, &t, 1);
  png_write_info(png, info);
  png_byte row[1] = {0};
  png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Walks the chunks after the 8-byte signature. Each has 12 bytes around its data (length, type,
  // CRC), so the 13-byte header chunk at 8 leads on to 33.
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const auto* b = reinterpret_cast<const uint8_t*>(file.data() + pos);
    const size_t len = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
    if (file.compare(pos + 4, 4, "zTXt") == 0) return file.substr(pos, len + 12);
    pos += len + 12;
  }
  return {};
}

std::string png_with_chunks(std::string png, const std::string& chunk, int count) {
  std::string many;
  for (int i = 0; i < count; ++i) many += chunk;
  // Position 33 must exist: `insert` throws std::out_of_range on a shorter string. A count of 0
  // leaves the file as it was.
  return png.insert(8 + 25, many);  // signature, then IHDR of 13 data bytes
}

}  // namespace vt::media
