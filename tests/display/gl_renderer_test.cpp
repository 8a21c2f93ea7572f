// The GPU renderer against the CPU one: the same stacks drawn by both, screens compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dispmanx/gl_renderer.h"
#include "dispmanx/renderer.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace vt::dispmanx;

// A picture: its type, size and pixels (a smooth pattern, so bilinear sampling on either side
// lands within rounding; a flat colour when `flat`).
struct Picture {
  VC_IMAGE_TYPE_T type;
  int w, h;
  uint8_t r, g, b, a;  // flat colour, or the pattern's tint and top alpha
  bool flat = false;
  std::vector<uint8_t> bytes;
  int pitch = 0;

  void paint() {
    const int bpp = bytes_per_pixel(type);
    pitch = w * bpp + (type == VC_IMAGE_XRGB8888 ? 0 : 4);  // padded rows where the type allows
    bytes.assign(size_t(pitch) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int R = flat ? r : (r * x) / std::max(1, w - 1);
        const int G = flat ? g : (g * y) / std::max(1, h - 1);
        const int B = flat ? b : (b * (x + y)) / std::max(1, w + h - 2);
        const int A = flat ? a : 255 - ((255 - a) * x) / std::max(1, w - 1);
        uint8_t* p = bytes.data() + size_t(y) * pitch + size_t(x) * bpp;
        switch (type) {
          case VC_IMAGE_RGB565: {
            const uint16_t v = uint16_t(((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3));
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            break;
          }
          case VC_IMAGE_RGBA16: {
            const uint16_t v = uint16_t(((R >> 4) << 12) | ((G >> 4) << 8) | ((B >> 4) << 4) | (A >> 4));
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            break;
          }
          case VC_IMAGE_RGB888: p[0] = uint8_t(R), p[1] = uint8_t(G), p[2] = uint8_t(B); break;
          case VC_IMAGE_RGBA32: p[0] = uint8_t(R), p[1] = uint8_t(G), p[2] = uint8_t(B), p[3] = uint8_t(A); break;
          case VC_IMAGE_XRGB8888: p[0] = uint8_t(B), p[1] = uint8_t(G), p[2] = uint8_t(R), p[3] = 0x5a; break;
          default: break;
        }
      }
  }
  SourceView view() const { return {type, bytes.data(), pitch, w, h}; }
};

struct Element {
  int picture;  // index into the case's pictures
  AlphaUse alpha;
  VC_RECT_T src;  // 16.16; width 0: the whole picture
  VC_RECT_T dest;
  uint8_t opacity;
};

struct Scene {
  const char* name;
  int W, H;
  std::vector<Picture> pictures;
  std::vector<Element> elements;  // back to front
  int tolerance;                  // per channel
};

constexpr AlphaUse kIgnore = AlphaUse::Ignore, kStraight = AlphaUse::Straight, kPremult = AlphaUse::Premultiplied;

Picture flat(VC_IMAGE_TYPE_T t, int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return {t, w, h, r, g, b, a, true, {}, 0};
}
Picture pattern(VC_IMAGE_TYPE_T t, int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return {t, w, h, r, g, b, a, false, {}, 0};
}
VC_RECT_T whole() { return {0, 0, 0, 0}; }
VC_RECT_T px(int x, int y, int w, int h) { return {x, y, w, h}; }

std::vector<Scene> scenes() {
  const VC_IMAGE_TYPE_T X = VC_IMAGE_XRGB8888, RGBA = VC_IMAGE_RGBA32;
  const Picture still = pattern(X, 64, 48, 250, 200, 180);
  const Picture other = pattern(VC_IMAGE_RGB888, 64, 48, 90, 250, 40);
  return {
      {"still at its own size", 64, 48, {still}, {{0, kIgnore, whole(), px(0, 0, 64, 48), 255}}, 0},
      {"flat still",
       64,
       48,
       {flat(VC_IMAGE_RGB888, 8, 8, 12, 200, 77)},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255}},
       0},
      {"fade between two stills",
       64,
       48,
       {still, other},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255}, {1, kIgnore, whole(), px(0, 0, 64, 48), 96}},
       2},
      {"colour wash behind a picture with alpha",
       64,
       48,
       {flat(VC_IMAGE_RGB888, 4, 4, 200, 40, 90), pattern(RGBA, 32, 24, 240, 240, 240, 0)},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255}, {1, kStraight, whole(), px(16, 12, 32, 24), 255}},
       2},
      {"colour wash in front at half opacity",
       64,
       48,
       {still, flat(VC_IMAGE_RGB888, 4, 4, 30, 90, 250)},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255}, {1, kIgnore, whole(), px(0, 0, 64, 48), 128}},
       2},
      {"dimmer over a white wash",
       64,
       48,
       {flat(VC_IMAGE_RGB888, 4, 4, 255, 255, 255), flat(VC_IMAGE_RGB888, 4, 4, 0, 0, 0)},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255}, {1, kIgnore, whole(), px(0, 0, 64, 48), 191}},
       1},
      {"opaque flat layers are exact",
       64,
       48,
       {still, flat(VC_IMAGE_RGB565, 4, 4, 248, 0, 248), flat(RGBA, 4, 4, 10, 20, 30, 255)},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255},
        {1, kIgnore, whole(), px(8, 8, 20, 20), 255},
        {2, kStraight, whole(), px(30, 20, 30, 20), 255}},
       0},
      {"overlays of every colour type",
       64,
       48,
       {still, pattern(RGBA, 16, 12, 250, 10, 200, 40), pattern(RGBA, 16, 12, 250, 250, 10, 60),
        pattern(VC_IMAGE_RGBA16, 16, 12, 250, 250, 250, 0), pattern(VC_IMAGE_RGB565, 16, 12, 250, 250, 0),
        pattern(VC_IMAGE_RGB888, 16, 12, 0, 250, 250)},
       {{0, kIgnore, whole(), px(0, 0, 64, 48), 255},
        {1, kStraight, whole(), px(0, 0, 16, 12), 255},
        {2, kPremult, whole(), px(20, 0, 16, 12), 200},
        {3, kStraight, whole(), px(40, 0, 16, 12), 255},
        {4, kIgnore, whole(), px(0, 20, 16, 12), 255},
        {5, kIgnore, whole(), px(20, 20, 16, 12), 150}},
       2},
      {"720p-like picture scaled up",
       64,
       36,
       {pattern(X, 48, 27, 250, 250, 250)},
       {{0, kIgnore, whole(), px(0, 0, 64, 36), 255}},
       2},
      {"picture scaled down",
       32,
       24,
       {pattern(VC_IMAGE_RGB888, 64, 48, 200, 250, 120)},
       {{0, kIgnore, whole(), px(0, 0, 32, 24), 255}},
       2},
      {"fractional source rectangle, off-screen destination",
       64,
       48,
       {pattern(VC_IMAGE_RGB888, 40, 30, 250, 120, 250)},
       {{0, kIgnore, {(5 << 16) + 0x8000, 3 << 16, 20 << 16, (15 << 16) + 0x4000}, px(-10, 20, 50, 40), 255}},
       2},
      {"part of a picture scaled up samples only that part",
       64,
       48,
       {pattern(VC_IMAGE_RGB888, 10, 8, 250, 250, 250)},
       {{0, kIgnore, px(2 << 16, 2 << 16, 6 << 16, 4 << 16), px(0, 0, 64, 48), 255}},
       2},
      {"hidden layers do not show",
       64,
       48,
       {still, other},
       {{1, kIgnore, whole(), px(0, 0, 64, 48), 255}, {0, kIgnore, whole(), px(10, 10, 20, 20), 0}},
       0},
  };
}

// CPU screen of `s`, as x8r8g8b8.
std::vector<uint32_t> cpu_screen(const Scene& s, const std::vector<Picture>& pics) {
  std::vector<std::unique_ptr<Content>> contents;
  std::vector<Layer> stack;
  for (const Element& e : s.elements) {
    const Picture& p = pics[size_t(e.picture)];
    VC_RECT_T src = e.src.width ? e.src : VC_RECT_T{0, 0, p.w << 16, p.h << 16};
    contents.push_back(std::make_unique<Content>());
    build_content(contents.back().get(), p.view(), e.alpha, src, e.dest, s.W, s.H);
    stack.push_back({contents.back().get(), e.opacity});
  }
  Frame f;
  f.resize(s.W, s.H);
  compose(&f, stack);
  return f.pixels;
}

// Keys are resource handles, never reused: each call names its pictures afresh unless `first_key`
// says which keys to reuse.
uint32_t g_next_key = 1;
std::vector<GlLayer> gl_layers(const Scene& s, const std::vector<Picture>& pics, uint64_t version = 1,
                               uint32_t first_key = 0) {
  std::vector<GlLayer> out;
  uint32_t key = first_key ? first_key : g_next_key;
  g_next_key += uint32_t(s.elements.size());
  for (const Element& e : s.elements) {
    const Picture& p = pics[size_t(e.picture)];
    GlLayer l;
    l.key = key++;
    l.version = version;
    l.src = p.view();
    l.alpha = e.alpha;
    l.src_rect = e.src.width ? e.src : VC_RECT_T{0, 0, p.w << 16, p.h << 16};
    l.dest_rect = e.dest;
    l.opacity = e.opacity;
    out.push_back(l);
  }
  return out;
}

// Largest per-channel difference, and where.
int worst(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int W, std::string* where) {
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int sh = 0; sh < 24; sh += 8) {
      const int d = std::abs(int((a[i] >> sh) & 255) - int((b[i] >> sh) & 255));
      if (d > most) {
        most = d;
        *where = std::to_string(i % size_t(W)) + "," + std::to_string(i / size_t(W));
      }
    }
  return most;
}

class GlRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    gl_ = GlRenderer::open(&error);
    ASSERT_TRUE(gl_) << error;
  }
  // Drawn without a read-back, then read back once: the screen stays on the GPU until asked for.
  std::vector<uint32_t> draw(const std::vector<GlLayer>& layers, int W, int H) {
    std::vector<uint32_t> out(size_t(W) * H);
    std::string error;
    const uint64_t reads = gl_->readbacks();
    EXPECT_TRUE(gl_->draw(layers, W, H, nullptr, &error)) << error;
    EXPECT_EQ(gl_->readbacks(), reads);
    EXPECT_TRUE(gl_->read_back(out.data(), &error)) << error;
    EXPECT_EQ(gl_->readbacks(), reads + 1);
    return out;
  }
  std::unique_ptr<GlRenderer> gl_;
};

TEST_F(GlRendererTest, ScreensMatchTheCpuRenderer) {
  for (Scene s : scenes()) {
    SCOPED_TRACE(s.name);
    for (Picture& p : s.pictures) p.paint();
    const std::vector<uint32_t> cpu = cpu_screen(s, s.pictures);
    const std::vector<uint32_t> gpu = draw(gl_layers(s, s.pictures), s.W, s.H);
    std::string where;
    EXPECT_LE(worst(cpu, gpu, s.W, &where), s.tolerance) << "worst at " << where;
  }
}

// The same renderer across a mode change and back: textures are kept, the target follows.
TEST_F(GlRendererTest, ModeChangeRedrawsAtTheNewSize) {
  Scene s = scenes()[7];  // overlays of every colour type
  for (Picture& p : s.pictures) p.paint();
  for (auto [W, H] : {std::pair{64, 48}, {32, 24}, {80, 60}, {64, 48}}) {
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    s.W = W;
    s.H = H;
    std::string where;
    EXPECT_LE(worst(cpu_screen(s, s.pictures), draw(gl_layers(s, s.pictures, 1, 2000), W, H), W, &where), 2) << where;
  }
}

TEST_F(GlRendererTest, StillsAreUploadedOnceAndNewVersionsAgain) {
  Scene s = scenes()[2];  // two full-screen stills
  for (Picture& p : s.pictures) p.paint();
  draw(gl_layers(s, s.pictures, 1, 1000), 64, 48);
  const uint64_t once = gl_->bytes_uploaded();
  EXPECT_EQ(once, 2u * 64 * 48 * 4);
  draw(gl_layers(s, s.pictures, 1, 1000), 64, 48);
  EXPECT_EQ(gl_->bytes_uploaded(), once);
  // A new frame of the picture on top (a playing clip) is uploaded again, the other is not.
  std::vector<GlLayer> next = gl_layers(s, s.pictures, 1, 1000);
  next[1].version = 2;
  s.pictures[1].b = 10;
  s.pictures[1].paint();
  next[1].src = s.pictures[1].view();
  const std::vector<uint32_t> gpu = draw(next, 64, 48);
  EXPECT_EQ(gl_->bytes_uploaded(), once + 64 * 48 * 4);
  std::string where;
  EXPECT_LE(worst(cpu_screen(s, s.pictures), gpu, 64, &where), 2) << where;
  // A layer under an opaque full-screen one is neither drawn nor uploaded.
  next[0].version = 2;
  draw({next[0], {next[1].key, 2, next[1].src, kIgnore, next[1].src_rect, next[1].dest_rect, 255}}, 64, 48);
  EXPECT_EQ(gl_->bytes_uploaded(), once + 64 * 48 * 4);
}

// A video picture in planes, made from an RGB pattern by libswscale, as a decoder would give it.
struct Clip {
  AVPixelFormat format;
  int w, h;
  bool bt709, full;
  std::vector<uint8_t> bytes;
  uint8_t* data[4] = {};
  int linesize[4] = {};

  void make() {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(40 + 160 * x / w), p[1] = uint8_t(220 - 150 * y / h),
        p[2] = uint8_t(30 + 200 * (x + y) / (w + h));
        p[3] = 255;
      }
    bytes.assign(size_t(av_image_get_buffer_size(format, w, h, 32)), 0);
    av_image_fill_arrays(data, linesize, bytes.data(), format, w, h, 32);
    SwsContext* c = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* k = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    sws_setColorspaceDetails(c, k, 1, k, full ? 1 : 0, 0, 1 << 16, 1 << 16);
    const uint8_t* in[4] = {bgra.data()};
    const int in_stride[4] = {w * 4};
    sws_scale(c, in, in_stride, 0, h, data, linesize);
    sws_freeContext(c);
  }
  // The CPU path's picture of it: libswscale to the screen's layout, as the video renderer does.
  std::vector<uint32_t> cpu(int out_w, int out_h) const {
    std::vector<uint32_t> out(size_t(out_w) * out_h);
    SwsContext* c =
        sws_getContext(w, h, format, out_w, out_h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(c, sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT), full ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out.data())};
    const int dst_stride[4] = {out_w * 4};
    sws_scale(c, data, linesize, 0, h, dst, dst_stride);
    sws_freeContext(c);
    return out;
  }
  YuvPlanes planes() const {
    YuvPlanes p;
    p.layout = format == AV_PIX_FMT_NV12                                          ? YuvPlanes::Layout::NV12
               : format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV422P10LE ? YuvPlanes::Layout::I422
                                                                                  : YuvPlanes::Layout::I420;
    p.width = w;
    p.height = h;
    p.bits = format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_YUV422P10LE ? 10 : 8;
    for (int i = 0; i < 3; ++i) p.data[i] = data[i], p.pitch[i] = linesize[i];
    p.bt709 = bt709;
    p.full_range = full;
    return p;
  }
};

// libswscale's unscaled paths repeat each chroma sample where the shader interpolates between
// them: the screens differ by a few levels where the chroma changes, never by what a wrong matrix
// or range makes.
constexpr int kNearSwscale = 8;

TEST_F(GlRendererTest, VideoPlanesTurnIntoTheColoursOfTheCpuPath) {
  struct Case {
    const char* name;
    AVPixelFormat format;
    bool bt709, full;
    int w = 64, h = 48;  // the clip's size, shown on the 64x48 screen
  } cases[] = {
      {"4:2:0 BT.601 limited", AV_PIX_FMT_YUV420P, false, false},
      {"4:2:0 BT.709 limited", AV_PIX_FMT_YUV420P, true, false},
      {"4:2:0 BT.709 full", AV_PIX_FMT_YUV420P, true, true},
      {"NV12 BT.601 limited", AV_PIX_FMT_NV12, false, false},
      {"4:2:2 BT.709 limited", AV_PIX_FMT_YUV422P, true, false},
      {"10-bit 4:2:0 BT.709 limited", AV_PIX_FMT_YUV420P10LE, true, false},
      {"10-bit 4:2:2 BT.601 full", AV_PIX_FMT_YUV422P10LE, false, true},
      {"720p-like 4:2:0 scaled up", AV_PIX_FMT_YUV420P, true, false, 48, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip clip{c.format, c.w, c.h, c.bt709, c.full, {}};
    clip.make();
    const YuvPlanes planes = clip.planes();
    GlLayer l;
    l.key = g_next_key++;
    l.version = 1;
    l.src = {VC_IMAGE_YUV420, nullptr, 0, c.w, c.h};
    l.src_rect = {0, 0, c.w << 16, c.h << 16};
    l.dest_rect = {0, 0, 64, 48};
    l.yuv = &planes;
    const std::vector<uint32_t> cpu = clip.cpu(64, 48);
    std::string where;
    const uint64_t before = gl_->bytes_uploaded();
    EXPECT_LE(worst(cpu, draw({l}, 64, 48), 64, &where), kNearSwscale) << "worst at " << where;
    // Uploaded once, at the samples' own width: 10-bit planes as 16-bit textures where there are.
    const uint64_t chroma =
        uint64_t((c.w + 1) / 2) *
        (c.format == AV_PIX_FMT_YUV422P || c.format == AV_PIX_FMT_YUV422P10LE ? c.h : (c.h + 1) / 2);
    const uint64_t wide = planes.bits == 10 && gl_->sixteen_bit_planes() ? 2 : 1;
    EXPECT_EQ(gl_->bytes_uploaded() - before, wide * (uint64_t(c.w) * c.h + 2 * chroma));
    // The bound is tight enough to tell the stream's matrix and range from the others.
    for (int wrong = 0; wrong < 2; ++wrong) {
      YuvPlanes other = planes;
      (wrong ? other.full_range : other.bt709) ^= true;
      l.key = g_next_key++;
      l.yuv = &other;
      EXPECT_GT(worst(cpu, draw({l}, 64, 48), 64, &where), kNearSwscale) << (wrong ? "range" : "matrix");
    }
  }
}

TEST(GlRendererLimits, PicturesOverTheTextureLimitAreScaledToFit) {
  set_gl_texture_limit(64);
  std::string error;
  std::unique_ptr<GlRenderer> gl = GlRenderer::open(&error);
  set_gl_texture_limit(0);
  ASSERT_TRUE(gl) << error;
  EXPECT_EQ(gl->texture_limit(), 64);
  // "4K on a 2048 GPU", small: 256x128 shown on a 64x32 screen, and a part of it at its own size.
  Scene s{"big",
          64,
          32,
          {pattern(VC_IMAGE_RGB888, 256, 128, 250, 250, 250)},
          {{0, kIgnore, whole(), px(0, 0, 64, 32), 255}},
          3};
  s.pictures[0].paint();
  std::vector<uint32_t> out(64 * 32);
  ASSERT_TRUE(gl->draw(gl_layers(s, s.pictures), 64, 32, out.data(), &error)) << error;
  std::string where;
  EXPECT_LE(worst(cpu_screen(s, s.pictures), out, 64, &where), s.tolerance) << where;
  EXPECT_LE(gl->bytes_uploaded(), 64u * 32 * 4);
  s.elements[0] = {0, kIgnore, px(64 << 16, 32 << 16, 64 << 16, 32 << 16), px(0, 0, 64, 32), 255};
  ASSERT_TRUE(gl->draw(gl_layers(s, s.pictures), 64, 32, out.data(), &error)) << error;
  EXPECT_LE(worst(cpu_screen(s, s.pictures), out, 64, &where), 8) << where;  // a quarter of the detail is kept
}

TEST(GlRendererFaults, EachFaultGivesALineAndNoRenderer) {
  struct Case {
    GlFault fault;
    const char* said;
  } cases[] = {{GlFault::NoContext, "no EGL display"}, {GlFault::ShaderCompile, "shader does not compile"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    inject_gl_fault(c.fault);
    std::string error;
    EXPECT_FALSE(GlRenderer::open(&error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // The fault was taken once: the next open works.
    EXPECT_TRUE(GlRenderer::open(&error)) << error;
  }
  // Faults met by a draw, with a screen in flight before it.
  const Case draws[] = {{GlFault::ContextLost, "context lost"}, {GlFault::Stall, "GPU driver stalled"}};
  for (const Case& c : draws) {
    SCOPED_TRACE(c.said);
    std::string error;
    std::unique_ptr<GlRenderer> gl = GlRenderer::open(&error);
    ASSERT_TRUE(gl) << error;
    ASSERT_TRUE(gl->draw({}, 16, 16, nullptr, &error)) << error;
    std::vector<uint32_t> out(16 * 16);
    inject_gl_fault(c.fault);
    EXPECT_FALSE(gl->draw({}, 16, 16, out.data(), &error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  inject_gl_fault(GlFault::None);
}

// Screens are queued, not waited for, but never more than two at a time, however far behind the
// driver is; a read-back waits for the screen it reads, which is the last one drawn. With each
// kind of fence, and without any.
TEST(GlRendererFences, AtMostTwoScreensInFlightAndAReaderGetsTheLastOne) {
  const GlFences cases[] = {GlFences::Gl, GlFences::Egl, GlFences::Finish};
  constexpr int W = 64, H = 48;
  Picture ground = pattern(VC_IMAGE_RGB888, 64, 48, 250, 200, 180);
  ground.paint();
  set_gl_driver_behind(true);
  for (GlFences fences : cases) {
    SCOPED_TRACE(int(fences));
    set_gl_fences(fences);
    std::string error;
    std::unique_ptr<GlRenderer> gl = GlRenderer::open(&error);
    set_gl_fences(GlFences::Auto);
    ASSERT_TRUE(gl) << error;
    ASSERT_EQ(gl->fences(), fences);
    const bool fenced = fences != GlFences::Finish;
    std::vector<uint32_t> out(size_t(W) * H);
    int drawn = 0;
    uint64_t waits = 0;
    for (int reads_after : {1, 2, 3, 12}) {
      // A picture under a small flat square whose colour says which screen it is.
      for (int queued = 1; drawn < reads_after; ++drawn, ++queued) {
        Picture mark = flat(VC_IMAGE_RGB888, 4, 4, uint8_t(20 * drawn), uint8_t(250 - 20 * drawn), 7);
        mark.paint();
        GlLayer g, m;
        g.key = 1;
        g.version = 1;
        g.src = ground.view();
        g.src_rect = {0, 0, 64 << 16, 48 << 16};
        g.dest_rect = {0, 0, W, H};
        m.key = 2;
        m.version = uint64_t(drawn) + 1;
        m.src = mark.view();
        m.src_rect = {0, 0, 4 << 16, 4 << 16};
        m.dest_rect = {10, 10, 8, 8};
        ASSERT_TRUE(gl->draw({g, m}, W, H, nullptr, &error)) << error;
        // A third screen waits for the first.
        waits += fenced && queued > int(kScreensInFlight);
        EXPECT_EQ(gl->screens_in_flight(), fenced ? std::min<size_t>(size_t(queued), kScreensInFlight) : 0u);
        EXPECT_EQ(gl->fence_waits(), waits);
      }
      SCOPED_TRACE(reads_after);
      ASSERT_TRUE(gl->read_back(out.data(), &error)) << error;
      EXPECT_EQ(gl->screens_in_flight(), 0u);
      const int last = drawn - 1;
      EXPECT_EQ(out[size_t(12) * W + 12] & 0xffffff, uint32_t(20 * last) << 16 | uint32_t(250 - 20 * last) << 8 | 7);
    }
  }
  set_gl_driver_behind(false);
}

}  // namespace
