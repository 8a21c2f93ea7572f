// The board's compositor calls and the platform side of dispmanx.h, on the process's one engine.
#include "dispmanx/dispmanx.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>

#include "dispmanx/engine.h"

namespace vt::dispmanx {
namespace {

// 1 << 20 is 1,048,576 bytes. A 1920 x 1080 screen at 4 bytes a pixel takes 8,294,400, well above
// it, so such a block gets its own mapping, while small allocations stay in the heap.
constexpr int kMmapThreshold = 1 << 20;
// Upper bound on how long exit() waits in park(); a compositor that never reaches the end of its
// pass delays the exit by this much and no more.
constexpr std::chrono::seconds kParkLimit{2};  // a composition in progress at exit may finish

}  // namespace

// The first caller builds the engine, and the language makes callers on other threads wait until
// it is built. It is held by a plain pointer and never deleted, so no destructor pulls it from
// under the compositor thread during exit.
Engine& engine() {
  static Engine* e = [] {
    // Picture-sized blocks come from the system and go back to it when freed. Left to itself,
    // glibc raises its mmap threshold to the size of the first such block freed and from then on
    // keeps them in its heaps, which after a show hold hundreds of MB nobody uses.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // Built after mallopt, so blocks allocated by the constructor, or by the thread it starts,
    // already follow the fixed threshold.
    auto* made = new Engine();
    // Handlers registered now run before the libraries' destructors: the compositor stops first.
    std::atexit([] { engine().compositor.park(kParkLimit); });
    return made;
  }();
  return *e;
}

void set_mode(int width, int height) { engine().scene.set_mode(width, height); }

// Copies the screen into tightly packed rows of 3 bytes a pixel, red first. Before the first
// composition there is no frame and the result is a default Screen.
Screen capture() {
  engine().scene.wait_current();
  // A newer frame may have replaced it meanwhile, which is as good.
  const std::shared_ptr<const ComposedFrame> f = last_frame();
  Screen s;
  if (!f) return s;
  s.width = f->width;
  s.height = f->height;
  // The cast comes first so that the whole product is computed in size_t and not in int.
  s.rgb.resize(size_t(s.width) * s.height * 3);
  uint8_t* o = s.rgb.data();
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x) {
      // stride counts pixels, not bytes, and may exceed width, so each row's start is computed
      // from it. The top byte is dropped: 0xff112233 is written as 11, 22, 33.
      const uint32_t p = f->pixels[size_t(y) * f->stride + x];
      *o++ = uint8_t(p >> 16);
      *o++ = uint8_t(p >> 8);
      *o++ = uint8_t(p);
    }
  return s;
}

CompositionCounters composition_counters() {
  CompositionCounters c;
  engine().compositor.traffic(&c.compositions, &c.bytes_read, &c.bytes_written, &c.bytes_uploaded, &c.readbacks);
  return c;
}

// On false `out` is left untouched. Coordinates are checked against the very frame that is read,
// so a mode change in between cannot push the index outside it.
bool probe(int x, int y, Probe* out) {
  const std::shared_ptr<const ComposedFrame> f = last_frame();
  if (!out || !f || x < 0 || y < 0 || x >= f->width || y >= f->height) return false;
  out->rgb = f->pixels[size_t(y) * f->stride + x] & 0xffffff;
  out->frame = f->number;
  out->shown = f->shown;
  return true;
}

// May block: when the GPU holds the newest screen, the caller waits for the compositor thread to
// read it back. capture() and probe() both come through here.
std::shared_ptr<const ComposedFrame> last_frame() { return engine().compositor.last_frame(); }

uint64_t wait_frame(uint64_t after, std::chrono::steady_clock::time_point deadline) {
  return engine().compositor.wait_frame(after, deadline);
}

int element_count() { return engine().scene.element_count(); }
int resource_count() { return engine().scene.resource_count(); }
DISPMANX_RESOURCE_HANDLE_T resource_create_planar(const PlanarFormat& f, int width, int height) {
  return engine().scene.resource_create_planar(f, width, height);
}

bool resource_lock(DISPMANX_RESOURCE_HANDLE_T res, Pixels* out, bool overwrite_all) {
  return engine().scene.lock(res, out, overwrite_all);
}
void resource_unlock(DISPMANX_RESOURCE_HANDLE_T res) { engine().scene.unlock(res); }

void reset_for_test() { engine().scene.reset(); }

// Returns a ticket for wait_shown(), with 0 kept for a failed commit. A commit that succeeds with
// generation 7 gives 7; one that succeeds but leaves the generation at 0 gives 1, so success is
// never mistaken for failure.
uint64_t submit_async(DISPMANX_UPDATE_HANDLE_T update) {
  uint64_t gen = 0;
  return engine().scene.commit(update, &gen) ? (gen ? gen : 1) : 0;
}

void wait_shown(uint64_t ticket) { engine().scene.wait_shown(ticket); }

}  // namespace vt::dispmanx

namespace {

vt::dispmanx::Scene& scene() { return vt::dispmanx::engine().scene; }

}  // namespace

// Every successful open returns the same constant handle, so nothing is counted per open. 0 means
// an unsupported device.
DISPMANX_DISPLAY_HANDLE_T vc_dispmanx_display_open(uint32_t device) {
  if (device != DISPMANX_ID_MAIN_LCD) return 0;
  scene();  // starts the compositor
  return vt::dispmanx::kDisplayHandle;
}

int vc_dispmanx_display_get_info(DISPMANX_DISPLAY_HANDLE_T display, DISPMANX_MODEINFO_T* info) {
  if (display != vt::dispmanx::kDisplayHandle || !info) return -1;
  int w = 0, h = 0;
  scene().get_mode(&w, &h);
  *info = DISPMANX_MODEINFO_T{w, h, 0, 0, 0};
  return 0;
}

// Only checks the handle: the engine and its scene keep running, and the handle stays valid for
// later calls.
int vc_dispmanx_display_close(DISPMANX_DISPLAY_HANDLE_T display) {
  return display == vt::dispmanx::kDisplayHandle ? 0 : -1;
}

// The native handle is zeroed before the creation is tried, so the caller's variable is defined
// even if that fails.
DISPMANX_RESOURCE_HANDLE_T vc_dispmanx_resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height,
                                                       uint32_t* native_image_handle) {
  if (native_image_handle) *native_image_handle = 0;
  return scene().resource_create(type, width, height);
}

int vc_dispmanx_resource_write_data(DISPMANX_RESOURCE_HANDLE_T res, VC_IMAGE_TYPE_T src_type, int src_pitch,
                                    void* src_address, const VC_RECT_T* rect) {
  return scene().resource_write(res, src_type, src_pitch, src_address, rect);
}

int vc_dispmanx_resource_delete(DISPMANX_RESOURCE_HANDLE_T res) { return scene().resource_delete(res); }

// Values are stored unscaled. The casts let a caller pass a negative offset through the unsigned
// parameter: 0xfffffff0 becomes -16.
int vc_dispmanx_rect_set(VC_RECT_T* rect, uint32_t x_offset, uint32_t y_offset, uint32_t width, uint32_t height) {
  if (!rect) return -1;
  rect->x = int32_t(x_offset);
  rect->y = int32_t(y_offset);
  rect->width = int32_t(width);
  rect->height = int32_t(height);
  return 0;
}

DISPMANX_UPDATE_HANDLE_T vc_dispmanx_update_start(int32_t) { return scene().update_start(); }

// Blocks until the committed generation is reported shown; a failed commit returns at once without
// waiting.
int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T update) {
  uint64_t gen = 0;
  if (!scene().commit(update, &gen)) return -1;
  scene().wait_shown(gen);
  return 0;
}

// The protection, clamp and transform arguments are accepted for the signature's sake and have no
// effect.
DISPMANX_ELEMENT_HANDLE_T vc_dispmanx_element_add(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_DISPLAY_HANDLE_T display,
                                                  int32_t layer, const VC_RECT_T* dest_rect,
                                                  DISPMANX_RESOURCE_HANDLE_T src, const VC_RECT_T* src_rect,
                                                  DISPMANX_PROTECTION_T, VC_DISPMANX_ALPHA_T* alpha, DISPMANX_CLAMP_T*,
                                                  DISPMANX_TRANSFORM_T) {
  return scene().element_add(update, display, layer, dest_rect, src, src_rect, alpha);
}

int vc_dispmanx_element_change_source(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element,
                                      DISPMANX_RESOURCE_HANDLE_T src) {
  vt::dispmanx::Op op{vt::dispmanx::Op::Source};
  op.element = element;
  op.res = src;
  return scene().change(update, op);
}

int vc_dispmanx_element_change_attributes(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element,
                                          uint32_t change_flags, int32_t layer, uint8_t opacity,
                                          const VC_RECT_T* dest_rect, const VC_RECT_T* src_rect,
                                          DISPMANX_RESOURCE_HANDLE_T, DISPMANX_TRANSFORM_T) {
  // A flagged rectangle must be supplied. Both checks come before the scene is touched, so a
  // refused call changes nothing in the update.
  if ((change_flags & DISPMANX_ELEMENT_CHANGE_DEST_RECT) && !dest_rect) return -1;
  if ((change_flags & DISPMANX_ELEMENT_CHANGE_SRC_RECT) && !src_rect) return -1;
  vt::dispmanx::Op op{vt::dispmanx::Op::Attributes};
  op.element = element;
  op.flags = change_flags;
  op.layer = layer;
  op.opacity = opacity;
  // Rectangles are copied by value, so the caller's may go away after the call. One passed without
  // its flag is copied too; op.flags carries what was asked to change.
  if (dest_rect) op.dest = *dest_rect;
  if (src_rect) op.src = *src_rect;
  return scene().change(update, op);
}

int vc_dispmanx_element_remove(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element) {
  vt::dispmanx::Op op{vt::dispmanx::Op::Remove};
  op.element = element;
  return scene().change(update, op);
}
