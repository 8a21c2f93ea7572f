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
  // Opens a window (or a full-screen one) for a w x h screen. Result: null with `error` set when
  // no video driver or window is available.
  static std::unique_ptr<Window> open(bool fullscreen, int w, int h, std::string* error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows x8r8g8b8 pixels (w x h, rows without padding), letterboxed into the window. Full screen,
  // a new screen size (a mode the TV service forced) switches the output to that mode first.
  void present(const uint32_t* pixels, int w, int h);

  enum class Events { None, Redraw, Closed };
  // Handles pending window events without blocking.
  Events pump();

 private:
  Window() = default;
  // Full screen: puts the output in the mode for a w x h screen where it offers one, with one line
  // on stderr saying which.
  void follow_mode(int w, int h);

  bool fullscreen_ = false;
  int mode_w_ = 0, mode_h_ = 0;  // screen size the output mode was chosen for
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int tex_w_ = 0, tex_h_ = 0;
};

}  // namespace vt::dispmanx
