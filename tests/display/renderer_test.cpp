// The renderer's own row kernels against pixman on the same stacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "dispmanx/blend.h"
#include "dispmanx/renderer.h"
#include "dispmanx/window.h"

namespace {

using namespace vt::dispmanx;

constexpr int W = 83, H = 37;  // odd sizes: the kernels' tails matter

std::vector<uint8_t> random_pixels(std::mt19937& rng, int w, int h, int bpp) {
  std::vector<uint8_t> px(size_t(w) * h * bpp);
  for (auto& v : px) v = uint8_t(rng());
  if (bpp == 4)  // some fully transparent and fully opaque pixels too
    for (size_t i = 3; i < px.size(); i += 4) px[i] = (i / 4) % 7 == 0 ? 0 : (i / 4) % 5 == 0 ? 255 : px[i];
  return px;
}

int max_difference(const Frame& a, const Frame& b) {
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    for (int sh = 0; sh < 24; sh += 8)
      worst = std::max(worst, std::abs(int((a.pixels[i] >> sh) & 255) - int((b.pixels[i] >> sh) & 255)));
  return worst;
}

TEST(Renderer, RowKernelsMatchPixman) {
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    std::vector<VC_RECT_T> dests;  // one per layer
    std::vector<uint8_t> opacity;
  };
  const VC_RECT_T full{0, 0, W, H};
  const Case cases[] = {
      {"full-screen stack", {full, full, full, full, full}, {200, 180, 100, 200, 60}},
      {"opaque picture hides what lies below", {full, full, full, full, full}, {200, 255, 100, 255, 60}},
      {"one opaque picture alone", {full, full, full, full, full}, {200, 180, 255, 0, 0}},
      {"partial layers", {full, {5, 3, 40, 20}, {-10, 10, 50, 50}, full, {60, -5, 40, 60}}, {128, 200, 255, 90, 77}},
      {"nothing full-screen",
       {{1, 1, 20, 20}, {10, 10, 30, 30}, {0, 0, 0, 0}, {40, 20, 60, 30}, {2, 30, 80, 3}},
       {255, 255, 10, 128, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto column = random_pixels(rng, 1, 1, 3);
    auto pic1 = random_pixels(rng, 50, 30, 3);
    auto pic2 = random_pixels(rng, W, H, 3);
    auto png = random_pixels(rng, W, H, 4);
    std::vector<uint8_t> black(size_t(W) * H * 2, 0);
    Content contents[5];
    build_content(&contents[0], {VC_IMAGE_RGB888, column.data(), 4, 1, 1}, AlphaUse::Ignore, {0, 0, 1 << 16, 1 << 16},
                  c.dests[0], W, H);
    build_content(&contents[1], {VC_IMAGE_RGB888, pic1.data(), 150, 50, 30}, AlphaUse::Ignore,
                  {0, 0, 50 << 16, 30 << 16}, c.dests[1], W, H);
    build_content(&contents[2], {VC_IMAGE_RGB888, pic2.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                  c.dests[2], W, H);
    build_content(&contents[3], {VC_IMAGE_RGBA32, png.data(), W * 4, W, H}, AlphaUse::Straight,
                  {0, 0, W << 16, H << 16}, c.dests[3], W, H);
    build_content(&contents[4], {VC_IMAGE_RGB565, black.data(), W * 2, W, H}, AlphaUse::Ignore,
                  {0, 0, W << 16, H << 16}, c.dests[4], W, H);
    std::vector<Layer> stack;
    for (int i = 0; i < 5; ++i) stack.push_back({&contents[i], c.opacity[i]});
    Frame ours, theirs;
    ours.resize(W, H);
    theirs.resize(W, H);
    // Leftovers of an earlier frame must not show through.
    for (auto& p : ours.pixels) p = 0xff123456;
    for (auto& p : theirs.pixels) p = 0xff654321;
    compose(&ours, stack);
    compose_pixman(&theirs, stack, 7);
    EXPECT_LE(max_difference(ours, theirs), 2);
    Frame whole;
    whole.resize(W, H);
    compose_whole_passes(&whole, stack);
    EXPECT_EQ(max_difference(whole, theirs), 0) << "bands and whole passes agree";
  }
}

// Exact values where the stack allows no rounding.
TEST(Renderer, ExactWhereNothingBlends) {
  uint8_t red[3] = {255, 0, 0};
  uint8_t rgba[8] = {0, 0, 255, 0, 0, 255, 0, 255};  // transparent, opaque green
  Content wash, png;
  build_content(&wash, {VC_IMAGE_RGB888, red, 4, 1, 1}, AlphaUse::Ignore, {0, 0, 1 << 16, 1 << 16}, {0, 0, 16, 4}, 16,
                4);
  build_content(&png, {VC_IMAGE_RGBA32, rgba, 8, 2, 1}, AlphaUse::Straight, {0, 0, 2 << 16, 1 << 16}, {0, 0, 2, 1}, 16,
                4);
  Frame f;
  f.resize(16, 4);
  compose(&f, {{&wash, 255}, {&png, 255}});
  EXPECT_EQ(f.pixels[0] & 0xffffff, 0xff0000u);
  EXPECT_EQ(f.pixels[1] & 0xffffff, 0x00ff00u);
  EXPECT_EQ(f.pixels[2] & 0xffffff, 0xff0000u);
}

// Layers pre-composed over a transparent ground (kept alpha) and then blended as one layer give
// A picture under a pre-composed layer at every alpha level: white under the brightest colour each
// level allows stays white (no channel wraps), black shows the layer's own colour, and a mid grey
// is within one level of the exact result. Rows of 256 plus a tail.
TEST(Renderer, PictureUnderAKeptLayerAtEveryAlpha) {
  constexpr int n = 259;
  std::vector<uint32_t> top(n);
  for (int i = 0; i < n; ++i) {
    const uint32_t a = uint32_t(i % 256);
    top[size_t(i)] = a << 24 | a << 16 | a << 8 | a;
  }
  for (uint32_t grey : {0xffu, 0x00u, 0x80u}) {
    SCOPED_TRACE(grey);
    const std::vector<uint32_t> pic(n, grey << 16 | grey << 8 | grey);  // padding byte 0, read as opaque
    const blend::RowOp ops[2] = {{blend::RowOp::Copy, pic.data(), 0, 255}, {blend::RowOp::Over, top.data(), 0, 255}};
    std::vector<uint32_t> out(n);
    blend::fused_row(out.data(), 0, ops, 2, n);
    for (int i = 0; i < n; ++i) {
      const int a = i % 256;
      const int exact = (a * 255 + int(grey) * (255 - a) + 127) / 255;
      for (int sh = 0; sh < 24; sh += 8) {
        const int got = int((out[size_t(i)] >> sh) & 255);
        ASSERT_LE(std::abs(got - exact), grey == 0x80 ? 1 : 0) << "alpha " << a << " shift " << sh;
      }
      ASSERT_EQ(out[size_t(i)] >> 24, 0u);
    }
  }
}

// the screen the layers give one by one; the kernels and pixman agree on the kept alpha too.
TEST(Renderer, PreComposedLayersBlendAsTheLayersDo) {
  std::mt19937 rng(11);
  const VC_RECT_T full{0, 0, W, H};
  struct Case {
    const char* name;
    VC_RECT_T png_dest;
    uint8_t png_opacity, dim_opacity, pic_opacity;
  };
  const Case cases[] = {
      {"full-screen overlay", full, 255, 60, 255},
      {"partial overlay, faded", {7, 5, 50, 20}, 140, 90, 200},
      {"overlay off the edge", {-20, 20, 60, 40}, 255, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = random_pixels(rng, W, H, 3);
    auto pic2 = random_pixels(rng, W, H, 3);
    auto png = random_pixels(rng, W, H, 4);
    std::vector<uint8_t> black(size_t(W) * H * 3, 0);
    Content picture, incoming, overlay, dimmer;
    build_content(&picture, {VC_IMAGE_RGB888, pic.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                  full, W, H);
    build_content(&incoming, {VC_IMAGE_RGB888, pic2.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                  full, W, H);
    build_content(&overlay, {VC_IMAGE_RGBA32, png.data(), W * 4, W, H}, AlphaUse::Straight, {0, 0, W << 16, H << 16},
                  c.png_dest, W, H);
    build_content(&dimmer, {VC_IMAGE_RGB888, black.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                  full, W, H);
    const std::vector<Layer> above = {{&overlay, c.png_opacity}, {&dimmer, c.dim_opacity}};
    Frame kept, kept_pixman;
    kept.resize(W, H);
    kept_pixman.resize(W, H);
    compose(&kept, above, kDefaultBandRows, true);
    compose_pixman(&kept_pixman, above, kDefaultBandRows, true);
    int worst_alpha = 0;
    for (size_t i = 0; i < kept.pixels.size(); ++i)
      worst_alpha = std::max(worst_alpha, std::abs(int(kept.pixels[i] >> 24) - int(kept_pixman.pixels[i] >> 24)));
    EXPECT_LE(worst_alpha, 2);
    EXPECT_LE(max_difference(kept, kept_pixman), 2);

    Content run;
    run.width = W;
    run.height = H;
    run.rows = kept.pixels.data();
    run.stride = W;
    // As the compositor keeps a run: the portable path (no AVX2, or arm64) blends it through pixman.
    run.image.reset(pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, kept.pixels.data(), W * 4));
    Frame one_by_one, through_run;
    one_by_one.resize(W, H);
    through_run.resize(W, H);
    // A picture alone and a second one fading in over it, as under a clip and a cross-fade.
    for (bool fading : {false, true}) {
      std::vector<Layer> pictures = {{&picture, fading ? uint8_t(255) : c.pic_opacity}};
      if (fading) pictures.push_back({&incoming, c.pic_opacity});
      std::vector<Layer> layers = pictures, with_run = pictures;
      layers.insert(layers.end(), {{&overlay, c.png_opacity}, {&dimmer, c.dim_opacity}});
      with_run.push_back({&run, 255});
      compose(&one_by_one, layers);
      compose(&through_run, with_run);
      EXPECT_LE(max_difference(one_by_one, through_run), 3) << (fading ? "fading" : "alone");
    }
  }
}

}  // namespace

// Full screen follows the mode the TV service forced where the output offers it.
namespace {
struct ModeCase {
  const char* name;
  std::vector<vt::dispmanx::OutputMode> offered;
  vt::dispmanx::OutputMode wanted;
  bool exact;
  int hz;
};
}  // namespace

// An overlay that is a logo on a clear canvas: the clear parts are known and skipped, and a clip
// or a cross-fade under it still gives pixman's screen, lone pixels at chunk edges included.
TEST(Renderer, ClearPartsOfAnOverlayAreSkippedWithoutChangingTheScreen) {
  std::mt19937 rng(5);
  const VC_RECT_T full{0, 0, W, H};
  auto pic = random_pixels(rng, W, H, 3), pic2 = random_pixels(rng, W, H, 3);
  std::vector<uint8_t> logo(size_t(W) * H * 4, 0);
  auto put = [&](int x, int y) {
    uint8_t* p = &logo[(size_t(y) * W + x) * 4];
    for (int ch = 0; ch < 4; ++ch) p[ch] = uint8_t(rng() | 1);
  };
  for (int y = 10; y < 20; ++y)
    for (int x = 40; x < 60; ++x) put(x, y);
  put(31, 2), put(32, 3), put(W - 1, H - 1), put(0, 30);  // chunk edges, the tail chunk, a row start
  Content picture, incoming, overlay;
  build_content(&picture, {VC_IMAGE_RGB888, pic.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16}, full,
                W, H);
  build_content(&incoming, {VC_IMAGE_RGB888, pic2.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                full, W, H);
  build_content(&overlay, {VC_IMAGE_RGBA32, logo.data(), W * 4, W, H}, AlphaUse::Straight, {0, 0, W << 16, H << 16},
                full, W, H);
  ASSERT_FALSE(overlay.clear.empty());
  EXPECT_EQ(overlay.clear_row(0)[0], 1);  // nothing in the first chunk of row 0
  EXPECT_EQ(overlay.clear_row(2)[0], 0);  // x 31
  EXPECT_EQ(overlay.clear_row(3)[1], 0);  // x 32
  EXPECT_EQ(overlay.clear_row(3)[0], 1);
  for (bool fading : {false, true}) {
    SCOPED_TRACE(fading ? "cross-fade" : "clip");
    std::vector<Layer> layers = {{&picture, 255}};
    if (fading) layers.push_back({&incoming, 100});
    layers.push_back({&overlay, 255});
    Frame ours, theirs;
    ours.resize(W, H);
    theirs.resize(W, H);
    compose(&ours, layers);
    compose_pixman(&theirs, layers);
    EXPECT_LE(max_difference(ours, theirs), 2);
  }
}

TEST(OutputMode, ChoosesTheOfferedModeOfTheScreensSizeAndNearestRate) {
  using M = vt::dispmanx::OutputMode;
  const std::vector<M> tv = {{1920, 1080, 60}, {1920, 1080, 50}, {1920, 1080, 24},
                             {1280, 720, 60},  {1280, 720, 50},  {720, 480, 60}};
  const std::vector<ModeCase> cases = {
      {"1080p24 forced, offered", tv, {1920, 1080, 24}, true, 24},
      {"720p60 forced, offered", tv, {1280, 720, 60}, true, 60},
      {"1080p24 forced on a monitor without 24 Hz: same size, nearest rate",
       {{1920, 1080, 60}, {1920, 1080, 50}},
       {1920, 1080, 24},
       true,
       50},
      {"800x600 on a TV that has no such mode: scaled", tv, {800, 600, 60}, false, 0},
      {"no modes listed (offscreen driver): scaled", {}, {1280, 720, 60}, false, 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    vt::dispmanx::ModeChoice choice = vt::dispmanx::choose_output_mode(c.offered, c.wanted);
    EXPECT_EQ(choice.exact, c.exact);
    if (c.exact) {
      EXPECT_EQ(choice.mode.width, c.wanted.width);
      EXPECT_EQ(choice.mode.height, c.wanted.height);
      EXPECT_EQ(choice.mode.refresh_hz, c.hz);
    }
  }
}
