// The compositor: handles, pending updates committed atomically, the compositor thread, outputs
// and snapshots.
#include "dispmanx/dispmanx.h"

#include <png.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "dispmanx/renderer.h"
#include "dispmanx/window.h"

namespace vt::dispmanx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefresh = std::chrono::microseconds(16667);  // 60 Hz output
constexpr auto kEventPoll = std::chrono::milliseconds(50);   // window events while idle
constexpr DISPMANX_DISPLAY_HANDLE_T kDisplayHandle = 1;
constexpr size_t kMaxResourceBytes = size_t(256) << 20;

struct Resource {
  VC_IMAGE_TYPE_T type = VC_IMAGE_MIN;
  int width = 0, height = 0, pitch = 0, bpp = 0;
  std::mutex mu;            // guards data and version
  std::vector<uint8_t> data;
  uint64_t version = 0;
};

struct ElementState {
  int32_t layer = 0;
  VC_RECT_T dest{};
  VC_RECT_T src{};
  DISPMANX_RESOURCE_HANDLE_T res = 0;
  uint32_t alpha_flags = DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS;
  uint8_t opacity = 255;
};

struct Op {
  enum Kind { Add, Source, Attributes, Remove } kind;
  DISPMANX_ELEMENT_HANDLE_T element = 0;
  ElementState state{};  // Add
  DISPMANX_RESOURCE_HANDLE_T res = 0;  // Source
  uint32_t flags = 0;                  // Attributes
  int32_t layer = 0;
  uint8_t opacity = 0;
  VC_RECT_T dest{}, src{};
};

struct Update {
  std::vector<Op> ops;
  std::set<DISPMANX_ELEMENT_HANDLE_T> added;
  std::set<DISPMANX_ELEMENT_HANDLE_T> removed;
};

AlphaUse alpha_use(uint32_t flags) {
  if ((flags & 3) != DISPMANX_FLAGS_ALPHA_FROM_SOURCE) return AlphaUse::Ignore;
  return (flags & DISPMANX_FLAGS_ALPHA_PREMULT) ? AlphaUse::Premultiplied : AlphaUse::Straight;
}

// Opacity the element is blended with: per-pixel alpha alone ignores the fixed value.
uint8_t effective_opacity(const ElementState& e) {
  if ((e.alpha_flags & 3) == DISPMANX_FLAGS_ALPHA_FROM_SOURCE && !(e.alpha_flags & DISPMANX_FLAGS_ALPHA_MIX))
    return 255;
  return e.opacity;
}

bool same_rect(const VC_RECT_T& a, const VC_RECT_T& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Screen buffers the compositor composes into. A published frame comes back here when its last
// holder lets go, so nothing writes into a frame someone still reads.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // A buffer for a w x h screen; its pixels are undefined (the composition overwrites them all).
  std::unique_ptr<ComposedFrame> take(int w, int h) {
    std::unique_ptr<ComposedFrame> f;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        f = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!f) f = std::make_unique<ComposedFrame>();
    f->width = f->stride = w;
    f->height = h;
    f->pixels.resize(size_t(w) * h);
    return f;
  }

  // Makes `f` shareable; it returns to the pool once the last copy is gone.
  std::shared_ptr<const ComposedFrame> publish(std::unique_ptr<ComposedFrame> f) {
    return std::shared_ptr<ComposedFrame>(f.release(), [pool = shared_from_this()](ComposedFrame* back) {
      pool->give_back(std::unique_ptr<ComposedFrame>(back));
    });
  }

 private:
  void give_back(std::unique_ptr<ComposedFrame> f) {
    std::lock_guard lk(mu_);
    if (free_.size() < kFree) free_.push_back(std::move(f));
  }

  static constexpr size_t kFree = 2;  // the next back buffer, and one a reader just let go
  std::mutex mu_;                     // guards free_
  std::vector<std::unique_ptr<ComposedFrame>> free_;
};

// Self-pipe of the SIGUSR1 snapshot request.
int g_signal_pipe[2] = {-1, -1};

void on_sigusr1(int) {
  const int saved = errno;
  const char c = 's';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

class Engine {
 public:
  Engine() : thread_([this] { run(); }) {}

  // ---- board calls
  DISPMANX_RESOURCE_HANDLE_T resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height) {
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
    res->pitch = (declared_pitch != 0 && declared_pitch % 4 == 0) ? declared_pitch : ((w * bpp + 15) & ~15);
    const size_t bytes = size_t(res->pitch) * h;
    if (bytes > kMaxResourceBytes) return 0;
    {
      // A deleted resource's block of the same size is already faulted in: clearing it is much
      // cheaper than a fresh one (a new player's screen-sized picture is made on the cue's path).
      std::lock_guard lk(mu_);
      auto spare = std::find_if(spare_data_.begin(), spare_data_.end(), [&](const auto& d) { return d.size() == bytes; });
      if (spare != spare_data_.end()) {
        res->data = std::move(*spare);
        spare_data_.erase(spare);
      }
    }
    if (res->data.size() == bytes) {
      std::memset(res->data.data(), 0, bytes);
    } else {
      try {
        res->data.assign(bytes, 0);
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
    std::lock_guard lk(mu_);
    const uint32_t handle = next_handle_++;
    resources_[handle] = std::move(res);
    return handle;
  }

  int resource_write(DISPMANX_RESOURCE_HANDLE_T handle, VC_IMAGE_TYPE_T type, int src_pitch, const void* src,
                     const VC_RECT_T* rect) {
    std::shared_ptr<Resource> res = find_resource(handle);
    if (!res || !rect || !src || type != res->type) return -1;
    if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 ||
        int64_t(rect->x) + rect->width > res->width || int64_t(rect->y) + rect->height > res->height)
      return -1;
    const size_t row = size_t(rect->width) * res->bpp;
    if (src_pitch < 0 || size_t(src_pitch) < row) return -1;
    {
      std::lock_guard lk(res->mu);
      const auto* s = static_cast<const uint8_t*>(src);
      for (int y = 0; y < rect->height; ++y)
        std::memcpy(&res->data[size_t(rect->y + y) * res->pitch + size_t(rect->x) * res->bpp],
                    s + size_t(y) * src_pitch, row);
      ++res->version;
    }
    content_changed(handle);
    return 0;
  }

  int resource_delete(DISPMANX_RESOURCE_HANDLE_T handle) {
    std::shared_ptr<Resource> gone;
    {
      std::lock_guard lk(mu_);
      auto it = resources_.find(handle);
      if (it == resources_.end()) return -1;
      gone = std::move(it->second);
      resources_.erase(it);
      if (shown_locked(handle)) bump_locked();
    }
    // Keep a big block for the next resource of its size, unless a composition or a lock still
    // holds the resource (it then goes when they let go).
    if (gone.use_count() == 1 && gone->data.size() >= kMinSpareBytes) {
      std::lock_guard rl(gone->mu);  // orders us after the last composition that read it
      std::lock_guard lk(mu_);
      if (spare_data_.size() >= kSpareData) spare_data_.erase(spare_data_.begin());
      spare_data_.push_back(std::move(gone->data));
    }
    return 0;
  }

  bool lock(DISPMANX_RESOURCE_HANDLE_T handle, Pixels* out) {
    std::shared_ptr<Resource> res = find_resource(handle);
    if (!res || !out) return false;
    res->mu.lock();
    {
      std::lock_guard lk(mu_);
      locked_[handle] = res;
    }
    *out = Pixels{res->data.data(), res->pitch, res->width, res->height, res->type};
    return true;
  }

  void unlock(DISPMANX_RESOURCE_HANDLE_T handle) {
    std::shared_ptr<Resource> res;
    {
      std::lock_guard lk(mu_);
      auto it = locked_.find(handle);
      if (it == locked_.end()) return;
      res = std::move(it->second);
      locked_.erase(it);
    }
    ++res->version;
    res->mu.unlock();
    content_changed(handle);
  }

  DISPMANX_UPDATE_HANDLE_T update_start() {
    std::lock_guard lk(mu_);
    const uint32_t handle = next_handle_++;
    updates_[handle];
    return handle;
  }

  DISPMANX_ELEMENT_HANDLE_T element_add(DISPMANX_UPDATE_HANDLE_T u, DISPMANX_DISPLAY_HANDLE_T d, int32_t layer,
                                        const VC_RECT_T* dest, DISPMANX_RESOURCE_HANDLE_T res, const VC_RECT_T* src,
                                        const VC_DISPMANX_ALPHA_T* alpha) {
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
      op.state.opacity = uint8_t(std::min<uint32_t>(alpha->opacity, 255));
    }
    it->second.ops.push_back(op);
    it->second.added.insert(op.element);
    return op.element;
  }

  int change(DISPMANX_UPDATE_HANDLE_T u, Op op) {
    std::lock_guard lk(mu_);
    auto it = updates_.find(u);
    if (it == updates_.end()) return -1;
    Update& up = it->second;
    const bool known = (elements_.count(op.element) || up.added.count(op.element)) && !up.removed.count(op.element);
    if (!known) return -1;
    if (op.kind == Op::Source && op.res != 0 && !resources_.count(op.res)) return -1;
    if (op.kind == Op::Remove) up.removed.insert(op.element);
    up.ops.push_back(op);
    return 0;
  }

  int submit(DISPMANX_UPDATE_HANDLE_T u) {
    uint64_t gen = 0;
    if (!commit(u, &gen)) return -1;
    wait_shown(gen);
    return 0;
  }

  // Blocks until the screen shows scene generation `gen` (0: nothing to wait for).
  void wait_shown(uint64_t gen) {
    if (!gen) return;
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return shown_gen_ >= gen; });
  }

  // Applies the update's changes to the scene at once; *gen is the scene generation that shows
  // them (0 when the update changed nothing). False for an unknown update.
  bool commit(DISPMANX_UPDATE_HANDLE_T u, uint64_t* gen) {
    std::unique_lock lk(mu_);
    *gen = 0;
    auto it = updates_.find(u);
    if (it == updates_.end()) return false;
    Update up = std::move(it->second);
    updates_.erase(it);
    if (up.ops.empty()) return true;
    for (const Op& op : up.ops) {
      if (op.kind == Op::Add) {
        elements_[op.element] = op.state;
        continue;
      }
      auto e = elements_.find(op.element);
      if (e == elements_.end()) continue;
      switch (op.kind) {
        case Op::Source:
          e->second.res = op.res;
          break;
        case Op::Attributes:
          if (op.flags & DISPMANX_ELEMENT_CHANGE_LAYER) e->second.layer = op.layer;
          if (op.flags & DISPMANX_ELEMENT_CHANGE_OPACITY) e->second.opacity = op.opacity;
          if (op.flags & DISPMANX_ELEMENT_CHANGE_DEST_RECT) e->second.dest = op.dest;
          if (op.flags & DISPMANX_ELEMENT_CHANGE_SRC_RECT) e->second.src = op.src;
          break;
        case Op::Remove:
          elements_.erase(e);
          break;
        case Op::Add:
          break;
      }
    }
    *gen = bump_locked();
    return true;
  }

  void get_mode(int* w, int* h) {
    std::lock_guard lk(mu_);
    *w = mode_w_;
    *h = mode_h_;
  }

  // ---- platform side
  void set_mode(int w, int h) {
    if (w <= 0 || h <= 0) return;
    std::lock_guard lk(mu_);
    if (w == mode_w_ && h == mode_h_) return;
    mode_w_ = w;
    mode_h_ = h;
    bump_locked();
  }

  bool open_window(bool fullscreen) {
    std::unique_lock lk(mu_);
    window_request_ = fullscreen ? 2 : 1;
    window_result_ = 0;
    work_cv_.notify_all();
    done_cv_.wait(lk, [&] { return window_result_ != 0; });
    return window_result_ == 1;
  }

  Screen capture() {
    {
      std::unique_lock lk(mu_);
      const uint64_t gen = scene_gen_;
      done_cv_.wait(lk, [&] { return shown_gen_ >= gen; });
    }
    // A newer frame may have replaced it meanwhile, which is as good.
    const std::shared_ptr<const ComposedFrame> f = last_frame();
    Screen s;
    if (!f) return s;
    s.width = f->width;
    s.height = f->height;
    s.rgb.resize(size_t(s.width) * s.height * 3);
    uint8_t* o = s.rgb.data();
    for (int y = 0; y < f->height; ++y)
      for (int x = 0; x < f->width; ++x) {
        const uint32_t p = f->pixels[size_t(y) * f->stride + x];
        *o++ = uint8_t(p >> 16);
        *o++ = uint8_t(p >> 8);
        *o++ = uint8_t(p);
      }
    return s;
  }

  bool probe(int x, int y, Probe* out) {
    const std::shared_ptr<const ComposedFrame> f = last_frame();
    if (!out || !f || x < 0 || y < 0 || x >= f->width || y >= f->height) return false;
    out->rgb = f->pixels[size_t(y) * f->stride + x] & 0xffffff;
    out->frame = f->number;
    out->shown = f->shown;
    return true;
  }

  std::shared_ptr<const ComposedFrame> last_frame() {
    std::lock_guard fl(frame_mu_);
    return front_;
  }

  uint64_t wait_frame(uint64_t after, Clock::time_point deadline) {
    std::unique_lock fl(frame_mu_);
    frame_cv_.wait_until(fl, deadline, [&] { return front_ && front_->number > after; });
    return front_ ? front_->number : 0;
  }

  int element_count() {
    std::lock_guard lk(mu_);
    return int(elements_.size());
  }
  int resource_count() {
    std::lock_guard lk(mu_);
    return int(resources_.size());
  }

  void reset() {
    std::unique_lock lk(mu_);
    elements_.clear();
    resources_.clear();
    spare_data_.clear();
    updates_.clear();
    mode_w_ = 1920;
    mode_h_ = 1080;
    const uint64_t gen = bump_locked();
    done_cv_.wait(lk, [&] { return shown_gen_ >= gen; });
  }

  bool closed() const { return closed_.load(); }

 private:
  std::shared_ptr<Resource> find_resource(DISPMANX_RESOURCE_HANDLE_T handle) {
    std::lock_guard lk(mu_);
    auto it = resources_.find(handle);
    return it == resources_.end() ? nullptr : it->second;
  }

  bool shown_locked(DISPMANX_RESOURCE_HANDLE_T handle) const {
    for (const auto& [h, e] : elements_)
      if (e.res == handle) return true;
    return false;
  }

  uint64_t bump_locked() {
    ++scene_gen_;
    work_cv_.notify_all();
    return scene_gen_;
  }

  // New pixels in a resource: only a resource on screen needs a new composition.
  void content_changed(DISPMANX_RESOURCE_HANDLE_T handle) {
    std::lock_guard lk(mu_);
    if (shown_locked(handle)) bump_locked();
  }

  struct Item {
    DISPMANX_ELEMENT_HANDLE_T handle;
    ElementState state;
    std::shared_ptr<Resource> res;
  };

  struct Cached {
    DISPMANX_RESOURCE_HANDLE_T res = 0;  // handles are never reused, unlike addresses
    uint64_t version = 0;
    VC_RECT_T src{}, dest{};
    AlphaUse alpha = AlphaUse::Ignore;
    int screen_w = 0, screen_h = 0;
    Content content;
  };

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (window_request_ != 0) {
        const bool fullscreen = window_request_ == 2;
        window_request_ = 0;
        const int w = mode_w_, h = mode_h_;
        lk.unlock();
        std::string error;
        std::unique_ptr<Window> win = Window::open(fullscreen, w, h, &error);
        if (!win) std::fprintf(stderr, "display: cannot open a window: %s\n", error.c_str());
        if (win && front_) win->present(front_->pixels.data(), front_->width, front_->height);
        lk.lock();
        window_ = std::move(win);
        window_result_ = window_ ? 1 : 2;
        done_cv_.notify_all();
        continue;
      }
      if (shown_gen_ != scene_gen_) {
        const auto now = Clock::now();
        if (now < next_frame_) {
          work_cv_.wait_until(lk, next_frame_);
          continue;
        }
        compose_once(lk);
        next_frame_ = now + kRefresh;
        if (window_) pump_window(lk);  // also while the scene keeps changing
        continue;
      }
      if (window_) {
        work_cv_.wait_for(lk, kEventPoll);
        pump_window(lk);
      } else {
        work_cv_.wait(lk);
      }
    }
  }

  void pump_window(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    const Window::Events ev = window_->pump();
    if (ev == Window::Events::Redraw && front_) window_->present(front_->pixels.data(), front_->width, front_->height);
    lk.lock();
    if (ev == Window::Events::Closed) {
      // Closing the window ends the player, as quitting it should.
      closed_ = true;
      std::fflush(nullptr);
      _exit(0);
    }
  }

  // Composes the committed scene into the back frame, shows it and makes it the front frame.
  void compose_once(std::unique_lock<std::mutex>& lk) {
    const uint64_t gen = scene_gen_;
    const int W = mode_w_, H = mode_h_;
    std::vector<Item> items;
    items.reserve(elements_.size());
    for (const auto& [h, e] : elements_) {
      auto r = resources_.find(e.res);
      items.push_back({h, e, r == resources_.end() ? nullptr : r->second});
    }
    lk.unlock();

    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.state.layer < b.state.layer; });
    std::vector<Layer> stack;
    std::map<DISPMANX_ELEMENT_HANDLE_T, Cached> keep;
    for (Item& it : items) {
      const uint8_t opacity = effective_opacity(it.state);
      auto old = cache_.find(it.handle);
      Cached c;
      if (old != cache_.end()) {
        c = std::move(old->second);
      } else if (!spare_.empty()) {
        c.content.pixels = std::move(spare_.back());  // a new element reuses a removed one's block
        spare_.pop_back();
      }
      if (it.res) {
        const AlphaUse alpha = alpha_use(it.state.alpha_flags);
        std::lock_guard rl(it.res->mu);
        if (c.res != it.state.res || c.version != it.res->version || !same_rect(c.src, it.state.src) ||
            !same_rect(c.dest, it.state.dest) || c.alpha != alpha || c.screen_w != W || c.screen_h != H) {
          // A hidden element keeps its stale content until it shows again.
          if (opacity != 0) {
            SourceView view{it.res->type, it.res->data.data(), it.res->pitch, it.res->width, it.res->height};
            build_content(&c.content, view, alpha, it.state.src, it.state.dest, W, H);
            c.res = it.state.res;
            c.version = it.res->version;
            c.src = it.state.src;
            c.dest = it.state.dest;
            c.alpha = alpha;
            c.screen_w = W;
            c.screen_h = H;
          }
        }
      } else {
        c = Cached{};
      }
      auto& slot = keep[it.handle] = std::move(c);
      if (it.res && opacity != 0 && slot.res == it.state.res) stack.push_back({&slot.content, opacity});
    }
    for (auto& [h, c] : cache_)
      if (c.content.pixels.capacity() > 0 && spare_.size() < kSpareBlocks) spare_.push_back(std::move(c.content.pixels));
    cache_ = std::move(keep);

    std::unique_ptr<ComposedFrame> next = pool_->take(W, H);
    Frame target{W, H, std::move(next->pixels)};
    compose(&target, stack);
    next->pixels = std::move(target.pixels);
    if (window_) window_->present(next->pixels.data(), W, H);
    next->number = ++compositions_;
    next->shown = Clock::now();
    std::shared_ptr<const ComposedFrame> old = pool_->publish(std::move(next));
    {
      std::lock_guard fl(frame_mu_);
      std::swap(front_, old);
    }
    frame_cv_.notify_all();
    old.reset();  // back to the pool unless a reader still holds it
    lk.lock();
    shown_gen_ = gen;
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable work_cv_;  // the compositor thread waits for work
  std::condition_variable done_cv_;  // submitters and capture wait for a shown frame
  int mode_w_ = 1920, mode_h_ = 1080;
  uint32_t next_handle_ = 1;
  std::map<uint32_t, std::shared_ptr<Resource>> resources_;
  std::map<uint32_t, ElementState> elements_;
  std::map<uint32_t, Update> updates_;
  std::map<uint32_t, std::shared_ptr<Resource>> locked_;
  static constexpr size_t kSpareData = 2, kMinSpareBytes = size_t(1) << 20;
  std::vector<std::vector<uint8_t>> spare_data_;  // pixel blocks of deleted resources
  uint64_t scene_gen_ = 1;  // the first frame (black) is composed at start
  uint64_t shown_gen_ = 0;
  Clock::time_point next_frame_{};
  int window_request_ = 0;  // 1 window, 2 full screen
  int window_result_ = 0;   // 1 opened, 2 failed
  std::atomic<bool> closed_{false};

  // frame_mu_ guards front_, the last composed screen: readers copy the pointer under it, the
  // compositor thread replaces it under it (and reads it without, being its only writer). Held
  // for pointer copies only, never together with mu_.
  std::mutex frame_mu_;
  std::condition_variable frame_cv_;  // wait_frame waits for a newer front_
  std::shared_ptr<const ComposedFrame> front_;

  // Compositor thread only.
  std::map<DISPMANX_ELEMENT_HANDLE_T, Cached> cache_;
  static constexpr size_t kSpareBlocks = 2;
  std::vector<std::vector<uint32_t>> spare_;  // pixel blocks of removed elements' content
  std::shared_ptr<FramePool> pool_ = std::make_shared<FramePool>();
  uint64_t compositions_ = 0;
  std::unique_ptr<Window> window_;  // set under mu_, used by the compositor thread

  std::thread thread_;  // last: starts once every member exists
};

// Lives for the whole process: player threads may still call in while the process exits.
Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

std::string g_snapshot_path;

void snapshot_main() {
  for (;;) {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[64];
    if (::read(g_signal_pipe[0], buf, sizeof buf) <= 0) continue;
    if (g_snapshot_path.empty()) {
      std::fprintf(stderr, "display: SIGUSR1 without --snapshot, nothing written\n");
      continue;
    }
    if (!write_snapshot(g_snapshot_path))
      std::fprintf(stderr, "display: cannot write snapshot %s\n", g_snapshot_path.c_str());
  }
}

}  // namespace

void set_mode(int width, int height) { engine().set_mode(width, height); }

bool start_output(Output output, const std::string& snapshot_path) {
  static std::once_flag once;
  bool ok = true;
  std::call_once(once, [&] {
    g_snapshot_path = snapshot_path;
    if (::pipe(g_signal_pipe) == 0) {
      struct sigaction sa{};
      sa.sa_handler = on_sigusr1;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGUSR1, &sa, nullptr);
      std::thread(snapshot_main).detach();
    }
    Engine& e = engine();
    switch (output) {
      case Output::Headless:
        break;
      case Output::Window:
      case Output::Fullscreen:
        ok = e.open_window(output == Output::Fullscreen);
        break;
      case Output::Auto: {
        const char* x = std::getenv("DISPLAY");
        const char* wl = std::getenv("WAYLAND_DISPLAY");
        if ((x && *x) || (wl && *wl)) {
          if (!e.open_window(false)) std::fprintf(stderr, "display: no window, running headless\n");
        }
        break;
      }
    }
  });
  return ok;
}

bool output_closed() { return engine().closed(); }

Screen capture() { return engine().capture(); }

bool probe(int x, int y, Probe* out) { return engine().probe(x, y, out); }

std::shared_ptr<const ComposedFrame> last_frame() { return engine().last_frame(); }

uint64_t wait_frame(uint64_t after, std::chrono::steady_clock::time_point deadline) {
  return engine().wait_frame(after, deadline);
}

bool write_snapshot(const std::string& path) {
  const Screen s = capture();
  const std::string tmp = path + ".tmp";
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(s.width);
  img.height = uint32_t(s.height);
  img.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&img, tmp.c_str(), 0, s.rgb.data(), s.width * 3, nullptr)) {
    std::fprintf(stderr, "display: snapshot: %s\n", img.message);
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int element_count() { return engine().element_count(); }
int resource_count() { return engine().resource_count(); }

bool resource_lock(DISPMANX_RESOURCE_HANDLE_T res, Pixels* out) { return engine().lock(res, out); }
void resource_unlock(DISPMANX_RESOURCE_HANDLE_T res) { engine().unlock(res); }

void reset_for_test() { engine().reset(); }

}  // namespace vt::dispmanx

using vt::dispmanx::engine;

DISPMANX_DISPLAY_HANDLE_T vc_dispmanx_display_open(uint32_t device) {
  if (device != DISPMANX_ID_MAIN_LCD) return 0;
  engine();
  return vt::dispmanx::kDisplayHandle;
}

int vc_dispmanx_display_get_info(DISPMANX_DISPLAY_HANDLE_T display, DISPMANX_MODEINFO_T* info) {
  if (display != vt::dispmanx::kDisplayHandle || !info) return -1;
  int w = 0, h = 0;
  engine().get_mode(&w, &h);
  *info = DISPMANX_MODEINFO_T{w, h, 0, 0, 0};
  return 0;
}

int vc_dispmanx_display_close(DISPMANX_DISPLAY_HANDLE_T display) {
  return display == vt::dispmanx::kDisplayHandle ? 0 : -1;
}

DISPMANX_RESOURCE_HANDLE_T vc_dispmanx_resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height,
                                                       uint32_t* native_image_handle) {
  if (native_image_handle) *native_image_handle = 0;
  return engine().resource_create(type, width, height);
}

int vc_dispmanx_resource_write_data(DISPMANX_RESOURCE_HANDLE_T res, VC_IMAGE_TYPE_T src_type, int src_pitch,
                                    void* src_address, const VC_RECT_T* rect) {
  return engine().resource_write(res, src_type, src_pitch, src_address, rect);
}

int vc_dispmanx_resource_delete(DISPMANX_RESOURCE_HANDLE_T res) { return engine().resource_delete(res); }

int vc_dispmanx_rect_set(VC_RECT_T* rect, uint32_t x_offset, uint32_t y_offset, uint32_t width, uint32_t height) {
  if (!rect) return -1;
  rect->x = int32_t(x_offset);
  rect->y = int32_t(y_offset);
  rect->width = int32_t(width);
  rect->height = int32_t(height);
  return 0;
}

DISPMANX_UPDATE_HANDLE_T vc_dispmanx_update_start(int32_t) { return engine().update_start(); }

int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T update) { return engine().submit(update); }

uint64_t vt::dispmanx::submit_async(DISPMANX_UPDATE_HANDLE_T update) {
  uint64_t gen = 0;
  return engine().commit(update, &gen) ? (gen ? gen : 1) : 0;
}

void vt::dispmanx::wait_shown(uint64_t ticket) { engine().wait_shown(ticket); }

DISPMANX_ELEMENT_HANDLE_T vc_dispmanx_element_add(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_DISPLAY_HANDLE_T display,
                                                  int32_t layer, const VC_RECT_T* dest_rect,
                                                  DISPMANX_RESOURCE_HANDLE_T src, const VC_RECT_T* src_rect,
                                                  DISPMANX_PROTECTION_T, VC_DISPMANX_ALPHA_T* alpha,
                                                  DISPMANX_CLAMP_T*, DISPMANX_TRANSFORM_T) {
  return engine().element_add(update, display, layer, dest_rect, src, src_rect, alpha);
}

int vc_dispmanx_element_change_source(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element,
                                      DISPMANX_RESOURCE_HANDLE_T src) {
  vt::dispmanx::Op op{vt::dispmanx::Op::Source};
  op.element = element;
  op.res = src;
  return engine().change(update, op);
}

int vc_dispmanx_element_change_attributes(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element,
                                          uint32_t change_flags, int32_t layer, uint8_t opacity,
                                          const VC_RECT_T* dest_rect, const VC_RECT_T* src_rect,
                                          DISPMANX_RESOURCE_HANDLE_T, DISPMANX_TRANSFORM_T) {
  if ((change_flags & DISPMANX_ELEMENT_CHANGE_DEST_RECT) && !dest_rect) return -1;
  if ((change_flags & DISPMANX_ELEMENT_CHANGE_SRC_RECT) && !src_rect) return -1;
  vt::dispmanx::Op op{vt::dispmanx::Op::Attributes};
  op.element = element;
  op.flags = change_flags;
  op.layer = layer;
  op.opacity = opacity;
  if (dest_rect) op.dest = *dest_rect;
  if (src_rect) op.src = *src_rect;
  return engine().change(update, op);
}

int vc_dispmanx_element_remove(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element) {
  vt::dispmanx::Op op{vt::dispmanx::Op::Remove};
  op.element = element;
  return engine().change(update, op);
}
