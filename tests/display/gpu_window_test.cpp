// A window drawn by the GPU (run under a display server, Xvfb in the test suite): the renderer
// draws into the window's own OpenGL ES context, so no screen is read back to show it.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "dispmanx/gl_renderer.h"
#include "dispmanx/window.h"
#include "fixtures.h"

namespace {

using namespace vt::dispmanx;

// A 4x4 RGB888 picture of one colour.
std::vector<uint8_t> flat_rgb(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px;
  for (int i = 0; i < 16; ++i) px.insert(px.end(), {r, g, b});
  return px;
}

// The window stays open for the process, as the player's does: closing the last one unloads
// Mesa's EGL driver, which strands allocations of its own.
Window* g_window = nullptr;

// The renderer in a window's context: what the window shows is the screen drawn, at its place,
// with nothing read back.
TEST(GpuWindow, TheRendererDrawsTheScreenIntoTheWindow) {
  constexpr int W = 64, H = 48;
  std::string error;
  g_window = Window::open(false, W, H, &error, true).release();
  Window* window = g_window;
  ASSERT_TRUE(window) << error;
  ASSERT_TRUE(window->gl());
  std::unique_ptr<GlRenderer> gl = GlRenderer::adopt_current(&error);
  ASSERT_TRUE(gl) << error;
  // A red ground with a green square at (8, 4) and a blue one at (40, 30), half over the ground.
  const std::vector<uint8_t> red = flat_rgb(200, 10, 20), green = flat_rgb(5, 220, 30), blue = flat_rgb(0, 0, 250);
  auto layer = [](uint32_t key, const std::vector<uint8_t>& px, VC_RECT_T dest, uint8_t opacity) {
    GlLayer l;
    l.key = key;
    l.version = 1;
    l.src = {VC_IMAGE_RGB888, px.data(), 12, 4, 4};
    l.src_rect = {0, 0, 4 << 16, 4 << 16};
    l.dest_rect = dest;
    l.opacity = opacity;
    return l;
  };
  const std::vector<GlLayer> layers = {layer(1, red, {0, 0, W, H}, 255), layer(2, green, {8, 4, 16, 12}, 255),
                                       layer(3, blue, {40, 30, 16, 12}, 128)};
  ASSERT_TRUE(gl->draw(layers, W, H, nullptr, &error)) << error;
  std::vector<uint32_t> shown;
  ASSERT_TRUE(window->present_gl(W, H, [&](int ow, int oh) {
    EXPECT_EQ(ow, W);
    EXPECT_EQ(oh, H);
    shown.resize(size_t(ow) * oh);
    return gl->present(ow, oh, &error) && gl->read_presented(shown.data(), ow, oh, &error);
  })) << error;
  EXPECT_EQ(gl->presents(), 1u);
  EXPECT_EQ(gl->readbacks(), 0u);
  struct Point {
    int x, y;
    uint8_t r, g, b;
  } points[] = {{1, 1, 200, 10, 20},  {62, 46, 200, 10, 20}, {8, 4, 5, 220, 30},
                {23, 15, 5, 220, 30}, {24, 16, 200, 10, 20}, {45, 35, 100, 5, 135}};
  for (const Point& p : points) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    const uint32_t v = shown[size_t(H - 1 - p.y) * W + size_t(p.x)];  // the window's bottom row first
    EXPECT_NEAR(int(v & 255), p.r, 1);
    EXPECT_NEAR(int((v >> 8) & 255), p.g, 1);
    EXPECT_NEAR(int((v >> 16) & 255), p.b, 1);
  }
}

// The player's window with the GPU composing: screens are composed and shown with no read-back;
// a snapshot reads the screen once; a GPU failure hands window and show to the CPU.
TEST(GpuWindow, TheCompositorShowsGpuScreensWithoutReadingThemBack) {
  constexpr int W = 64, H = 48;
  ASSERT_TRUE(set_render(Render::Gpu));
  set_mode(W, H);
  vt::display_test::Dir dir;
  const std::string snap = dir / "screen.png";
  ASSERT_TRUE(start_output(Output::Window, snap));
  const DISPMANX_DISPLAY_HANDLE_T display = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 4, 4, nullptr);
  std::vector<uint8_t> px = flat_rgb(200, 100, 0);
  VC_RECT_T rect{0, 0, 4, 4};
  ASSERT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 12, px.data(), &rect), 0);
  DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
  VC_RECT_T src{0, 0, 4 << 16, 4 << 16}, dst{0, 0, W, H};
  VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 255, 0};
  const DISPMANX_ELEMENT_HANDLE_T e =
      vc_dispmanx_element_add(u, display, 1, &dst, res, &src, DISPMANX_PROTECTION_NONE, &alpha, nullptr, {});
  ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
  auto set_opacity = [&](uint8_t opacity) {
    DISPMANX_UPDATE_HANDLE_T v = vc_dispmanx_update_start(0);
    ASSERT_EQ(vc_dispmanx_element_change_attributes(v, e, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, opacity, nullptr, nullptr,
                                                    0, DISPMANX_NO_ROTATE),
              0);
    ASSERT_EQ(vc_dispmanx_update_submit_sync(v), 0);
  };

  const CompositionCounters before = composition_counters();
  for (uint8_t opacity : {60, 120, 180}) set_opacity(opacity);
  const CompositionCounters shown = composition_counters();
  EXPECT_GE(shown.compositions, before.compositions + 3);
  EXPECT_EQ(shown.readbacks, before.readbacks);

  // The snapshot is the last screen, read back once for it.
  ASSERT_TRUE(write_snapshot(snap));
  EXPECT_EQ(composition_counters().readbacks, shown.readbacks + 1);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, snap.c_str()));
  img.format = PNG_FORMAT_RGB;
  ASSERT_EQ(int(img.width), W);
  ASSERT_EQ(int(img.height), H);
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
  for (int i : {0, W * H / 2 + 5, W * H - 1}) {
    EXPECT_NEAR(rgb[3 * size_t(i)], 200 * 180 / 255, 1) << i;
    EXPECT_NEAR(rgb[3 * size_t(i) + 1], 100 * 180 / 255, 1) << i;
    EXPECT_EQ(rgb[3 * size_t(i) + 2], 0) << i;
  }

  // A lost context: the CPU composes the next change into a window of its own.
  inject_gl_fault(GlFault::ContextLost);
  testing::internal::CaptureStderr();
  set_opacity(255);
  const Screen s = capture();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(active_render(), Render::Cpu);
  EXPECT_EQ(s.r(5, 5), 200);
  EXPECT_EQ(s.g(5, 5), 100);
  // One line of ours (the libraries below SDL may add their own about the environment).
  int ours = 0;
  for (size_t at = 0; at < said.size(); at = said.find('\n', at) + 1) {
    ours += said.compare(at, 7, "render:") == 0 || said.compare(at, 8, "display:") == 0;
    if (said.find('\n', at) == std::string::npos) break;
  }
  EXPECT_EQ(ours, 1) << said;
  EXPECT_NE(said.find("context lost"), std::string::npos) << said;
}

}  // namespace
