// Display figures: composition rate (band by band against whole-screen pixman passes), the cost of
// an opacity change, the CPU of a still scene, a PNG overlay change from decode to screen, and the
// compositor's memory traffic per composed frame against a Pi-4-class board's bandwidth.
// `vistrane-bench-display window` shows the opacity changes in a window instead (a display server
// is needed, e.g. xvfb-run -a).
// Plain timed program: it measures process CPU time as well as wall time.
#include <dirent.h>
#include <png.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "defines.h"
#include "dim_color.h"
#include "dispmanx/blend.h"
#include "dispmanx/dispmanx.h"
#include "dispmanx/renderer.h"
#include "dispmanx/snapshot.h"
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

// CPU seconds so far of the GL driver's threads (Mesa's llvmpipe here), found by their names in
// /proc/self/task.
double gl_driver_cpu_seconds() {
  double total = 0;
  static const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    char name[32] = {};
    if (FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
      if (!std::fgets(name, sizeof name, f)) name[0] = 0;
      std::fclose(f);
    }
    static const char* const kDriver[] = {"llvmpipe", "lp:", "gallium", "glthread", "v3d", "mesa", "disk$", "gdrv"};
    bool driver = false;
    for (const char* k : kDriver) driver = driver || std::strncmp(name, k, std::strlen(k)) == 0;
    if (!driver) continue;
    char buf[1024];
    size_t n = 0;
    if (FILE* f = std::fopen((dir + "/stat").c_str(), "r")) {
      n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
    }
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      total += double(ut + st) / tick;
  }
  closedir(d);
  return total;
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
  build_content(&s->wash, {VC_IMAGE_RGB888, column.data(), 48, 1, 1080}, AlphaUse::Ignore, {0, 0, 1 << 16, 1080 << 16},
                {0, 0, W, H}, W, H);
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
  std::printf("  compositor (%s): %.2f ms/frame = %.0f frames/s (%.2fx the pixman whole-screen passes)\n",
              vt::dispmanx::blend::available() ? "AVX2 row kernels, row by row" : "pixman bands", ours, 1000.0 / ours,
              whole / ours);
  // A video frame under unchanged layers: the front wash, the PNG and the dimmer are kept
  // pre-composed as one layer, so the frame is the picture plus one pass; against one memcpy of
  // the screen.
  Content front;
  std::vector<uint8_t> wash_px = {200, 40, 120};
  build_content(&front, {VC_IMAGE_RGB888, wash_px.data(), 4, 1, 1}, AlphaUse::Ignore, {0, 0, 1 << 16, 1 << 16},
                {0, 0, W, H}, W, H);
  const std::vector<Layer> above = {{&front, 100}, {&s.png, 200}, {&s.dim, 60}};
  Frame kept;
  kept.resize(W, H);
  compose(&kept, above, kDefaultBandRows, true);
  Content run;
  run.width = W;
  run.height = H;
  run.rows = kept.pixels.data();
  run.stride = W;
  std::vector<Layer> layer_by_layer = {{&s.pic1, 255}};
  layer_by_layer.insert(layer_by_layer.end(), above.begin(), above.end());
  const double video_run = per_frame_ms([&] { compose(&frame, {{&s.pic1, 255}, {&run, 255}}); }, frames);
  const double video_layers = per_frame_ms([&] { compose(&frame, layer_by_layer); }, frames);
  const double xfade_run = per_frame_ms(
      [&] {
        compose(&frame, {{&s.pic1, 255}, {&s.pic2, 100}, {&run, 255}});
      },
      frames);
  std::vector<uint32_t> copy(size_t(W) * H);
  const double memcpy_ms =
      per_frame_ms([&] { std::memcpy(copy.data(), frame.pixels.data(), copy.size() * 4); }, frames);
  std::printf(
      "  video frame under wash 100, PNG 200, dimmer 60: pre-composed %.2f ms (%.2fx one memcpy of the screen, "
      "%.2f ms), layer by layer %.2f ms\n",
      video_run, video_run / memcpy_ms, memcpy_ms, video_layers);
  std::printf("  cross-fade frame (second picture at 100) under them, pre-composed: %.2f ms (%.2fx one memcpy)\n",
              xfade_run, xfade_run / memcpy_ms);
  // The usual overlay: a logo in a corner of a clear full-screen canvas; its clear parts are not
  // read.
  std::vector<uint8_t> canvas(size_t(W) * H * 4, 0);
  for (int y = 60; y < 260; ++y)
    for (int x = W - 460; x < W - 60; ++x) {
      uint8_t* p = &canvas[(size_t(y) * W + x) * 4];
      p[0] = 230, p[1] = 200, p[2] = uint8_t(x), p[3] = uint8_t(128 + (x + y) % 128);
    }
  Content logo;
  build_content(&logo, {VC_IMAGE_RGBA32, canvas.data(), W * 4, W, H}, AlphaUse::Straight, {0, 0, W << 16, H << 16},
                {0, 0, W, H}, W, H);
  const double logo_ms = per_frame_ms([&] { compose(&frame, {{&s.pic1, 255}, {&logo, 255}}); }, frames);
  std::printf("  video frame under a 400x200 logo on a clear full-screen PNG: %.2f ms (%.2fx one memcpy)\n", logo_ms,
              logo_ms / memcpy_ms);
  // A new video frame: its resource's content is converted for the element again.
  auto rgba = picture(4, 3), rgb = picture(3, 3);
  Content c;
  const double video = per_frame_ms(
      [&] {
        build_content(&c, {VC_IMAGE_RGBA32, rgba.data(), W * 4, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                      {0, 0, W, H}, W, H);
      },
      50);
  const double video_rgb = per_frame_ms(
      [&] {
        build_content(&c, {VC_IMAGE_RGB888, rgb.data(), W * 3, W, H}, AlphaUse::Ignore, {0, 0, W << 16, H << 16},
                      {0, 0, W, H}, W, H);
      },
      50);
  const double scaled = per_frame_ms(
      [&] {
        build_content(&c, {VC_IMAGE_RGBA32, rgba.data(), W * 4, 1280, 720}, AlphaUse::Ignore,
                      {0, 0, 1280 << 16, 720 << 16}, {0, 0, W, H}, W, H);
      },
      20);
  std::printf(
      "  new content for a full-screen element: RGBA32 %.2f ms, RGB888 %.2f ms, RGBA32 1280x720 scaled %.2f ms\n",
      video, video_rgb, scaled);
  // Single-layer costs, for scale.
  const double pic = per_frame_ms([&] { compose_whole_passes(&frame, {{&s.pic1, 180}}); }, frames);
  const double flat = per_frame_ms([&] { compose_whole_passes(&frame, {{&s.pic1, 255}, {&s.dim, 60}}); }, frames);
  std::printf("  one whole-screen picture pass at opacity 180: %.2f ms; opaque copy + one flat pass: %.2f ms\n", pic,
              flat);
}

// Through the compositor and its thread, on the same five-layer scene: an opacity change, and a
// still scene.
void compositor_thread(Render render, bool choose = true) {
  if (choose && !set_render(render)) return;
  const char* name = render == Render::Gpu ? "GPU" : "CPU";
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
  const DISPMANX_ELEMENT_HANDLE_T overlay = add(VC_IMAGE_RGBA32, png.data(), W, H, W * 4, 65532,
                                                DISPMANX_FLAGS_ALPHA_FROM_SOURCE | DISPMANX_FLAGS_ALPHA_MIX, 200);
  add(VC_IMAGE_RGB565, dim.data(), W, H, W * 2, 65535, fixed, 60);
  capture();

  // Opacity changes: contents are not rebuilt, each change costs one composition.
  const int changes = 120;
  double c0 = cpu_seconds();
  double g0 = gl_driver_cpu_seconds();
  const CompositionCounters k0 = composition_counters();
  auto t0 = Clock::now();
  for (int i = 0; i < changes; ++i) {
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    vc_dispmanx_element_change_attributes(u, overlay, DISPMANX_ELEMENT_CHANGE_OPACITY, 0, uint8_t(100 + i), nullptr,
                                          nullptr, 0, DISPMANX_NO_ROTATE);
    vc_dispmanx_update_submit_sync(u);
  }
  const double cpu_per_change = (cpu_seconds() - c0) * 1000.0 / changes;
  const double gl_per_change = (gl_driver_cpu_seconds() - g0) * 1000.0 / changes;
  const double wall_per_change = ms_since(t0) / changes;
  const CompositionCounters k1 = composition_counters();
  std::printf("Opacity change of the PNG layer in that scene, through submit_sync (60 Hz output), %s renderer:\n",
              name);
  std::printf("  CPU %.2f ms per change (all threads), wall %.1f ms per change\n", cpu_per_change, wall_per_change);
  if (render == Render::Gpu)
    std::printf(
        "  of which the GL driver's threads %.2f ms, the rest %.2f ms; uploaded %.2f MB per composition; %llu of %llu "
        "screens read back\n",
        gl_per_change, cpu_per_change - gl_per_change,
        double(k1.bytes_uploaded - k0.bytes_uploaded) / 1e6 /
            double(std::max<uint64_t>(1, k1.compositions - k0.compositions)),
        (unsigned long long)(k1.readbacks - k0.readbacks), (unsigned long long)(k1.compositions - k0.compositions));

  // Still scene: nothing changes for 3 s.
  c0 = cpu_seconds();
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double still = (cpu_seconds() - c0) / (ms_since(t0) / 1000.0) * 100.0;
  std::printf("Still scene: %.3f %% of one core (%s renderer)\n", still, name);
}

// A snapshot of a detailed 1080p screen, from the request to the renamed file, against the PNG
// encoder's default settings on the same screen.
void snapshot() {
  reset_for_test();
  set_mode(W, H);
  const std::string dir =
      std::filesystem::temp_directory_path() / ("vt-display-bench-snap-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/screen.png";
  if (!start_output(Output::Headless, path)) return;
  const DISPMANX_DISPLAY_HANDLE_T d = vc_dispmanx_display_open(0);
  auto px = picture(3, 9);
  DISPMANX_RESOURCE_HANDLE_T r = vc_dispmanx_resource_create(VC_IMAGE_RGB888, W, H, nullptr);
  VC_RECT_T rect{0, 0, W, H}, src{0, 0, W << 16, H << 16};
  vc_dispmanx_resource_write_data(r, VC_IMAGE_RGB888, W * 3, px.data(), &rect);
  DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
  vc_dispmanx_element_add(u, d, 1, &rect, r, &src, 0, nullptr, nullptr, DISPMANX_NO_ROTATE);
  vc_dispmanx_update_submit_sync(u);
  std::vector<double> ours;
  for (int i = 0; i < 7; ++i) {
    const uint64_t done = snapshots_done();
    const auto t0 = Clock::now();
    request_snapshot();
    while (snapshots_done() == done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ours.push_back(ms_since(t0));
  }
  const Screen screen = capture();
  std::vector<double> defaults;
  for (int i = 0; i < 3; ++i) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = W;
    img.height = H;
    img.format = PNG_FORMAT_RGB;
    const auto t0 = Clock::now();
    png_image_write_to_file(&img, (dir + "/default.png").c_str(), 0, screen.rgb.data(), W * 3, nullptr);
    defaults.push_back(ms_since(t0));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(defaults.begin(), defaults.end());
  std::printf(
      "Snapshot of a detailed 1920x1080 screen, request to renamed file: median %.1f ms, worst %.1f ms, %.0f kB "
      "(libpng defaults on the same screen: median %.1f ms, %.0f kB)\n",
      ours[ours.size() / 2], ours.back(), std::filesystem::file_size(path) / 1024.0, defaults[defaults.size() / 2],
      std::filesystem::file_size(dir + "/default.png") / 1024.0);
  std::filesystem::remove_all(dir);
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

// Memory traffic per composed 1080p frame, from the compositor's own counters, through its thread:
// the five-layer stack with a playing clip (a native video resource rewritten every frame, as the
// renderer does), and a cross-fade of two clips under the wash, the PNG and the dimmer. Set against
// a Pi-4-class board on paper: LPDDR4-3200 on a 32-bit bus, 12.8 GB/s peak, about 4 GB/s
// sustained for streaming copies on its Cortex-A72 cores.
void traffic() {
  reset_for_test();
  set_mode(W, H);
  const DISPMANX_DISPLAY_HANDLE_T d = vc_dispmanx_display_open(0);
  auto element = [&](DISPMANX_RESOURCE_HANDLE_T r, int w, int h, int32_t layer, uint32_t flags, uint32_t opacity) {
    VC_RECT_T src{0, 0, w << 16, h << 16}, dst{0, 0, W, H};
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    VC_DISPMANX_ALPHA_T a{DISPMANX_FLAGS_ALPHA_T(flags), opacity, 0};
    DISPMANX_ELEMENT_HANDLE_T e =
        vc_dispmanx_element_add(u, d, layer, &dst, r, &src, 0, &a, nullptr, DISPMANX_NO_ROTATE);
    vc_dispmanx_update_submit_sync(u);
    return e;
  };
  auto add = [&](VC_IMAGE_TYPE_T type, const void* px, int w, int h, int pitch, int32_t layer, uint32_t flags,
                 uint32_t opacity) {
    DISPMANX_RESOURCE_HANDLE_T r = vc_dispmanx_resource_create(type, uint32_t(w), uint32_t(h), nullptr);
    VC_RECT_T rect{0, 0, w, h};
    vc_dispmanx_resource_write_data(r, type, pitch, const_cast<void*>(px), &rect);
    return element(r, w, h, layer, flags, opacity);
  };
  const uint32_t fixed = DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS;
  std::vector<uint8_t> column(48 * 1088, 0);
  for (int y = 0; y < 1080; ++y) column[size_t(y) * 48] = 200, column[size_t(y) * 48 + 1] = 40;
  auto png = picture(4, 5);
  std::vector<uint8_t> dim(size_t(W) * 2 * H, 0);
  // Two clips as the renderer leaves them: native resources it writes a whole picture into.
  DISPMANX_RESOURCE_HANDLE_T clip_a = vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, W, H, nullptr);
  DISPMANX_RESOURCE_HANDLE_T clip_b = vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, W, H, nullptr);
  auto new_frame = [&](DISPMANX_RESOURCE_HANDLE_T r, int n) {
    Pixels px;
    if (!resource_lock(r, &px, true)) return;
    for (int y = 0; y < px.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(px.data + size_t(y) * px.pitch);
      for (int x = 0; x < px.width; ++x) row[x] = uint32_t((x + n) * 2654435761u) & 0xffffff;
    }
    resource_unlock(r);
  };
  new_frame(clip_a, 0);
  new_frame(clip_b, 1);
  add(VC_IMAGE_RGB888, column.data(), 1, 1080, 48, 65530, fixed, 100);  // wash in front
  add(VC_IMAGE_RGBA32, png.data(), W, H, W * 4, 65532, DISPMANX_FLAGS_ALPHA_FROM_SOURCE | DISPMANX_FLAGS_ALPHA_MIX,
      200);
  add(VC_IMAGE_RGB565, dim.data(), W, H, W * 2, 65535, fixed, 60);
  const DISPMANX_ELEMENT_HANDLE_T a = element(clip_a, W, H, 5, fixed, 255);
  capture();

  // Each frame one new picture (or two, in the cross-fade), then a composition shows it.
  auto measure = [&](const char* what, bool crossfade, int frames) {
    for (int i = 0; i < 20; ++i) {  // let the unchanged layers settle into their pre-composed run
      new_frame(clip_a, i);
      if (crossfade) new_frame(clip_b, i);
      capture();
    }
    const CompositionCounters c0 = composition_counters();
    for (int i = 0; i < frames; ++i) {
      new_frame(clip_a, 100 + i);
      if (crossfade) new_frame(clip_b, 100 + i);
      capture();
    }
    const CompositionCounters c1 = composition_counters();
    const double n = double(c1.compositions - c0.compositions);
    const double rd = double(c1.bytes_read - c0.bytes_read) / n / 1e6,
                 wr = double(c1.bytes_written - c0.bytes_written) / n / 1e6;
    // The renderer's own write of each new picture (libswscale into the resource), and the
    // decoder's reading of that picture's YUV source, for the whole frame's memory cost.
    const double render = (crossfade ? 2 : 1) * (double(W) * H * 4 + double(W) * H * 1.5) / 1e6;
    // Two unsynchronised 30 frames/s streams are composed up to 60 times a second.
    const double compositions_per_s = crossfade ? 60 : 30;
    const double gb_s = ((rd + wr) * compositions_per_s + render * 30) / 1000;
    std::printf(
        "  %s: compositor reads %.1f MB, writes %.1f MB per composition (%.0f compositions); renderer "
        "conversion %.1f MB per frame; at %.0f compositions/s %.2f GB/s = %.0f %% of 4 GB/s sustained, "
        "%.0f %% of 12.8 GB/s peak\n",
        what, rd, wr, n, render, compositions_per_s, gb_s, gb_s / 4 * 100, gb_s / 12.8 * 100);
  };
  std::printf("Memory traffic per composed 1920x1080 frame (compositor counters), against a Pi-4-class board:\n");
  measure("clip under wash 100, PNG 200, dimmer 60 (five-layer stack)", false, 60);
  const DISPMANX_ELEMENT_HANDLE_T b = element(clip_b, W, H, 6, fixed, 128);
  measure("two clips cross-fading (B at 128) under them", true, 60);
  (void)a;
  (void)b;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "window") == 0) {
    // The same scene shown in a window (a display server is needed), the renderer chosen before
    // the window opens as the player does: the GPU's screens, then the CPU's pixels.
    set_mode(W, H);
    if (!set_render(Render::Gpu) || !start_output(Output::Window, "")) return 1;
    compositor_thread(Render::Gpu, false);
    compositor_thread(Render::Cpu);
    return 0;
  }
  composition();
  traffic();
  compositor_thread(Render::Cpu);
  compositor_thread(Render::Gpu);  // side by side: the same scene composed with OpenGL ES
  set_render(Render::Cpu);
  snapshot();
  png_change();
  return 0;
}
