// The overlay's PNG reader on a hostile file: it is read from a file, as the loader reads it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "png_overlay.h"

namespace {
int g_fd = -1;
std::string g_path;
}  // namespace

// One temporary file, unlinked at once and reached through /proc/self/fd: however the fuzzer ends
// (time limit, finding, signal), nothing is left in the temporary folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrane-fuzz-png-XXXXXX";
  g_fd = mkstemp(name.data());
  if (g_fd < 0) abort();
  unlink(name.c_str());
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0) abort();
  if (size && pwrite(g_fd, data, size, 0) != ssize_t(size)) abort();
  IMAGE_T image{};
  loadPng(&image, g_path.c_str());
  destroyImage(&image);  // as the loader does after a failed read too
  return 0;
}
