// The compositor on the GPU: the renderer's choice, and the CPU taking over from a GPU that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "dispmanx/gl_renderer.h"

namespace {

using namespace vt::dispmanx;

constexpr int W = 64, H = 48;

class GpuCompositor : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_test();
    set_mode(W, H);
    display_ = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
  }
  void TearDown() override {
    reset_for_test();
    ASSERT_TRUE(set_render(Render::Gpu));  // as the other cases of this binary expect
  }

  // A full-screen element showing one colour, at `opacity`.
  DISPMANX_ELEMENT_HANDLE_T show(uint8_t r, uint8_t g, uint8_t b, uint8_t opacity) {
    DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 4, 4, nullptr);
    std::vector<uint8_t> px;
    for (int i = 0; i < 16; ++i) px.insert(px.end(), {r, g, b});
    VC_RECT_T rect{0, 0, 4, 4};
    EXPECT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 12, px.data(), &rect), 0);
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    // The source rectangle is 16.16 fixed point, so 4 << 16 means 4 pixels, while the destination
    // is in whole screen pixels. The 4 x 4 picture is thus stretched over the whole screen.
    VC_RECT_T src{0, 0, 4 << 16, 4 << 16}, dst{0, 0, W, H};
    VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, opacity, 0};
    DISPMANX_ELEMENT_HANDLE_T e =
        vc_dispmanx_element_add(u, display_, 1, &dst, res, &src, DISPMANX_PROTECTION_NONE, &alpha, nullptr, {});
    EXPECT_EQ(vc_dispmanx_update_submit_sync(u), 0);
    return e;
  }
  // The change flag names opacity alone, so the layer and rectangle arguments are placeholders and
  // the element keeps its own.
  void set_opacity(DISPMANX_ELEMENT_HANDLE_T e, uint8_t opacity) {
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    ASSERT_EQ(vc_dispmanx_element_change_attributes(u, e, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, opacity, nullptr, nullptr,
                                                    0, DISPMANX_NO_ROTATE),
              0);
    ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
  }

  DISPMANX_DISPLAY_HANDLE_T display_ = 0;
};

int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// Each case gets a picture onto the GPU, arms a fault, then makes one opacity change. That change
// must appear, correctly blended, as the very next frame from the CPU, with a single line on
// stderr naming the cause.
TEST_F(GpuCompositor, AGpuFailureHandsTheShowToTheCpuWithoutABlackFrame) {
  struct Case {
    GlFault fault;
    const char* said;
  } cases[] = {{GlFault::ContextLost, "context lost"}, {GlFault::Stall, "GPU driver stalled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    reset_for_test();
    set_mode(W, H);
    display_ = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
    // The case before this one ended on the CPU, so the GPU has to be chosen again.
    ASSERT_TRUE(set_render(Render::Gpu));
    DISPMANX_ELEMENT_HANDLE_T e = show(200, 100, 0, 255);
    ASSERT_EQ(capture().r(5, 5), 200);
    set_opacity(e, 250);  // a screen in flight on the GPU, not read back
    // The deadline has already passed, so this returns the newest frame number without waiting. A
    // capture() here would read the screen back, and the fault would no longer meet an unread one.
    const uint64_t before = wait_frame(0, std::chrono::steady_clock::now());

    inject_gl_fault(c.fault);
    // The capture spans both the change and the read of the screen, so a message from either step
    // is counted.
    testing::internal::CaptureStderr();
    set_opacity(e, 128);
    const Screen s = capture();
    const std::string said = testing::internal::GetCapturedStderr();

    // The change that met the fault is the CPU's first screen: no frame in between.
    EXPECT_EQ(last_frame()->number, before + 1);
    // Over black, opacity 128 gives 200 * 128 / 255 = 100.4 for red and 100 * 128 / 255 = 50.2 for
    // green; the tolerance of 1 absorbs rounding.
    EXPECT_NEAR(s.r(5, 5), 100, 1);
    EXPECT_NEAR(s.g(5, 5), 50, 1);
    EXPECT_EQ(active_render(), Render::Cpu);
    EXPECT_EQ(lines(said), 1) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find("CPU"), std::string::npos) << said;
    // And the show goes on there.
    set_opacity(e, 255);
    EXPECT_EQ(capture().r(5, 5), 200);
  }
  inject_gl_fault(GlFault::None);
}

// A planar picture made from a function giving each pixel's (Y, U, V) in 8-bit levels; chroma
// from the top-left pixel of its block.
struct Planar {
  PlanarFormat format;
  int w, h;
};
// Returns 0 if the resource cannot be created or locked, which the caller must check. On success
// the picture is fully written and unlocked.
DISPMANX_RESOURCE_HANDLE_T make_planar(const Planar& p, const std::function<std::array<int, 3>(int, int)>& yuv) {
  const DISPMANX_RESOURCE_HANDLE_T res = resource_create_planar(p.format, p.w, p.h);
  Pixels px;
  if (!res || !resource_lock(res, &px, true)) return 0;
  PlanePixels planes;
  planar_layout(p.format, p.w, p.h, px.data, &planes);
  const bool nv12 = p.format.layout == PlanarFormat::Layout::NV12, wide = p.format.bits == 10;
  // 4:2:2 has a chroma row for each picture row; the 4:2:0 layouts have one for every two.
  const int sub_y = p.format.layout == PlanarFormat::Layout::I422 ? 1 : 2;
  // The index i counts samples, not bytes, so the same call serves both depths.
  auto put = [&](int plane, int i, int y, int level) {
    uint8_t* row = planes.data[plane] + size_t(y) * planes.pitch[plane];
    if (wide) {
      // A 10-bit sample is the 8-bit level times 4, stored low byte first in two bytes: 240
      // becomes 960, or 0x3c0, written as 0xc0, 0x03.
      row[2 * i] = uint8_t(level * 4), row[2 * i + 1] = uint8_t((level * 4) >> 8);
    } else {
      row[i] = uint8_t(level);
    }
  };
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::array<int, 3> v = yuv(x, y);
      put(0, x, y, v[0]);
      // Luma is written for every pixel, chroma just at the top-left pixel of its block; with
      // 4:2:0, (2, 2) passes and (3, 2) or (2, 1) is skipped.
      if (x % 2 || y % sub_y) continue;
      if (nv12) {
        // NV12 interleaves U and V in one plane. As x is even here, it is already the index of the
        // U sample, with V next to it: x = 4 fills samples 4 and 5.
        put(1, x, y / 2, v[1]), put(1, x + 1, y / 2, v[2]);
      } else {
        put(1, x / 2, y / sub_y, v[1]), put(2, x / 2, y / sub_y, v[2]);
      }
    }
  resource_unlock(res);
  return res;
}

// Draws two pictures per format on each renderer. The flat red is checked against absolute values,
// which catches a wrong matrix or range even when both renderers share the error; the pattern is
// compared between them.
TEST_F(GpuCompositor, VideoPlanesShowTheStreamsColoursOnBothRenderers) {
  using L = PlanarFormat::Layout;
  struct Case {
    const char* name;
    PlanarFormat format;
    std::array<int, 3> red;  // the stream's red in its matrix and range
  } cases[] = {
      {"8-bit 4:2:0 BT.709 limited", {L::I420, 8, true, false}, {63, 102, 240}},
      {"8-bit 4:2:0 BT.709 full", {L::I420, 8, true, true}, {54, 99, 255}},
      {"8-bit 4:2:0 BT.601 limited", {L::I420, 8, false, false}, {81, 90, 240}},
      {"NV12 BT.601 limited", {L::NV12, 8, false, false}, {81, 90, 240}},
      {"8-bit 4:2:2 BT.709 limited", {L::I422, 8, true, false}, {63, 102, 240}},
      {"10-bit 4:2:0 BT.709 limited", {L::I420, 10, true, false}, {63, 102, 240}},
      {"10-bit 4:2:2 BT.601 full", {L::I422, 10, false, true}, {76, 85, 255}},
  };
  const Render renderers[] = {Render::Cpu, Render::Gpu};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A flat red shown scaled up twice, and a gentle pattern: the same on both within 2 levels.
    const Planar half{c.format, W / 2, H / 2};
    // Indexed by renderer (0 CPU, 1 GPU), then picture (0 red, 1 pattern).
    Screen screens[2][2];
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(set_render(renderers[k]));
      for (int picture = 0; picture < 2; ++picture) {
        reset_for_test();
        set_mode(W, H);
        const DISPMANX_RESOURCE_HANDLE_T res =
            picture == 0 ? make_planar(half, [&](int, int) { return c.red; }) : make_planar(half, [](int x, int y) {
              // The picture is 32 x 24, so Y runs from 60 to 60 + 124 + 46 = 230, U from 110 to
              // 125 and V from 140 down to 129. These levels lie inside the limited range as well
              // as the full one.
              return std::array<int, 3>{60 + 4 * x + 2 * y, 110 + x / 2, 140 - y / 2};
            });
        ASSERT_NE(res, 0u);
        DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
        VC_RECT_T src{0, 0, half.w << 16, half.h << 16}, dst{0, 0, W, H};
        VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 255, 0};
        vc_dispmanx_element_add(u, display_, 1, &dst, res, &src, DISPMANX_PROTECTION_NONE, &alpha, nullptr, {});
        ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
        screens[k][picture] = capture();
      }
      const Screen& red = screens[k][0];
      for (int i = 0; i < W * H; ++i) {
        SCOPED_TRACE(k ? "GPU" : "CPU");
        ASSERT_GE(red.rgb[3 * size_t(i)], 253) << "pixel " << i;
        ASSERT_LE(std::max(red.rgb[3 * size_t(i) + 1], red.rgb[3 * size_t(i) + 2]), 2) << "pixel " << i;
      }
    }
    // The largest difference in any colour channel of the pattern, over the whole screen.
    int worst = 0;
    for (size_t i = 0; i < screens[0][1].rgb.size(); ++i)
      worst = std::max(worst, std::abs(int(screens[0][1].rgb[i]) - int(screens[1][1].rgb[i])));
    EXPECT_LE(worst, 2);
  }
}

TEST_F(GpuCompositor, TheScreenIsReadBackOnlyWhenAReaderAsks) {
  // Relies on the GPU being active already; TearDown restores it after each case of this fixture.
  ASSERT_EQ(active_render(), Render::Gpu);
  DISPMANX_ELEMENT_HANDLE_T e = show(200, 100, 0, 255);
  ASSERT_EQ(capture().r(5, 5), 200);
  const CompositionCounters before = composition_counters();
  for (uint8_t opacity : {50, 100, 150}) set_opacity(e, opacity);  // each one shown before the next
  const CompositionCounters composed = composition_counters();
  // A lower bound, since further compositions would do no harm; the readback count must match
  // exactly.
  EXPECT_GE(composed.compositions, before.compositions + 3);
  EXPECT_EQ(composed.readbacks, before.readbacks);
  // A reader gets the newest screen, read once however often it is read.
  EXPECT_NEAR(capture().r(5, 5), 200 * 150 / 255, 1);
  Probe p;
  ASSERT_TRUE(probe(5, 5, &p));
  EXPECT_EQ(p.frame, last_frame()->number);
  // capture(), probe() and last_frame() all looked at the same screen, yet together they cost one
  // readback.
  EXPECT_EQ(composition_counters().readbacks, composed.readbacks + 1);
}

// Auto falls back to the CPU and still succeeds, whereas an explicit Gpu request that cannot be
// met returns false, also leaving the CPU active. The rows run in order on one compositor, so each
// starts from the renderer the last one left.
TEST_F(GpuCompositor, TheRendererChoiceAndWhatIsSaid) {
  struct Case {
    Render asked;
    GlFault fault;
    bool ok;
    Render given;
    const char* said;  // "" : nothing
  } cases[] = {
      {Render::Cpu, GlFault::None, true, Render::Cpu, ""},
      {Render::Auto, GlFault::None, true, Render::Gpu, "composing on the GPU"},
      {Render::Auto, GlFault::NoContext, true, Render::Cpu, "no usable OpenGL ES (no EGL display"},
      {Render::Auto, GlFault::ShaderCompile, true, Render::Cpu, "shader does not compile"},
      {Render::Gpu, GlFault::NoContext, false, Render::Cpu, "--render gpu: no EGL display"},
      {Render::Gpu, GlFault::None, true, Render::Gpu, "composing on the GPU"},
  };
  uint8_t level = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.asked) << " " << c.said);
    // Set before set_render(), which is where the choice meets the fault; a None row also clears
    // the fault of the row before.
    inject_gl_fault(c.fault);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_render(c.asked), c.ok);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(active_render(), c.given);
    // This count is what proves silence for an empty text, because find("") succeeds on any
    // string.
    EXPECT_EQ(lines(said), *c.said ? 1 : 0) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // Whichever renderer it is, it shows the next change.
    level = uint8_t(level + 40);
    show(level, 0, 0, 255);
    EXPECT_EQ(capture().r(1, 1), level);
  }
  inject_gl_fault(GlFault::None);
}

}  // namespace
