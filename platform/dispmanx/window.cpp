/*
 * Shows the composed screen in an SDL window, by one of two paths chosen in open(). With `gl` the
 * caller draws in the window's GLES context between begin_gl and swap_gl; otherwise present()
 * uploads the pixels to a texture and scales it. On either path a full-screen window calls
 * follow_mode when the picture's size changes, which switches the output to a matching mode or
 * falls back to the desktop's. pump() drains the event queue and reports a close or a needed
 * redraw.
 */
#include "dispmanx/window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "dispmanx/dispmanx.h"

namespace vt::dispmanx {

namespace {
std::atomic<int> g_refresh_hz{60};
}

// Zero or a negative rate means 60. Nothing is switched here; the value counts at the next
// follow_mode.
void set_output_refresh(int hz) { g_refresh_hz.store(hz > 0 ? hz : 60, std::memory_order_relaxed); }

// Only modes of exactly the wanted size qualify, and `exact` speaks of the size alone. Among them
// the nearest refresh rate wins, the first offered on a tie: for 50 Hz wanted and 60, 50 and 24
// offered, it picks 50.
ModeChoice choose_output_mode(const std::vector<OutputMode>& offered, const OutputMode& wanted) {
  ModeChoice choice;
  for (const OutputMode& m : offered) {
    if (m.width != wanted.width || m.height != wanted.height) continue;
    if (!choice.exact ||
        std::abs(m.refresh_hz - wanted.refresh_hz) < std::abs(choice.mode.refresh_hz - wanted.refresh_hz))
      choice.mode = m;
    choice.exact = true;
  }
  return choice;
}

std::unique_ptr<Window> Window::open(bool fullscreen, int w, int h, std::string* error, bool gl) {
  // The GPU renderer adopts the window's context through EGL (on X11 too, where SDL would take GLX).
  if (gl) SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
  // Done before the Window exists, because its destructor quits the subsystem and must match a
  // successful init. From there on, any early return lets the destructor undo what was built.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (error) *error = SDL_GetError();
    return nullptr;
  }
  std::unique_ptr<Window> win(new Window());
  // A window that fits the desktop, keeping the screen's aspect.
  int ww = w, wh = h;
  SDL_DisplayMode dm;
  if (!fullscreen && SDL_GetDesktopDisplayMode(0, &dm) == 0 && dm.w > 0 && dm.h > 0) {
    // At most 80% of the desktop each way and never enlarged: a 1920x1080 screen on a desktop of
    // that size opens as 1536x864.
    const double f = std::min({1.0, 0.8 * dm.w / w, 0.8 * dm.h / h});
    ww = std::max(1, int(w * f));
    wh = std::max(1, int(h * f));
  }
  // Full screen starts in the desktop's mode; follow_mode() then switches the output.
  Uint32 flags = SDL_WINDOW_RESIZABLE | (fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) | (gl ? SDL_WINDOW_OPENGL : 0);
  // SDL reads these attributes when it creates the window and the context, so they must be set
  // first.
  if (gl) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  }
  win->window_ = SDL_CreateWindow("Vistrane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, ww, wh, flags);
  if (!win->window_) {
    if (error) *error = SDL_GetError();
    return nullptr;
  }
  if (gl) {
    win->context_ = SDL_GL_CreateContext(win->window_);
    if (!win->context_) {  // GLES 2 where there is no 3
      SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
      win->context_ = SDL_GL_CreateContext(win->window_);
    }
    if (!win->context_) {
      if (error) *error = SDL_GetError();
      return nullptr;
    }
    SDL_GL_SetSwapInterval(0);  // the compositor thread never waits for the display
  } else {
    // SDL reads this hint when a texture is created, so it must be in place before the first
    // present().
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    win->renderer_ = SDL_CreateRenderer(win->window_, -1, 0);
    if (!win->renderer_) win->renderer_ = SDL_CreateRenderer(win->window_, -1, SDL_RENDERER_SOFTWARE);
    if (!win->renderer_) {
      if (error) *error = SDL_GetError();
      return nullptr;
    }
  }
  if (fullscreen) {
    SDL_ShowCursor(SDL_DISABLE);
    win->fullscreen_ = true;
    win->follow_mode(w, h);
  }
  return win;
}

void Window::follow_mode(int w, int h) {
  // Recorded even if no mode fits; otherwise begin_gl and present would retry the switch on every
  // frame.
  mode_w_ = w;
  mode_h_ = h;
  const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
  std::vector<OutputMode> offered;
  // Keeps SDL's full mode records beside the plain ones, because SDL_SetWindowDisplayMode needs
  // the record of the chosen mode.
  std::vector<SDL_DisplayMode> modes;
  for (int i = 0, n = SDL_GetNumDisplayModes(display); i < n; ++i) {
    SDL_DisplayMode m;
    if (SDL_GetDisplayMode(display, i, &m) != 0) continue;
    offered.push_back({m.w, m.h, m.refresh_rate});
    modes.push_back(m);
  }
  const OutputMode wanted{w, h, g_refresh_hz.load(std::memory_order_relaxed)};
  const ModeChoice choice = choose_output_mode(offered, wanted);
  if (choice.exact) {
    for (const SDL_DisplayMode& m : modes) {
      if (m.w != choice.mode.width || m.h != choice.mode.height || m.refresh_rate != choice.mode.refresh_hz) continue;
      // The mode is set first, as it is what SDL_WINDOW_FULLSCREEN switches to. If either call
      // fails, the loop ends and the desktop's mode is used.
      if (SDL_SetWindowDisplayMode(window_, &m) == 0 && SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN) == 0) {
        std::fprintf(stderr, "display: output mode %dx%d at %d Hz\n", m.w, m.h, m.refresh_rate);
        return;
      }
      break;
    }
  }
  SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
  SDL_DisplayMode desk{};
  SDL_GetDesktopDisplayMode(display, &desk);
  std::fprintf(stderr, "display: the output offers no %dx%d mode; the picture is scaled to %dx%d\n", w, h, desk.w,
               desk.h);
}

// What depends on the window goes before it. The null checks also serve a window that open() gave
// up on halfway.
Window::~Window() {
  if (context_) SDL_GL_DeleteContext(context_);
  if (texture_) SDL_DestroyTexture(texture_);
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (window_) SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void Window::begin_gl(int w, int h, int* ow, int* oh) {
  if (fullscreen_ && w > 0 && h > 0 && (w != mode_w_ || h != mode_h_)) follow_mode(w, h);
  // Reports the real drawable size in pixels, which can differ from w x h when the output did not
  // switch.
  SDL_GL_GetDrawableSize(window_, ow, oh);
}

void Window::swap_gl() { SDL_GL_SwapWindow(window_); }

void Window::present(const uint32_t* pixels, int w, int h) {
  if (w <= 0 || h <= 0 || context_ || !pixels) return;
  if (fullscreen_ && (w != mode_w_ || h != mode_h_)) follow_mode(w, h);
  if (!texture_ || tex_w_ != w || tex_h_ != h) {
    if (texture_) SDL_DestroyTexture(texture_);
    // RGB888 is SDL's 32-bit x8r8g8b8 format, hence the row length of w * 4 bytes below; the
    // pixels must be packed without padding. If creation fails, texture_ is null and the next
    // present() tries again.
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h);
    tex_w_ = w;
    tex_h_ = h;
    if (!texture_) return;
  }
  SDL_UpdateTexture(texture_, nullptr, pixels, w * 4);
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(renderer_, &ow, &oh);
  // The smaller ratio fits the whole picture: 1280x720 on a 1920x1200 output gives 1.5, so
  // 1920x1080 with 60 black rows above and below.
  const double f = std::min(double(ow) / w, double(oh) / h);
  SDL_Rect dst{int((ow - w * f) / 2), int((oh - h * f) / 2), int(w * f), int(h * f)};
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
  SDL_RenderPresent(renderer_);
}

// Empties the queue, so several expose or resize events yield one Redraw. A close returns at once
// and outranks a Redraw already noted.
Window::Events Window::pump() {
  Events result = Events::None;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_QUIT) return Events::Closed;
    if (ev.type == SDL_WINDOWEVENT) {
      if (ev.window.event == SDL_WINDOWEVENT_CLOSE) return Events::Closed;
      if (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        result = Events::Redraw;
    }
    // Escape closes only a full-screen window. The flag test also holds for the desktop
    // full-screen mode, whose value includes this bit.
    if (ev.type == SDL_KEYDOWN && ev.key.keysym.sym == SDLK_ESCAPE &&
        (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN))
      return Events::Closed;
  }
  return result;
}

}  // namespace vt::dispmanx
