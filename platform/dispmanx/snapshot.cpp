#include "dispmanx/snapshot.h"

#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "dispmanx/dispmanx.h"
#include "dispmanx/engine.h"

namespace vt::dispmanx {
namespace {

// Request state, lock-free so a signal handler may ask too: `pending` coalesces requests until
// the worker takes them, `wake` (an eventfd) wakes the worker.
std::atomic<int> g_wake{-1};
std::atomic<bool> g_pending{false};
std::atomic<bool> g_closing{false};
std::atomic<bool> g_busy{false};  // the worker is taking a request
std::atomic<uint64_t> g_done{0};
std::string g_path;  // written once before the worker starts

// g_tmp_mu guards g_tmp, the temporary file being written (empty: none).
std::mutex g_tmp_mu;
std::string g_tmp;

struct PngError {
  char message[160] = "";
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Writes `frame` to `f` as an RGB PNG. A snapshot is a capture, not an archive: the fastest zlib
// level and the cheap Sub filter. Result: false with the reason in `error`.
bool encode_png(FILE* f, const ComposedFrame& frame, PngError* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, on_png_warning);
  if (!png) {
    std::snprintf(error->message, sizeof error->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (!error->message[0]) std::snprintf(error->message, sizeof error->message, "out of memory");
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, png_uint_32(frame.width), png_uint_32(frame.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // x8r8g8b8 words are B, G, R, X in memory.
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < frame.height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(frame.pixels + size_t(y) * frame.stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void forget_tmp() {
  std::lock_guard lk(g_tmp_mu);
  g_tmp.clear();
}

// Result: empty on success, else why the snapshot could not be written.
std::string write_png_file(const std::string& path, const ComposedFrame& frame) {
  // Created exclusively (never through a link planted there) next to the target, so the rename
  // stays within one file system.
  std::string tmp = path + ".XXXXXX";
  int fd = -1;
  {
    std::lock_guard lk(g_tmp_mu);
    if (g_closing) return "the process is ending";
    fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::strerror(errno);
    g_tmp = tmp;
  }
  ::fchmod(fd, 0644);  // readable as a file written by name would be
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    forget_tmp();
    return std::strerror(err);
  }
  PngError error;
  errno = 0;
  bool ok = encode_png(f, frame, &error);
  int err = errno;
  if (std::fflush(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  std::string why;
  if (!ok) {
    why = err != 0 ? std::strerror(err) : error.message;
  } else if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    why = std::strerror(errno);
  }
  if (!why.empty()) ::unlink(tmp.c_str());
  forget_tmp();
  return why;
}

void worker_main() {
  const int fd = g_wake.load();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "display: snapshot worker stopped: %s\n", std::strerror(errno));
      return;
    }
    uint64_t n = 0;
    if (::read(fd, &n, sizeof n) != ssize_t(sizeof n)) continue;
    g_busy = true;
    // Requests from now on ask for a newer screen than the one taken below.
    g_pending = false;
    if (g_closing) {
      // the process is ending: nothing more is written
    } else if (g_path.empty()) {
      std::fprintf(stderr, "display: SIGUSR1 without --snapshot, nothing written\n");
    } else {
      write_snapshot(g_path);
    }
    ++g_done;
    g_busy = false;
  }
}

}  // namespace

void start_snapshots(const std::string& path) {
  g_path = path;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "display: snapshots unavailable: %s\n", std::strerror(errno));
    return;
  }
  g_wake = fd;
  std::thread(worker_main).detach();
}

void request_snapshot() {
  const int fd = g_wake.load();
  if (fd < 0 || g_pending.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void discard_partial_snapshot() {
  std::lock_guard lk(g_tmp_mu);
  g_closing = true;
  if (!g_tmp.empty()) ::unlink(g_tmp.c_str());
  g_tmp.clear();
}

uint64_t snapshots_done() { return g_done.load(); }

bool snapshots_idle() { return !g_pending && !g_busy; }

bool write_snapshot(const std::string& path) {
  engine().scene.wait_current();
  const std::shared_ptr<const ComposedFrame> frame = last_frame();
  std::string why = frame ? write_png_file(path, *frame) : "nothing composed yet";
  if (why.empty()) return true;
  if (g_closing) return false;  // discarded as the process ends: not worth a line
  std::fprintf(stderr, "display: cannot write snapshot %s: %s\n", path.c_str(), why.c_str());
  return false;
}

}  // namespace vt::dispmanx
