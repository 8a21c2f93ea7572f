// The worker that keeps the identify and test pictures on screen.
#include "showcard/identify.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dispmanx/dispmanx.h"

namespace vt::showcard {

namespace {

using Clock = std::chrono::steady_clock;

// Decides whether the worker may keep its rendered card. A field added to IdentifyInfo must be
// compared here too, or a change in it alone leaves the old text on screen.
bool same(const IdentifyInfo& a, const IdentifyInfo& b) {
  return a.name == b.name && a.ip == b.ip && a.universe == b.universe && a.address == b.address &&
         a.personality == b.personality && a.resolution == b.resolution;
}

// One full-screen opaque element and its resource.
struct Overlay {
  // A handle of 0 means none. width and height describe the resource and go back to 0 with it in
  // hide().
  DISPMANX_ELEMENT_HANDLE_T element = 0;
  DISPMANX_RESOURCE_HANDLE_T resource = 0;
  int width = 0, height = 0;

  // Puts `c` on screen at `layer` within `update`; a resource of another size is replaced, its old
  // one handed to `*retired` for deletion once the update is shown.
  void show(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_DISPLAY_HANDLE_T display, int32_t layer, const Canvas& c,
            DISPMANX_RESOURCE_HANDLE_T* retired) {
    // Taking the old element off and adding the new one fall in the same `update`, so the change
    // of size appears as one step.
    if (resource && (width != c.width || height != c.height)) hide(update, retired);
    if (!resource) {
      uint32_t unused = 0;
      resource = vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, uint32_t(c.width), uint32_t(c.height), &unused);
      if (!resource) return;
      width = c.width;
      height = c.height;
    }
    VC_RECT_T rect{0, 0, c.width, c.height};
    // For a frame of unchanged size this is the whole job: the element already on screen keeps its
    // resource and only the pixels are rewritten.
    vc_dispmanx_resource_write_data(resource, VC_IMAGE_XRGB8888, c.width * 4, const_cast<uint32_t*>(c.px.data()),
                                    &rect);
    if (!element) {
      // The source rectangle is in 16.16 fixed point, hence the shift; the destination `rect` is
      // in whole pixels.
      VC_RECT_T src{0, 0, c.width << 16, c.height << 16};
      // Opacity is fixed at 255 for the whole element, so the zero top byte of the canvas words
      // plays no part.
      VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 255, 0};
      element = vc_dispmanx_element_add(update, display, layer, &rect, resource, &src, DISPMANX_PROTECTION_NONE, &alpha,
                                        nullptr, DISPMANX_NO_ROTATE);
    }
  }
  // Only queues the removal: the resource goes to `*retired` because the element may still be
  // displayed until the update is submitted. With nothing shown, `*retired` becomes 0 and the
  // caller deletes nothing.
  void hide(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_RESOURCE_HANDLE_T* retired) {
    if (element) vc_dispmanx_element_remove(update, element);
    element = 0;
    *retired = resource;
    resource = 0;
    width = height = 0;
  }
};

// Callers write the wanted state under mu_ and bump requested_; the worker copies that state,
// draws without the lock, then raises applied_ to the request number it copied. The overlays, font
// and card are locals of run(), so they need no lock.
class Service {
 public:
  Service() : worker_([this] { run(); }) {}
  // The process ending leaves the screen to the compositor; tests (`tidy`) take our elements away.
  void stop(bool tidy) {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      tidy_ = tidy;
    }
    cv_.notify_all();
    // A second stop() finds the thread already joined, as when the destructor follows
    // reset_for_test().
    if (worker_.joinable()) worker_.join();
  }
  ~Service() { stop(false); }

  void set_identify(bool on, const IdentifyInfo& info) {
    std::lock_guard lk(mu_);
    want_identify_ = on;
    want_info_ = info;
    ++requested_;
    cv_.notify_all();
  }
  // Reports what was last asked for, which the worker may not have put on screen yet.
  bool identify_on() {
    std::lock_guard lk(mu_);
    return want_identify_;
  }
  void set_test(std::string_view name) {
    std::lock_guard lk(mu_);
    want_test_ = name;
    ++requested_;
    cv_.notify_all();
  }
  // Returns the matching constant rather than a view of want_test_, whose text can change as soon
  // as the lock is released.
  std::string_view test() {
    std::lock_guard lk(mu_);
    for (auto n : kTestPictureNames)
      if (n == want_test_) return n;
    return {};
  }
  bool wait_applied(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    // The target is fixed on entry, so requests made during the wait do not prolong it. With
    // requested_ at 3 and applied_ at 2, it waits for 3 even if a fourth request arrives.
    const uint64_t target = requested_;
    return applied_cv_.wait_until(lk, deadline, [&] { return applied_ >= target; });
  }
  uint64_t frames() const { return frames_.load(); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable applied_cv_;
  bool stop_ = false;
  bool tidy_ = false;
  bool want_identify_ = false;
  IdentifyInfo want_info_;
  std::string want_test_;
  uint64_t requested_ = 0;
  uint64_t applied_ = 0;
  std::atomic<uint64_t> frames_{0};
  std::thread worker_;  // last: starts once everything above exists
};

// Each pass waits, copies the wanted state, draws and submits one update, then publishes the
// request number. mu_ is held except while drawing.
void Service::run() {
  const DISPMANX_DISPLAY_HANDLE_T display = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
  std::unique_ptr<Font> font;  // loaded when first needed, so a player that never identifies never opens one
  Overlay test, ident;
  std::string shown_test;
  IdentifyInfo card_info;
  IdentifyCard card;
  Canvas frame;
  uint64_t phase = 0, seen = 0;
  auto next_frame = Clock::now();

  std::unique_lock lk(mu_);
  for (;;) {
    // Comparing counters catches a request that arrived while the worker was drawing, when its
    // notification had no waiter to wake.
    auto woken = [&] { return stop_ || requested_ != seen; };
    if (want_identify_)
      cv_.wait_until(lk, next_frame, woken);
    else if (!want_test_.empty())  // follows a mode change of the TV service
      cv_.wait_for(lk, std::chrono::seconds(1), woken);
    else
      cv_.wait(lk, woken);
    if (stop_) break;
    const bool identify = want_identify_;
    const IdentifyInfo info = want_info_;
    const std::string name = want_test_;
    // Copied together with the state it belongs to. Several requests made during one pass are
    // served by the next pass, which jumps straight to the latest number.
    const uint64_t request = requested_;
    lk.unlock();

    DISPMANX_MODEINFO_T mode{};
    vc_dispmanx_display_get_info(display, &mode);
    const bool resized = test.resource && (test.width != mode.width || test.height != mode.height);
    const bool test_change = name != shown_test || resized;
    // ident.element keeps this true for the pass after identify goes off, which is the one that
    // removes the picture.
    if (test_change || identify || ident.element) {
      if (!font) font = std::make_unique<Font>(Font::system());
      // One slot per overlay, since each gives up at most one resource in a pass.
      DISPMANX_RESOURCE_HANDLE_T retired[2] = {0, 0};
      const DISPMANX_UPDATE_HANDLE_T update = vc_dispmanx_update_start(0);
      if (test_change) {
        if (name.empty()) {
          test.hide(update, &retired[0]);
        } else if (auto pic = draw_test_picture(name, mode.width, mode.height, *font)) {
          test.show(update, display, kTestPictureLayer, *pic, &retired[0]);
        }
        shown_test = name;
      }
      if (identify) {
        // The text is rendered again only when the size or info changed, or when identify comes
        // back on after hide() cleared the resource; other frames redraw just the pattern around
        // it.
        if (card.width != mode.width || card.height != mode.height || !same(card_info, info) || !ident.resource) {
          card = make_identify_card(info, mode.width, mode.height, *font);
          card_info = info;
        }
        draw_identify(card, phase++, &frame);
        ident.show(update, display, kIdentifyLayer, frame, &retired[1]);
        frames_.fetch_add(1);
        // On a steady cadence; after a pause (identify was off, or a slow frame) from now.
        const auto period = std::chrono::milliseconds(1000 / kIdentifyRate);
        const auto now = Clock::now();
        // With a period of 250 ms and next_frame at 1000, a frame finished at 1010 is followed by
        // one at 1250; one finished at 1300 has missed that slot, so the next is due at 1550.
        next_frame = next_frame + period > now ? next_frame + period : now + period;
      } else {
        ident.hide(update, &retired[1]);
      }
      // Blocks until the update has taken effect; only after that are the retired resources out of
      // use and ready to delete.
      vc_dispmanx_update_submit_sync(update);
      for (auto r : retired)
        if (r) vc_dispmanx_resource_delete(r);
    }

    lk.lock();
    seen = request;
    applied_ = request;
    applied_cv_.notify_all();
  }
  // The loop is left with the lock held, so tidy_ is still read under mu_.
  const bool tidy = tidy_;
  lk.unlock();
  if (!tidy) return;
  DISPMANX_RESOURCE_HANDLE_T retired[2] = {0, 0};
  const DISPMANX_UPDATE_HANDLE_T update = vc_dispmanx_update_start(0);
  test.hide(update, &retired[0]);
  ident.hide(update, &retired[1]);
  vc_dispmanx_update_submit_sync(update);
  for (auto r : retired)
    if (r) vc_dispmanx_resource_delete(r);
  vc_dispmanx_display_close(display);
}

std::mutex g_mu;
std::unique_ptr<Service> g_service;

// The first call of any kind creates the service and its worker, even a query such as
// identify_on(). g_mu guards only the pointer; the returned reference is used after it is
// released, so the service must not be reset meanwhile.
Service& service() {
  std::lock_guard lk(g_mu);
  if (!g_service) g_service = std::make_unique<Service>();
  return *g_service;
}

}  // namespace

void set_identify(bool on, const IdentifyInfo& info) { service().set_identify(on, info); }

bool identify_on() { return service().identify_on(); }

vt::Status show_test_picture(std::string_view name) {
  // Names are checked here, in the caller's thread, so the failure can be returned at once and the
  // worker receives only known names or the empty one that hides the picture.
  for (auto n : kTestPictureNames)
    if (n == name) {
      service().set_test(name);
      return {};
    }
  return vt::fail("unknown test picture '" + std::string(name) + "': expected " + test_picture_list());
}

void hide_test_picture() { service().set_test(""); }

std::string_view current_test_picture() { return service().test(); }

std::vector<std::string_view> test_picture_names() { return {kTestPictureNames.begin(), kTestPictureNames.end()}; }

bool wait_applied(Clock::time_point deadline) { return service().wait_applied(deadline); }

uint64_t identify_frames() { return service().frames(); }

void reset_for_test() {
  std::unique_ptr<Service> gone;
  {
    std::lock_guard lk(g_mu);
    // The pointer is taken out under g_mu but the worker is joined after the lock is released; the
    // next service() call finds null and starts afresh.
    gone = std::move(g_service);
  }
  if (gone) gone->stop(true);
}

}  // namespace vt::showcard
