#include "dispmanx/snapshot.h"

#include <png.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "dispmanx/dispmanx.h"

namespace vt::dispmanx {
namespace {

// Self-pipe of the SIGUSR1 snapshot request.
int g_signal_pipe[2] = {-1, -1};
std::string g_snapshot_path;

void on_sigusr1(int) {
  const int saved = errno;
  const char c = 's';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

void snapshot_main() {
  for (;;) {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[64];
    if (::read(g_signal_pipe[0], buf, sizeof buf) <= 0) continue;
    if (g_snapshot_path.empty()) {
      std::fprintf(stderr, "display: SIGUSR1 without --snapshot, nothing written\n");
      continue;
    }
    if (!write_snapshot(g_snapshot_path))
      std::fprintf(stderr, "display: cannot write snapshot %s\n", g_snapshot_path.c_str());
  }
}

}  // namespace

void start_snapshots(const std::string& path) {
  g_snapshot_path = path;
  if (::pipe(g_signal_pipe) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = on_sigusr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  std::thread(snapshot_main).detach();
}

bool write_snapshot(const std::string& path) {
  const Screen s = capture();
  const std::string tmp = path + ".tmp";
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(s.width);
  img.height = uint32_t(s.height);
  img.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&img, tmp.c_str(), 0, s.rgb.data(), s.width * 3, nullptr)) {
    std::fprintf(stderr, "display: snapshot: %s\n", img.message);
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace vt::dispmanx
