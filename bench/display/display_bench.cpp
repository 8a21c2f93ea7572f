// Display figures: composition rate (band by band against whole-screen pixman passes), the cost of
// an opacity change, the CPU of a still scene, and a PNG overlay change from decode to screen.
// Plain timed program: it measures process CPU time as well as wall time.
#include <pthread.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "defines.h"
#include "dim_color.h"
#include "dispmanx/dispmanx.h"
#include "dispmanx/blend.h"
#include "dispmanx/renderer.h"
#include "io/board.h"
#include "media_png.h"
#include "overlay_layers.h"
#include "png_overlay.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vt::dispmanx;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

constexpr int W = 1920, H = 1080;

// A picture with detail everywhere (so nothing is uniform) and, for RGBA, varying alpha.
std::vector<uint8_t> picture(int bpp, int seed) {
  std::vector<uint8_t> px(size_t(W) * H * bpp);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &px[(size_t(y) * W + x) * bpp];
      p[0] = uint8_t(x + seed);
      p[1] = uint8_t(y * 3 + seed);
      p[2] = uint8_t((x ^ y) + seed);
      if (bpp == 4) p[3] = uint8_t((x / 8 + y / 8) * 16);
    }
  return px;
}

struct Stack {
  Content wash, pic1, pic2, png, dim;
  std::vector<Layer> layers;
};

void build_stack(Stack* s) {
  std::vector<uint8_t> column(48 * 1088, 0);
  for (int y = 0; y < 1080; ++y) column[size_t(y) * 48] = 200, column[size_t(y) * 48 + 1] = 40;
  build_content(&s->wash, {VC_IMAGE_RGB888, column.data(), 48, 1, 1080}, AlphaUse::Ignore,
                {0, 0, 1 << 16, 1080 << 16}, {0, 0, W, H}, W, H);
  auto p1 = picture(3, 0), p2 = picture(3, 77);
  auto png = picture(4, 5);
  build_content(&s->pic1, {VC_IMAGE_RGB888, p1.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                {0, 0, W, H}, W, H);
  build_content(&s->pic2, {VC_IMAGE_RGB888, p2.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                {0, 0, W, H}, W, H);
  build_content(&s->png, {VC_IMAGE_RGBA32, png.data(), W * 4, W, H}, AlphaUse::Straight, {0, 0, W << 16, H << 16},
                {0, 0, W, H}, W, H);
  std::vector<uint8_t> dim(size_t(W) * 2 * H, 0);
  build_content(&s->dim, {VC_IMAGE_RGB565, dim.data(), W * 2, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                {0, 0, W, H}, W, H);
  s->layers = {{&s->wash, 200}, {&s->pic1, 180}, {&s->pic2, 100}, {&s->png, 200}, {&s->dim, 60}};
}

template <typename F>
double per_frame_ms(F&& f, int frames) {
  f();  // warm
  const double c0 = cpu_seconds();
  for (int i = 0; i < frames; ++i) f();
  return (cpu_seconds() - c0) * 1000.0 / frames;
}

void composition() {
  Stack s;
  build_stack(&s);
  Frame frame;
  frame.resize(W, H);
  std::printf("Composition, 1920x1080: wash 200, picture 180, picture 100, PNG (per-pixel alpha) 200, dimmer 60\n");
  const int frames = 300;
  const double whole = per_frame_ms([&] { compose_whole_passes(&frame, s.layers); }, frames);
  std::printf("  pixman whole-screen passes: %.2f ms/frame = %.0f frames/s\n", whole, 1000.0 / whole);
  for (int band : {8, 16, 32, 64}) {
    const double t = per_frame_ms([&] { compose_pixman(&frame, s.layers, band); }, frames);
    std::printf("  pixman band by band, %2d rows: %.2f ms/frame = %.0f frames/s\n", band, t, 1000.0 / t);
  }
  const double ours = per_frame_ms([&] { compose(&frame, s.layers); }, frames);
  std::printf("  compositor (%s): %.2f ms/frame = %.0f frames/s\n",
              vt::dispmanx::blend::available() ? "AVX2 row kernels, row by row" : "pixman bands", ours, 1000.0 / ours);
  // A new video frame: its resource's content is converted for the element again.
  auto rgba = picture(4, 3), rgb = picture(3, 3);
  Content c;
  const double video = per_frame_ms([&] {
    build_content(&c, {VC_IMAGE_RGBA32, rgba.data(), W * 4, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                  {0, 0, W, H}, W, H);
  }, 50);
  const double video_rgb = per_frame_ms([&] {
    build_content(&c, {VC_IMAGE_RGB888, rgb.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                  {0, 0, W, H}, W, H);
  }, 50);
  const double scaled = per_frame_ms([&] {
    build_content(&c, {VC_IMAGE_RGBA32, rgba.data(), W * 4, 1280, 720}, AlphaUse::Ignore,
                  {0, 0, 1280 << 16, 720 << 16}, {0, 0, W, H}, W, H);
  }, 20);
  std::printf("  new content for a full-screen element: RGBA32 %.2f ms, RGB888 %.2f ms, RGBA32 1280x720 scaled %.2f ms\n",
              video, video_rgb, scaled);
  // Single-layer costs, for scale.
  const double pic = per_frame_ms([&] { compose_whole_passes(&frame, {{&s.pic1, 180}}); }, frames);
  const double flat = per_frame_ms([&] { compose_whole_passes(&frame, {{&s.pic1, 255}, {&s.dim, 60}}); }, frames);
  std::printf("  one whole-screen picture pass at opacity 180: %.2f ms; opaque copy + one flat pass: %.2f ms\n", pic,
              flat);
}

// Through the compositor and its thread, on the same five-layer scene: an opacity change, and a
// still scene.
void compositor_thread() {
  reset_for_test();
  set_mode(W, H);
  const DISPMANX_DISPLAY_HANDLE_T d = vc_dispmanx_display_open(0);
  auto add = [&](VC_IMAGE_TYPE_T type, const void* px, int w, int h, int pitch, int32_t layer, uint32_t flags,
                 uint32_t opacity) {
    DISPMANX_RESOURCE_HANDLE_T r = vc_dispmanx_resource_create(type, uint32_t(w), uint32_t(h), nullptr);
    VC_RECT_T rect{0, 0, w, h}, src{0, 0, w << 16, h << 16}, dst{0, 0, W, H};
    vc_dispmanx_resource_write_data(r, type, pitch, const_cast<void*>(px), &rect);
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    VC_DISPMANX_ALPHA_T a{DISPMANX_FLAGS_ALPHA_T(flags), opacity, 0};
    DISPMANX_ELEMENT_HANDLE_T e =
        vc_dispmanx_element_add(u, d, layer, &dst, r, &src, 0, &a, nullptr, DISPMANX_NO_ROTATE);
    vc_dispmanx_update_submit_sync(u);
    return e;
  };
  const uint32_t fixed = DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS;
  std::vector<uint8_t> column(48 * 1088, 0);
  for (int y = 0; y < 1080; ++y) column[size_t(y) * 48] = 200, column[size_t(y) * 48 + 1] = 40;
  auto p1 = picture(3, 0), p2 = picture(3, 77), png = picture(4, 5);
  std::vector<uint8_t> dim(size_t(W) * 2 * H, 0);
  add(VC_IMAGE_RGB888, column.data(), 1, 1080, 48, 0, fixed, 200);
  add(VC_IMAGE_RGB888, p1.data(), W, H, W * 3, 5, fixed, 180);
  add(VC_IMAGE_RGB888, p2.data(), W, H, W * 3, 6, fixed, 100);
  const DISPMANX_ELEMENT_HANDLE_T overlay =
      add(VC_IMAGE_RGBA32, png.data(), W, H, W * 4, 65532, DISPMANX_FLAGS_ALPHA_FROM_SOURCE | DISPMANX_FLAGS_ALPHA_MIX, 200);
  add(VC_IMAGE_RGB565, dim.data(), W, H, W * 2, 65535, fixed, 60);
  capture();

  // Opacity changes: contents are not rebuilt, each change costs one composition.
  const int changes = 120;
  double c0 = cpu_seconds();
  auto t0 = Clock::now();
  for (int i = 0; i < changes; ++i) {
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    vc_dispmanx_element_change_attributes(u, overlay, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, uint8_t(100 + i), nullptr,
                                          nullptr, 0, DISPMANX_NO_ROTATE);
    vc_dispmanx_update_submit_sync(u);
  }
  const double cpu_per_change = (cpu_seconds() - c0) * 1000.0 / changes;
  const double wall_per_change = ms_since(t0) / changes;
  std::printf("Opacity change of the PNG layer in that scene, through submit_sync (60 Hz output):\n");
  std::printf("  CPU %.2f ms per change (all threads), wall %.1f ms per change\n", cpu_per_change, wall_per_change);

  // Still scene: nothing changes for 3 s.
  c0 = cpu_seconds();
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double still = (cpu_seconds() - c0) / (ms_since(t0) / 1000.0) * 100.0;
  std::printf("Still scene: %.3f %% of one core\n", still);
}

// A 1920x1080 RGBA PNG chosen on the console, from the loader's decode to the composed screen.
void png_change() {
  const std::string root = std::filesystem::temp_directory_path() / ("vt-display-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/usb/png");
  std::string error;
  if (!vt::media::make_internal_png(root + "/image", &error)) {
    std::printf("PNG change: %s\n", error.c_str());
    return;
  }
  // A logo-like picture: transparent ground, shapes, a gradient band with partial alpha.
  vt::media::Picture pic(W, H, vt::media::Rgba{0, 0, 0, 0});
  for (int y = 200; y < 880; ++y)
    for (int x = 300; x < 1620; ++x) {
      uint8_t* p = pic.at(x, y);
      p[0] = uint8_t(x / 6), p[1] = uint8_t(y / 4), p[2] = uint8_t(255 - x / 8), p[3] = uint8_t(128 + (x + y) % 128);
    }
  pic.fill_rect(100, 100, 400, 200, vt::media::Rgba{255, 255, 255, 255});
  vt::media::write_png(root + "/usb/png/007_logo.png", pic, vt::media::PngKind::Rgba);
  vt::media::write_png(root + "/usb/png/008_logo.png", pic, vt::media::PngKind::Rgba);
  io::Config c;
  c.root = root;
  c.usb = root + "/usb";
  io::reset_for_test(c);
  io::mount("/dev/sda1", "/vistrane", "vfat", 0, nullptr);
  reset_for_test();
  std::fflush(stdout);
  // The modules print their lines; keep the figures readable.
  FILE* saved = stdout;
  FILE* devnull = std::fopen("/dev/null", "w");
  stdout = devnull;
  dim_color_init();
  OverlayLoopState loop;
  overlay_pass(OverlayVariant::V1080, &loop);
  std::vector<double> times;
  for (int i = 0; i < 6; ++i) {
    pthread_mutex_lock(&dmx_mutex);
    png_select = uint8_t(i % 2 ? 8 : 7);
    png_alpha = 255;
    pthread_mutex_unlock(&dmx_mutex);
    const auto t0 = Clock::now();
    png_loader_pass(OverlayVariant::V1080);
    overlay_pass(OverlayVariant::V1080, &loop);
    capture();
    times.push_back(ms_since(t0));
  }
  stdout = saved;
  std::fclose(devnull);
  std::sort(times.begin(), times.end());
  std::printf("PNG overlay change 1920x1080 RGBA (decode, write, switch, compose): median %.1f ms, worst %.1f ms\n",
              times[times.size() / 2], times.back());
  std::filesystem::remove_all(root);
}

}  // namespace

int main() {
  composition();
  compositor_thread();
  png_change();
  return 0;
}
