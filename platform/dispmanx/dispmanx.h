// Display compositor: displays, resources, elements and updates.
//
// The C-shaped calls below are the board's compositor interface as the player uses it; the
// implementation behind them is ours (pixman CPU renderer, headless or SDL2 output).
// Handles are opaque 32-bit values, 0 meaning failure. "result" values are 0 for success.
//
// Threads: every call may be made from any thread. An update handle belongs to the thread that
// started it until it is submitted. Resources and elements may be changed concurrently by
// different threads through different updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using DISPMANX_DISPLAY_HANDLE_T = uint32_t;
using DISPMANX_UPDATE_HANDLE_T = uint32_t;
using DISPMANX_ELEMENT_HANDLE_T = uint32_t;
using DISPMANX_RESOURCE_HANDLE_T = uint32_t;
using DISPMANX_PROTECTION_T = uint32_t;

constexpr uint32_t DISPMANX_ID_MAIN_LCD = 0;
constexpr DISPMANX_PROTECTION_T DISPMANX_PROTECTION_NONE = 0;

// Pixel types of resources and CPU images.
enum VC_IMAGE_TYPE_T : int {
  VC_IMAGE_MIN = 0,
  VC_IMAGE_RGB565 = 1,
  VC_IMAGE_1BPP = 2,
  VC_IMAGE_YUV420 = 3,
  VC_IMAGE_48BPP = 4,
  VC_IMAGE_RGB888 = 5,
  VC_IMAGE_8BPP = 6,
  VC_IMAGE_4BPP = 7,
  VC_IMAGE_3D32 = 8,
  VC_IMAGE_3D32B = 9,
  VC_IMAGE_3D32MAT = 10,
  VC_IMAGE_RGB2X9 = 11,
  VC_IMAGE_RGB666 = 12,
  VC_IMAGE_PAL4_OBSOLETE = 13,
  VC_IMAGE_PAL8_OBSOLETE = 14,
  VC_IMAGE_RGBA32 = 15,
  VC_IMAGE_YUV422 = 16,
  VC_IMAGE_RGBA565 = 17,
  VC_IMAGE_RGBA16 = 18,
  VC_IMAGE_YUV_UV = 19,
  // 32-bit x8r8g8b8 words (bytes B, G, R, X), always opaque: the compositor's own screen layout,
  // shown at its own size without conversion.
  VC_IMAGE_XRGB8888 = 20,
  VC_IMAGE_MAX
};

// Alpha modes of an element.
enum DISPMANX_FLAGS_ALPHA_T : uint32_t {
  DISPMANX_FLAGS_ALPHA_FROM_SOURCE = 0,       // per-pixel alpha of the resource
  DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS = 1,  // one opacity for every pixel
  DISPMANX_FLAGS_ALPHA_FIXED_NON_ZERO = 2,
  DISPMANX_FLAGS_ALPHA_FIXED_EXCEED_0X07 = 3,
  DISPMANX_FLAGS_ALPHA_PREMULT = 1u << 16,
  DISPMANX_FLAGS_ALPHA_MIX = 1u << 17,  // source alpha mixed with the fixed opacity
};

enum DISPMANX_TRANSFORM_T : uint32_t { DISPMANX_NO_ROTATE = 0 };

struct VC_RECT_T {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

struct VC_DISPMANX_ALPHA_T {
  DISPMANX_FLAGS_ALPHA_T flags;
  uint32_t opacity;  // 0..255
  DISPMANX_RESOURCE_HANDLE_T mask;
};

struct DISPMANX_CLAMP_T;  // clamping is not supported; callers pass null

struct DISPMANX_MODEINFO_T {
  int32_t width;
  int32_t height;
  uint32_t transform;
  uint32_t input_format;
  uint32_t display_num;
};

// Change flags of vc_dispmanx_element_change_attributes.
constexpr uint32_t DISPMANX_ELEMENT_CHANGE_LAYER = 1u << 0;
constexpr uint32_t DISPMANX_ELEMENT_CHANGE_OPACITY = 1u << 1;
constexpr uint32_t DISPMANX_ELEMENT_CHANGE_DEST_RECT = 1u << 2;
constexpr uint32_t DISPMANX_ELEMENT_CHANGE_SRC_RECT = 1u << 3;
constexpr uint32_t DISPMANX_ELEMENT_CHANGE_MASK_RESOURCE = 1u << 4;
constexpr uint32_t DISPMANX_ELEMENT_CHANGE_TRANSFORM = 1u << 5;

// Opens display `device` (only 0 exists). Result: handle, 0 on failure.
DISPMANX_DISPLAY_HANDLE_T vc_dispmanx_display_open(uint32_t device);
// Fills `info` with the display's current mode. Result 0 on success.
int vc_dispmanx_display_get_info(DISPMANX_DISPLAY_HANDLE_T display, DISPMANX_MODEINFO_T* info);

// Creates a resource. For packed types the low 16 bits of width/height are the picture size; the
// high 16 bits, when non-zero, carry the row pitch in bytes (width) and the aligned height (height).
// `native_image_handle` receives an unused out value (may be null). Result: handle, 0 on failure.
DISPMANX_RESOURCE_HANDLE_T vc_dispmanx_resource_create(VC_IMAGE_TYPE_T type, uint32_t width, uint32_t height,
                                                       uint32_t* native_image_handle);
// Copies the rectangle `rect` of pixels at `src_address` (row pitch `src_pitch` bytes, the first
// byte being the rectangle's top-left pixel) into the resource. The caller's memory is free once
// this returns. Result 0 on success; a type other than the resource's, or a rect outside it, fails.
int vc_dispmanx_resource_write_data(DISPMANX_RESOURCE_HANDLE_T res, VC_IMAGE_TYPE_T src_type, int src_pitch,
                                    void* src_address, const VC_RECT_T* rect);
// Releases a resource. Result 0 on success.
int vc_dispmanx_resource_delete(DISPMANX_RESOURCE_HANDLE_T res);

// Fills a rectangle. Result 0.
int vc_dispmanx_rect_set(VC_RECT_T* rect, uint32_t x_offset, uint32_t y_offset, uint32_t width, uint32_t height);

// Starts gathering changes. Result: handle, 0 on failure.
DISPMANX_UPDATE_HANDLE_T vc_dispmanx_update_start(int32_t priority);
// Makes all changes of the update visible together and returns once the output shows them.
int vc_dispmanx_update_submit_sync(DISPMANX_UPDATE_HANDLE_T update);

// Adds an element. `src_rect` is in 16.16 fixed point, `dest_rect` in display pixels (may reach
// off screen). `alpha` may be null (opaque, per-pixel alpha ignored). Result: handle, 0 on failure.
DISPMANX_ELEMENT_HANDLE_T vc_dispmanx_element_add(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_DISPLAY_HANDLE_T display,
                                                  int32_t layer, const VC_RECT_T* dest_rect,
                                                  DISPMANX_RESOURCE_HANDLE_T src, const VC_RECT_T* src_rect,
                                                  DISPMANX_PROTECTION_T protection, VC_DISPMANX_ALPHA_T* alpha,
                                                  DISPMANX_CLAMP_T* clamp, DISPMANX_TRANSFORM_T transform);
// Shows another resource in the element from this update on. Result 0 on success.
int vc_dispmanx_element_change_source(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element,
                                      DISPMANX_RESOURCE_HANDLE_T src);
// Changes the attributes named by `change_flags`; rectangles not named may be null. Result 0.
int vc_dispmanx_element_change_attributes(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element,
                                          uint32_t change_flags, int32_t layer, uint8_t opacity,
                                          const VC_RECT_T* dest_rect, const VC_RECT_T* src_rect,
                                          DISPMANX_RESOURCE_HANDLE_T mask, DISPMANX_TRANSFORM_T transform);
// Removes an element. Result 0 on success.
int vc_dispmanx_element_remove(DISPMANX_UPDATE_HANDLE_T update, DISPMANX_ELEMENT_HANDLE_T element);
int vc_dispmanx_display_close(DISPMANX_DISPLAY_HANDLE_T display);

// ---- Platform side: outputs, mode, inspection. Not board calls; used by start-up, the media
// components and tests.
namespace vt::dispmanx {

enum class Output { Headless, Window, Fullscreen, Auto };

// Which renderer composes the screen: the CPU's (pixman and the row kernels), the GPU's (OpenGL
// ES through a headless EGL context), or the GPU's when a context with what it needs opens.
enum class Render { Cpu, Gpu, Auto };
// Main thread, at start-up (tests: between cases): switches the compositor to `render` and says
// in one line on stderr what it composes with when that is not the CPU as asked. Result: false
// when Gpu was asked and no usable OpenGL ES context opened (the CPU then composes).
bool set_render(Render render);
// The renderer composing now: Cpu or Gpu (a GPU failure mid-show turns it to Cpu, with one line
// on stderr). Any thread.
Render active_render();

// Sets the display mode size (boot mode, or a mode the TV service forced). Thread-safe; the
// next composition uses the new size.
void set_mode(int width, int height);
// True where the machine has a DRM/KMS device (/dev/dri/card*): without a desktop, `auto` then
// shows full screen on the console's KMS output. Any thread.
bool kms_device_present();

// The refresh rate of the mode the TV service forced (24 for 1080p24); a full-screen output picks
// the offered mode of the screen's size with the nearest rate. Any thread.
void set_output_refresh(int hz);

// Starts the output. `snapshot_path` (may be empty) is where SIGUSR1 writes the screen as PNG.
// Call once, on the main thread, before the first compositor call. Result: false with a line on
// stderr when the output cannot be opened (Auto falls back to Headless instead, unless
// require_kms_output(true) made the console's KMS output required). Closing the
// window ends the process at once with status 0 (_exit after flushing the output).
bool start_output(Output output, const std::string& snapshot_path);

// The real board: Auto without a desktop must open the console's KMS output, so that a board
// whose display does not open exits (and is started again) instead of running headless. Main
// thread, before start_output.
void require_kms_output(bool required);

// The composed screen, RGB888 rows without padding. Composes synchronously if needed.
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
  uint8_t r(int x, int y) const { return rgb[(size_t(y) * width + x) * 3]; }
  uint8_t g(int x, int y) const { return rgb[(size_t(y) * width + x) * 3 + 1]; }
  uint8_t b(int x, int y) const { return rgb[(size_t(y) * width + x) * 3 + 2]; }
};
Screen capture();

// A cheap look at the screen the output shows now (no copy, no composition; on the GPU renderer
// it reads the screen back as last_frame() does): the colour of one pixel (0xRRGGBB), the number
// of compositions so far and the instant the shown one was finished. Benches poll this instead of
// capture(). Result: false before the first composition or
// for a point outside the screen.
struct Probe {
  uint32_t rgb = 0;
  uint64_t frame = 0;
  std::chrono::steady_clock::time_point shown{};
};
bool probe(int x, int y, Probe* out);

// Memory traffic of the compositor's own work so far: compositions, and the bytes they and the
// content conversions read from pictures and wrote to screens and content blocks (a count of what
// is touched, not a cache measurement). Benches divide differences by compositions. Any thread.
struct CompositionCounters {
  uint64_t compositions = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_uploaded = 0;  // to GPU textures
  uint64_t readbacks = 0;       // GPU screens read back (for readers of the screen or a window)
};
CompositionCounters composition_counters();

// The last composed screen exactly as the output shows it.
struct ComposedFrame {
  int width = 0, height = 0;
  int stride = 0;                    // pixels per row
  const uint32_t* pixels = nullptr;  // x8r8g8b8 rows (the top byte of each pixel undefined)
  uint64_t number = 0;               // composition count, rises by one per composed screen
  std::chrono::steady_clock::time_point shown{};
  // What `pixels` points into: the compositor's own buffer, or, when the screen is one
  // full-screen picture with nothing over it, that picture's resource as it is (its writers then
  // write elsewhere while this frame lives).
  std::vector<uint32_t> buffer;
  std::shared_ptr<const void> scanout;
};
// Any thread but the compositor's. Never composes. On the CPU renderer it waits for no more than a
// pointer copy; a screen the GPU renderer composed is read back only now that it is asked for, so
// the call waits for the compositor thread to read it (one pass of that thread; at most 5 s, then
// the newest screen read before). The frame is immutable and stays valid for as long as the
// caller holds it (the compositor composes into other buffers meanwhile). Result: null before
// the first composition.
std::shared_ptr<const ComposedFrame> last_frame();
// Any thread. Returns once a composition numbered above `after` exists, or at `deadline`.
// Result: the newest composition number (0 before the first).
uint64_t wait_frame(uint64_t after, std::chrono::steady_clock::time_point deadline);

// Writes the composed screen as PNG to `path` via a temporary file created exclusively in its
// folder and renamed into place. Result: false with one line on stderr (nothing left behind; no
// line once discard_partial_snapshot was called).
bool write_snapshot(const std::string& path);

// Any thread, async-signal-unsafe but non-blocking: asks the compositor's snapshot worker to write
// the current screen to the --snapshot path; requests made while one is pending coalesce.
// (Lock-free in fact, so a signal handler may call it too.) Before start_output it does nothing.
void request_snapshot();
// Any thread: unlinks the temporary file of a snapshot being written, if any (called on SIGTERM/SIGINT
// before the process ends, so no temporary snapshot is left behind). The worker takes no request after.
void discard_partial_snapshot();

// The compositor thread's passes so far (each composition, window event or prompt counts one; a
// hung compositor stops counting), and a no-op request that makes an idle compositor pass once.
// For the service watchdog. Any thread; neither waits.
uint64_t compositor_passes();
void prompt_compositor();

// Number of live elements and resources (tests check nothing is left behind).
int element_count();
int resource_count();

// Direct pixel access for producers (the video renderer) that fill a resource themselves,
// avoiding an extra copy. Between lock and unlock the caller may write the resource's pixels;
// unlock marks its content changed for every element showing it. A new resource reads as zero
// bytes; `overwrite_all` promises that the caller writes every pixel, so they are not cleared
// first. Result: false for a bad handle.
struct Pixels {
  uint8_t* data = nullptr;
  int pitch = 0;
  int width = 0;
  int height = 0;
  VC_IMAGE_TYPE_T type = VC_IMAGE_MIN;
};
bool resource_lock(DISPMANX_RESOURCE_HANDLE_T res, Pixels* out, bool overwrite_all = false);
void resource_unlock(DISPMANX_RESOURCE_HANDLE_T res);

// A video picture kept in its decoder's planes (no board call): the GPU renderer turns it into
// RGB in its shader and scales it there; the CPU renderer converts it itself (the fallback after
// a GPU failure; producers give it RGB while the CPU composes).
struct PlanarFormat {
  enum class Layout { I420, I422, NV12 };
  Layout layout = Layout::I420;
  int bits = 8;  // 8, or 10 in 16-bit little-endian words
  bool bt709 = false;
  bool full_range = false;
};
// Where each plane of a width x height planar picture lies in a block starting at `base`: Y,
// then U and V (NV12: UV interleaved; data[2] null), rows packed without padding. Result: the
// block's size in bytes; 0 for a format or size it does not take. Pure.
struct PlanePixels {
  uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int pitch[3] = {0, 0, 0};  // bytes per row
  int rows[3] = {0, 0, 0};
};
size_t planar_layout(const PlanarFormat& f, int width, int height, uint8_t* base, PlanePixels* out);
// Any thread. A resource holding one planar picture (VC_IMAGE_YUV420 or VC_IMAGE_YUV422 as its
// type); written through resource_lock (Pixels.data is the block planar_layout describes) and
// shown like any other. Result: 0 for a bad format or size, or when out of memory.
DISPMANX_RESOURCE_HANDLE_T resource_create_planar(const PlanarFormat& f, int width, int height);

// Tests: removes every element, resource and pending update and restores the 1920x1080 mode,
// returning once the empty (black) screen is composed. Call while no other thread uses the
// compositor.
void reset_for_test();

// Submits an update like vc_dispmanx_update_submit_sync, but returns as soon as its changes are
// part of the scene, without waiting for the output. Result: a ticket for wait_shown (0 for an
// unknown update). Any thread.
uint64_t submit_async(DISPMANX_UPDATE_HANDLE_T update);
// Returns once the screen shows the update of `ticket` (at once for a ticket whose changes are
// already shown). Lets a producer commit under its own lock and wait for the screen outside it.
void wait_shown(uint64_t ticket);

}  // namespace vt::dispmanx
