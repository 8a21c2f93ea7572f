// JPEG writer on TurboJPEG.
#include "media_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vt::media {

namespace {

// Compresses RGBA pictures to JPEG files through TurboJPEG and edits the bytes of finished JPEGs
// into special variants. The writer checks its input, picks pixel format, subsampling and flags by
// kind, compresses in memory, then writes a temporary file and renames it over the target. The
// byte editors are independent of it: two find markers by searching for byte pairs, the third
// splices a segment in after the start marker.
bool fail(std::string* error, std::string msg) {
  if (error) *error = std::move(msg);
  return false;
}

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// RGB to inverted (Adobe) CMYK, the convention TurboJPEG reads back with r = c * k / 255.
void rgb_to_cmyk(int r, int g, int b, uint8_t* out) {
  // Ink fractions; the darkness common to all three moves into k. RGB (200, 50, 0) gives k =
  // 55/255 and inks 0, 0.75, 1, stored inverted as 255, 64, 0, 200; reading back, 64 * 200 / 255
  // is 50 again.
  const double c = 1.0 - r / 255.0, m = 1.0 - g / 255.0, y = 1.0 - b / 255.0;
  const double k = std::min(c, std::min(m, y));
  double cc = 0, mm = 0, yy = 0;
  // Only pure black has k = 1, where the division would be by zero; its inks stay 0 and it is
  // stored as 255, 255, 255, 0.
  if (k < 1.0) {
    cc = (c - k) / (1.0 - k);
    mm = (m - k) / (1.0 - k);
    yy = (y - k) / (1.0 - k);
  }
  out[0] = uint8_t(255.0 - cc * 255.0 + 0.5);
  out[1] = uint8_t(255.0 - mm * 255.0 + 0.5);
  out[2] = uint8_t(255.0 - yy * 255.0 + 0.5);
  out[3] = uint8_t(255.0 - k * 255.0 + 0.5);
}

}  // namespace

bool write_jpeg(const std::string& path, const Picture& pic, int quality, JpegKind kind, std::string* error) {
  if (pic.width <= 0 || pic.height <= 0 || pic.rgba.size() < size_t(pic.width) * pic.height * 4)
    return fail(error, "empty or inconsistent picture");
  if (quality < 1 || quality > 100) return fail(error, "quality must be 1 to 100");
  std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) return fail(error, tjGetErrorStr());

  const unsigned char* src = pic.rgba.data();
  // Declared outside the switch because `src` may point into it until compression is done.
  std::vector<uint8_t> converted;
  int pf = TJPF_RGBX;
  int samp = TJSAMP_420;
  int flags = 0;
  switch (kind) {
    case JpegKind::Baseline: break;
    case JpegKind::Progressive: flags |= TJFLAG_PROGRESSIVE; break;
    case JpegKind::Grey: samp = TJSAMP_GRAY; break;
    case JpegKind::Cmyk:
      converted.resize(pic.rgba.size());
      for (size_t i = 0; i < pic.rgba.size(); i += 4)
        rgb_to_cmyk(pic.rgba[i], pic.rgba[i + 1], pic.rgba[i + 2], &converted[i]);
      src = converted.data();
      pf = TJPF_CMYK;
      samp = TJSAMP_444;
      break;
  }

  // A null buffer makes TurboJPEG allocate the output itself, so it must be released with tjFree.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), src, pic.width, pic.width * 4, pic.height, pf, &raw, &size, samp, quality, flags) != 0) {
    std::string msg = tjGetErrorStr2(tj.get());
    tjFree(raw);
    return fail(error, msg);
  }
  std::unique_ptr<unsigned char, TjFree> out(raw);

  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return fail(error, "cannot create " + tmp);
  const bool wrote = std::fwrite(out.get(), 1, size, f) == size;
  // Closing flushes buffered data, so a full disk may show up only here. It runs even after a
  // short write, which keeps the handle from leaking.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail(error, "cannot write " + path);
  }
  return true;
}

namespace {

// Offset of the first marker `marker` after the start marker, or the size when there is none.
size_t find_marker(const std::vector<uint8_t>& b, uint8_t marker, bool last = false) {
  size_t found = b.size();
  // Starts behind the start marker. Scan data cannot match by chance, as JPEG puts a zero byte
  // after a 0xFF that is data.
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == marker) {
      found = i;
      if (!last) break;
    }
  return found;
}

}  // namespace

std::vector<uint8_t> jpeg_declaring(std::vector<uint8_t> b, int width, int height) {
  size_t sof = find_marker(b, 0xC0);
  if (sof == b.size()) sof = find_marker(b, 0xC2);
  // Also catches "not found", where `sof` equals the size. Height and width follow marker, length
  // and precision, high byte first: 1000 becomes 0x03, 0xE8.
  if (sof + 9 > b.size()) return b;
  b[sof + 5] = uint8_t(height >> 8), b[sof + 6] = uint8_t(height);
  b[sof + 7] = uint8_t(width >> 8), b[sof + 8] = uint8_t(width);
  return b;
}

std::vector<uint8_t> jpeg_with_extra_scans(std::vector<uint8_t> b, int extra) {
  const size_t last = find_marker(b, 0xDA, true);
  if (last == b.size() || b.size() < last + 2) return b;
  // A separate copy, since inserting into `b` may reallocate it. The input must end with its
  // two-byte end marker.
  const std::vector<uint8_t> scan(b.begin() + long(last), b.end() - 2);  // up to the end marker
  for (int i = 0; i < extra; ++i) b.insert(b.end() - 2, scan.begin(), scan.end());
  return b;
}

std::string jpeg_with_exif_orientation(const std::string& jpeg, int orientation) {
  const unsigned char tiff[] = {'M',  'M',
                                0,    42,
                                0,    0,
                                0,    8,  // big-endian TIFF header, IFD0 at byte 8
                                0,    1,  // one entry
                                0x01, 0x12,
                                0,    3,
                                0,    0,
                                0,    1,  // tag Orientation, SHORT, one value
                                0,    static_cast<unsigned char>(orientation),
                                0,    0,  // the value, padded to 4 bytes
                                0,    0,
                                0,    0};  // no next IFD
  // The explicit length 6 keeps the two zero bytes, which would otherwise end the string early.
  const std::string app1 = std::string("Exif\0\0", 6) + std::string(reinterpret_cast<const char*>(tiff), sizeof tiff);
  // 6 + 26 bytes of content plus 2 give 34, written as 0x00, 0x22.
  const size_t length = app1.size() + 2;  // the length field counts itself
  const std::string segment = std::string("\xff\xe1") + char(length >> 8) + char(length & 0xff) + app1;
  return jpeg.size() < 2 ? jpeg : jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

}  // namespace vt::media
