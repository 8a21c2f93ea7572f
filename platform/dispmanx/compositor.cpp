#include "dispmanx/compositor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

namespace vt::dispmanx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefresh = std::chrono::microseconds(16667);  // 60 Hz output
constexpr auto kEventPoll = std::chrono::milliseconds(50);   // window events while idle
// A layer unchanged for this many compositions joins a pre-composed run: long enough that the
// frames of a playing video (or the steps of a fade) never settle, so runs are not rebuilt at
// every frame.
constexpr uint64_t kSettled = 8;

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

// A planar picture's YUV to x8r8g8b8 with its matrix and range, chroma taken from the sample it
// lies in (the CPU's fallback for a picture meant for the GPU: correct, not fast). Pure but for
// `out` (w * h pixels).
void planar_to_xrgb(const PlanarFormat& f, const PlanePixels& p, int w, int h, uint32_t* out) {
  const float kr = f.bt709 ? 0.2126f : 0.299f, kb = f.bt709 ? 0.0722f : 0.114f, kg = 1 - kr - kb;
  const float ys = f.full_range ? 1.0f : 255.0f / 219, cs = f.full_range ? 1.0f : 255.0f / 224;
  const float y0 = f.full_range ? 0.0f : 16.0f;
  const bool nv12 = f.layout == PlanarFormat::Layout::NV12, wide = f.bits == 10;
  const bool half_rows = f.layout != PlanarFormat::Layout::I422;
  auto sample = [&](int plane, int x, int y) -> float {
    const uint8_t* row = p.data[plane] + size_t(y) * p.pitch[plane];
    return wide ? float(row[2 * x] | (row[2 * x + 1] << 8)) / 4 : float(row[x]);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int cy = half_rows ? y / 2 : y;
      const float Y = (sample(0, x, y) - y0) * ys;
      const float U = ((nv12 ? sample(1, 2 * (x / 2), cy) : sample(1, x / 2, cy)) - 128) * cs;
      const float V = ((nv12 ? sample(1, 2 * (x / 2) + 1, cy) : sample(2, x / 2, cy)) - 128) * cs;
      auto level = [](float v) { return uint32_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
      const uint32_t r = level(Y + 2 * (1 - kr) * V);
      const uint32_t g = level(Y - 2 * (1 - kb) * kb / kg * U - 2 * (1 - kr) * kr / kg * V);
      const uint32_t b = level(Y + 2 * (1 - kb) * U);
      out[size_t(y) * w + x] = 0xff000000u | r << 16 | g << 8 | b;
    }
}

// The planes of a planar resource's block (its lock held).
PlanePixels planes_of(const Resource& r) {
  PlanePixels p;
  planar_layout(r.planes, r.width, r.height, r.data->data(), &p);
  return p;
}

}  // namespace

Compositor::Compositor(Scene& scene) : scene_(scene), pool_(scene.pool()), thread_([this] { run(); }) {}

std::unique_ptr<ComposedFrame> Compositor::take_frame(int w, int h) {
  auto f = std::make_unique<ComposedFrame>();
  f->width = f->stride = w;
  f->height = h;
  f->buffer = pool_->take(size_t(w) * size_t(h));
  return f;
}

std::shared_ptr<const ComposedFrame> Compositor::share_frame(std::unique_ptr<ComposedFrame> f) {
  return std::shared_ptr<const ComposedFrame>(f.release(), [pool = pool_](ComposedFrame* back) {
    std::unique_ptr<ComposedFrame> gone(back);
    gone->scanout.reset();  // the resource it showed may be written in place again
    pool->give(std::move(gone->buffer));
  });
}

bool Compositor::open_window(bool fullscreen) {
  std::unique_lock lk(out_mu_);
  window_request_ = fullscreen ? 2 : 1;
  window_result_ = 0;
  lk.unlock();
  scene_.wake();
  lk.lock();
  out_cv_.wait(lk, [&] { return window_result_ != 0; });
  return window_result_ == 1;
}

std::shared_ptr<const ComposedFrame> Compositor::last_frame() {
  std::unique_lock fl(frame_mu_);
  if (!front_ || front_->pixels) return front_;
  const uint64_t ticket = ++readback_asked_;
  fl.unlock();
  scene_.wake();
  fl.lock();
  frame_cv_.wait_until(fl, Clock::now() + kReadbackWait, [&] { return readback_done_ >= ticket; });
  return front_ && front_->pixels ? front_ : read_front_;
}

void Compositor::serve_readback(bool always) {
  {
    std::lock_guard fl(frame_mu_);
    if (readback_done_ >= readback_asked_ && !always) return;
    if (!front_ || front_->pixels || !gl_) {
      readback_done_ = readback_asked_;
      frame_cv_.notify_all();
      return;
    }
  }
  // front_ changes only on this thread: reading it without the lock is safe here.
  std::unique_ptr<ComposedFrame> next = take_frame(front_->width, front_->height);
  std::string error;
  if (!gl_->read_back(next->buffer.data(), &error)) {
    drop_gl(error);
    compose_once();  // the CPU composes the screen the readers wait for
    return;
  }
  traffic_readbacks_.fetch_add(1, std::memory_order_relaxed);
  next->pixels = next->buffer.data();
  next->number = front_->number;
  next->shown = front_->shown;
  std::shared_ptr<const ComposedFrame> fresh = share_frame(std::move(next));
  std::shared_ptr<const ComposedFrame> old = fresh;
  {
    std::lock_guard fl(frame_mu_);
    std::swap(front_, old);
    read_front_ = fresh;
    readback_done_ = readback_asked_;
  }
  frame_cv_.notify_all();
}

void Compositor::drop_gl(const std::string& error) {
  std::fprintf(stderr, "render: GPU renderer failed (%s), composing on the CPU from now on\n", error.c_str());
  gl_.reset();
  render_active_.store(int(Render::Cpu), std::memory_order_release);
  gl_shown_valid_ = false;
  shown_layers_.clear();
  shown_w_ = shown_h_ = 0;
  if (window_ && window_->gl()) {
    // The window the GPU drew goes with it: one for the CPU's pixels takes its place.
    std::string e;
    if (!place_window(window_->fullscreen(), &e))
      std::fprintf(stderr, "display: cannot open a window: %s\n", e.c_str());
  }
}

uint64_t Compositor::wait_frame(uint64_t after, Clock::time_point deadline) {
  std::unique_lock fl(frame_mu_);
  frame_cv_.wait_until(fl, deadline, [&] { return front_ && front_->number > after; });
  return front_ ? front_->number : 0;
}

Render Compositor::use_renderer(Render wanted, std::string* line) {
  std::unique_lock lk(out_mu_);
  render_request_ = 1 + int(wanted);
  render_result_ = 0;
  lk.unlock();
  scene_.wake();
  lk.lock();
  out_cv_.wait(lk, [&] { return render_result_ != 0; });
  *line = render_line_;
  return Render(render_result_ - 1);
}

void Compositor::open_requested_renderer() {
  int request = 0;
  {
    std::lock_guard lk(out_mu_);
    std::swap(request, render_request_);
  }
  if (request == 0) return;
  const Render wanted = Render(request - 1);
  std::string line;
  serve_readback(true);  // the screen held on the GPU is read before its context goes
  const bool window = window_ != nullptr, fullscreen = window && window_->fullscreen();
  const bool gl_window = window && window_->gl();
  gl_.reset();
  // A window's context stands in the way of a headless one: the window is opened again below,
  // for the renderer now in use.
  if (gl_window || wanted != Render::Cpu) window_.reset();
  if (wanted != Render::Cpu) {
    std::string error;
    gl_ = GlRenderer::open(&error);
    if (gl_)
      line = "render: composing on the GPU (" + gl_->description() + ")";
    else if (wanted == Render::Auto)
      line = "render: no usable OpenGL ES (" + error + "), composing on the CPU";
    else
      line = "render: --render gpu: " + error + "; use --render cpu or auto";
  }
  std::string error;
  if (window && !window_ && !place_window(fullscreen, &error))
    std::fprintf(stderr, "display: cannot open a window: %s\n", error.c_str());
  const Render given = gl_ ? Render::Gpu : Render::Cpu;
  render_active_.store(int(given), std::memory_order_release);
  // The next change is composed afresh by the renderer now in use.
  gl_shown_valid_ = false;
  shown_layers_.clear();
  shown_w_ = shown_h_ = 0;
  {
    std::lock_guard lk(out_mu_);
    render_line_ = line;
    render_result_ = 1 + int(given);
  }
  out_cv_.notify_all();
}

void Compositor::park(std::chrono::milliseconds limit) {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  park_asked_.store(true);
  scene_.wake();
  std::unique_lock lk(park_mu_);
  park_cv_.wait_for(lk, limit, [this] { return parked_; });
}

void Compositor::park_here() {
  std::unique_lock lk(park_mu_);
  parked_ = true;
  park_cv_.notify_all();
  park_cv_.wait(lk, [] { return false; });  // for good: the process is ending
}

void Compositor::run() {
  for (;;) {
    if (park_asked_.load()) park_here();
    passes_.fetch_add(1, std::memory_order_relaxed);
    serve_readback(false);
    open_requested_renderer();
    open_requested_window();
    if (!scene_.wait_work(window_ ? Clock::now() + kEventPoll : Clock::time_point::max())) {
      if (window_) pump_window();
      continue;
    }
    const auto now = Clock::now();
    if (now < next_frame_) {
      scene_.pause_until(next_frame_);
      continue;
    }
    compose_once();
    next_frame_ = now + kRefresh;
    if (window_) pump_window();  // also while the scene keeps changing
  }
}

void Compositor::open_requested_window() {
  int request = 0;
  {
    std::lock_guard lk(out_mu_);
    std::swap(request, window_request_);
  }
  if (request == 0) return;
  int w = 0, h = 0;
  scene_.get_mode(&w, &h);
  std::string error;
  serve_readback(true);  // the window shows the screen at once
  if (!place_window(request == 2, &error)) std::fprintf(stderr, "display: cannot open a window: %s\n", error.c_str());
  {
    std::lock_guard lk(out_mu_);
    window_result_ = window_ ? 1 : 2;
  }
  out_cv_.notify_all();
}

bool Compositor::place_window(bool fullscreen, std::string* error) {
  int w = 0, h = 0;
  scene_.get_mode(&w, &h);
  const bool gpu = gl_ != nullptr;
  // A renderer in the old window's context goes before that window; a headless one lets its
  // context go before the new window's is made current.
  gl_.reset();
  window_.reset();
  if (gpu) {
    // The GPU draws the window itself: no screen is read back to show it.
    std::string gl_error;
    window_ = Window::open(fullscreen, w, h, &gl_error, true);
    if (window_) gl_ = GlRenderer::adopt_current(&gl_error);
    gl_shown_valid_ = false;
    if (!gl_) {
      // A headless context beside a window's does not stay current: the CPU composes instead.
      window_.reset();
      drop_gl("it cannot draw into the window: " + gl_error);
    }
  }
  if (!window_) window_ = Window::open(fullscreen, w, h, error);
  if (window_ && front_) show_on_window();
  return window_ != nullptr;
}

void Compositor::show_on_window() {
  if (!window_->gl()) {
    window_->present(front_->pixels, front_->width, front_->height);
    return;
  }
  std::string error;
  bool ok = true;
  if (!gl_->has_screen() && front_->pixels) {
    // A window just opened: the screen so far, drawn from its pixels.
    GlLayer l;
    l.version = front_->number;
    l.src = SourceView{VC_IMAGE_XRGB8888, reinterpret_cast<const uint8_t*>(front_->pixels), front_->stride * 4,
                       front_->width, front_->height};
    l.src_rect = {0, 0, front_->width << 16, front_->height << 16};
    l.dest_rect = {0, 0, front_->width, front_->height};
    ok = gl_->draw({l}, front_->width, front_->height, nullptr, &error);
  }
  ok = ok &&
       window_->present_gl(front_->width, front_->height, [&](int ow, int oh) { return gl_->present(ow, oh, &error); });
  if (!ok) drop_gl(error);
}

void Compositor::pump_window() {
  const Window::Events ev = window_->pump();
  if (ev == Window::Events::Redraw && front_) show_on_window();
  if (ev == Window::Events::Closed) {
    // Closing the window ends the process at once with status 0, as quitting the player should:
    // the output is flushed, but no thread is stopped and no destructor runs.
    std::fflush(nullptr);
    _exit(0);
  }
}

Compositor::Stack Compositor::refresh(Scene::View& view, uint64_t number) {
  const int W = view.width, H = view.height;
  std::vector<Scene::Item>& items = view.items;
  std::stable_sort(items.begin(), items.end(),
                   [](const Scene::Item& a, const Scene::Item& b) { return a.state.layer < b.state.layer; });
  Stack out;
  std::map<DISPMANX_ELEMENT_HANDLE_T, Cached> keep;
  for (Scene::Item& it : items) {
    const uint8_t opacity = effective_opacity(it.state);
    auto old = cache_.find(it.handle);
    Cached c;
    if (old != cache_.end()) c = std::move(old->second);
    std::unique_lock<std::mutex> rl;
    if (it.res) {
      const AlphaUse alpha = alpha_use(it.state.alpha_flags);
      rl = std::unique_lock(it.res->mu);
      if (c.res != it.state.res || c.version != it.res->version || !same_rect(c.src, it.state.src) ||
          !same_rect(c.dest, it.state.dest) || c.alpha != alpha || c.screen_w != W || c.screen_h != H) {
        // A hidden element keeps its stale content until it shows again.
        if (opacity != 0) {
          it.res->clear_if_blank();
          SourceView v{it.res->type, it.res->data->data(), it.res->pitch, it.res->width, it.res->height};
          if (it.res->planar) {
            pool_->fit(&c.rgb, size_t(it.res->width) * it.res->height);
            planar_to_xrgb(it.res->planes, planes_of(*it.res), it.res->width, it.res->height, c.rgb.data());
            v = SourceView{VC_IMAGE_XRGB8888, reinterpret_cast<const uint8_t*>(c.rgb.data()), it.res->width * 4,
                           it.res->width, it.res->height};
          }
          build_content(&c.content, v, alpha, it.state.src, it.state.dest, W, H, pool_.get());
          count(content_traffic(v, it.state.src, c.content));
          c.res = it.state.res;
          c.version = it.res->version;
          c.src = it.state.src;
          c.dest = it.state.dest;
          c.alpha = alpha;
          c.screen_w = W;
          c.screen_h = H;
          c.changed_at = number;
        }
      }
    } else {
      pool_->give(std::move(c.content.pixels));
      pool_->give(std::move(c.rgb));
      c = Cached{};
    }
    if (opacity != c.opacity) {
      c.opacity = opacity;
      c.changed_at = number;
    }
    auto& slot = keep[it.handle] = std::move(c);
    if (it.res && opacity != 0 && slot.res == it.state.res) {
      out.layers.push_back({&slot.content, opacity});
      out.owners.push_back(&slot);
      out.handles.push_back(it.handle);
      out.sources.push_back(it.res.get());
      if (slot.content.borrowed) out.held.push_back(std::move(rl));
    }
  }
  for (auto& [h, c] : cache_) {  // removed elements: the next element's content takes their blocks
    pool_->give(std::move(c.content.pixels));
    pool_->give(std::move(c.rgb));
  }
  cache_ = std::move(keep);  // map nodes move with it, so the stack's pointers stay good
  return out;
}

bool Compositor::compose_gl(Scene::View& view) {
  const int W = view.width, H = view.height;
  std::vector<Scene::Item>& items = view.items;
  std::stable_sort(items.begin(), items.end(),
                   [](const Scene::Item& a, const Scene::Item& b) { return a.state.layer < b.state.layer; });
  std::vector<GlLayer> layers;
  std::vector<const Scene::Item*> of;  // of[i] is layers[i]'s element
  std::vector<YuvPlanes> yuv;          // planar pictures' planes (reserved: layers point into it)
  yuv.reserve(items.size());
  std::vector<std::unique_lock<std::mutex>> held;
  layers.reserve(items.size());
  // Every resource shown is locked once, in one order (by address), for as long as the GPU may
  // read its pixels.
  std::vector<Resource*> shown_res;
  for (const Scene::Item& it : items)
    if (it.res) shown_res.push_back(it.res.get());
  std::sort(shown_res.begin(), shown_res.end(), std::less<Resource*>());
  shown_res.erase(std::unique(shown_res.begin(), shown_res.end()), shown_res.end());
  for (Resource* r : shown_res) {
    held.emplace_back(r->mu);
    r->clear_if_blank();
  }
  for (const Scene::Item& it : items) {
    if (!it.res) continue;
    GlLayer l;
    l.key = it.state.res;
    l.version = it.res->version;
    l.src = SourceView{it.res->type, it.res->data->data(), it.res->pitch, it.res->width, it.res->height};
    l.alpha = alpha_use(it.state.alpha_flags);
    l.src_rect = it.state.src;
    l.dest_rect = it.state.dest;
    l.opacity = effective_opacity(it.state);
    if (it.res->planar) {
      const PlanarFormat& f = it.res->planes;
      const PlanePixels p = planes_of(*it.res);
      YuvPlanes y;
      y.layout = f.layout == PlanarFormat::Layout::NV12   ? YuvPlanes::Layout::NV12
                 : f.layout == PlanarFormat::Layout::I422 ? YuvPlanes::Layout::I422
                                                          : YuvPlanes::Layout::I420;
      y.width = it.res->width;
      y.height = it.res->height;
      y.bits = f.bits;
      for (int i = 0; i < 3; ++i) y.data[i] = p.data[i], y.pitch[i] = p.pitch[i];
      y.bt709 = f.bt709;
      y.full_range = f.full_range;
      yuv.push_back(y);
      l.yuv = &yuv.back();
    }
    layers.push_back(l);
    of.push_back(&it);
  }
  // A change nobody can see composes nothing, as on the CPU.
  size_t first = 0;
  for (size_t k = layers.size(); k-- > 0;)
    if (covers_screen(layers[k], W, H)) {
      first = k;
      break;
    }
  std::vector<GlShown> shown;
  for (size_t k = first; k < layers.size(); ++k)
    if (layers[k].opacity != 0)
      shown.push_back({of[k]->handle, layers[k].key, layers[k].version, layers[k].src_rect, layers[k].dest_rect,
                       of[k]->state.alpha_flags, layers[k].opacity});
  if (front_ && gl_shown_valid_ && W == shown_w_ && H == shown_h_ && shown == gl_shown_) {
    held.clear();
    scene_.shown(view.gen);
    return true;
  }
  // The screen is read back only for a window the GPU does not draw (it shows every one); readers
  // ask for it.
  const bool read_for_window = window_ && !window_->gl();
  std::unique_ptr<ComposedFrame> next = take_frame(read_for_window ? W : 0, read_for_window ? H : 0);
  next->width = next->stride = W;
  next->height = H;
  const uint64_t before = gl_->bytes_uploaded(), reads = gl_->readbacks();
  std::string error;
  if (!gl_->draw(layers, W, H, read_for_window ? next->buffer.data() : nullptr, &error)) {
    held.clear();
    drop_gl(error);
    return false;
  }
  held.clear();
  if (window_ && window_->gl() &&
      !window_->present_gl(W, H, [&](int ow, int oh) { return gl_->present(ow, oh, &error); })) {
    drop_gl(error);
    return false;
  }
  traffic_uploaded_.fetch_add(gl_->bytes_uploaded() - before, std::memory_order_relaxed);
  traffic_readbacks_.fetch_add(gl_->readbacks() - reads, std::memory_order_relaxed);
  traffic_compositions_.fetch_add(1, std::memory_order_relaxed);
  gl_shown_ = std::move(shown);
  gl_shown_valid_ = true;
  shown_w_ = W;
  shown_h_ = H;
  next->pixels = read_for_window ? next->buffer.data() : nullptr;
  publish(std::move(next), compositions_ + 1, view.gen);
  return true;
}

void Compositor::publish(std::unique_ptr<ComposedFrame> next, uint64_t number, uint64_t gen) {
  if (window_) window_->present(next->pixels, next->width, next->height);
  next->number = compositions_ = number;
  next->shown = Clock::now();
  const bool has_pixels = next->pixels != nullptr;
  std::shared_ptr<const ComposedFrame> old = share_frame(std::move(next));
  {
    std::lock_guard fl(frame_mu_);
    std::swap(front_, old);
    if (has_pixels) read_front_ = front_;
  }
  frame_cv_.notify_all();
  old.reset();  // back to the pool unless a reader still holds it
  scene_.shown(gen);
}

void Compositor::compose_once() {
  Scene::View view = scene_.collect();
  if (gl_ && compose_gl(view)) return;
  const int W = view.width, H = view.height;
  const uint64_t number = compositions_ + 1;
  Stack st = refresh(view, number);
  const std::vector<Layer>& stack = st.layers;
  std::vector<std::unique_lock<std::mutex>>& held = st.held;

  // A change nobody can see (a clip playing on under an opaque full-screen picture) composes
  // nothing: the screen stays as it is.
  std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> shown = visible(stack, st.owners, st.handles, W, H);
  if (front_ && W == shown_w_ && H == shown_h_ && shown == shown_layers_) {
    held.clear();
    scene_.shown(view.gen);
    return;
  }
  shown_layers_ = std::move(shown);
  shown_w_ = W;
  shown_h_ = H;

  std::unique_ptr<ComposedFrame> next = take_frame(W, H);
  const Content* top = stack.empty() ? nullptr : stack.back().content;
  if (top && covers_screen(stack.back(), W, H) && top->borrowed && top->stride == W && !st.sources.back()->planar) {
    // One opaque full-screen picture in the screen's layout with nothing over it: the screen is
    // the picture's block itself (the lock on it is still held, so no writer is at it). Its
    // writers take another block while the frame lives.
    std::shared_ptr<Block> block = st.sources.back()->data;
    block->screens.fetch_add(1, std::memory_order_relaxed);
    next->scanout = std::shared_ptr<const void>(
        block.get(), [block](const void*) { block->screens.fetch_sub(1, std::memory_order_release); });
    next->pixels = top->rows;
  } else {
    Frame target{W, H, std::move(next->buffer)};
    const std::vector<Layer> layers = with_runs(stack, st.owners, st.handles, W, H, number);
    compose(&target, layers);
    count(stack_traffic(layers, W, H));
    next->buffer = std::move(target.pixels);
    next->pixels = next->buffer.data();
  }
  traffic_compositions_.fetch_add(1, std::memory_order_relaxed);
  held.clear();
  publish(std::move(next), number, view.gen);
}

std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> Compositor::visible(
    const std::vector<Layer>& stack, const std::vector<const Cached*>& owners,
    const std::vector<DISPMANX_ELEMENT_HANDLE_T>& handles, int W, int H) {
  std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> out;
  for (size_t k = first_shown(stack, W, H); k < stack.size(); ++k) out.emplace_back(handles[k], owners[k]->changed_at);
  return out;
}

std::vector<Layer> Compositor::with_runs(const std::vector<Layer>& stack, const std::vector<const Cached*>& owners,
                                         const std::vector<DISPMANX_ELEMENT_HANDLE_T>& handles, int W, int H,
                                         uint64_t number) {
  struct Group {
    size_t begin, end;
    std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> key;
    int run = -1;  // index into runs
  };
  // Settled layers next to each other; worth a run when more than one and not all flat colours
  // (those cost no memory traffic).
  std::vector<Group> groups;
  for (size_t i = 0; i < stack.size();) {
    size_t j = i;
    bool pictures = false;
    while (j < stack.size() && number - owners[j]->changed_at >= kSettled) pictures |= !stack[j++].content->solid;
    if (j - i >= 2 && pictures) {
      Group g{i, j, {}};
      for (size_t k = i; k < j; ++k) g.key.emplace_back(handles[k], owners[k]->changed_at);
      groups.push_back(std::move(g));
    }
    i = j > i ? j : i + 1;
  }
  std::vector<Run> runs;
  runs.reserve(groups.size());
  std::vector<bool> used(runs_.size(), false);
  for (Group& g : groups)
    for (size_t r = 0; r < runs_.size(); ++r)
      if (!used[r] && runs_[r].key == g.key && runs_[r].screen_w == W && runs_[r].screen_h == H) {
        used[r] = true;
        g.run = int(runs.size());
        runs.push_back(std::move(runs_[r]));
        break;
      }
  for (size_t r = 0; r < runs_.size(); ++r)  // runs that ended: new runs take their blocks
    if (!used[r]) pool_->give(std::move(runs_[r].content.pixels));
  for (Group& g : groups) {
    if (g.run >= 0) continue;
    Run run;
    run.key = g.key;
    run.screen_w = W;
    run.screen_h = H;
    Frame f{W, H, pool_->take(size_t(W) * size_t(H))};
    const std::vector<Layer> group(stack.begin() + long(g.begin), stack.begin() + long(g.end));
    compose(&f, group, kDefaultBandRows, true);
    count(stack_traffic(group, W, H));
    Content& c = run.content;
    c.width = W;
    c.height = H;
    c.pixels = std::move(f.pixels);
    c.rows = c.pixels.data();
    c.stride = W;
    c.opaque = std::all_of(c.pixels.begin(), c.pixels.end(), [](uint32_t p) { return (p >> 24) == 255; });
    c.image.reset(pixman_image_create_bits(c.opaque ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8, W, H, c.pixels.data(), W * 4));
    mark_clear_chunks(&c);
    g.run = int(runs.size());
    runs.push_back(std::move(run));
  }
  runs_ = std::move(runs);
  if (groups.empty()) return stack;
  std::vector<Layer> out;
  size_t i = 0;
  for (const Group& g : groups) {
    out.insert(out.end(), stack.begin() + long(i), stack.begin() + long(g.begin));
    out.push_back({&runs_[size_t(g.run)].content, 255});
    i = g.end;
  }
  out.insert(out.end(), stack.begin() + long(i), stack.end());
  return out;
}

}  // namespace vt::dispmanx
