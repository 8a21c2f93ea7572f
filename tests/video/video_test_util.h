// Helpers of the video tests: clip fixtures made with vt_media, file bytes, and reading the
// frame-number code of a decoded picture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media_h264.h"

namespace vt::video::test {

inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vt_video_" + std::to_string(::getpid()) + "_" + name;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a clip to a temporary file; its bytes, or empty with a test failure.
inline std::vector<uint8_t> clip_bytes(const vt::media::ClipOptions& clip_options, std::string* path_out = nullptr) {
  static int serial = 0;
  const std::string path = temp_path("clip" + std::to_string(serial++) + ".h264");
  std::string err;
  EXPECT_TRUE(vt::media::write_h264_clip(path, clip_options, &err)) << err;
  auto bytes = read_file(path);
  if (path_out)
    *path_out = path;
  else
    std::remove(path.c_str());
  return bytes;
}

// The frame number coded in a decoded picture, or -1.
inline int frame_number(const AVFrame& f) {
  std::vector<uint8_t> rgb(size_t(f.width) * f.height * 3);
  SwsContext* s = sws_getContext(f.width, f.height, AVPixelFormat(f.format), f.width, f.height, AV_PIX_FMT_RGB24,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!s) return -1;
  uint8_t* dst[1] = {rgb.data()};
  int stride[1] = {f.width * 3};
  sws_scale(s, f.data, f.linesize, 0, f.height, dst, stride);
  sws_freeContext(s);
  return vt::media::frame_code_read(rgb.data(), f.width, f.height, 0, 0, f.width, f.height);
}

}  // namespace vt::video::test
