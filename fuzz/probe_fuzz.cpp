// vistrane-media check's probe on a hostile file: what it is (JPEG, PNG, raw stream, container),
// its headers, its first pictures and its loop point, read from a file as check reads a stick.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inspect.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  g_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrane-fuzz-probe-" + std::to_string(getpid());
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  const vt::media::FileInfo info = vt::media::inspect_file(g_path, 320, 180, true, false);
  // Whatever it is, what check prints of it is bounded by the file.
  if (info.clip.frames < 0 || size_t(info.clip.frames) > size) abort();
  return 0;
}
