#include "dispmanx/snapshot.h"

#include <dirent.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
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

// g_tmp_mu guards g_writing, the snapshot file being written (empty: none).
std::mutex g_tmp_mu;
std::string g_writing;

// Finds and unlinks this process's temporary file of `path` (write_file_atomically names it
// "<path>.tmp.<pid>.<n>"), so an ending process leaves none behind.
void unlink_temporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp." + std::to_string(::getpid()) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
}

// Result: empty on success, else why the snapshot could not be written.
std::string write_png_file(const std::string& path, const ComposedFrame& frame) {
  if (g_closing) return "the process is ending";
  auto png = encode_png(frame.pixels, frame.width, frame.height, frame.stride);
  if (!png) return png.error();
  {
    std::lock_guard lk(g_tmp_mu);
    if (g_closing) return "the process is ending";
    g_writing = path;
  }
  Status written = write_file_atomically(path, *png);
  {
    std::lock_guard lk(g_tmp_mu);
    g_writing.clear();
  }
  return written ? std::string() : written.error();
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
  if (!g_writing.empty()) unlink_temporaries(g_writing);
}

Result<std::string> encode_png(const uint32_t* pixels, int width, int height, int stride) {
  if (!pixels || width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width)
    return fail("no picture to write");
  // x8r8g8b8 words are B, G, R, X in memory; the simplified API takes packed BGR.
  std::vector<uint8_t> bgr(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(pixels + size_t(y) * stride);
    uint8_t* dst = bgr.data() + size_t(y) * width * 3;
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_BGR;
  image.flags = PNG_IMAGE_FLAG_FAST;  // a capture, not an archive
  // Room for the largest the encoder can make, so it runs once.
  std::string out(PNG_IMAGE_PNG_SIZE_MAX(image), '\0');
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, bgr.data(), 0, nullptr)) {
    std::string why = image.message[0] ? image.message : "the PNG encoder failed";
    png_image_free(&image);
    return fail(why);
  }
  out.resize(size);
  return out;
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
