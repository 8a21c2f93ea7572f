// OpenGL ES renderer of the compositor: the element stack drawn as textured quads into an
// off-screen framebuffer of a headless EGL context (surfaceless, else a pbuffer), and read back
// into the screen's x8r8g8b8 layout.
//
// Screens are queued to the driver without waiting for them: a fence after each one keeps at most
// kScreensInFlight of them in flight (the compositor thread waits only when one more would be
// queued, for at most kStallWait), and a read-back waits for the screen it reads.
//
// Each element is one quad at its layer with its alpha and rectangles; a picture is uploaded once
// per version of its resource (a playing clip's frame each time it changes) and drawn from the
// texture until then. Pictures larger than the driver's texture limit are scaled down to fit
// before upload. The results match the CPU renderer's within rounding: premultiplied colours,
// bilinear sampling clamped to the source pixels touched, OVER blending on black.
//
// Threads: a GlRenderer and everything it makes belong to the thread that opened it (the context
// is current there); only the fault hooks below may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "dispmanx/renderer.h"

namespace vt::dispmanx {

// A video picture as the decoder gives it, in planes: Y, then U and V (or UV interleaved, NV12),
// 8-bit samples or 10-bit ones in 16-bit little-endian words (uploaded into 16-bit textures where
// the driver has them, else taken to 8 bits). Turned into RGB in the fragment shader with the
// stream's matrix and range. The caller owns the planes.
struct YuvPlanes {
  enum class Layout { I420, I422, NV12 };
  Layout layout = Layout::I420;
  int width = 0, height = 0;  // luma size
  int bits = 8;               // 8 or 10
  const uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int pitch[3] = {0, 0, 0};  // bytes per row
  bool bt709 = false;        // else BT.601
  bool full_range = false;   // else limited (16..235 / 16..240)
};

// One element to draw.
struct GlLayer {
  uint32_t key = 0;      // identifies the texture: the resource handle (never reused)
  uint64_t version = 0;  // the resource's content version: a new one is uploaded again
  SourceView src;        // its pixels, valid (and unchanged) for the duration of draw()
  AlphaUse alpha = AlphaUse::Ignore;
  VC_RECT_T src_rect{};   // 16.16
  VC_RECT_T dest_rect{};  // display pixels, may reach off screen
  uint8_t opacity = 255;  // 0: kept uploaded but not drawn
  // A video picture in planes (src.width and src.height its size; src's pixels unused); valid
  // for the duration of draw(). Always opaque.
  const YuvPlanes* yuv = nullptr;
};

// True for the types whose pixels carry alpha. Pure.
bool carries_alpha(VC_IMAGE_TYPE_T type);
// True when `l` is opaque and covers the whole W x H screen: nothing under it shows. Pure.
bool covers_screen(const GlLayer& l, int W, int H);

// Faults a test can make the renderer meet. Any thread.
enum class GlFault {
  None,
  NoContext,      // the next open() finds no EGL display
  ShaderCompile,  // the next open() fails to compile its shader
  ContextLost,    // the next draw() finds the context lost
  Stall,          // the next draw() with a screen in flight finds the driver stalled on it
};
void inject_gl_fault(GlFault fault);
// Test hook: a texture limit below the driver's for renderers opened from now on (0: the driver's).
void set_gl_texture_limit(int pixels);

// How a renderer knows a screen it queued is done.
enum class GlFences {
  Auto,    // GL sync objects on GLES 3, else EGL_KHR_fence_sync, else Finish
  Gl,      // glFenceSync / glClientWaitSync (GLES 3)
  Egl,     // EGL_KHR_fence_sync
  Finish,  // none: glFinish after every screen
};
// Test hook: the fences of renderers opened from now on (Auto: the best there is; one the context
// lacks gives Finish). Any thread.
void set_gl_fences(GlFences fences);
// Test hook: a driver always behind: a screen in flight looks unfinished unless waited for. Any
// thread.
void set_gl_driver_behind(bool behind);

// Screens a renderer keeps queued to the driver at most.
constexpr size_t kScreensInFlight = 2;
// How long draw() waits for the oldest screen in flight before taking the driver for stalled.
constexpr int kStallWaitMs = 1000;

class GlRenderer {
 public:
  // Opens a headless GLES context (3.x where present, else 2.0) current on the calling thread,
  // with the compositor's shader built. Result: null with `error` set (one line) when there is no
  // EGL display, no GLES context or the shader does not build.
  static std::unique_ptr<GlRenderer> open(std::string* error);
  // The same on the GLES context (through EGL) current on the calling thread, a window's: the
  // caller owns that context and keeps it current on this thread for as long as the renderer
  // lives; present() shows the screens in its default framebuffer. Result: null with `error` set
  // when no EGL context is current or a shader does not build.
  static std::unique_ptr<GlRenderer> adopt_current(std::string* error);
  ~GlRenderer();
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;

  // Draws `layers` back to front over black on a W x H screen and, when `out` is not null, reads
  // it back into `out` as read_back() does (null: the screen stays on the GPU until read_back()).
  // The screen is queued, not waited for; with kScreensInFlight screens already in flight it first
  // waits for the oldest, at most kStallWaitMs. Textures of keys not among `layers` are released.
  // Result: false with `error` set when the context is lost, GL fails or the driver stalls beyond
  // that wait (the renderer is then unusable; `out` undefined).
  bool draw(const std::vector<GlLayer>& layers, int W, int H, uint32_t* out, std::string* error);
  // Reads the screen of the last successful draw() into `out` (W * H pixels of that draw, rows
  // without padding, x8r8g8b8 with the top byte undefined; the caller owns it). Result: false
  // with `error` set when nothing was drawn, the context is lost or GL fails.
  bool read_back(uint32_t* out, std::string* error);
  // Screens read back so far (by draw() with `out` or by read_back()).
  uint64_t readbacks() const { return readbacks_; }
  // A renderer of adopt_current(): draws the screen of the last draw() into the context's default
  // framebuffer (an out_w x out_h window), scaled to fit with black bars, for the window's owner
  // to swap. No read-back. Result: false with `error` set on another renderer, before the first
  // draw(), or when GL fails (the renderer is then unusable).
  bool present(int out_w, int out_h, std::string* error);
  // True once a draw() succeeded: present() and read_back() have a screen.
  bool has_screen() const { return drawn_; }
  // Screens shown by present() so far.
  uint64_t presents() const { return presents_; }
  // Test hook: reads the default framebuffer (out_w x out_h, bottom row first, bytes R, G, B, A)
  // into `out`. Result: false with `error` set when GL fails.
  bool read_presented(uint32_t* out, int out_w, int out_h, std::string* error);
  // Screens queued whose fence has not been seen done (at most kScreensInFlight; 0 with Finish).
  size_t screens_in_flight() const;
  // Times draw() had to wait for a screen in flight so far.
  uint64_t fence_waits() const { return fence_waits_; }
  // The fences in use (never Auto).
  GlFences fences() const;

  // "GLES 3.2, llvmpipe ..." : what the context is.
  const std::string& description() const { return description_; }
  // Bytes uploaded to textures so far.
  uint64_t bytes_uploaded() const { return uploaded_; }
  // True when 10-bit planes go up as 16-bit textures (else they are taken to 8 bits first).
  bool sixteen_bit_planes() const { return norm16_; }
  // The largest texture side used (the driver's limit or the test hook's).
  int texture_limit() const { return max_texture_; }

 private:
  struct Impl;
  struct Texture {
    unsigned id = 0;
    uint64_t version = 0;
    AlphaUse alpha = AlphaUse::Ignore;
    int width = 0, height = 0;    // as uploaded (scaled down when over the limit)
    bool nearest = false;         // sampled nearest (else bilinear)
    unsigned chroma[2] = {0, 0};  // U and V planes (UV alone for NV12) of a planar picture
    bool wide = false;            // its planes are 16-bit textures
  };
  explicit GlRenderer(std::unique_ptr<Impl> impl);
  // Builds the programs and buffers on the context `impl` made current.
  static std::unique_ptr<GlRenderer> build(std::unique_ptr<Impl> impl, std::string* error);
  bool upload(const GlLayer& l, Texture* t);
  bool upload_planes(const YuvPlanes& y, Texture* t);
  // Uploads one plane of w x h samples of `channels` bytes (8-bit) into texture `id`; `wide`:
  // one 16-bit little-endian sample per texel instead, into a 16-bit texture.
  void upload_plane(unsigned id, const uint8_t* data, int pitch, int w, int h, int channels, bool fresh, bool wide);
  bool ensure_target(int W, int H);
  // False with `error` set when GL reports an error (context lost or another).
  bool gl_ok(std::string* error);
  // Forgets the screens in flight that are done; with kScreensInFlight still in flight, waits for
  // the oldest. Result: false with `error` set when the driver stalls or the wait fails.
  bool make_room(std::string* error);
  // Puts a fence after the screen just drawn and starts the driver on it (or, without fences,
  // waits for it).
  void queue_screen();
  // Draws a planar picture's quad (NDC corners, texture coordinates).
  void draw_planes(const GlLayer& l, const Texture& t, float x0, float y0, float x1, float y1, float s0, float t0,
                   float s1, float t1);

  std::unique_ptr<Impl> impl_;
  std::map<uint32_t, Texture> textures_;
  std::string description_;
  uint64_t uploaded_ = 0;
  uint64_t readbacks_ = 0;
  uint64_t fence_waits_ = 0;
  uint64_t presents_ = 0;
  bool drawn_ = false;  // the framebuffer holds a whole screen of the last draw()
  int max_texture_ = 0;
  bool row_length_ = false;  // GL_UNPACK_ROW_LENGTH is there (GLES 3)
  bool norm16_ = false;      // 16-bit normalised textures are there (GLES 3 with EXT_texture_norm16)
  std::vector<uint32_t> staging_;
  std::vector<uint8_t> narrow_;  // 10-bit samples taken to 8 bits
};

}  // namespace vt::dispmanx
