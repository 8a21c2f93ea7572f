// image_decode: the four kinds of JPEG on screen, files that never announce a format, scaling.
#include "omx/image_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "io/board.h"
#include "media_fixtures.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "omx/video_render.h"
#include "pipeline.h"

namespace vt::omx::test {
namespace {

using vt::media::JpegKind;
using vt::media::Picture;
using vt::media::Rgba;
using namespace vt::test;

// Four quadrants of distinct colours, 640x360 (the screen's aspect, so it fills the screen).
Picture quadrants(bool grey) {
  Picture p(640, 360);
  // The second row has equal red, green and blue, so a grey JPEG can hold it without losing
  // colour.
  const Rgba colours[2][4] = {{{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 40}},
                              {{30, 30, 30}, {100, 100, 100}, {170, 170, 170}, {240, 240, 240}}};
  const Rgba* k = colours[grey ? 1 : 0];
  p.fill_rect(0, 0, 320, 180, k[0]);
  p.fill_rect(320, 0, 320, 180, k[1]);
  p.fill_rect(0, 180, 320, 180, k[2]);
  p.fill_rect(320, 180, 320, 180, k[3]);
  return p;
}

// The first marker `marker` of a file, or npos.
size_t find_marker(const std::vector<uint8_t>& b, uint8_t marker) {
  // A plain byte search that starts after the two-byte start marker; it does not walk the
  // segments, so the first matching byte pair wins.
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == marker) return i;
  return std::string::npos;
}

// name is both the test's suffix and its label in failure messages, so it must keep to characters
// gtest allows in test names.
struct KindCase {
  JpegKind kind;
  const char* name;
};

class ImageKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ImageKinds, DecodesToTheRightPixelsOnScreen) {
  const bool grey = GetParam().kind == JpegKind::Grey;
  const Picture pic = quadrants(grey);
  const auto jpeg = jpeg_bytes(pic, GetParam().kind, 95);
  StillPipeline p;
  ASSERT_EQ(p.present(jpeg, 10, 255), "");
  const auto s = vt::dispmanx::capture();
  ASSERT_EQ(s.width, 1920);
  // Quadrant centres on the 1920x1080 screen (the picture is scaled x3).
  const int xs[4] = {480, 1440, 480, 1440}, ys[4] = {270, 270, 810, 810};
  for (int q = 0; q < 4; ++q) {
    const uint8_t* want = pic.at(q % 2 ? 480 : 160, q < 2 ? 90 : 270);
    EXPECT_TRUE(pixel_is(s, xs[q], ys[q], want[0], want[1], want[2], 14))
        << GetParam().name << " quadrant " << q << ": " << int(s.r(xs[q], ys[q])) << "," << int(s.g(xs[q], ys[q]))
        << "," << int(s.b(xs[q], ys[q]));
  }
  EXPECT_EQ(ilclient_wait_for_event(p.render, OMX_EventBufferFlag, kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                                    ILCLIENT_BUFFER_FLAG_EOS, 10000),
            0)
      << "the end of the stream is reported once the picture is shown";
  p.teardown();
  EXPECT_EQ(vt::dispmanx::element_count(), 0);
  EXPECT_EQ(live_components(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageKinds,
                         ::testing::Values(KindCase{JpegKind::Baseline, "baseline"},
                                           KindCase{JpegKind::Progressive, "progressive"},
                                           KindCase{JpegKind::Grey, "grey"}, KindCase{JpegKind::Cmyk, "cmyk"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files the player's 1000 ms wait must run out on: no format, and no error event either.
TEST(ImageDecode, UndecodableFilesNeverAnnounceAFormat) {
  const auto good = jpeg_bytes(Picture(64, 64, {1, 2, 3}), JpegKind::Baseline);
  std::vector<uint8_t> random(4096);
  // A fixed seed gives the same bytes on each run. The top byte is taken because the low bits of
  // such a generator repeat after short cycles.
  uint32_t x = 12345;
  for (auto& b : random) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  std::vector<uint8_t> soi_only = {0xFF, 0xD8, 0xFF};
  std::vector<uint8_t> header_cut(good.begin(), good.begin() + 40);
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}}, {"random", random}, {"soi only", soi_only}, {"header cut", header_cut}};
  // A new pipeline for each case, so that no event from one file can answer the wait of the next.
  for (const auto& [name, bytes] : cases) {
    StillPipeline p;
    ASSERT_TRUE(p.build(bytes.size()));
    ASSERT_EQ(p.submit(bytes), OMX_ErrorNone);
    // -1 means the whole 1000 ms ran out, so the four cases take at least four seconds together.
    EXPECT_EQ(ilclient_wait_for_event(p.decoder, OMX_EventPortSettingsChanged, kImageDecodeOut, 0, 0, 1,
                                      ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 1000),
              -1)
        << name;
    // The pipeline still comes up and goes down; nothing is shown.
    ilclient_setup_tunnel(p.tunnel, 0, 0);
    EXPECT_EQ(ilclient_change_component_state(p.render, OMX_StateExecuting), 0);
    EXPECT_EQ(vt::dispmanx::element_count(), 0) << name;
    p.teardown();
  }
  EXPECT_EQ(live_components(), 0);
}

// Every file that shows nothing says why in one line, also when the header was fine and the
// format was announced before the data failed (a progressive scan with impossible parameters).
TEST(ImageDecode, EveryFailureSaysWhy) {
  const auto good = jpeg_bytes(Picture(64, 64, {1, 2, 3}), JpegKind::Baseline);
  auto bad_scan = jpeg_bytes(quadrants(false), JpegKind::Progressive);
  const size_t first_scan = find_marker(bad_scan, 0xDA);
  ASSERT_NE(first_scan, std::string::npos);
  size_t second_scan = std::string::npos;
  for (size_t i = first_scan + 2; i + 1 < bad_scan.size(); ++i)
    if (bad_scan[i] == 0xFF && bad_scan[i + 1] == 0xDA) {
      second_scan = i;
      break;
    }
  ASSERT_NE(second_scan, std::string::npos);
  const size_t components = bad_scan[second_scan + 4];
  bad_scan[second_scan + 5 + 2 * components + 2] = 0xFF;  // Ah/Al: no such successive approximation
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "image_decode: the file is empty"},
      {{0xFF, 0xD8, 0xFF}, "image_decode: not a readable JPEG picture"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 40), "image_decode: not a readable JPEG picture"},
      {bad_scan, "image_decode: the picture's data is damaged"},
  };
  for (const auto& [bytes, line] : cases) {
    SCOPED_TRACE(line);
    StillPipeline p;
    ASSERT_TRUE(p.build(std::max<size_t>(bytes.size(), 1)));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(p.submit(bytes), OMX_ErrorNone);
    p.teardown();  // the decoder's worker has taken the file once its state changes are done
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(live_components(), 0);
}

// A truncated body still shows what was decoded (the header was fine).
TEST(ImageDecode, TruncatedBodyStillShows) {
  const auto good = jpeg_bytes(quadrants(false), JpegKind::Baseline);
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() * 2 / 3);
  StillPipeline p;
  ASSERT_EQ(p.present(cut, 10, 255), "");
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 480, 270, 220, 30, 30, 14));
  p.teardown();
}

// What a file will cost, read from its markers, and whether that is over a bound (on 1920x1080).
TEST(ImageDecode, MarkersTellWhatAFileWillCost) {
  const auto baseline = jpeg_bytes(Picture(64, 64, {9, 9, 9}), JpegKind::Baseline);
  const auto progressive = jpeg_bytes(Picture(64, 64, {9, 9, 9}), JpegKind::Progressive);
  const auto photo = jpeg_bytes(Picture(640, 360, {9, 9, 9}), JpegKind::Progressive);
  std::vector<uint8_t> random(4096);
  uint32_t x = 777;
  for (auto& b : random) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  // With a valid start marker the random bytes get past a check of the first two bytes, so the
  // marker walk itself has to cope with them.
  random[0] = 0xFF, random[1] = 0xD8;
  // Keeps everything up to the frame header's marker and its two length bytes, which the next line
  // overwrites.
  std::vector<uint8_t> overlong(baseline.begin(), baseline.begin() + long(find_marker(baseline, 0xC0)) + 4);
  overlong[overlong.size() - 2] = 0xFF, overlong.back() = 0xFF;  // a frame header declaring 65535 bytes
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool frame, progressive;
    int scans;
    // Expected to be 0 for baseline, whose blocks can be decoded as they arrive; a progressive
    // picture needs all its coefficients held until the last scan.
    uint64_t coefficient_bytes;
    // A part of the expected message, not the whole of it.
    const char* refusal;  // "" within every bound
  };
  // Block counts are rounded up to whole 16x16 units: 360 rows need 23 units, so 46 luma rows and
  // 23 chroma rows, not 45 and 22.5. 16000x16000 is 256000000 pixels, under the 268435456 bound,
  // but 6000000 blocks * 128 bytes is 732 MiB, so the coefficient bound is the one that refuses
  // it. 8000x6000 needs 144000000 bytes, about 137 MiB, and passes.
  const Case cases[] = {
      {"baseline", baseline, true, false, 1, 0, ""},
      // 4:2:0: 8x8 luma blocks and 4x4 of each chroma, 128 bytes each.
      {"progressive", progressive, true, true, 10, (64 + 16 + 16) * 128, ""},
      {"progressive photo", photo, true, true, 10, (80 * 46 + 2 * 40 * 23) * 128, ""},
      {"progressive declaring 65500x65500", vt::media::jpeg_declaring(progressive, 65500, 65500), true, true, 10,
       (8188ull * 8188 + 2 * 4094ull * 4094) * 128, "65500x65500 is over 268435456 pixels"},
      {"progressive declaring a 48 MP photo", vt::media::jpeg_declaring(progressive, 8000, 6000), true, true, 10,
       (1000ull * 750 + 2 * 500ull * 375) * 128, ""},
      {"progressive declaring 16000x16000", vt::media::jpeg_declaring(progressive, 16000, 16000), true, true, 10,
       (2000ull * 2000 + 2 * 1000ull * 1000) * 128, "needs 732 MiB of coefficients, over 256 MiB"},
      {"baseline declaring 65500x65500", vt::media::jpeg_declaring(baseline, 65500, 65500), true, false, 1, 0,
       "is over 268435456"},
      {"200 more scans", vt::media::jpeg_with_extra_scans(progressive, 200), true, true, 210, (64 + 16 + 16) * 128,
       "210 scans, over 100"},
      {"random after the start marker", random, false, false, 0, 0, ""},
      {"a length past the end", overlong, false, false, 0, 0, ""},
      {"empty", {}, false, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JpegCost cost = inspect_jpeg(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(cost.frame, c.frame);
    EXPECT_EQ(cost.progressive, c.progressive);
    EXPECT_EQ(cost.scans, c.scans);
    EXPECT_EQ(cost.coefficient_bytes, c.coefficient_bytes);
    // The refusal depends on the scale chosen for the display as well as on the file. Files
    // without a frame header give an empty reason here: they are not refused, they just have no
    // format to announce.
    const std::string why = jpeg_refusal(cost, choose_jpeg_scale(cost.width, cost.height, 1920, 1080));
    if (*c.refusal)
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    else
      EXPECT_EQ(why, "");
  }
  // The bound on decoded pixels, for a display the others do not reach on.
  JpegCost wide;
  // 72000000 pixels are under the bound on declared size but over 33554432 once decoded at full
  // size. The scale is passed by hand because the one chosen for 1920x1080 would be smaller.
  wide.width = 12000, wide.height = 6000;
  EXPECT_NE(jpeg_refusal(wide, JpegScale{1, 1, 12000, 6000}).find("decoded at 1/1 is over 33554432 pixels"),
            std::string::npos);
}

// A bomb costs nothing: it is refused with a line and the error picture shows in its place.
TEST(ImageDecode, ABombShowsTheErrorPicture) {
  // A root of its own, holding the error picture where image_decode looks for it:
  // image/file_error.jpg below the configured root.
  const std::string root = temp_path("root");
  std::filesystem::create_directories(root + "/image");
  std::string err;
  ASSERT_TRUE(vt::media::write_jpeg(root + "/image/file_error.jpg", quadrants(false), 95, JpegKind::Baseline, &err))
      << err;
  io::Config config;
  config.root = root;
  io::reset_for_test(config);
  const auto small = jpeg_bytes(Picture(64, 64, {9, 9, 9}), JpegKind::Progressive);
  // Only the declared size grows; the data is still that of a 64x64 picture, so the buffer stays
  // small.
  const auto bomb = vt::media::jpeg_declaring(small, 65500, 65500);
  StillPipeline p;
  ASSERT_TRUE(p.build(bomb.size()));
  const uint64_t shown = frames_presented();
  ::testing::internal::CaptureStderr();
  // Capturing began before this call, since the refusal may be printed at any moment after the
  // submit.
  ASSERT_EQ(p.submit(bomb), OMX_ErrorNone);
  EXPECT_EQ(p.show(10, 255), 0);
  EXPECT_TRUE(wait_frames_presented(shown + 1, std::chrono::seconds(20)));
  // Read only after the picture is shown, by which time the refusal must have been printed.
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("image_decode: picture refused: 65500x65500 is over 268435456 pixels; showing the error "
                      "picture\n"),
            std::string::npos)
      << line;
  // The refused file is a flat dark grey, so red here can only come from the error picture's first
  // quadrant.
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 480, 270, 220, 30, 30, 14));
  p.teardown();
  // The configuration is shared by the whole process: put the default back before the directory
  // goes, or later tests would look in a root that no longer exists.
  io::reset_for_test(io::Config{});
  std::filesystem::remove_all(root);
}

TEST(ImageDecode, ScaleCoversTheDisplayAtTheLeastCost) {
  struct Case {
    int w, h, dw, dh, num, denom;
  };
  const Case cases[] = {
      {6000, 4000, 1920, 1080, 3, 8},  // 2250x1500 covers 1620x1080; 1/4 (1500x1000) does not
      {1920, 1080, 1920, 1080, 1, 1},  // exact fit
      {3840, 2160, 1920, 1080, 1, 2}, {7680, 4320, 1920, 1080, 1, 4},
      {640, 480, 1920, 1080, 1, 1},    // never enlarged by the decoder
      {4000, 6000, 1920, 1080, 1, 4},  // portrait: 1000x1500 covers 720x1080
      {6000, 4000, 1280, 720, 1, 4},   // 1500x1000 covers 1080x720
      {6000, 4000, 720, 576, 1, 8},    // 750x500 covers 720x480
      {1, 1, 1920, 1080, 1, 1},
  };
  for (const Case& c : cases) {
    const JpegScale s = choose_jpeg_scale(c.w, c.h, c.dw, c.dh);
    EXPECT_EQ(s.num * c.denom, c.num * s.denom)
        << c.w << "x" << c.h << " on " << c.dw << "x" << c.dh << ": got " << s.num << "/" << s.denom;
    const VC_RECT_T fit = vt::omx::letterbox(c.w, c.h, 1, 1, VC_RECT_T{0, 0, c.dw, c.dh});
    EXPECT_GE(s.width, std::min(fit.width, c.w));
    EXPECT_GE(s.height, std::min(fit.height, c.h));
  }
}

}  // namespace
}  // namespace vt::omx::test
