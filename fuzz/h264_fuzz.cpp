// The video decoder's raw H.264 byte stream: the file fed twice (a loop), then its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "omx/h264_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::omx::H264Stream::Options options;
  options.threads = 1;
  options.threading = vt::omx::H264Stream::Threading::None;
  vt::omx::H264Stream stream(options);
  if (!stream.ok()) __builtin_trap();
  std::vector<vt::omx::H264Stream::Output> out;
  for (int pass = 0; pass < 2; ++pass) {
    // In pieces of the sizes the component's input buffers have, and odd ones.
    for (size_t at = 0, piece = 4096; at < size; at += piece, piece = piece == 4096 ? 777 : 4096) {
      stream.parse(data + at, std::min(piece, size - at));
      stream.decode_all(out);
      out.clear();
    }
  }
  stream.end_of_stream();
  stream.decode_all(out);
  return 0;
}
