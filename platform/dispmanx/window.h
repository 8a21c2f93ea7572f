// SDL2 window output of the compositor: shows the composed screen scaled to fit.
//
// Threads: everything, from open() to destruction, runs on the compositor thread (SDL wants its
// video calls on one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace vt::dispmanx {

// A mode an output offers, or the one wanted.
struct OutputMode {
  int width = 0;
  int height = 0;
  int refresh_hz = 0;
};

// Full screen: the output mode for a screen of `wanted` size. Result: `exact` with the offered mode
// of that size (the wanted refresh rate if offered, else the nearest) or, when the output offers no
// such size, not exact (the picture is then scaled into the desktop's mode). Pure; any thread.
struct ModeChoice {
  bool exact = false;
  OutputMode mode;
};
ModeChoice choose_output_mode(const std::vector<OutputMode>& offered, const OutputMode& wanted);

class Window {
 public:
  // Opens a window (or a full-screen one) for a w x h screen. With `gl`, the window is drawn by
  // OpenGL ES (through EGL) in a context of its own, current on the calling thread from now on,
  // instead of from pixels. Result: null with `error` set when no video driver, window or (with
  // `gl`) context is available.
  static std::unique_ptr<Window> open(bool fullscreen, int w, int h, std::string* error, bool gl = false);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows x8r8g8b8 pixels (w x h, rows without padding), letterboxed into the window. Full screen,
  // a new screen size (a mode the TV service forced) switches the output to that mode first. A
  // window drawn by OpenGL ES ignores it.
  void present(const uint32_t* pixels, int w, int h);

  // A window drawn by OpenGL ES (its context is current on this thread).
  bool gl() const { return context_ != nullptr; }
  bool fullscreen() const { return fullscreen_; }
  // A window drawn by OpenGL ES: follows a w x h screen as present() does, lets `draw` draw the
  // frame into the default framebuffer (it gets the window's size in pixels), then shows it
  // without waiting for the display's refresh. Result: what `draw` returns.
  template <typename Draw>
  bool present_gl(int w, int h, Draw&& draw) {
    int ow = 0, oh = 0;
    begin_gl(w, h, &ow, &oh);
    const bool ok = draw(ow, oh);
    if (ok) swap_gl();
    return ok;
  }

  enum class Events { None, Redraw, Closed };
  // Handles pending window events without blocking.
  Events pump();

 private:
  Window() = default;
  // Full screen: puts the output in the mode for a w x h screen where it offers one, with one line
  // on stderr saying which.
  void follow_mode(int w, int h);
  void begin_gl(int w, int h, int* ow, int* oh);
  void swap_gl();

  bool fullscreen_ = false;
  int mode_w_ = 0, mode_h_ = 0;  // screen size the output mode was chosen for
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  void* context_ = nullptr;  // SDL_GLContext of a window drawn by OpenGL ES
  int tex_w_ = 0, tex_h_ = 0;
};

}  // namespace vt::dispmanx
