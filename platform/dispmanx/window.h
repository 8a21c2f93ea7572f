// SDL2 window output of the compositor: shows the composed screen scaled to fit.
//
// Threads: everything, from open() to destruction, runs on the compositor thread (SDL wants its
// video calls on one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace vt::dispmanx {

class Window {
 public:
  // Opens a window (or a full-screen one) for a w x h screen. Result: null with `error` set when
  // no video driver or window is available.
  static std::unique_ptr<Window> open(bool fullscreen, int w, int h, std::string* error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows x8r8g8b8 pixels (w x h, rows without padding), letterboxed into the window.
  void present(const uint32_t* pixels, int w, int h);

  enum class Events { None, Redraw, Closed };
  // Handles pending window events without blocking.
  Events pump();

 private:
  Window() = default;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int tex_w_ = 0, tex_h_ = 0;
};

}  // namespace vt::dispmanx
