// Test support: media fixtures made with vt_media (JPEG files, H.264 clips) as bytes, the frame
// number coded in a decoded picture, and pixel checks on the composed screen.
//
// Threads: any; a failure to write a fixture is a test failure of the calling thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

#include "dispmanx/dispmanx.h"
#include "media_h264.h"
#include "media_jpeg.h"
#include "media_picture.h"

namespace vt::test {

// A path for `name` in $TMPDIR (or /tmp), unique to this process.
inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vt_test_" + std::to_string(::getpid()) + "_" + name;
}

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a fixture with `write(path, &error)` to a fresh temporary file. Result: its bytes (empty
// with a test failure when it could not be written); the file is removed unless `path_out` takes it.
template <typename Write>
std::vector<uint8_t> fixture_bytes(const std::string& name, Write write, std::string* path_out = nullptr) {
  static std::atomic<int> serial{0};
  const std::string path = temp_path(std::to_string(serial++) + "_" + name);
  std::string err;
  EXPECT_TRUE(write(path, &err)) << err;
  auto bytes = read_file(path);
  if (path_out)
    *path_out = path;
  else
    std::remove(path.c_str());
  return bytes;
}

// JPEG file contents of `pic`.
inline std::vector<uint8_t> jpeg_bytes(const vt::media::Picture& pic, vt::media::JpegKind kind, int quality = 90) {
  return fixture_bytes("fixture.jpg", [&](const std::string& path, std::string* err) {
    return vt::media::write_jpeg(path, pic, quality, kind, err);
  });
}

// An H.264 (or HEVC) clip's bytes; its file is kept at *path_out when asked for.
inline std::vector<uint8_t> clip_bytes(const vt::media::ClipOptions& clip_options, std::string* path_out = nullptr) {
  return fixture_bytes(
      "clip.h264",
      [&](const std::string& path, std::string* err) { return vt::media::write_h264_clip(path, clip_options, err); },
      path_out);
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

// Whether the screen's pixel (x, y) is within `tol` of (r, g, b) in every channel.
inline bool pixel_is(const vt::dispmanx::Screen& s, int x, int y, int r, int g, int b, int tol = 12) {
  const auto near = [tol](int a, int want) { return a - want <= tol && want - a <= tol; };
  return near(s.r(x, y), r) && near(s.g(x, y), g) && near(s.b(x, y), b);
}

}  // namespace vt::test
