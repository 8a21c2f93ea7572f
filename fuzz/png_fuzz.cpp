// The overlay's PNG reader on a hostile file: it is read from a file, as the loader reads it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "png_overlay.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  g_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrane-fuzz-png-" + std::to_string(getpid()) + ".png";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  IMAGE_T image{};
  loadPng(&image, g_path.c_str());
  destroyImage(&image);  // as the loader does after a failed read too
  return 0;
}
