// The compositor's scene: resources, elements and pending updates behind their handles, and the
// commit that makes an update's changes visible together.
//
// Threads: every public call may be made from any thread; the scene's lock is held only for map
// look-ups and changes, never while pixels are copied in bulk or composed. The compositor thread
// reads the scene through the calls of the last group (collect, shown, wait_work).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dispmanx/block_pool.h"
#include "dispmanx/dispmanx.h"

namespace vt::dispmanx {

// A resource's pixel block, its words from the compositor's pool: as the last user left them when
// reused (a picture about to be written whole need not be cleared first). A published screen may
// show a block as it is (a full-screen picture with nothing over it); while any does, writers of
// its resource take another block, so a published screen never changes. The words go back to the
// pool when the last holder (the resource, or the last screen showing it) lets the block go, on
// that holder's thread.
struct Block {
  std::vector<uint32_t> words;
  size_t size = 0;                  // bytes used, from the start of `words`
  std::shared_ptr<BlockPool> pool;  // where the words go back to
  // Published screens showing the block: raised by the compositor under the resource's lock,
  // lowered (release) by whichever thread lets the last copy of such a screen go.
  std::atomic<int> screens{0};
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (pool) pool->give(std::move(words));
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
  bool shown() const { return screens.load(std::memory_order_acquire) != 0; }
};
// A block of `bytes` bytes from `pool`; null when out of memory.
std::shared_ptr<Block> make_block(const std::shared_ptr<BlockPool>& pool, size_t bytes);

struct Resource {
  VC_IMAGE_TYPE_T type = VC_IMAGE_MIN;
  int width = 0, height = 0, pitch = 0, bpp = 0;
  // mu guards data, version and blank: writers fill the pixels under it, the compositor reads them
  // under it.
  std::mutex mu;
  std::shared_ptr<Block> data;
  uint64_t version = 0;
  bool blank = true;    // never written: reads as zero bytes, cleared on first partial use
  bool planar = false;  // a picture in planes (planes describes them; bpp and pitch are 0)
  PlanarFormat planes{};
  // Clears a blank resource (mu held).
  void clear_if_blank();
  // Before a write (mu held): makes `data` a block no published screen shows (one from the pool
  // when a screen shows it now), with the pixels copied when `keep` (a write of part of it).
  // Result: false when out of memory (nothing changed).
  bool own_data(bool keep);
};

struct ElementState {
  int32_t layer = 0;
  VC_RECT_T dest{};
  VC_RECT_T src{};
  DISPMANX_RESOURCE_HANDLE_T res = 0;
  uint32_t alpha_flags = DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS;
  uint8_t opacity = 255;
};

// One change of an update, applied at commit.
struct Op {
  enum Kind { Add, Source, Attributes, Remove } kind;
  DISPMANX_ELEMENT_HANDLE_T element = 0;
  ElementState state{};                // Add
  DISPMANX_RESOURCE_HANDLE_T res = 0;  // Source
  uint32_t flags = 0;                  // Attributes
  int32_t layer = 0;
  uint8_t opacity = 0;
  VC_RECT_T dest{}, src{};
};

constexpr DISPMANX_DISPLAY_HANDLE_T kDisplayHandle = 1;

class Scene {
 public:
  // ---- Board calls (results as in dispmanx.h: handles 0 and results -1 on failure).
  DISPMANX_RESOURCE_HANDLE_T resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height);
  // A planar picture's resource (resource_create_planar in dispmanx.h).
  DISPMANX_RESOURCE_HANDLE_T resource_create_planar(const PlanarFormat& f, int width, int height);
  int resource_write(DISPMANX_RESOURCE_HANDLE_T handle, VC_IMAGE_TYPE_T type, int src_pitch, const void* src,
                     const VC_RECT_T* rect);
  int resource_delete(DISPMANX_RESOURCE_HANDLE_T handle);
  // Between lock and unlock the caller owns the resource's pixels (resource_lock in dispmanx.h).
  bool lock(DISPMANX_RESOURCE_HANDLE_T handle, Pixels* out, bool overwrite_all);
  void unlock(DISPMANX_RESOURCE_HANDLE_T handle);

  DISPMANX_UPDATE_HANDLE_T update_start();
  DISPMANX_ELEMENT_HANDLE_T element_add(DISPMANX_UPDATE_HANDLE_T u, DISPMANX_DISPLAY_HANDLE_T d, int32_t layer,
                                        const VC_RECT_T* dest, DISPMANX_RESOURCE_HANDLE_T res, const VC_RECT_T* src,
                                        const VC_DISPMANX_ALPHA_T* alpha);
  // Adds a Source, Attributes or Remove op to update `u`. Result -1 for an unknown update or element.
  int change(DISPMANX_UPDATE_HANDLE_T u, Op op);
  // Applies the update's changes at once; *gen is the scene generation that shows them (0 when
  // the update changed nothing). False for an unknown update.
  bool commit(DISPMANX_UPDATE_HANDLE_T u, uint64_t* gen);
  // Blocks until the screen shows scene generation `gen` (0: nothing to wait for).
  void wait_shown(uint64_t gen);
  // Blocks until the screen shows every change committed so far.
  void wait_current();

  void get_mode(int* w, int* h);
  void set_mode(int w, int h);
  int element_count();
  int resource_count();
  // Drops everything and restores 1920x1080; returns once the empty screen is shown.
  void reset();

  // The picture blocks of resources, contents and screens. Any thread; set for the scene's life.
  const std::shared_ptr<BlockPool>& pool() const { return pool_; }

  // ---- Compositor thread.
  struct Item {
    DISPMANX_ELEMENT_HANDLE_T handle;
    ElementState state;
    std::shared_ptr<Resource> res;  // null for an element without (or with a deleted) resource
  };
  struct View {
    uint64_t gen = 0;
    int width = 0, height = 0;
    std::vector<Item> items;  // in handle order
  };
  // The committed scene as it stands now.
  View collect();
  // The screen now shows generation `gen`: wakes whoever waits for it.
  void shown(uint64_t gen);
  // Waits until the scene holds changes not yet shown (result true), wake() is called or
  // `deadline` passes (result false).
  bool wait_work(std::chrono::steady_clock::time_point deadline);
  // Waits until wake() is called or `deadline` passes; new changes do not end it (the compositor
  // paces its compositions with it).
  void pause_until(std::chrono::steady_clock::time_point deadline);
  // Ends the compositor's current wait_work (it has other work).
  void wake();

 private:
  std::shared_ptr<Resource> find_resource(DISPMANX_RESOURCE_HANDLE_T handle);
  // Gives `res` (type, sizes set) a block of `bytes` from the pool, and a handle. Result: 0 when
  // out of memory.
  DISPMANX_RESOURCE_HANDLE_T add_resource(std::shared_ptr<Resource> res, size_t bytes);
  bool shown_locked(DISPMANX_RESOURCE_HANDLE_T handle) const;
  uint64_t bump_locked();
  // New pixels in a resource: only a resource on screen needs a new composition.
  void content_changed(DISPMANX_RESOURCE_HANDLE_T handle);

  struct Update {
    std::vector<Op> ops;
    std::set<DISPMANX_ELEMENT_HANDLE_T> added;
    std::set<DISPMANX_ELEMENT_HANDLE_T> removed;
  };

  // Blocks kept: kScreensKept screens of the mode's size (at least of 1920x1080: pictures may be
  // bigger than a small screen), in at most kBlocksKept blocks (the composition's next screen and
  // content, a new picture's block, one a reader just let go...).
  static constexpr size_t kScreensKept = 6, kBlocksKept = 8;
  static size_t pool_bytes(int w, int h) {
    return kScreensKept * std::max(size_t(w) * size_t(h), size_t(1920) * 1080) * sizeof(uint32_t);
  }
  const std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>(pool_bytes(1920, 1080), kBlocksKept);

  // mu_ guards every member below: the handle maps, the mode and the generations.
  std::mutex mu_;
  std::condition_variable work_cv_;  // the compositor thread waits for changes
  std::condition_variable done_cv_;  // submitters and capture wait for a shown generation
  int mode_w_ = 1920, mode_h_ = 1080;
  uint32_t next_handle_ = 1;
  std::map<uint32_t, std::shared_ptr<Resource>> resources_;
  std::map<uint32_t, ElementState> elements_;
  std::map<uint32_t, Update> updates_;
  std::map<uint32_t, std::shared_ptr<Resource>> locked_;
  uint64_t scene_gen_ = 1;  // the first frame (black) is composed at start
  uint64_t shown_gen_ = 0;
  bool woken_ = false;
};

}  // namespace vt::dispmanx
