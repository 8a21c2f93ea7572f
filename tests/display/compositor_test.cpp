// The compositor through its board calls, checked on the headless screen.
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "dispmanx/snapshot.h"

namespace {

using vt::dispmanx::capture;
using vt::dispmanx::Screen;

constexpr int W = 64, H = 48;

struct Rgb {
  int r, g, b;
};

struct TapCase;

class Compositor : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    display_ = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
    ASSERT_NE(display_, 0u);
  }
  void TearDown() override { vt::dispmanx::reset_for_test(); }

  // A resource of one colour; RGBA32 carries `a`.
  DISPMANX_RESOURCE_HANDLE_T solid(VC_IMAGE_TYPE_T type, int w, int h, Rgb c, int a = 255) {
    DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(type, w, h, nullptr);
    EXPECT_NE(res, 0u);
    std::vector<uint8_t> px;
    int bpp = type == VC_IMAGE_RGB565 ? 2 : type == VC_IMAGE_RGB888 ? 3 : 4;
    for (int i = 0; i < w * h; ++i) {
      if (type == VC_IMAGE_RGB565) {
        uint16_t v = uint16_t(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
        px.push_back(uint8_t(v));
        px.push_back(uint8_t(v >> 8));
      } else {
        px.push_back(uint8_t(c.r));
        px.push_back(uint8_t(c.g));
        px.push_back(uint8_t(c.b));
        if (type == VC_IMAGE_RGBA32) px.push_back(uint8_t(a));
      }
    }
    VC_RECT_T r{0, 0, w, h};
    EXPECT_EQ(vc_dispmanx_resource_write_data(res, type, w * bpp, px.data(), &r), 0);
    return res;
  }

  DISPMANX_ELEMENT_HANDLE_T add(int32_t layer, DISPMANX_RESOURCE_HANDLE_T res, VC_RECT_T src, VC_RECT_T dst,
                                uint32_t flags, uint32_t opacity) {
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(10);
    EXPECT_NE(u, 0u);
    VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_T(flags), opacity, 0};
    DISPMANX_ELEMENT_HANDLE_T e = vc_dispmanx_element_add(u, display_, layer, &dst, res, &src, DISPMANX_PROTECTION_NONE,
                                                          &alpha, nullptr, DISPMANX_NO_ROTATE);
    EXPECT_NE(e, 0u);
    EXPECT_EQ(vc_dispmanx_update_submit_sync(u), 0);
    return e;
  }

  // A full-screen element showing a w x h resource.
  DISPMANX_ELEMENT_HANDLE_T full(int32_t layer, DISPMANX_RESOURCE_HANDLE_T res, int w, int h, uint32_t flags,
                                 uint32_t opacity) {
    return add(layer, res, {0, 0, w << 16, h << 16}, {0, 0, W, H}, flags, opacity);
  }

  // On a fresh screen: a picture of `k` in colour `c` (see paint) shown full screen.
  DISPMANX_RESOURCE_HANDLE_T show_tap_picture(const TapCase& k, Rgb c);

  DISPMANX_DISPLAY_HANDLE_T display_ = 0;
};

void expect_near(const Screen& s, int x, int y, Rgb want, int tol = 1) {
  EXPECT_NEAR(s.r(x, y), want.r, tol) << "at " << x << "," << y;
  EXPECT_NEAR(s.g(x, y), want.g, tol) << "at " << x << "," << y;
  EXPECT_NEAR(s.b(x, y), want.b, tol) << "at " << x << "," << y;
}

constexpr uint32_t FIXED = DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS;
constexpr uint32_t MIX = DISPMANX_FLAGS_ALPHA_FROM_SOURCE | DISPMANX_FLAGS_ALPHA_MIX;

TEST_F(Compositor, EmptyScreenIsBlackAtTheModeSize) {
  Screen s = capture();
  ASSERT_EQ(s.width, W);
  ASSERT_EQ(s.height, H);
  expect_near(s, 0, 0, {0, 0, 0}, 0);
  DISPMANX_MODEINFO_T info{};
  ASSERT_EQ(vc_dispmanx_display_get_info(display_, &info), 0);
  EXPECT_EQ(info.width, W);
  EXPECT_EQ(info.height, H);
  vt::dispmanx::set_mode(800, 600);
  ASSERT_EQ(vc_dispmanx_display_get_info(display_, &info), 0);
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 600);
  EXPECT_EQ(capture().width, 800);
}

// Two full-screen layers: which one shows, and how they blend.
TEST_F(Compositor, LayerOrderAlphaModesAndOpacity) {
  struct Case {
    const char* name;
    int32_t layer_red, layer_green;
    VC_IMAGE_TYPE_T green_type;
    int green_pixel_alpha;
    uint32_t green_flags, green_opacity;
    Rgb want;
  };
  const Case cases[] = {
      {"higher layer in front", 5, 10, VC_IMAGE_RGB888, 255, FIXED, 255, {0, 255, 0}},
      {"lower layer hidden behind", 10, 5, VC_IMAGE_RGB888, 255, FIXED, 255, {255, 0, 0}},
      {"negative layers are behind 0", -3, 0, VC_IMAGE_RGB888, 255, FIXED, 255, {0, 255, 0}},
      {"layer 65535 in front of 65532", 65532, 65535, VC_IMAGE_RGB565, 255, FIXED, 255, {0, 255, 0}},
      {"fixed opacity 128", 0, 1, VC_IMAGE_RGB888, 255, FIXED, 128, {127, 128, 0}},
      {"fixed opacity 0 shows below", 0, 1, VC_IMAGE_RGB888, 255, FIXED, 0, {255, 0, 0}},
      {"fixed mode ignores pixel alpha", 0, 1, VC_IMAGE_RGBA32, 0, FIXED, 255, {0, 255, 0}},
      {"mix: pixel alpha 128", 0, 1, VC_IMAGE_RGBA32, 128, MIX, 255, {127, 128, 0}},
      {"mix: pixel alpha 128 times opacity 128", 0, 1, VC_IMAGE_RGBA32, 128, MIX, 128, {191, 64, 0}},
      {"mix: pixel alpha 0", 0, 1, VC_IMAGE_RGBA32, 0, MIX, 255, {255, 0, 0}},
      {"mix over a type without alpha", 0, 1, VC_IMAGE_RGB888, 255, MIX, 64, {191, 64, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    DISPMANX_RESOURCE_HANDLE_T red = solid(VC_IMAGE_RGB888, 4, 4, {255, 0, 0});
    DISPMANX_RESOURCE_HANDLE_T green = solid(c.green_type, 4, 4, {0, 255, 0}, c.green_pixel_alpha);
    full(c.layer_red, red, 4, 4, FIXED, 255);
    full(c.layer_green, green, 4, 4, c.green_flags, c.green_opacity);
    Screen s = capture();
    expect_near(s, 0, 0, c.want, 2);
    expect_near(s, W - 1, H - 1, c.want, 2);
  }
}

// Destinations partly or wholly off screen are clipped; the visible part keeps its place.
TEST_F(Compositor, OffScreenDestinationsAreClipped) {
  struct Case {
    VC_RECT_T dst;
    int inside_x, inside_y, outside_x, outside_y;  // -1: no pixel to check
  };
  const Case cases[] = {
      {{-10, -10, 20, 20}, 0, 0, 10, 10},
      {{W - 5, H - 5, 100, 100}, W - 1, H - 1, W - 6, H - 6},
      {{-1000000, 10, 1000010, 5}, 9, 12, 10, 12},
      {{W + 10, 0, 10, 10}, -1, -1, 0, 0},
      {{0, -50, W, 10}, -1, -1, 0, 0},
      {{-2147483647, -2147483647, 2147483647, 2147483647}, -1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dst.x << "," << c.dst.y << " " << c.dst.width << "x" << c.dst.height);
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    DISPMANX_RESOURCE_HANDLE_T white = solid(VC_IMAGE_RGB888, 2, 2, {255, 255, 255});
    add(1, white, {0, 0, 2 << 16, 2 << 16}, c.dst, FIXED, 255);
    Screen s = capture();
    if (c.inside_x >= 0) expect_near(s, c.inside_x, c.inside_y, {255, 255, 255}, 0);
    expect_near(s, c.outside_x, c.outside_y, {0, 0, 0}, 0);
  }
}

// 16.16 source rectangles pick the part of the resource that is scaled into the destination.
TEST_F(Compositor, SourceRectanglesAreSixteenDotSixteen) {
  // Left half red, right half blue, 8 x 2 pixels.
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 8, 2, nullptr);
  std::vector<uint8_t> px;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) {
      px.push_back(x < 4 ? 255 : 0);
      px.push_back(0);
      px.push_back(x < 4 ? 0 : 255);
    }
  VC_RECT_T r{0, 0, 8, 2};
  ASSERT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 24, px.data(), &r), 0);
  struct Case {
    VC_RECT_T src;
    Rgb left, right;
  };
  const Case cases[] = {
      {{0, 0, 8 << 16, 2 << 16}, {255, 0, 0}, {0, 0, 255}},
      {{4 << 16, 0, 4 << 16, 2 << 16}, {0, 0, 255}, {0, 0, 255}},
      {{0, 0, 4 << 16, 1 << 16}, {255, 0, 0}, {255, 0, 0}},
      {{1 << 15, 0, 2 << 16, 2 << 16}, {255, 0, 0}, {255, 0, 0}},
  };
  DISPMANX_ELEMENT_HANDLE_T e = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "src x " << c.src.x << " w " << c.src.width);
    if (e == 0) {
      e = add(1, res, c.src, {0, 0, W, H}, FIXED, 255);
    } else {
      DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
      VC_RECT_T dst{0, 0, W, H};
      ASSERT_EQ(vc_dispmanx_element_change_attributes(u, e, DISPMANX_ELEMENT_CHANGE_SRC_RECT, 0, 0, &dst, &c.src, 0,
                                                      DISPMANX_NO_ROTATE),
                0);
      ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
    }
    Screen s = capture();
    expect_near(s, 1, H / 2, c.left, 2);
    expect_near(s, W - 2, H / 2, c.right, 2);
  }
}

// A one-pixel column stretched over the screen (the colour wash) covers it with one colour.
TEST_F(Compositor, ColumnStretchedOverTheScreen) {
  std::vector<uint8_t> column(48 * 1088, 0);
  for (int y = 0; y < 1080; ++y) column[size_t(y) * 48] = 200, column[size_t(y) * 48 + 1] = 100;
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 1, 1080, nullptr);
  VC_RECT_T r{0, 0, 1, 1080};
  ASSERT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 48, column.data(), &r), 0);
  column.assign(column.size(), 0xee);  // the compositor holds its own copy
  add(0, res, {0, 0, 1 << 16, 1080 << 16}, {0, 0, W, H}, FIXED, 255);
  Screen s = capture();
  for (int y : {0, H / 2, H - 1})
    for (int x : {0, W / 2, W - 1}) expect_near(s, x, y, {200, 100, 0}, 0);
}

// Bilinear upscaling: a 2 x 1 red/blue picture over the screen blends across the middle.
TEST_F(Compositor, ScalingIsBilinear) {
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 2, 1, nullptr);
  uint8_t px[6] = {255, 0, 0, 0, 0, 255};
  VC_RECT_T r{0, 0, 2, 1};
  ASSERT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 6, px, &r), 0);
  add(1, res, {0, 0, 2 << 16, 1 << 16}, {0, 0, W, H}, FIXED, 255);
  Screen s = capture();
  expect_near(s, 0, 0, {255, 0, 0}, 0);
  expect_near(s, W - 1, 0, {0, 0, 255}, 0);
  EXPECT_NEAR(s.r(W / 2, 0), 120, 12);  // in between, not a hard edge
  EXPECT_NEAR(s.b(W / 2, 0), 135, 12);
  EXPECT_GT(s.r(W / 2 - 4, 0), s.r(W / 2, 0));
}

// Changes gathered in an update are invisible until submit, then all appear together.
TEST_F(Compositor, UpdatesAreAtomic) {
  DISPMANX_RESOURCE_HANDLE_T red = solid(VC_IMAGE_RGB888, 2, 2, {255, 0, 0});
  DISPMANX_RESOURCE_HANDLE_T blue = solid(VC_IMAGE_RGB888, 2, 2, {0, 0, 255});
  DISPMANX_ELEMENT_HANDLE_T left = add(1, red, {0, 0, 2 << 16, 2 << 16}, {0, 0, W / 2, H}, FIXED, 255);
  DISPMANX_ELEMENT_HANDLE_T right = add(1, red, {0, 0, 2 << 16, 2 << 16}, {W / 2, 0, W / 2, H}, FIXED, 255);

  DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
  ASSERT_EQ(vc_dispmanx_element_change_source(u, left, blue), 0);
  ASSERT_EQ(vc_dispmanx_element_change_attributes(u, right, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, 0, nullptr, nullptr, 0,
                                                  DISPMANX_NO_ROTATE),
            0);
  VC_RECT_T dst{0, 0, 4, 4}, src{0, 0, 2 << 16, 2 << 16};
  VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_T(FIXED), 255, 0};
  DISPMANX_ELEMENT_HANDLE_T added =
      vc_dispmanx_element_add(u, display_, 9, &dst, red, &src, 0, &alpha, nullptr, DISPMANX_NO_ROTATE);
  ASSERT_NE(added, 0u);
  EXPECT_EQ(vt::dispmanx::element_count(), 2);
  Screen before = capture();
  expect_near(before, 10, 10, {255, 0, 0}, 0);
  expect_near(before, W - 1, 10, {255, 0, 0}, 0);

  ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
  Screen after = capture();
  expect_near(after, 10, 10, {0, 0, 255}, 0);
  expect_near(after, W - 1, 10, {0, 0, 0}, 0);
  expect_near(after, 1, 1, {255, 0, 0}, 0);
  EXPECT_EQ(vt::dispmanx::element_count(), 3);

  // Only the flags named change: a layer change keeps the opacity.
  u = vc_dispmanx_update_start(0);
  ASSERT_EQ(vc_dispmanx_element_change_attributes(u, right, DISPMANX_ELEMENT_CHANGE_LAYER, 20, 255, nullptr, nullptr, 0,
                                                  DISPMANX_NO_ROTATE),
            0);
  ASSERT_EQ(vc_dispmanx_element_remove(u, added), 0);
  ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
  expect_near(capture(), W - 1, 10, {0, 0, 0}, 0);
  expect_near(capture(), 1, 1, {0, 0, 255}, 0);
  EXPECT_EQ(vt::dispmanx::element_count(), 2);
}

// Content follows the resource shown, also across deletion, re-creation and hidden changes.
TEST_F(Compositor, ContentFollowsTheResourceShown) {
  DISPMANX_RESOURCE_HANDLE_T red = solid(VC_IMAGE_RGBA32, 4, 4, {255, 0, 0});
  DISPMANX_ELEMENT_HANDLE_T e = full(1, red, 4, 4, FIXED, 255);
  expect_near(capture(), 5, 5, {255, 0, 0}, 0);
  ASSERT_EQ(vc_dispmanx_resource_delete(red), 0);
  expect_near(capture(), 5, 5, {0, 0, 0}, 0);
  EXPECT_EQ(vt::dispmanx::resource_count(), 0);

  DISPMANX_RESOURCE_HANDLE_T blue = solid(VC_IMAGE_RGBA32, 4, 4, {0, 0, 255});
  auto change = [&](auto&& fn) {
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    ASSERT_EQ(fn(u), 0);
    ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
  };
  change([&](DISPMANX_UPDATE_HANDLE_T u) { return vc_dispmanx_element_change_source(u, e, blue); });
  expect_near(capture(), 5, 5, {0, 0, 255}, 0);

  // Changed while hidden: the new pixels show when it shows again.
  auto opacity = [&](uint8_t o) {
    change([&](DISPMANX_UPDATE_HANDLE_T u) {
      return vc_dispmanx_element_change_attributes(u, e, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, o, nullptr, nullptr, 0,
                                                   DISPMANX_NO_ROTATE);
    });
  };
  opacity(0);
  expect_near(capture(), 5, 5, {0, 0, 0}, 0);
  std::vector<uint8_t> green(4 * 4 * 4);
  for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 255, green[i + 3] = 255;
  VC_RECT_T r{0, 0, 4, 4};
  ASSERT_EQ(vc_dispmanx_resource_write_data(blue, VC_IMAGE_RGBA32, 16, green.data(), &r), 0);
  opacity(255);
  expect_near(capture(), 5, 5, {0, 255, 0}, 0);
}

TEST_F(Compositor, RefusedCalls) {
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 4, 4, nullptr);
  ASSERT_NE(res, 0u);
  uint8_t px[4 * 4 * 4] = {};
  VC_RECT_T inside{0, 0, 4, 4}, outside{2, 2, 4, 4};
  EXPECT_NE(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGBA32, 16, px, &inside), 0) << "type mismatch";
  EXPECT_NE(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 12, px, &outside), 0) << "outside";
  EXPECT_NE(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, 4, px, &inside), 0) << "pitch too small";
  EXPECT_NE(vc_dispmanx_resource_write_data(res + 1000, VC_IMAGE_RGB888, 12, px, &inside), 0) << "bad handle";
  EXPECT_EQ(vc_dispmanx_resource_create(VC_IMAGE_YUV420, 4, 4, nullptr), 0u);
  EXPECT_EQ(vc_dispmanx_resource_create(VC_IMAGE_RGB888, 0, 4, nullptr), 0u);
  EXPECT_EQ(vc_dispmanx_resource_create(VC_IMAGE_RGB888, 4 | (8u << 16), 4, nullptr), 0u) << "pitch below width";
  EXPECT_EQ(vc_dispmanx_resource_create(VC_IMAGE_RGB888, 4, 16 | (8u << 16), nullptr), 0u) << "aligned below height";
  EXPECT_NE(vc_dispmanx_resource_create(VC_IMAGE_RGBA32, 1920 | (7680u << 16), 1080 | (1088u << 16), nullptr), 0u);
  EXPECT_EQ(vc_dispmanx_display_open(1), 0u);
  EXPECT_NE(vc_dispmanx_update_submit_sync(12345678), 0);
  DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
  EXPECT_NE(vc_dispmanx_element_change_source(u, 87654321, res), 0);
  EXPECT_EQ(vc_dispmanx_update_submit_sync(u), 0);
}

TEST_F(Compositor, LockedPixelsShowAfterUnlock) {
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGBA32, 8, 8, nullptr);
  full(1, res, 8, 8, FIXED, 255);
  vt::dispmanx::Pixels px;
  ASSERT_TRUE(vt::dispmanx::resource_lock(res, &px));
  ASSERT_EQ(px.width, 8);
  ASSERT_GE(px.pitch, 32);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = px.data + y * px.pitch + x * 4;
      p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;
    }
  vt::dispmanx::resource_unlock(res);
  expect_near(capture(), W / 2, H / 2, {10, 20, 30}, 0);
  EXPECT_FALSE(vt::dispmanx::resource_lock(res + 1000, &px));
}

// Several threads drive their own elements at once, as the overlay loop and the players do.
TEST_F(Compositor, ConcurrentUpdatesFromSeveralThreads) {
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<DISPMANX_RESOURCE_HANDLE_T> res;
  std::vector<DISPMANX_ELEMENT_HANDLE_T> el;
  for (int i = 0; i < kThreads; ++i) {
    res.push_back(solid(VC_IMAGE_RGBA32, 4, 4, {40 * i, 255, 0}));
    el.push_back(add(5 + i, res.back(), {0, 0, 4 << 16, 4 << 16}, {i * 10, 0, 10, H}, FIXED, 255));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        vt::dispmanx::Pixels px;
        if (!vt::dispmanx::resource_lock(res[i], &px)) ++failures;
        for (int y = 0; y < px.height; ++y)
          for (int x = 0; x < px.width; ++x) px.data[y * px.pitch + x * 4 + 2] = uint8_t(round);
        vt::dispmanx::resource_unlock(res[i]);
        DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
        if (vc_dispmanx_element_change_attributes(u, el[i], DISPMANX_ELEMENT_CHANGE_OPACITY, 0,
                                                  uint8_t(round == kRounds - 1 ? 255 : round * 3), nullptr, nullptr, 0,
                                                  DISPMANX_NO_ROTATE) != 0)
          ++failures;
        if (vc_dispmanx_update_submit_sync(u) != 0) ++failures;
        if (i == 0) capture();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Screen s = capture();
  for (int i = 0; i < kThreads; ++i) expect_near(s, i * 10 + 5, H / 2, {40 * i, 255, kRounds - 1}, 0);
}

// Resources in the screen's own layout (x8r8g8b8 words, the video renderer's) are shown as they
// are, whatever their padding byte holds.
TEST_F(Compositor, NativeLayoutResources) {
  constexpr int w = 8, h = 6;
  // Left half red, right half blue, padding byte 0x00 or 0x5a.
  auto make = [&] {
    DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, w, h, nullptr);
    EXPECT_NE(res, 0u);
    std::vector<uint32_t> px;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        px.push_back((x < w / 2 ? 0x00ff0000u : 0x000000ffu) | ((x + y) % 2 ? 0x5a000000u : 0));
    VC_RECT_T r{0, 0, w, h};
    EXPECT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_XRGB8888, w * 4, px.data(), &r), 0);
    return res;
  };
  struct Case {
    const char* name;
    VC_RECT_T dst;
    uint32_t opacity;
    int x, y;  // a screen pixel to check
    Rgb want;
  };
  const Case cases[] = {
      {"at its own size", {10, 10, w, h}, 255, 10, 10, {255, 0, 0}},
      {"at its own size, right half", {10, 10, w, h}, 255, 10 + w - 1, 10 + h - 1, {0, 0, 255}},
      {"partly off screen", {-3, -2, w, h}, 255, 0, 0, {255, 0, 0}},
      {"partly off screen, right half", {-3, -2, w, h}, 255, w - 4, 0, {0, 0, 255}},
      {"scaled over the screen", {0, 0, W, H}, 255, W - 1, H - 1, {0, 0, 255}},
      {"half opacity over green", {0, 0, w, h}, 128, 0, 0, {128, 127, 0}},
      {"outside it, green shows", {10, 10, w, h}, 255, 9, 9, {0, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    full(0, solid(VC_IMAGE_RGB888, 2, 2, {0, 255, 0}), 2, 2, FIXED, 255);
    add(1, make(), {0, 0, w << 16, h << 16}, c.dst, FIXED, c.opacity);
    expect_near(capture(), c.x, c.y, c.want, 1);
  }
}

// A resource reads as zero bytes until written, also when it reuses a deleted resource's block:
// shown unwritten, written in part, or locked.
TEST_F(Compositor, NewResourcesReadAsZero) {
  constexpr int w = 1024, h = 512;  // big enough for its block to be kept for reuse
  struct Case {
    const char* name;
    VC_IMAGE_TYPE_T type;
    uint32_t flags;
    enum { Unwritten, PartWritten, Locked } use;
    Rgb want;  // at (W - 1, H - 1): outside the written part
  };
  const Case cases[] = {
      {"opaque, unwritten", VC_IMAGE_RGB888, FIXED, Case::Unwritten, {0, 0, 0}},
      {"per-pixel alpha, unwritten", VC_IMAGE_RGBA32, MIX, Case::Unwritten, {0, 255, 0}},
      {"per-pixel alpha, written in part", VC_IMAGE_RGBA32, MIX, Case::PartWritten, {0, 255, 0}},
      {"native layout, written in part", VC_IMAGE_XRGB8888, FIXED, Case::PartWritten, {0, 0, 0}},
      {"native layout, locked", VC_IMAGE_XRGB8888, FIXED, Case::Locked, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bpp = c.type == VC_IMAGE_RGB888 ? 3 : 4;
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    full(0, solid(VC_IMAGE_RGB888, 2, 2, {0, 255, 0}), 2, 2, FIXED, 255);
    // A white picture of the same size, deleted: its block is kept for the next one.
    std::vector<uint8_t> white(size_t(w) * h * bpp, 0xff);
    DISPMANX_RESOURCE_HANDLE_T old = vc_dispmanx_resource_create(c.type, w, h, nullptr);
    VC_RECT_T all{0, 0, w, h};
    ASSERT_EQ(vc_dispmanx_resource_write_data(old, c.type, w * bpp, white.data(), &all), 0);
    ASSERT_EQ(vc_dispmanx_resource_delete(old), 0);

    DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(c.type, w, h, nullptr);
    ASSERT_NE(res, 0u);
    if (c.use == Case::PartWritten) {
      VC_RECT_T part{0, 0, w, h / 2};
      ASSERT_EQ(vc_dispmanx_resource_write_data(res, c.type, w * bpp, white.data(), &part), 0);
    } else if (c.use == Case::Locked) {
      vt::dispmanx::Pixels px;
      ASSERT_TRUE(vt::dispmanx::resource_lock(res, &px));
      bool zero = true;
      for (int y = 0; y < h && zero; ++y)
        for (int x = 0; x < w * bpp; ++x) zero = zero && px.data[size_t(y) * px.pitch + x] == 0;
      EXPECT_TRUE(zero) << "locked pixels of a new resource";
      vt::dispmanx::resource_unlock(res);
    }
    full(1, res, w, h, c.flags, 255);
    const Screen s = capture();
    expect_near(s, W - 1, H - 1, c.want, 0);
    if (c.use == Case::PartWritten) expect_near(s, 0, 0, {255, 255, 255}, 0);  // the written top half
  }
}

// A producer double-buffering native-layout pictures, as the video renderer does: every screen
// shows one picture whole, never one being written.
TEST_F(Compositor, DoubleBufferedNativePicturesAreNeverTorn) {
  using Clock = std::chrono::steady_clock;
  constexpr int w = 1280, h = 720;  // big enough for writing and composing to overlap
  vt::dispmanx::set_mode(w, h);
  DISPMANX_RESOURCE_HANDLE_T res[2] = {vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, w, h, nullptr),
                                       vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, w, h, nullptr)};
  DISPMANX_UPDATE_HANDLE_T first = vc_dispmanx_update_start(0);
  VC_RECT_T src{0, 0, w << 16, h << 16}, dst{0, 0, w, h};
  const DISPMANX_ELEMENT_HANDLE_T e =
      vc_dispmanx_element_add(first, display_, 1, &dst, res[0], &src, 0, nullptr, nullptr, DISPMANX_NO_ROTATE);
  ASSERT_EQ(vc_dispmanx_update_submit_sync(first), 0);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done) {
      last = vt::dispmanx::wait_frame(last, Clock::now() + std::chrono::milliseconds(200));
      const auto f = vt::dispmanx::last_frame();
      if (!f) continue;
      // Every picture: column 0 black (so it is not one flat colour), the rest one colour.
      for (int y = 0; y < f->height; ++y)
        for (int x = 1; x < f->width; ++x)
          if (f->pixels[size_t(y) * f->stride + x] != f->pixels[1]) {
            ++torn;
            y = f->height;
            break;
          }
      ++seen;
    }
  });
  constexpr int kFrames = 250;
  for (int i = 1; i <= kFrames; ++i) {
    const DISPMANX_RESOURCE_HANDLE_T back = res[i % 2];
    vt::dispmanx::Pixels px;
    ASSERT_TRUE(vt::dispmanx::resource_lock(back, &px, true));
    for (int y = 0; y < px.height; ++y)
      for (int x = 0; x < px.width; ++x)
        reinterpret_cast<uint32_t*>(px.data + size_t(y) * px.pitch)[x] = x == 0 ? 0 : uint32_t(i) * 0x010101u;
    vt::dispmanx::resource_unlock(back);
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    ASSERT_EQ(vc_dispmanx_element_change_source(u, e, back), 0);
    ASSERT_NE(vt::dispmanx::submit_async(u), 0u);  // no wait for the screen, as the renderer
  }
  const Screen s = capture();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
  expect_near(s, w / 2, h / 2, {kFrames, kFrames, kFrames}, 0);
}

// A playing picture under settled layers (overlay and dimmer, kept pre-composed by the
// compositor): every frame and every change of the settled layers shows at once and exactly.
TEST_F(Compositor, PicturesUnderSettledLayers) {
  // Video: left half grey level v, right half black. Overlay: left half white at alpha `oa`,
  // right half transparent. Dimmer: black at opacity `dim`.
  auto video_pixels = [](int v) {
    std::vector<uint8_t> px;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) px.insert(px.end(), 3, uint8_t(x < 4 ? v : 0));
    return px;
  };
  auto overlay_pixels = [](int oa) {
    std::vector<uint8_t> px;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) px.insert(px.end(), {255, 255, 255, uint8_t(x < 4 ? oa : 0)});
    return px;
  };
  VC_RECT_T rect{0, 0, 8, 4};
  DISPMANX_RESOURCE_HANDLE_T video = vc_dispmanx_resource_create(VC_IMAGE_RGB888, 8, 4, nullptr);
  DISPMANX_RESOURCE_HANDLE_T overlay = vc_dispmanx_resource_create(VC_IMAGE_RGBA32, 8, 4, nullptr);
  auto write = [&](DISPMANX_RESOURCE_HANDLE_T r, VC_IMAGE_TYPE_T type, const std::vector<uint8_t>& px) {
    ASSERT_EQ(vc_dispmanx_resource_write_data(r, type, type == VC_IMAGE_RGB888 ? 24 : 32,
                                              const_cast<uint8_t*>(px.data()), &rect),
              0);
  };
  write(video, VC_IMAGE_RGB888, video_pixels(100));
  write(overlay, VC_IMAGE_RGBA32, overlay_pixels(128));
  full(0, solid(VC_IMAGE_RGB888, 2, 2, {0, 0, 255}), 2, 2, FIXED, 255);  // rear wash, hidden
  const DISPMANX_ELEMENT_HANDLE_T ve = full(5, video, 8, 4, FIXED, 255);
  const DISPMANX_ELEMENT_HANDLE_T oe = add(65532, overlay, {0, 0, 8 << 16, 4 << 16}, {0, 0, W, H}, MIX, 255);
  const DISPMANX_ELEMENT_HANDLE_T de = full(65535, solid(VC_IMAGE_RGB888, 2, 2, {0, 0, 0}), 2, 2, FIXED, 64);
  auto change = [&](DISPMANX_ELEMENT_HANDLE_T e, uint32_t flags, int32_t layer, uint8_t opacity) {
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    ASSERT_EQ(
        vc_dispmanx_element_change_attributes(u, e, flags, layer, opacity, nullptr, nullptr, 0, DISPMANX_NO_ROTATE), 0);
    ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
  };
  struct State {
    int v = 100, oa = 128, dim = 64;
    bool overlay_below_video = false;
  } st;
  auto expect_screen = [&](const char* what) {
    SCOPED_TRACE(what);
    const double a = st.overlay_below_video ? 0 : st.oa / 255.0, d = st.dim / 255.0;
    const int left = int(std::lround((st.v * (1 - a) + 255 * a) * (1 - d)));
    const Screen s = capture();
    expect_near(s, 2, H / 2, {left, left, left}, 3);
    expect_near(s, W - 3, H / 2, {0, 0, 0}, 1);
  };
  // Frames of the video: the overlay and dimmer settle after a few and are pre-composed.
  for (int f = 0; f < 16; ++f) {
    st.v = 60 + f * 10;
    write(video, VC_IMAGE_RGB888, video_pixels(st.v));
    expect_screen("video frame");
  }
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"overlay pixels rewritten", [&] { write(overlay, VC_IMAGE_RGBA32, overlay_pixels(st.oa = 200)); }},
      {"overlay opacity", [&] { change(oe, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, 255); }},
      {"dimmer opacity", [&] { change(de, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, uint8_t(st.dim = 128)); }},
      {"overlay moved below the video",
       [&] {
         st.overlay_below_video = true;
         change(oe, DISPMANX_ELEMENT_CHANGE_LAYER, 1, 255);
       }},
      {"video opacity", [&] { change(ve, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, 255); }},
  };
  for (const Step& step : steps) {
    step.act();
    expect_screen(step.name);
    // Again after the changed layer has settled, under a playing video.
    for (int f = 0; f < 12; ++f) {
      st.v = 40 + f * 15;
      write(video, VC_IMAGE_RGB888, video_pixels(st.v));
      expect_screen(step.name);
    }
  }
}

// Changes under an opaque full-screen layer cannot be seen: they compose no new screen. Anything
// that lets them show does.
TEST_F(Compositor, ChangesNobodyCanSeeComposeNothing) {
  struct Case {
    const char* name;
    VC_IMAGE_TYPE_T top_type;  // RGB888 noise, or one colour (a flat layer)
    bool flat;
    VC_RECT_T top_dest;
    uint8_t top_opacity;
    bool composes;
  };
  const Case cases[] = {
      {"opaque picture over all", VC_IMAGE_RGB888, false, {0, 0, W, H}, 255, false},
      {"opaque flat colour over all", VC_IMAGE_RGB888, true, {0, 0, W, H}, 255, false},
      {"picture at opacity 254", VC_IMAGE_RGB888, false, {0, 0, W, H}, 254, true},
      {"picture not over all", VC_IMAGE_RGB888, false, {1, 0, W - 1, H}, 255, true},
      {"picture with per-pixel alpha", VC_IMAGE_RGBA32, false, {0, 0, W, H}, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    DISPMANX_RESOURCE_HANDLE_T below = solid(VC_IMAGE_RGB888, 4, 4, {255, 0, 0});
    full(1, below, 4, 4, FIXED, 255);
    const int bpp = c.top_type == VC_IMAGE_RGB888 ? 3 : 4;
    std::vector<uint8_t> px(size_t(4) * 4 * bpp, 90);
    if (!c.flat)
      for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37);
    DISPMANX_RESOURCE_HANDLE_T top = vc_dispmanx_resource_create(c.top_type, 4, 4, nullptr);
    VC_RECT_T r{0, 0, 4, 4};
    ASSERT_EQ(vc_dispmanx_resource_write_data(top, c.top_type, 4 * bpp, px.data(), &r), 0);
    add(2, top, {0, 0, 4 << 16, 4 << 16}, c.top_dest, c.top_type == VC_IMAGE_RGBA32 ? MIX : FIXED, c.top_opacity);
    const uint64_t before = vt::dispmanx::last_frame()->number;
    const Screen shown = capture();
    for (const Rgb& colour : {Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{255, 255, 0}}) {
      std::vector<uint8_t> fill;
      for (int i = 0; i < 16; ++i) fill.insert(fill.end(), {uint8_t(colour.r), uint8_t(colour.g), uint8_t(colour.b)});
      ASSERT_EQ(vc_dispmanx_resource_write_data(below, VC_IMAGE_RGB888, 12, fill.data(), &r), 0);
      const Screen s = capture();
      if (!c.composes) {
        EXPECT_EQ(s.rgb, shown.rgb);
      }
    }
    const uint64_t after = vt::dispmanx::last_frame()->number;
    if (c.composes)
      EXPECT_EQ(after, before + 3) << "every change shows";
    else
      EXPECT_EQ(after, before) << "nothing new to show";
  }
}

// Writes colour `c` over all of a w x h resource of `type` (RGB888 or XRGB8888, the padding byte
// 0xff as a video frame has it), through write_data or through a lock, or over one pixel at (x, y).
// A whole XRGB8888 write marks pixel (1, 1) white, so that the picture is not one flat colour.
void paint(DISPMANX_RESOURCE_HANDLE_T res, VC_IMAGE_TYPE_T type, int w, int h, Rgb c, bool lock, int x = -1,
           int y = -1) {
  const int bpp = type == VC_IMAGE_RGB888 ? 3 : 4;
  VC_RECT_T r = x < 0 ? VC_RECT_T{0, 0, w, h} : VC_RECT_T{x, y, 1, 1};
  std::vector<uint8_t> px;
  for (int i = 0; i < r.width * r.height; ++i) {
    const Rgb p = bpp == 4 && x < 0 && i == w + 1 ? Rgb{255, 255, 255} : c;
    if (bpp == 3)
      px.insert(px.end(), {uint8_t(p.r), uint8_t(p.g), uint8_t(p.b)});
    else
      px.insert(px.end(), {uint8_t(p.b), uint8_t(p.g), uint8_t(p.r), 0xff});
  }
  if (!lock) {
    ASSERT_EQ(vc_dispmanx_resource_write_data(res, type, r.width * bpp, px.data(), &r), 0);
    return;
  }
  vt::dispmanx::Pixels p;
  ASSERT_TRUE(vt::dispmanx::resource_lock(res, &p, x < 0));
  for (int row = 0; row < r.height; ++row)
    std::memcpy(p.data + size_t(r.y + row) * p.pitch + size_t(r.x) * bpp, px.data() + size_t(row) * r.width * bpp,
                size_t(r.width) * bpp);
  vt::dispmanx::resource_unlock(res);
}

// A picture for the frame tap: composed (RGB888, 4 x 4, scaled) or shown as it is (XRGB8888 at the
// screen's size), written through write_data or a lock.
struct TapCase {
  const char* name;
  VC_IMAGE_TYPE_T type;
  bool lock;
  int width() const { return type == VC_IMAGE_RGB888 ? 4 : W; }
  int height() const { return type == VC_IMAGE_RGB888 ? 4 : H; }
};

DISPMANX_RESOURCE_HANDLE_T Compositor::show_tap_picture(const TapCase& k, Rgb c) {
  vt::dispmanx::reset_for_test();
  vt::dispmanx::set_mode(W, H);
  DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(k.type, k.width(), k.height(), nullptr);
  EXPECT_NE(res, 0u);
  paint(res, k.type, k.width(), k.height(), c, k.lock);
  full(1, res, k.width(), k.height(), FIXED, 255);
  return res;
}

// The frame tap: the composed screen as shown, immutable while held, and a wait for the next one.
// A full-screen picture in the screen's layout with nothing over it is shown as it is: its writers
// (whole or in part, written or locked) then leave the held screen alone.
TEST_F(Compositor, FrameTapShowsTheScreenAndWaitsForTheNext) {
  using Clock = std::chrono::steady_clock;
  const TapCase cases[] = {
      {"RGB888, composed", VC_IMAGE_RGB888, false},
      {"XRGB8888 shown as it is, written", VC_IMAGE_XRGB8888, false},
      {"XRGB8888 shown as it is, locked", VC_IMAGE_XRGB8888, true},
  };
  for (const TapCase& k : cases) {
    SCOPED_TRACE(k.name);
    const int rw = k.width(), rh = k.height();
    DISPMANX_RESOURCE_HANDLE_T res = show_tap_picture(k, {255, 0, 0});
    const auto held = vt::dispmanx::last_frame();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->width, W);
    ASSERT_EQ(held->height, H);
    ASSERT_GE(held->stride, W);
    ASSERT_TRUE(held->pixels);
    auto at = [](const vt::dispmanx::ComposedFrame& f, int x, int y) {
      return f.pixels[size_t(y) * f.stride + x] & 0xffffff;
    };
    for (int y : {0, H / 2, H - 1})
      for (int x : {0, W / 2, W - 1}) EXPECT_EQ(at(*held, x, y), 0xff0000u) << x << "," << y;
    const uint64_t first = held->number;

    EXPECT_EQ(vt::dispmanx::wait_frame(first, Clock::now() + std::chrono::milliseconds(50)), first)
        << "nothing changed, so the wait ends at its deadline";

    std::atomic<uint64_t> woke{0};
    std::thread waiter([&] { woke = vt::dispmanx::wait_frame(first, Clock::now() + std::chrono::seconds(30)); });
    const Rgb colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {9, 9, 9}};
    for (const Rgb& c : colours) {
      paint(res, k.type, rw, rh, c, k.lock);
      capture();  // shown
    }
    waiter.join();
    EXPECT_GT(woke.load(), first);
    auto now = vt::dispmanx::last_frame();
    ASSERT_TRUE(now);
    EXPECT_GE(now->number, first + 1);
    EXPECT_GE(now->shown, held->shown);
    EXPECT_EQ(at(*now, 0, 0), 0x090909u);
    // A write of one pixel keeps the rest of the picture, though the screen showing it is held.
    paint(res, k.type, rw, rh, {1, 2, 3}, k.lock, 0, 0);
    capture();
    const auto after = vt::dispmanx::last_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(at(*after, 0, 0), 0x010203u);
    EXPECT_EQ(at(*after, W - 1, H - 1), 0x090909u);
    EXPECT_EQ(at(*now, 0, 0), 0x090909u) << "the held screen changed";
    // The held frames were never written again.
    EXPECT_EQ(held->number, first);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        if (k.type == VC_IMAGE_RGB888 || x != 1 || y != 1) {
          ASSERT_EQ(at(*held, x, y), 0xff0000u) << x << "," << y;
        }
      }
    }
    EXPECT_EQ(at(*held, 1, 1), k.type == VC_IMAGE_RGB888 ? 0xff0000u : 0xffffffu);
  }
}

// A held screen keeps its picture when the picture goes (resource deleted, element removed, in
// either order) and new pictures of its size are made, written and shown: their blocks, and the
// screens showing them, never reuse a block a held screen shows.
TEST_F(Compositor, HeldScreenOutlivesItsPicture) {
  struct Case {
    TapCase picture;
    bool delete_first;
  };
  const Case cases[] = {
      {{"RGB888, composed; removed, then deleted", VC_IMAGE_RGB888, false}, false},
      {{"RGB888, composed; deleted, then removed", VC_IMAGE_RGB888, false}, true},
      {{"XRGB8888 shown as it is; removed, then deleted", VC_IMAGE_XRGB8888, true}, false},
      {{"XRGB8888 shown as it is; deleted, then removed", VC_IMAGE_XRGB8888, true}, true},
  };
  for (const Case& c : cases) {
    const TapCase& k = c.picture;
    SCOPED_TRACE(k.name);
    const int rw = k.width(), rh = k.height();
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(k.type, rw, rh, nullptr);
    paint(res, k.type, rw, rh, {255, 0, 0}, k.lock);
    DISPMANX_ELEMENT_HANDLE_T e = full(1, res, rw, rh, FIXED, 255);
    const auto held = vt::dispmanx::last_frame();
    ASSERT_TRUE(held);
    auto pixels_of = [](const vt::dispmanx::ComposedFrame& f) {
      std::vector<uint32_t> out;
      for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) out.push_back(f.pixels[size_t(y) * f.stride + x] & 0xffffff);
      return out;
    };
    const std::vector<uint32_t> before = pixels_of(*held);
    ASSERT_EQ(before[size_t(H / 2) * W + W / 2], 0xff0000u);
    for (int i = 1; i <= 4; ++i) {
      if (c.delete_first) {
        ASSERT_EQ(vc_dispmanx_resource_delete(res), 0);
      }
      DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
      ASSERT_EQ(vc_dispmanx_element_remove(u, e), 0);
      ASSERT_EQ(vc_dispmanx_update_submit_sync(u), 0);
      if (!c.delete_first) {
        ASSERT_EQ(vc_dispmanx_resource_delete(res), 0);
      }
      res = vc_dispmanx_resource_create(k.type, rw, rh, nullptr);
      ASSERT_NE(res, 0u);
      paint(res, k.type, rw, rh, {0, i * 50, 0}, k.lock);
      e = full(1, res, rw, rh, FIXED, 255);
      expect_near(capture(), W / 2, H / 2, {0, i * 50, 0}, 0);
    }
    EXPECT_TRUE(pixels_of(*held) == before) << "the held screen changed";
  }
}

// Readers on other threads see whole compositions only, in rising order, while the screen changes.
TEST_F(Compositor, FrameTapReadersSeeWholeFrames) {
  using Clock = std::chrono::steady_clock;
  // The second: the screen is the picture's own block, rewritten through a lock while held.
  const TapCase cases[] = {{"RGB888, composed", VC_IMAGE_RGB888, false},
                           {"XRGB8888 shown as it is", VC_IMAGE_XRGB8888, true}};
  for (const TapCase& k : cases) {
    SCOPED_TRACE(k.name);
    const int rw = k.width(), rh = k.height();
    DISPMANX_RESOURCE_HANDLE_T res = show_tap_picture(k, {0, 0, 0});
    constexpr int kReaders = 2, kChanges = 40;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, out_of_order{0}, seen{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&] {
        uint64_t last = 0;
        while (!done) {
          vt::dispmanx::wait_frame(last, Clock::now() + std::chrono::milliseconds(200));
          const auto f = vt::dispmanx::last_frame();
          if (!f || f->number == last) continue;
          if (f->number < last) ++out_of_order;
          last = f->number;
          const uint32_t want = f->pixels[0] & 0xffffff;
          for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x)
              if ((x != 1 || y != 1) && (f->pixels[size_t(y) * f->stride + x] & 0xffffff) != want) {
                ++torn;
                y = f->height;
                break;
              }
          ++seen;
        }
      });
    for (int i = 1; i <= kChanges; ++i) {
      paint(res, k.type, rw, rh, {i * 5, i * 5, i * 5}, k.lock);
      capture();
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_GT(seen, 0);
  }
}

// ---- Snapshots

namespace fs = std::filesystem;

// A fresh folder under the test's temporary folder.
fs::path fresh_folder(const char* name) {
  const fs::path dir =
      fs::temp_directory_path() / (std::string("vt_snapshot_") + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The PNG at `p` as RGB, or empty.
Screen load_png(const fs::path& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Screen s;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return s;
  img.format = PNG_FORMAT_RGB;
  s.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, s.rgb.data(), 0, nullptr)) return Screen{};
  s.width = int(img.width);
  s.height = int(img.height);
  return s;
}

// A full-screen picture of noise (so its PNG is several kB) with a known pixel at (0, 0).
class Snapshot : public Compositor {
 protected:
  void SetUp() override {
    Compositor::SetUp();
    std::vector<uint8_t> px(size_t(W) * H * 3);
    uint32_t v = 12345;
    for (auto& b : px) b = uint8_t((v = v * 1103515245 + 12345) >> 16);
    px[0] = 10, px[1] = 200, px[2] = 30;
    DISPMANX_RESOURCE_HANDLE_T res = vc_dispmanx_resource_create(VC_IMAGE_RGB888, W, H, nullptr);
    VC_RECT_T r{0, 0, W, H};
    ASSERT_EQ(vc_dispmanx_resource_write_data(res, VC_IMAGE_RGB888, W * 3, px.data(), &r), 0);
    res_ = res;
    element_ = full(1, res, W, H, FIXED, 255);
    screen_ = capture();
  }
  DISPMANX_RESOURCE_HANDLE_T res_ = 0;
  DISPMANX_ELEMENT_HANDLE_T element_ = 0;
  Screen screen_;
};

TEST_F(Snapshot, WritesTheScreenThroughAFreshFileOnly) {
  struct Case {
    const char* name;
    bool link_at_old_temp_name;  // a link planted where the temporary file used to be
    bool target_is_link;
  };
  const Case cases[] = {
      {"plain folder", false, false},
      {"link planted at the temporary name", true, false},
      {"target is a link", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_folder("write");
    const fs::path target = dir / "screen.png", victim = dir / "victim";
    { std::ofstream(victim) << "precious"; }
    if (c.link_at_old_temp_name) fs::create_symlink(victim, dir / "screen.png.tmp");
    if (c.target_is_link) fs::create_symlink(victim, target);
    ASSERT_TRUE(vt::dispmanx::write_snapshot(target.string()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(target));
    const Screen s = load_png(target);
    ASSERT_EQ(s.width, W);
    ASSERT_EQ(s.height, H);
    EXPECT_EQ(s.rgb, screen_.rgb);
    std::vector<std::string> want = {"screen.png", "victim"};
    if (c.link_at_old_temp_name) want.insert(want.begin() + 1, "screen.png.tmp");
    EXPECT_EQ(names_in(dir), want) << "nothing else left in the folder";
    fs::remove_all(dir);
  }
}

// A full disk (writes refused past a size) or a missing folder: one line, the old picture kept,
// no temporary file left.
TEST_F(Snapshot, FailureGivesOneLineAndLeavesNoPartialFile) {
  struct Case {
    const char* name;
    bool full_disk;
    bool folder_exists;
  };
  const Case cases[] = {{"full disk", true, true}, {"missing folder", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_folder("fail");
    const fs::path target = (c.folder_exists ? dir : dir / "gone") / "screen.png";
    if (c.folder_exists) std::ofstream(target) << "old picture";
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto saved_xfsz = signal(SIGXFSZ, SIG_IGN);
    if (c.full_disk) {
      rlimit small = saved;
      small.rlim_cur = 1000;  // the noise picture's PNG is several times larger
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ::testing::internal::CaptureStderr();
    const bool ok = vt::dispmanx::write_snapshot(target.string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_xfsz);
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("display: cannot write snapshot " + target.string()), std::string::npos) << err;
    if (c.folder_exists) {
      EXPECT_EQ(read_file(target), "old picture");
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"screen.png"});
    }
    fs::remove_all(dir);
  }
}

// Requests from threads and from a SIGUSR1 storm coalesce into few snapshots; the process and
// its threads carry on. After discard_partial_snapshot nothing more is written.
TEST_F(Snapshot, RequestsCoalesceAndEndWithTheDiscard) {
  using Clock = std::chrono::steady_clock;
  const fs::path dir = fresh_folder("requests");
  const fs::path target = dir / "screen.png";
  ASSERT_TRUE(vt::dispmanx::start_output(vt::dispmanx::Output::Headless, target.string()));
  // Until the worker has taken every request so far (and at least one above `above`).
  auto wait_done = [](uint64_t above) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((vt::dispmanx::snapshots_done() <= above || !vt::dispmanx::snapshots_idle()) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return vt::dispmanx::snapshots_done();
  };
  const uint64_t before = vt::dispmanx::snapshots_done();
  // Holding the shown picture's pixels keeps the compositor from showing a change, so the worker
  // waits inside its first snapshot while the storm asks for more.
  vt::dispmanx::Pixels px;
  ASSERT_TRUE(vt::dispmanx::resource_lock(res_, &px));
  DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
  ASSERT_EQ(vc_dispmanx_element_change_attributes(u, element_, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, 255, nullptr,
                                                  nullptr, 0, DISPMANX_NO_ROTATE),
            0);
  ASSERT_NE(vt::dispmanx::submit_async(u), 0u);
  // In the player one thread takes SIGUSR1 and asks for a snapshot; a handler does it here.
  struct sigaction sa {};
  sa.sa_handler = [](int) { vt::dispmanx::request_snapshot(); };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  std::thread storm([] {
    for (int i = 0; i < 1000; ++i) ::kill(::getpid(), SIGUSR1);
  });
  for (int i = 0; i < 1000; ++i) vt::dispmanx::request_snapshot();
  storm.join();
  vt::dispmanx::resource_unlock(res_);
  const uint64_t first = wait_done(before);
  ASSERT_GT(first, before) << "no snapshot after 2000 requests";
  // One more request ends after everything the storm asked for.
  vt::dispmanx::request_snapshot();
  const uint64_t after = wait_done(first);
  ASSERT_GT(after, first);
  EXPECT_LE(after - before, 3u) << "requests made while one is pending coalesce";
  EXPECT_EQ(load_png(target).rgb, screen_.rgb);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"screen.png"});

  vt::dispmanx::discard_partial_snapshot();
  fs::remove(target);
  vt::dispmanx::request_snapshot();
  wait_done(after);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{}) << "no snapshot once the process is ending";
  fs::remove_all(dir);
}

// The service watchdog's view of the compositor: a still screen composes nothing, yet a prompt
// is answered with a pass of the compositor's own thread, and no composition.
TEST(CompositorProgress, APromptIsAPassAndComposesNothing) {
  vt::dispmanx::reset_for_test();
  const uint64_t compositions = vt::dispmanx::composition_counters().compositions;
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = vt::dispmanx::compositor_passes();
    vt::dispmanx::prompt_compositor();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (vt::dispmanx::compositor_passes() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(vt::dispmanx::compositor_passes(), before) << "round " << round;
  }
  EXPECT_EQ(vt::dispmanx::composition_counters().compositions, compositions);
}

}  // namespace
