/*
 * Keeps the compositor's scene consistent between the threads that change it and the one that
 * draws it. Element changes collect as ops in an update, and commit applies them under one hold of
 * mu_ and raises scene_gen_. Pixel writes go under the resource's own mutex, and raise the
 * generation only if a committed element uses that resource. The compositor sleeps in wait_work,
 * copies the scene with collect and reports the generation drawn through shown, which releases the
 * waiting callers. Where both locks are held, the resource's mutex is taken before mu_, so mu_
 * must not be held while taking it.
 */
#include "dispmanx/scene.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dispmanx/renderer.h"

namespace vt::dispmanx {
namespace {

constexpr size_t kMaxResourceBytes = size_t(256) << 20;

}  // namespace

// Rounds the bytes up to whole 32-bit words, so 10 bytes take 3 words, while `size` keeps the
// exact 10. The pool pointer is set last: if take() throws, the half-made block has no pool and
// its destructor gives nothing back.
std::shared_ptr<Block> make_block(const std::shared_ptr<BlockPool>& pool, size_t bytes) {
  try {
    auto b = std::make_shared<Block>();
    b->words = pool->take((bytes + sizeof(uint32_t) - 1) / sizeof(uint32_t));
    b->size = bytes;
    b->pool = pool;
    return b;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Needed because pool words still hold an earlier user's pixels. A caller about to overwrite the
// whole picture skips this and just sets `blank` to false.
void Resource::clear_if_blank() {
  if (!blank) return;
  std::memset(data->data(), 0, data->size);
  blank = false;
}

bool Resource::own_data(bool keep) {
  // With no published screen showing the block, it is written in place and nothing is copied.
  if (!data->shown()) return true;
  // The block shown goes back to the pool with the last screen showing it; the one that went
  // back with the screen before (a double-buffered picture's) is usually what comes out.
  std::shared_ptr<Block> fresh = make_block(data->pool, data->size);
  if (!fresh) return false;
  if (keep) std::memcpy(fresh->data(), data->data(), data->size);
  data = std::move(fresh);
  return true;
}

// Each argument carries two 16-bit halves: the low one is the visible size, the high one the
// declared pitch in bytes or the aligned height, 0 meaning not declared. Width 0x1E000780, for
// example, is 1920 pixels with a pitch of 7680.
DISPMANX_RESOURCE_HANDLE_T Scene::resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height) {
  const int bpp = bytes_per_pixel(type);
  const int w = int(width & 0xffff), h = int(height & 0xffff);
  const int declared_pitch = int(width >> 16), aligned_h = int(height >> 16);
  if (bpp == 0 || w <= 0 || h <= 0) return 0;
  if (declared_pitch != 0 && declared_pitch < w * bpp) return 0;
  if (aligned_h != 0 && aligned_h < h) return 0;
  auto res = std::make_shared<Resource>();
  res->type = type;
  res->width = w;
  res->height = h;
  res->bpp = bpp;
  // A declared pitch is used only if it is a multiple of 4. Otherwise the row is rounded up to 16
  // bytes: 1366 pixels of 2 bytes are 2732, giving a pitch of 2736. The aligned height is checked
  // above but does not enlarge the block.
  res->pitch = (declared_pitch != 0 && declared_pitch % 4 == 0) ? declared_pitch : ((w * bpp + 15) & ~15);
  const size_t bytes = size_t(res->pitch) * h;
  if (bytes > kMaxResourceBytes) return 0;
  return add_resource(std::move(res), bytes);
}

DISPMANX_RESOURCE_HANDLE_T Scene::add_resource(std::shared_ptr<Resource> res, size_t bytes) {
  // A deleted resource's block of the size is already faulted in (a new player's screen-sized
  // picture is made on the cue's path). Not cleared: a blank resource is cleared when first used
  // in part (clear_if_blank).
  if (!(res->data = make_block(pool_, bytes))) return 0;
  std::lock_guard lk(mu_);
  // Resources, updates and elements draw from this one counter, so a handle of one kind is not
  // found in the map of another.
  const uint32_t handle = next_handle_++;
  resources_[handle] = std::move(res);
  return handle;
}

// Lays the planes out one after another without padding and returns their total size, or 0 for a
// format or size it refuses. With a null `base` it only measures. An 8-bit 4:2:0 picture of
// 1920x1080 takes 2073600 bytes of luma and 1036800 of chroma, 3110400 in all, in NV12 as well as
// in three planes.
size_t planar_layout(const PlanarFormat& f, int width, int height, uint8_t* base, PlanePixels* out) {
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || (f.bits != 8 && f.bits != 10)) return 0;
  const int sample = f.bits == 8 ? 1 : 2;
  const bool nv12 = f.layout == PlanarFormat::Layout::NV12;
  if (nv12 && f.bits != 8) return 0;
  // Chroma sizes round up, so an odd last column or row still has its samples: a width of 5 gives
  // 3. I422 halves the width only.
  const int cw = (width + 1) / 2, ch = f.layout == PlanarFormat::Layout::I422 ? height : (height + 1) / 2;
  PlanePixels p;
  p.pitch[0] = width * sample;
  p.rows[0] = height;
  p.pitch[1] = nv12 ? 2 * cw : cw * sample;
  p.rows[1] = ch;
  p.pitch[2] = nv12 ? 0 : cw * sample;
  p.rows[2] = nv12 ? 0 : ch;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    p.data[i] = p.rows[i] && base ? base + at : nullptr;
    at += size_t(p.pitch[i]) * size_t(p.rows[i]);
  }
  if (out) *out = p;
  return at;
}

DISPMANX_RESOURCE_HANDLE_T Scene::resource_create_planar(const PlanarFormat& f, int width, int height) {
  const size_t bytes = planar_layout(f, width, height, nullptr, nullptr);
  if (bytes == 0) return 0;
  auto res = std::make_shared<Resource>();
  res->type = f.layout == PlanarFormat::Layout::I422 ? VC_IMAGE_YUV422 : VC_IMAGE_YUV420;
  res->width = width;
  res->height = height;
  res->planar = true;
  res->planes = f;
  return add_resource(std::move(res), bytes);
}

int Scene::resource_write(DISPMANX_RESOURCE_HANDLE_T handle, VC_IMAGE_TYPE_T type, int src_pitch, const void* src,
                          const VC_RECT_T* rect) {
  std::shared_ptr<Resource> res = find_resource(handle);
  if (!res || !rect || !src || type != res->type || res->planar) return -1;
  // The sums are made in 64 bits, since a large x plus width could overflow an int and slip past
  // the check.
  if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 ||
      int64_t(rect->x) + rect->width > res->width || int64_t(rect->y) + rect->height > res->height)
    return -1;
  const size_t row = size_t(rect->width) * res->bpp;
  if (src_pitch < 0 || size_t(src_pitch) < row) return -1;
  {
    std::lock_guard lk(res->mu);
    // A write of the whole picture needs neither the old pixels nor a clear. A partial one needs
    // the rest of the picture kept, or zeroed if nothing was ever written.
    const bool part = rect->x != 0 || rect->y != 0 || rect->width != res->width || rect->height != res->height;
    // Comes before the clear, so that the zeroes land in the block being written and not in one a
    // screen still shows.
    if (!res->own_data(part)) return -1;
    if (part) res->clear_if_blank();
    res->blank = false;
    const auto* s = static_cast<const uint8_t*>(src);
    for (int y = 0; y < rect->height; ++y)
      std::memcpy(res->data->data() + size_t(rect->y + y) * res->pitch + size_t(rect->x) * res->bpp,
                  s + size_t(y) * src_pitch, row);
    ++res->version;
  }
  content_changed(handle);
  return 0;
}

int Scene::resource_delete(DISPMANX_RESOURCE_HANDLE_T handle) {
  std::shared_ptr<Resource> gone;
  {
    std::lock_guard lk(mu_);
    auto it = resources_.find(handle);
    if (it == resources_.end()) return -1;
    // Moved out so that the last reference, if this is it, is dropped after mu_ is released.
    // Elements keep the dead handle, and collect then gives them a null resource.
    gone = std::move(it->second);
    resources_.erase(it);
    if (shown_locked(handle)) bump_locked();
  }
  // Its block goes back to the pool here, or later with the last composition, lock or screen that
  // still holds it.
  return 0;
}

// Returns with the resource's mutex still held, so unlock must be called on the same thread, and
// other writers of the resource wait until then. With overwrite_all the block may hold stale
// pixels, which the caller must replace completely.
bool Scene::lock(DISPMANX_RESOURCE_HANDLE_T handle, Pixels* out, bool overwrite_all) {
  std::shared_ptr<Resource> res = find_resource(handle);
  if (!res || !out) return false;
  res->mu.lock();
  if (!res->own_data(!overwrite_all)) {
    res->mu.unlock();
    return false;
  }
  if (!overwrite_all) res->clear_if_blank();
  res->blank = false;
  {
    std::lock_guard lk(mu_);
    // This reference keeps the resource and its held mutex alive if the handle is deleted before
    // unlock.
    locked_[handle] = res;
  }
  *out = Pixels{res->data->data(), res->pitch, res->width, res->height, res->type};
  return true;
}

void Scene::unlock(DISPMANX_RESOURCE_HANDLE_T handle) {
  std::shared_ptr<Resource> res;
  {
    std::lock_guard lk(mu_);
    auto it = locked_.find(handle);
    if (it == locked_.end()) return;
    res = std::move(it->second);
    locked_.erase(it);
  }
  // The version is guarded by the resource's mutex, so it is raised before the release. The local
  // `res` keeps that mutex alive during the call.
  ++res->version;
  res->mu.unlock();
  content_changed(handle);
}

DISPMANX_UPDATE_HANDLE_T Scene::update_start() {
  std::lock_guard lk(mu_);
  const uint32_t handle = next_handle_++;
  updates_[handle];
  return handle;
}

DISPMANX_ELEMENT_HANDLE_T Scene::element_add(DISPMANX_UPDATE_HANDLE_T u, DISPMANX_DISPLAY_HANDLE_T d, int32_t layer,
                                             const VC_RECT_T* dest, DISPMANX_RESOURCE_HANDLE_T res,
                                             const VC_RECT_T* src, const VC_DISPMANX_ALPHA_T* alpha) {
  if (d != kDisplayHandle || !dest || !src) return 0;
  std::lock_guard lk(mu_);
  auto it = updates_.find(u);
  if (it == updates_.end()) return 0;
  if (res != 0 && !resources_.count(res)) return 0;
  Op op{Op::Add};
  op.element = next_handle_++;
  op.state.layer = layer;
  op.state.dest = *dest;
  op.state.src = *src;
  op.state.res = res;
  if (alpha) {
    op.state.alpha_flags = alpha->flags;
    // Clamped before narrowing: 300 becomes 255, where a bare cast would give 44.
    op.state.opacity = uint8_t(std::min<uint32_t>(alpha->opacity, 255));
  }
  it->second.ops.push_back(op);
  // The element is not in elements_ until commit; this set lets change() accept its handle within
  // the same update.
  it->second.added.insert(op.element);
  return op.element;
}

int Scene::change(DISPMANX_UPDATE_HANDLE_T u, Op op) {
  std::lock_guard lk(mu_);
  auto it = updates_.find(u);
  if (it == updates_.end()) return -1;
  Update& up = it->second;
  // An element counts as known if it is committed or added by this same update, and this update
  // has not removed it already. One added by another update still pending is refused.
  const bool known = (elements_.count(op.element) || up.added.count(op.element)) && !up.removed.count(op.element);
  if (!known) return -1;
  if (op.kind == Op::Source && op.res != 0 && !resources_.count(op.res)) return -1;
  if (op.kind == Op::Remove) up.removed.insert(op.element);
  up.ops.push_back(op);
  return 0;
}

bool Scene::commit(DISPMANX_UPDATE_HANDLE_T u, uint64_t* gen) {
  std::unique_lock lk(mu_);
  *gen = 0;
  auto it = updates_.find(u);
  if (it == updates_.end()) return false;
  Update up = std::move(it->second);
  updates_.erase(it);
  // An empty update succeeds with generation 0, for which wait_shown returns at once.
  if (up.ops.empty()) return true;
  for (const Op& op : up.ops) {
    if (op.kind == Op::Add) {
      elements_[op.element] = op.state;
      continue;
    }
    auto e = elements_.find(op.element);
    // Another update may have removed the element since this op was queued; the op is then
    // skipped.
    if (e == elements_.end()) continue;
    switch (op.kind) {
      case Op::Source: e->second.res = op.res; break;
      case Op::Attributes:
        if (op.flags & DISPMANX_ELEMENT_CHANGE_LAYER) e->second.layer = op.layer;
        if (op.flags & DISPMANX_ELEMENT_CHANGE_OPACITY) e->second.opacity = op.opacity;
        if (op.flags & DISPMANX_ELEMENT_CHANGE_DEST_RECT) e->second.dest = op.dest;
        if (op.flags & DISPMANX_ELEMENT_CHANGE_SRC_RECT) e->second.src = op.src;
        break;
      case Op::Remove: elements_.erase(e); break;
      case Op::Add: break;
    }
  }
  *gen = bump_locked();
  return true;
}

void Scene::wait_shown(uint64_t gen) {
  if (!gen) return;
  std::unique_lock lk(mu_);
  // Compares with >= because generations can be skipped: after commits 5, 6 and 7 the compositor
  // may show only 7, which releases all three waiters.
  done_cv_.wait(lk, [&] { return shown_gen_ >= gen; });
}

void Scene::wait_current() {
  std::unique_lock lk(mu_);
  // Fixed before waiting, so later commits do not prolong the wait.
  const uint64_t gen = scene_gen_;
  done_cv_.wait(lk, [&] { return shown_gen_ >= gen; });
}

void Scene::get_mode(int* w, int* h) {
  std::lock_guard lk(mu_);
  *w = mode_w_;
  *h = mode_h_;
}

void Scene::set_mode(int w, int h) {
  if (w <= 0 || h <= 0) return;
  std::lock_guard lk(mu_);
  if (w == mode_w_ && h == mode_h_) return;
  mode_w_ = w;
  mode_h_ = h;
  pool_->set_max_bytes(pool_bytes(w, h));
  bump_locked();
}

int Scene::element_count() {
  std::lock_guard lk(mu_);
  return int(elements_.size());
}

int Scene::resource_count() {
  std::lock_guard lk(mu_);
  return int(resources_.size());
}

// Waits for the compositor, so it must not run on the thread that calls shown(). Handles keep
// counting up, and locked_ is left alone so a pending unlock still finds its resource.
void Scene::reset() {
  std::unique_lock lk(mu_);
  elements_.clear();
  resources_.clear();
  updates_.clear();
  mode_w_ = 1920;
  mode_h_ = 1080;
  pool_->set_max_bytes(pool_bytes(mode_w_, mode_h_));
  pool_->clear();
  const uint64_t gen = bump_locked();
  done_cv_.wait(lk, [&] { return shown_gen_ >= gen; });
}

Scene::View Scene::collect() {
  std::lock_guard lk(mu_);
  View v;
  // Read under the same lock as the items, so passing it to shown() releases only waiters whose
  // changes are in this view.
  v.gen = scene_gen_;
  v.width = mode_w_;
  v.height = mode_h_;
  v.items.reserve(elements_.size());
  for (const auto& [h, e] : elements_) {
    auto r = resources_.find(e.res);
    v.items.push_back({h, e, r == resources_.end() ? nullptr : r->second});
  }
  return v;
}

void Scene::shown(uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    shown_gen_ = gen;
  }
  done_cv_.notify_all();
}

bool Scene::wait_work(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // woken_ stays set until a wait_work consumes it, so a wake() made before the wait is not lost.
  const auto ready = [&] { return shown_gen_ != scene_gen_ || woken_; };
  if (deadline == std::chrono::steady_clock::time_point::max())
    work_cv_.wait(lk, ready);
  else
    work_cv_.wait_until(lk, deadline, ready);
  woken_ = false;
  return shown_gen_ != scene_gen_;
}

// Leaves woken_ set, so the next wait_work returns at once and the compositor gets to its other
// work.
void Scene::pause_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  work_cv_.wait_until(lk, deadline, [&] { return woken_; });
}

void Scene::wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  work_cv_.notify_all();
}

std::shared_ptr<Resource> Scene::find_resource(DISPMANX_RESOURCE_HANDLE_T handle) {
  std::lock_guard lk(mu_);
  auto it = resources_.find(handle);
  return it == resources_.end() ? nullptr : it->second;
}

// Call with mu_ held. Only committed elements count; a resource used just by a pending update is
// drawn when that update commits.
bool Scene::shown_locked(DISPMANX_RESOURCE_HANDLE_T handle) const {
  for (const auto& [h, e] : elements_)
    if (e.res == handle) return true;
  return false;
}

uint64_t Scene::bump_locked() {
  ++scene_gen_;
  work_cv_.notify_all();
  return scene_gen_;
}

void Scene::content_changed(DISPMANX_RESOURCE_HANDLE_T handle) {
  std::lock_guard lk(mu_);
  if (shown_locked(handle)) bump_locked();
}

}  // namespace vt::dispmanx
