// Image buffers and the PNG reader over small generated fixtures.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "io/board.h"
#include "media_png.h"
#include "png_overlay.h"
#include "png_utils.h"

namespace {

using vt::media::Picture;
using vt::media::PngKind;
using vt::media::Rgba;

// Runs initImage over types of 4 to 32 bits and awkward sizes, then releases each image and checks
// that buffer, size and pitch are cleared.
TEST(ImageBuffer, Geometry) {
  struct Case {
    VC_IMAGE_TYPE_T type;
    int32_t w, h;
    int32_t pitch, rows;
    uint16_t bits;
    bool direct;
  };
  // Both sides are rounded up to a multiple of 16 pixels, and pitch is the padded width in bytes.
  // An RGB888 width of 1 takes 16 * 3 = 48 bytes and height 1080 takes 1088 rows; at 4 bits a
  // pixel, width 17 pads to 32 pixels, which is 16 bytes.
  const Case cases[] = {
      {VC_IMAGE_RGB888, 1, 1080, 48, 1088, 24, true},
      {VC_IMAGE_RGB888, 1920, 1080, 5760, 1088, 24, true},
      {VC_IMAGE_RGBA32, 1920, 1080, 7680, 1088, 32, true},
      {VC_IMAGE_RGB888, 1280, 720, 3840, 720, 24, true},
      {VC_IMAGE_4BPP, 17, 5, 16, 16, 4, false},
      {VC_IMAGE_8BPP, 16, 16, 16, 16, 8, false},
      {VC_IMAGE_RGB565, 3, 17, 32, 32, 16, true},
      {VC_IMAGE_RGBA16, 33, 1, 96, 16, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " " << c.w << "x" << c.h);
    IMAGE_T img{};
    ASSERT_TRUE(initImage(&img, c.type, c.w, c.h, false));
    EXPECT_EQ(img.type, c.type);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    EXPECT_EQ(img.pitch, c.pitch);
    EXPECT_EQ(img.alignedHeight, c.rows);
    EXPECT_EQ(img.bitsPerPixel, c.bits);
    EXPECT_EQ(img.size, uint32_t(c.pitch) * uint32_t(c.rows));
    ASSERT_NE(img.buffer, nullptr);
    const auto* b = static_cast<const uint8_t*>(img.buffer);
    // The whole buffer must start at zero, padding included, since the reader tests expect
    // untouched padding to be zero.
    EXPECT_TRUE(std::all_of(b, b + img.size, [](uint8_t v) { return v == 0; }));
    // Exactly one pair of accessors is set: direct for types that hold a colour in the pixel,
    // indexed for 4BPP and 8BPP. The other pair stays null, so callers must choose by type.
    EXPECT_EQ(img.setPixelDirect != nullptr, c.direct);
    EXPECT_EQ(img.getPixelDirect != nullptr, c.direct);
    EXPECT_EQ(img.setPixelIndexed != nullptr, !c.direct);
    EXPECT_EQ(img.getPixelIndexed != nullptr, !c.direct);
    destroyImage(&img);
    EXPECT_EQ(img.buffer, nullptr);
    EXPECT_EQ(img.size, 0u);
    EXPECT_EQ(img.pitch, 0);
    destroyImage(&img);  // twice is harmless
  }
}

TEST(ImageBuffer, UnknownTypeLeavesTheImageUnchanged) {
  IMAGE_T img;
  // A non-zero pattern makes any field that initImage clears or sets before refusing show up in
  // the memcmp below. The buffer pointer is pattern too, so this image must not be passed to
  // destroyImage.
  std::memset(&img, 0x5a, sizeof img);
  IMAGE_T before = img;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(initImage(&img, VC_IMAGE_YUV420, 16, 16, false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "image: unknown type (3)\n");
  EXPECT_EQ(std::memcmp(&img, &before, sizeof img), 0);
}

TEST(ImageBuffer, PixelAccessorsFollowTheLayout) {
  IMAGE_T img{};
  ASSERT_TRUE(initImage(&img, VC_IMAGE_4BPP, 17, 5, false));
  // Pixels 2 and 3 share byte 2 / 2 = 1 of their row, and row 1 starts one pitch (16 bytes) in.
  // The second write must keep the first nibble: 0x3 and 0x9 give 0x39.
  img.setPixelIndexed(&img, 2, 1, 0x3);
  img.setPixelIndexed(&img, 3, 1, 0x9);
  EXPECT_EQ(static_cast<uint8_t*>(img.buffer)[img.pitch + 1], 0x39);  // even x in the high nibble
  destroyImage(&img);
  ASSERT_TRUE(initImage(&img, VC_IMAGE_RGB565, 4, 4, false));
  RGBA8_T red{255, 0, 0, 255};
  img.setPixelDirect(&img, 1, 0, &red);
  uint16_t v;
  // Pixel 1 starts at byte 2 in a 16-bit layout. Full red fills the top five bits: 31 << 11 =
  // 0xf800.
  std::memcpy(&v, static_cast<uint8_t*>(img.buffer) + 2, 2);
  EXPECT_EQ(v, 0xf800);
  destroyImage(&img);
}

// Gives each test the default board configuration and its own directory. A failed write is
// reported but does not stop the test, which then goes on with a path that may hold no picture.
class PngReader : public ::testing::Test {
 protected:
  void SetUp() override { io::reset_for_test(io::Config{}); }
  std::string write(const std::string& name, const Picture& pic, PngKind kind) {
    std::string path = dir_ / name, error;
    EXPECT_TRUE(vt::media::write_png(path, pic, kind, &error)) << error;
    return path;
  }
  vt::display_test::Dir dir_;
};

// Every colour type the reader meets, with the bytes it must leave in the buffer.
TEST_F(PngReader, ColourTypesAndTransformations) {
  // 5 x 3 pixels: grey ramp with a transparent hole at (1, 1).
  Picture pic(5, 3);
  // Equal red, green and blue let one picture serve the grey and the RGB kinds without loss.
  const uint8_t greys[5] = {0, 64, 128, 200, 255};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t* p = pic.at(x, y);
      p[0] = p[1] = p[2] = greys[x];
      // Row 2 has alpha 100, so a reader that kept only full or no transparency would fail on it.
      p[3] = (x == 1 && y == 1) ? 0 : (y == 2 ? 100 : 255);
    }
  // Palette pictures keep only "transparent or opaque".
  Picture pal = pic;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t* p = pal.at(x, y);
      if (p[3] != 0) p[3] = 255;
      // Only red is inverted, and 255 - v never equals v for a whole number, so every pixel has a
      // hue: grey 64 becomes (191, 64, 64).
      p[0] = uint8_t(255 - p[0]);  // a colour, not a grey
    }
  // Expected value of a linear sample on a 2.2 screen: 64 becomes 255 * (64 / 255)^(1 / 2.2),
  // about 136. Rounding may differ by one from the library's, hence that case's tolerance of 1.
  auto gamma = [](int v) { return int(std::lround(255.0 * std::pow(v / 255.0, 1.0 / 2.2))); };
  struct Case {
    const char* name;
    const Picture* pic;
    PngKind kind;
    VC_IMAGE_TYPE_T type;
    int tolerance;
    // expected (r, g, b, a) of pixel (x, y)
    std::function<std::array<int, 4>(int, int)> want;
  };
  // The returned function refers to the picture rather than copying it, so pic and pal must
  // outlive the table of cases.
  auto src = [&](const Picture& p) {
    return [&p](int x, int y) {
      const uint8_t* q = p.at(x, y);
      return std::array<int, 4>{q[0], q[1], q[2], q[3]};
    };
  };
  auto opaque = [](std::function<std::array<int, 4>(int, int)> f) {
    return [f](int x, int y) {
      auto v = f(x, y);
      v[3] = 255;
      return v;
    };
  };
  const Case cases[] = {
      {"rgba", &pic, PngKind::Rgba, VC_IMAGE_RGBA32, 0, src(pic)},
      {"rgb", &pic, PngKind::Rgb, VC_IMAGE_RGB888, 0, opaque(src(pic))},
      {"palette with tRNS becomes RGBA", &pal, PngKind::PaletteTrns, VC_IMAGE_RGBA32, 0,
       [&](int x, int y) {
         auto v = src(pal)(x, y);
         // The fully transparent palette pixel is expected as all zeros; its colour is not kept.
         if (v[3] == 0) v = {0, 0, 0, 0};
         return v;
       }},
      {"grey to RGB", &pic, PngKind::Grey, VC_IMAGE_RGB888, 0, opaque(src(pic))},
      {"grey 4 bit expands to 8", &pic, PngKind::Grey4, VC_IMAGE_RGB888, 0,
       [&](int x, int) {
         // Four bits keep only the top half of the grey, and 17 = 255 / 15 spreads it back over 0
         // to 255: 200 >> 4 = 12, which reads as 204.
         int v = (greys[x] >> 4) * 17;
         return std::array<int, 4>{v, v, v, 255};
       }},
      {"palette without tRNS", &pal, PngKind::Palette, VC_IMAGE_RGB888, 0, opaque(src(pal))},
      {"grey with alpha", &pic, PngKind::GreyAlpha, VC_IMAGE_RGBA32, 0, src(pic)},
      {"16 bit scales to 8", &pic, PngKind::Rgb16, VC_IMAGE_RGB888, 0, opaque(src(pic))},
      {"16 bit with alpha", &pic, PngKind::Rgba16, VC_IMAGE_RGBA32, 0, src(pic)},
      {"gamma 1.0 for a 2.2 screen", &pic, PngKind::RgbGamma, VC_IMAGE_RGB888, 1,
       [&](int x, int) {
         int v = gamma(greys[x]);
         return std::array<int, 4>{v, v, v, 255};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several names share their first four letters ("grey", "pale", "16 b"), so the kind's number
    // keeps the files apart.
    const std::string path =
        write(std::string(c.name).substr(0, 4) + std::to_string(int(c.kind)) + ".png", *c.pic, c.kind);
    // The file's own type, then converted as it is read to each overlay resource type: no alpha
    // becomes opaque; transparency cannot become RGB888.
    for (const VC_IMAGE_TYPE_T as : {VC_IMAGE_MIN, VC_IMAGE_RGBA32, VC_IMAGE_RGB888}) {
      SCOPED_TRACE(::testing::Message() << "read as type " << as);
      IMAGE_T img{};
      // VC_IMAGE_MIN is only this loop's mark for "no type asked for": it selects the two-argument
      // loadPng, which must choose the type listed in the case.
      const VC_IMAGE_TYPE_T type = as == VC_IMAGE_MIN ? c.type : as;
      ::testing::internal::CaptureStderr();
      const bool read = as == VC_IMAGE_MIN ? loadPng(&img, path.c_str()) : loadPng(&img, path.c_str(), as);
      const std::string err = ::testing::internal::GetCapturedStderr();
      // Every file whose own type is RGBA32 is refused as RGB888, with a message that names
      // transparency. The image is still released, as after any failed read.
      if (type == VC_IMAGE_RGB888 && c.type == VC_IMAGE_RGBA32) {
        EXPECT_FALSE(read);
        EXPECT_NE(err.find("transparency"), std::string::npos) << err;
        destroyImage(&img);
        continue;
      }
      ASSERT_TRUE(read) << err;
      ASSERT_EQ(img.type, type);
      ASSERT_EQ(img.width, 5);
      ASSERT_EQ(img.height, 3);
      const int bpp = type == VC_IMAGE_RGBA32 ? 4 : 3;
      // Width 5 pads to 16 pixels, so rows are 48 or 64 bytes apart and must be addressed by
      // pitch, not by 5 * bpp.
      EXPECT_EQ(img.pitch, 16 * bpp);
      EXPECT_EQ(img.alignedHeight, 16);
      const auto* b = static_cast<const uint8_t*>(img.buffer);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
          const uint8_t* p = b + y * img.pitch + x * bpp;
          // The expected alpha is compared only for RGBA32; with three bytes a pixel the loop ends
          // before channel 3.
          auto want = c.want(x, y);
          for (int ch = 0; ch < bpp; ++ch)
            EXPECT_NEAR(p[ch], want[ch], c.tolerance) << "pixel " << x << "," << y << " channel " << ch;
        }
      // Padding beyond the row and rows beyond the picture stay zero.
      for (int y = 0; y < img.alignedHeight; ++y)
        for (int x = (y < 3 ? 5 * bpp : 0); x < img.pitch; ++x) ASSERT_EQ(b[y * img.pitch + x], 0) << x << "," << y;
      destroyImage(&img);
    }
  }
}

// Three ways to fail, each reported differently: a missing file on stdout, with nothing allocated,
// then a file that is not a PNG and one cut short. One image serves all three, so it is released
// between reads.
TEST_F(PngReader, Failures) {
  const std::string jpeg = dir_.write_file("007_logo.jpg", std::string("\xff\xd8\xff\xe0 not a png"));
  const std::string good = write("good.png", Picture(32, 32, Rgba{1, 2, 3, 255}), PngKind::Rgb);
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Half of the file lacks at least the closing chunk, so the read fails after a valid signature.
  const std::string truncated = dir_.write_file("cut.png", bytes.substr(0, bytes.size() / 2));

  IMAGE_T img{};
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(loadPng(&img, (dir_ / "missing.png").c_str()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "loadpng: can't open file for reading\n");
  EXPECT_EQ(img.buffer, nullptr);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadPng(&img, jpeg.c_str()));
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "") << "libpng reports the error";
  destroyImage(&img);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadPng(&img, truncated.c_str()));
  ::testing::internal::GetCapturedStderr();
  destroyImage(&img);  // the caller releases what the reader allocated
}

// On Linux ru_maxrss is in KB and is a high-water mark that never falls. A difference therefore
// shows only growth beyond the earlier peak, not memory allocated and freed below it.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Compressed text chunks inflate to megabytes each and libpng would keep them all until the read
// ends: a file of a few hundred KB asked for 800 MB. They are skipped unread; the picture reads.
TEST_F(PngReader, TextChunkBombsCostNothing) {
  const std::string chunk = vt::media::png_ztxt_chunk(7900000);
  ASSERT_FALSE(chunk.empty());
  const std::string good = write("plain.png", Picture(64, 64, Rgba{10, 20, 30, 255}), PngKind::Rgb);
  const std::string bomb =
      dir_.write_file("bomb.png", vt::media::png_with_chunks(vt::display_test::read_file(good), chunk, 100));
  // Keeps the fixture honest: the file itself is under 2 MB, while its 100 chunks would inflate to
  // about 790 MB, far over the 64 MB allowed below.
  ASSERT_LT(vt::display_test::read_file(bomb).size(), 2u << 20);
  // Taken after both files are built, so the memory spent on making them is already in the
  // baseline.
  const long before = peak_rss_kb();
  IMAGE_T img{};
  ASSERT_TRUE(loadPng(&img, bomb.c_str()));
  EXPECT_LT(peak_rss_kb() - before, 64 * 1024) << "KB more at the peak";
  // The last pixel of the last row shows that the picture was read to its end despite the chunks.
  const auto* p = static_cast<const uint8_t*>(img.buffer) + 63 * img.pitch + 63 * 3;
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[2], 30);
  destroyImage(&img);
}

// A header may declare up to 2^31-1 pixels a side; no picture larger than a display is read.
TEST_F(PngReader, PixelLimit) {
  std::string bytes = vt::display_test::read_file(write("wide.png", Picture(8, 8), PngKind::Rgb));
  // The width follows the 8-byte signature, the 4-byte length and the 4-byte type, most
  // significant byte first: 0x1001 = 4097.
  bytes[16] = 0, bytes[17] = 0, bytes[18] = 0x10, bytes[19] = 0x01;  // width 4097
  uint32_t c = 0xffffffffu;                                          // the header chunk's CRC over its type and data
  // The checksum covers 4 bytes of type and 13 of data, bytes 12 to 28, but not the length.
  // Without a matching one the file could be refused as corrupt, and the width limit would go
  // untested.
  for (int i = 12; i < 29; ++i) {
    c ^= uint8_t(bytes[size_t(i)]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  c = ~c;
  // The checksum is stored right after the data, at bytes 29 to 32, highest byte first.
  for (int i = 0; i < 4; ++i) bytes[size_t(29 + i)] = char(c >> (24 - 8 * i));
  const std::string path = dir_.write_file("wide4097.png", bytes);
  IMAGE_T img{};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadPng(&img, path.c_str()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message proves that the width caused the refusal, not the checksum or the pixel data,
  // which is still for 8 columns.
  EXPECT_NE(err.find("Image width exceeds user limit"), std::string::npos) << err;
  EXPECT_EQ(img.buffer, nullptr) << "refused before its pixels are allocated";
  destroyImage(&img);
}

}  // namespace
