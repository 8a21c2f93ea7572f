// The compositor on the GPU: the renderer's choice, and the CPU taking over from a GPU that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
    VC_RECT_T src{0, 0, 4 << 16, 4 << 16}, dst{0, 0, W, H};
    VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, opacity, 0};
    DISPMANX_ELEMENT_HANDLE_T e =
        vc_dispmanx_element_add(u, display_, 1, &dst, res, &src, DISPMANX_PROTECTION_NONE, &alpha, nullptr, {});
    EXPECT_EQ(vc_dispmanx_update_submit_sync(u), 0);
    return e;
  }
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

TEST_F(GpuCompositor, ALostContextHandsTheShowToTheCpuWithoutABlackFrame) {
  ASSERT_EQ(active_render(), Render::Gpu);
  DISPMANX_ELEMENT_HANDLE_T e = show(200, 100, 0, 255);
  ASSERT_EQ(capture().r(5, 5), 200);
  const uint64_t before = last_frame()->number;

  inject_gl_fault(GlFault::ContextLost);
  testing::internal::CaptureStderr();
  set_opacity(e, 128);
  const Screen s = capture();
  const std::string said = testing::internal::GetCapturedStderr();

  // The change that met the fault is the CPU's first screen: no frame in between.
  EXPECT_EQ(last_frame()->number, before + 1);
  EXPECT_NEAR(s.r(5, 5), 100, 1);
  EXPECT_NEAR(s.g(5, 5), 50, 1);
  EXPECT_EQ(active_render(), Render::Cpu);
  EXPECT_EQ(lines(said), 1) << said;
  EXPECT_NE(said.find("context lost"), std::string::npos) << said;
  EXPECT_NE(said.find("CPU"), std::string::npos) << said;
  // And the show goes on there.
  set_opacity(e, 255);
  EXPECT_EQ(capture().r(5, 5), 200);
}

TEST_F(GpuCompositor, TheScreenIsReadBackOnlyWhenAReaderAsks) {
  ASSERT_EQ(active_render(), Render::Gpu);
  DISPMANX_ELEMENT_HANDLE_T e = show(200, 100, 0, 255);
  ASSERT_EQ(capture().r(5, 5), 200);
  const CompositionCounters before = composition_counters();
  for (uint8_t opacity : {50, 100, 150}) set_opacity(e, opacity);  // each one shown before the next
  const CompositionCounters composed = composition_counters();
  EXPECT_GE(composed.compositions, before.compositions + 3);
  EXPECT_EQ(composed.readbacks, before.readbacks);
  // A reader gets the newest screen, read once however often it is read.
  EXPECT_NEAR(capture().r(5, 5), 200 * 150 / 255, 1);
  Probe p;
  ASSERT_TRUE(probe(5, 5, &p));
  EXPECT_EQ(p.frame, last_frame()->number);
  EXPECT_EQ(composition_counters().readbacks, composed.readbacks + 1);
}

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
    inject_gl_fault(c.fault);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_render(c.asked), c.ok);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(active_render(), c.given);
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
