// A minimal in-memory compositor for the media tests while the real one is not in the build:
// RGBA32 resources, elements with layer/rect/opacity, nearest-neighbour composition on capture().
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "dispmanx/dispmanx.h"

namespace {

// Backing store of a resource handle: packed RGBA rows, so pitch is w * 4 and px holds pitch * h
// bytes. px is not resized after creation, which keeps the pointer from resource_lock usable until
// the resource is erased.
struct Res {
  int w = 0, h = 0, pitch = 0;
  std::vector<uint8_t> px;
};
// dest is in whole screen pixels, src in 16.16 fixed point. res is a handle looked up at capture
// time, not a pointer, so deleting a resource in use makes the element draw nothing instead of
// dangling.
struct Elem {
  int32_t layer = 0;
  VC_RECT_T dest{}, src{};
  uint32_t res = 0;
  uint8_t opacity = 255;
};

// Guards both maps, the handle counter and the screen size. It is not recursive: a thread holding
// a resource_lock must not call anything here that takes it again.
std::mutex g_mtx;
std::map<uint32_t, Res> g_res;
std::map<uint32_t, Elem> g_elem;
// Resources and elements draw from one counter, which starts at 1 because 0 is the failure result
// of a create call.
uint32_t g_next = 1;
int g_w = 1920, g_h = 1080;

}  // namespace

DISPMANX_DISPLAY_HANDLE_T vc_dispmanx_display_open(uint32_t device) { return device == 0 ? 1 : 0; }
int vc_dispmanx_display_get_info(DISPMANX_DISPLAY_HANDLE_T, DISPMANX_MODEINFO_T* info) {
  std::lock_guard lk(g_mtx);
  *info = {};
  info->width = g_w;
  info->height = g_h;
  return 0;
}
int vc_dispmanx_display_close(DISPMANX_DISPLAY_HANDLE_T) { return 0; }

DISPMANX_RESOURCE_HANDLE_T vc_dispmanx_resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height,
                                                       uint32_t*) {
  if (type != VC_IMAGE_RGBA32) return 0;
  std::lock_guard lk(g_mtx);
  Res r;
  // Only the low 16 bits of each size count: 0x07800780 gives a width of 1920.
  r.w = int(width & 0xFFFF);
  r.h = int(height & 0xFFFF);
  r.pitch = r.w * 4;
  // capture() ignores source alpha, so these zeroed pixels show as black until written, not as
  // what lies beneath.
  r.px.assign(size_t(r.pitch) * r.h, 0);
  g_res[g_next] = std::move(r);
  return g_next++;
}
// Copying in is refused; pixels are written through the pointer that resource_lock gives.
int vc_dispmanx_resource_write_data(DISPMANX_RESOURCE_HANDLE_T, VC_IMAGE_TYPE_T, int, void*, const VC_RECT_T*) {
  return -1;
}
int vc_dispmanx_resource_delete(DISPMANX_RESOURCE_HANDLE_T res) {
  std::lock_guard lk(g_mtx);
  return g_res.erase(res) ? 0 : -1;
}
int vc_dispmanx_rect_set(VC_RECT_T* r, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  *r = {int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
  return 0;
}
// Updates are not batched: element calls act at once, so a capture between start and submit sees
// the changes made so far.
DISPMANX_UPDATE_HANDLE_T vc_dispmanx_update_start(int32_t) { return 1; }
int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T) { return 0; }
DISPMANX_ELEMENT_HANDLE_T vc_dispmanx_element_add(DISPMANX_UPDATE_HANDLE_T, DISPMANX_DISPLAY_HANDLE_T, int32_t layer,
                                                  const VC_RECT_T* dest, DISPMANX_RESOURCE_HANDLE_T src,
                                                  const VC_RECT_T* src_rect, DISPMANX_PROTECTION_T,
                                                  VC_DISPMANX_ALPHA_T* alpha, DISPMANX_CLAMP_T*, DISPMANX_TRANSFORM_T) {
  std::lock_guard lk(g_mtx);
  Elem e;
  e.layer = layer;
  // Both rectangles must be non-null; a null alpha means fully opaque.
  e.dest = *dest;
  e.src = *src_rect;
  e.res = src;
  e.opacity = alpha ? uint8_t(alpha->opacity) : 255;
  g_elem[g_next] = e;
  return g_next++;
}
int vc_dispmanx_element_change_source(DISPMANX_UPDATE_HANDLE_T, DISPMANX_ELEMENT_HANDLE_T el,
                                      DISPMANX_RESOURCE_HANDLE_T src) {
  std::lock_guard lk(g_mtx);
  auto it = g_elem.find(el);
  if (it == g_elem.end()) return -1;
  it->second.res = src;
  return 0;
}
int vc_dispmanx_element_change_attributes(DISPMANX_UPDATE_HANDLE_T, DISPMANX_ELEMENT_HANDLE_T el, uint32_t flags,
                                          int32_t layer, uint8_t opacity, const VC_RECT_T* dest, const VC_RECT_T* src,
                                          DISPMANX_RESOURCE_HANDLE_T, DISPMANX_TRANSFORM_T) {
  std::lock_guard lk(g_mtx);
  auto it = g_elem.find(el);
  if (it == g_elem.end()) return -1;
  // Arguments whose flag is clear are ignored, and a flagged rectangle also needs a non-null
  // pointer.
  if (flags & DISPMANX_ELEMENT_CHANGE_LAYER) it->second.layer = layer;
  if (flags & DISPMANX_ELEMENT_CHANGE_OPACITY) it->second.opacity = opacity;
  if ((flags & DISPMANX_ELEMENT_CHANGE_DEST_RECT) && dest) it->second.dest = *dest;
  if ((flags & DISPMANX_ELEMENT_CHANGE_SRC_RECT) && src) it->second.src = *src;
  return 0;
}
int vc_dispmanx_element_remove(DISPMANX_UPDATE_HANDLE_T, DISPMANX_ELEMENT_HANDLE_T el) {
  std::lock_guard lk(g_mtx);
  return g_elem.erase(el) ? 0 : -1;
}

namespace vt::dispmanx {

void set_mode(int width, int height) {
  std::lock_guard lk(g_mtx);
  g_w = width;
  g_h = height;
}
bool start_output(Output, const std::string&) { return true; }
bool output_closed() { return false; }
bool write_snapshot(const std::string&) { return false; }
int element_count() {
  std::lock_guard lk(g_mtx);
  return int(g_elem.size());
}
int resource_count() {
  std::lock_guard lk(g_mtx);
  return int(g_res.size());
}
bool resource_lock(DISPMANX_RESOURCE_HANDLE_T res, Pixels* out) {
  // Locked by hand because a successful call returns with the mutex held. A true result needs one
  // resource_unlock from the same thread, a false one needs none.
  g_mtx.lock();
  auto it = g_res.find(res);
  if (it == g_res.end()) {
    g_mtx.unlock();
    return false;
  }
  *out = {it->second.px.data(), it->second.pitch, it->second.w, it->second.h, VC_IMAGE_RGBA32};
  return true;  // stays locked until resource_unlock
}
void resource_unlock(DISPMANX_RESOURCE_HANDLE_T) { g_mtx.unlock(); }

Screen capture() {
  std::lock_guard lk(g_mtx);
  Screen s;
  s.width = g_w;
  s.height = g_h;
  s.rgb.assign(size_t(g_w) * g_h * 3, 0);
  std::vector<const Elem*> order;
  for (auto& [h, e] : g_elem) order.push_back(&e);
  // The map yields handle order and the stable sort keeps it within a layer, so of two elements on
  // one layer the later added is drawn on top.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->layer < b->layer; });
  for (const Elem* e : order) {
    auto rit = g_res.find(e->res);
    if (rit == g_res.end() || e->dest.width <= 0 || e->dest.height <= 0) continue;
    const Res& r = rit->second;
    // Drop the fraction of the 16.16 values; the size is at least 1, so a tiny source still gives
    // one pixel to sample.
    const int sx0 = e->src.x >> 16, sy0 = e->src.y >> 16;
    const int sw = std::max(1, e->src.width >> 16), sh = std::max(1, e->src.height >> 16);
    for (int y = std::max(0, e->dest.y); y < std::min(g_h, e->dest.y + e->dest.height); ++y)
      for (int x = std::max(0, e->dest.x); x < std::min(g_w, e->dest.x + e->dest.width); ++x) {
        // With a 640 wide source on a 1920 wide destination, x = 1440 reads column 1440 * 640 /
        // 1920 = 480. The min keeps the sample inside the resource.
        const int sx = std::min(r.w - 1, sx0 + (x - e->dest.x) * sw / e->dest.width);
        const int sy = std::min(r.h - 1, sy0 + (y - e->dest.y) * sh / e->dest.height);
        const uint8_t* p = &r.px[size_t(sy) * r.pitch + size_t(sx) * 4];
        uint8_t* d = &s.rgb[(size_t(y) * g_w + x) * 3];
        // Blend by element opacity, with 127 added for rounding: 240 at opacity 128 over 0 gives
        // (30720 + 127) / 255 = 120.
        for (int c = 0; c < 3; ++c) d[c] = uint8_t((p[c] * e->opacity + d[c] * (255 - e->opacity) + 127) / 255);
      }
  }
  return s;
}

}  // namespace vt::dispmanx
