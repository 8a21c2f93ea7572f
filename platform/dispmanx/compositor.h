// The compositor thread: turns the committed scene into screens, at most one per output period,
// rebuilding an element's scaled content only when its resource, rectangles or the mode changed.
// Each screen is published as an immutable ComposedFrame and shown on the window, if one is open.
//
// Threads: the public calls may be made from any thread; everything else runs on the compositor
// thread, which the constructor starts and which lives as long as the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispmanx/block_pool.h"
#include "dispmanx/dispmanx.h"
#include "dispmanx/gl_renderer.h"
#include "dispmanx/renderer.h"
#include "dispmanx/scene.h"
#include "dispmanx/window.h"

namespace vt::dispmanx {

class Compositor {
 public:
  explicit Compositor(Scene& scene);
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Opens the window (or full-screen window) on the compositor thread and waits for it. Result:
  // false with a line on stderr when no window could be opened.
  bool open_window(bool fullscreen);

  // Switches to the renderer `wanted` on the compositor thread and waits for it (Auto: the GPU
  // when an OpenGL ES context opens, else the CPU). Result: the renderer now composing (Cpu or
  // Gpu); `line` gets the one line to say about it (empty for Cpu asked and given).
  Render use_renderer(Render wanted, std::string* line);
  // The renderer composing now (a GPU failure mid-show turns it to Cpu). Any thread.
  Render renderer() const { return Render(render_active_.load(std::memory_order_acquire)); }

  // The last composed screen; null before the first composition. Never waits for a composition.
  // A screen the GPU composed stays on the GPU until a reader asks: then this call hands the
  // request to the compositor thread (wakes it) and waits until that thread has read the screen
  // back (a pass of it, at most kReadbackWait; when it does not answer in time, the newest screen
  // read before, or null). Any thread but the compositor's.
  std::shared_ptr<const ComposedFrame> last_frame();
  // Waits until a screen numbered above `after` exists or `deadline` passes. Result: the newest number.
  uint64_t wait_frame(uint64_t after, std::chrono::steady_clock::time_point deadline);

  // Passes of the compositor thread so far: each composition, window event or prompt() counts
  // one. A compositor that hangs stops counting. Any thread.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
  // Asks the compositor thread for a pass even when nothing changed (the watchdog's no-op
  // request: a still scene composes nothing). Any thread; never waits.
  void prompt() { scene_.wake(); }

  // Stops the compositor thread between two passes for the rest of the process, so that exit()
  // can run the libraries' destructors (Debian 13's pixman frees its implementations in one)
  // with no composition inside them. Waits at most `limit` for the thread to get there. Any
  // thread; on the compositor's own it does nothing. Nothing is composed after it.
  void park(std::chrono::milliseconds limit);

  // Compositions, and bytes read and written by them and by content builds, so far. Any thread.
  // `uploaded`: bytes the GPU renderer uploaded to textures.
  // `readbacks`: screens the GPU renderer read back (only for readers, or for a window).
  void traffic(uint64_t* compositions, uint64_t* read, uint64_t* written, uint64_t* uploaded = nullptr,
               uint64_t* readbacks = nullptr) const {
    *compositions = traffic_compositions_.load(std::memory_order_relaxed);
    *read = traffic_read_.load(std::memory_order_relaxed);
    *written = traffic_written_.load(std::memory_order_relaxed);
    if (uploaded) *uploaded = traffic_uploaded_.load(std::memory_order_relaxed);
    if (readbacks) *readbacks = traffic_readbacks_.load(std::memory_order_relaxed);
  }

 private:
  struct Cached {
    DISPMANX_RESOURCE_HANDLE_T res = 0;  // handles are never reused, unlike addresses
    uint64_t version = 0;
    VC_RECT_T src{}, dest{};
    AlphaUse alpha = AlphaUse::Ignore;
    int screen_w = 0, screen_h = 0;
    Content content;
    std::vector<uint32_t> rgb;  // a planar picture's pixels converted, when the CPU shows one
    uint8_t opacity = 0;        // as last composed
    uint64_t changed_at = 0;    // composition in which its content or opacity last changed
  };

  // Layers unchanged for a while that lie next to each other in the stack, blended once into a
  // full-screen premultiplied layer of their own and kept while they stay unchanged.
  struct Run {
    std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> key;  // element, changed_at
    int screen_w = 0, screen_h = 0;
    Content content;
  };
  // What the screen shows of `stack`: every layer from the topmost opaque full-screen one up, each
  // with the composition its content or opacity last changed in.
  static std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> visible(
      const std::vector<Layer>& stack, const std::vector<const Cached*>& owners,
      const std::vector<DISPMANX_ELEMENT_HANDLE_T>& handles, int W, int H);
  // The stack to blend, with every settled run of layers replaced by its pre-composed layer.
  // `owners[i]` and `handles[i]` belong to stack[i]; `number` is this composition's.
  std::vector<Layer> with_runs(const std::vector<Layer>& stack, const std::vector<const Cached*>& owners,
                               const std::vector<DISPMANX_ELEMENT_HANDLE_T>& handles, int W, int H, uint64_t number);

  // The layers to compose this time, from the committed scene: each element's cached content,
  // rebuilt where its resource or rectangles changed, with the locks of the resources whose rows
  // the content borrows (held until the composition is done).
  struct Stack {
    std::vector<Layer> layers;
    std::vector<const Cached*> owners;               // owners[i] holds layers[i]'s content
    std::vector<DISPMANX_ELEMENT_HANDLE_T> handles;  // handles[i] is layers[i]'s element
    std::vector<Resource*> sources;                  // sources[i] holds layers[i]'s pixels (the view keeps it)
    std::vector<std::unique_lock<std::mutex>> held;
  };
  Stack refresh(Scene::View& view, uint64_t number);

  void run();
  void open_requested_renderer();
  void open_requested_window();
  // Opens the window for the renderer in use: drawn by the GPU in the window's own context when
  // the GPU composes (the renderer moves into it), else from pixels. Result: false when none opened.
  bool place_window(bool fullscreen, std::string* error);
  // Shows front_ on the window: its pixels, or the GPU's screen drawn into the window.
  void show_on_window();
  void pump_window();
  // Composes the committed scene, publishes the screen and reports it shown to the scene.
  void compose_once();
  // The same on the GPU. Result: false when the GPU failed (one line said; the renderer is then
  // the CPU's and this view is still to be composed).
  bool compose_gl(Scene::View& view);
  // Publishes `next` as the screen of composition `number`, view `gen`: its pixels set, or null
  // for a screen the GPU holds until a reader asks (then `read_front_` stays the older one).
  void publish(std::unique_ptr<ComposedFrame> next, uint64_t number, uint64_t gen);
  // Answers the readers' requests: reads the GPU's screen back when front_ is one the GPU holds
  // and a reader asked (or `always`), republishing it with its pixels. A failed read hands the
  // composition to the CPU, which composes the screen again.
  void serve_readback(bool always);
  // The GPU renderer failed with `error`: one line, and the CPU composes from now on.
  void drop_gl(const std::string& error);

  Scene& scene_;
  // The scene's block pool: every screen, content and run block comes from it and goes back to it.
  const std::shared_ptr<BlockPool> pool_;
  // Compositor thread: a frame for a w x h screen, its buffer from the pool with its pixels
  // undefined (the composition overwrites them all); `pixels` is left to the caller.
  std::unique_ptr<ComposedFrame> take_frame(int w, int h);
  // Compositor thread: makes `f` shareable; its buffer goes back to the pool when the last copy
  // goes (on that holder's thread), so nothing writes into a screen someone still reads.
  std::shared_ptr<const ComposedFrame> share_frame(std::unique_ptr<ComposedFrame> f);

  // out_mu_ guards the window request and its result (the window itself is the compositor
  // thread's).
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  int window_request_ = 0;  // 1 window, 2 full screen
  int window_result_ = 0;   // 1 opened, 2 failed
  int render_request_ = 0;  // 1 + Render asked
  int render_result_ = 0;   // 1 + Render given
  std::string render_line_;

  // frame_mu_ guards front_, the last composed screen: readers copy the pointer under it, the
  // compositor thread replaces it under it (and reads it without, being its only writer). Held
  // for pointer copies only, never together with the scene's lock.
  std::mutex frame_mu_;
  std::condition_variable frame_cv_;  // wait_frame waits for a newer front_
  std::shared_ptr<const ComposedFrame> front_;
  // The newest screen with its pixels (front_ itself unless the GPU holds front_'s pixels), and
  // the readers' requests for a read-back: a reader raises readback_asked_ and waits on frame_cv_
  // until readback_done_ reaches its ticket. All guarded by frame_mu_.
  std::shared_ptr<const ComposedFrame> read_front_;
  uint64_t readback_asked_ = 0, readback_done_ = 0;
  static constexpr std::chrono::seconds kReadbackWait{5};

  // Compositor thread only.
  std::map<DISPMANX_ELEMENT_HANDLE_T, Cached> cache_;
  std::vector<Run> runs_;
  std::vector<std::pair<DISPMANX_ELEMENT_HANDLE_T, uint64_t>> shown_layers_;  // visible() of front_
  int shown_w_ = 0, shown_h_ = 0;
  uint64_t compositions_ = 0;
  std::chrono::steady_clock::time_point next_frame_{};
  std::unique_ptr<Window> window_;
  std::unique_ptr<GlRenderer> gl_;
  // What the GPU's last screen showed: per visible element its handle, resource, version,
  // rectangles, alpha flags and opacity.
  struct GlShown {
    DISPMANX_ELEMENT_HANDLE_T element;
    DISPMANX_RESOURCE_HANDLE_T res;
    uint64_t version;
    VC_RECT_T src, dest;
    uint32_t flags;
    uint8_t opacity;
    bool operator==(const GlShown& o) const {
      return element == o.element && res == o.res && version == o.version && flags == o.flags && opacity == o.opacity &&
             std::memcmp(&src, &o.src, sizeof src) == 0 && std::memcmp(&dest, &o.dest, sizeof dest) == 0;
    }
  };
  std::vector<GlShown> gl_shown_;
  bool gl_shown_valid_ = false;
  std::atomic<int> render_active_{int(Render::Cpu)};

  std::atomic<uint64_t> passes_{0};  // written by the compositor thread, read by any (the watchdog)
  // park(): asked by any thread; the compositor thread says it has stopped under park_mu_.
  std::atomic<bool> park_asked_{false};
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  bool parked_ = false;  // guarded by park_mu_
  void park_here();
  // Traffic counters: written by the compositor thread, read by any (benches).
  std::atomic<uint64_t> traffic_compositions_{0}, traffic_read_{0}, traffic_written_{0}, traffic_uploaded_{0},
      traffic_readbacks_{0};
  void count(const Traffic& t) {
    traffic_read_.fetch_add(t.read, std::memory_order_relaxed);
    traffic_written_.fetch_add(t.written, std::memory_order_relaxed);
  }

  std::thread thread_;  // last: starts once every member exists
};

}  // namespace vt::dispmanx
