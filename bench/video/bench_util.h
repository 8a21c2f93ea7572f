// Shared pieces of the video benches: realistic 1080p clips (moving gradients, shapes and grain,
// so the decoder has real work), cached in the temporary directory, a tunnel sink standing in for
// the renderer, and small statistics.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "media_h264.h"
#include "omx/component.h"

namespace vt::video::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A clip of `frames` frames at `fps`, 1920x1080 unless told otherwise; `variant` changes the
// picture so two clips differ; `codec`, `profile` and `b_frames` as in ClipOptions. Written once
// per parameter set and reused.
inline std::string bench_clip(int frames, int fps, int variant = 0, int width = 1920, int height = 1080,
                              int kbps = 8000, const std::string& codec = "h264", const std::string& profile = "",
                              int b_frames = 0) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vt_bench_clip_" + std::to_string(width) + "x" +
                     std::to_string(height) + "_" + std::to_string(fps) + "_" + std::to_string(frames) + "_" +
                     std::to_string(variant) + "_" + std::to_string(kbps);
  if (codec != "h264" || !profile.empty() || b_frames) path += "_" + codec + profile + "b" + std::to_string(b_frames);
  path += codec == "hevc" ? ".h265" : ".h264";
  if (std::ifstream(path).good()) return path;
  vt::media::ClipOptions clip_options;
  clip_options.codec = codec;
  clip_options.profile = profile;
  clip_options.b_frames = b_frames;
  clip_options.width = width;
  clip_options.height = height;
  clip_options.fps = fps;
  clip_options.frames = frames;
  clip_options.bitrate_kbps = kbps;
  clip_options.draw = [=](int n, vt::media::Picture& pic) {
    uint32_t seed = uint32_t(n * 7919 + variant * 104729 + 1);
    const double t = n / double(fps);
    const int w = pic.width, h = pic.height;
    std::vector<int> rx(w), gy(h), bxy(2 * w + 1);
    for (int x = 0; x < w; ++x) rx[x] = int(128 + 90 * std::sin(6.0 * x / w + 2.0 * t + variant));
    for (int y = 0; y < h; ++y) gy[y] = int(128 + 90 * std::sin(5.0 * y / h - 1.5 * t));
    for (int i = 0; i <= 2 * w; ++i) bxy[i] = int(128 + 90 * std::sin(4.0 * i / w + t * (1 + variant)));
    for (int y = 0; y < h; ++y) {
      uint8_t* row = pic.at(0, y);
      for (int x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = int(seed >> 28) - 8;
        row[x * 4 + 0] = uint8_t(std::clamp(rx[x] + grain, 0, 255));
        row[x * 4 + 1] = uint8_t(std::clamp(gy[y] + grain, 0, 255));
        row[x * 4 + 2] = uint8_t(std::clamp(bxy[x + y * w / h] + grain, 0, 255));
        row[x * 4 + 3] = 255;
      }
    }
    // A moving block, then the frame code on top.
    const int bx = int((0.5 + 0.4 * std::sin(t * 1.3)) * (w - w / 6));
    pic.fill_rect(bx, pic.height / 3, pic.width / 6, pic.height / 4, {240, 240, 40, 255});
    vt::media::frame_code_draw(pic, n);
  };
  std::string err;
  if (!vt::media::write_h264_clip(path + ".part", clip_options, &err)) {
    std::fprintf(stderr, "write_h264_clip: %s\n", err.c_str());
    std::exit(1);
  }
  std::rename((path + ".part").c_str(), path.c_str());
  return path;
}

// The clips every video figure is given for, all made by the project's clip writer: its Baseline
// clip, the High-profile clip with B-frames technicians bring, a 720p one (upscaled on a 1080p
// screen) and a 4K one.
struct ClipKind {
  const char* name;
  int width, height;
  const char* profile;
  int b_frames;
  int kbps;
};
inline const std::vector<ClipKind>& clip_table() {
  static const std::vector<ClipKind> table = {
      {"baseline-1080p", 1920, 1080, "", 0, 8000},
      {"high-bframes-1080p", 1920, 1080, "high", 3, 8000},
      {"high-bframes-720p", 1280, 720, "high", 3, 4000},
      {"high-bframes-2160p", 3840, 2160, "high", 3, 24000},
  };
  return table;
}
inline std::string bench_clip(const ClipKind& k, int frames, int fps, int variant = 0) {
  return bench_clip(frames, fps, variant, k.width, k.height, k.kbps, "h264", k.profile, k.b_frames);
}

// CPUs this process may run on.
inline int usable_cpus() {
  cpu_set_t have;
  if (sched_getaffinity(0, sizeof(have), &have) != 0) return int(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&have);
}

// Restricts the process to its first `n` allowed CPUs (the 2-core target). Result: the CPUs kept.
inline int limit_cpus(int n) {
  cpu_set_t have, want;
  CPU_ZERO(&want);
  if (sched_getaffinity(0, sizeof(have), &have) != 0) return 0;
  int kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < n; ++c)
    if (CPU_ISSET(c, &have)) {
      CPU_SET(c, &want);
      ++kept;
    }
  sched_setaffinity(0, sizeof(want), &want);
  return kept;
}

// A stand-in for the renderer on its input port: takes each frame at once, notes the first one's arrival
// and reports the end of the stream as the renderer does.
class NullRender : public vt::omx::Component {
 public:
  NullRender() : Component("null_render") { add_port(vt::omx::kRenderIn, OMX_DirInput, OMX_PortDomainVideo, 0, 0); }
  Use on_frame(OMX_U32, const vt::omx::FramePtr& f) override {
    if (f->has_picture()) {
      std::lock_guard lk(mtx_);
      if (frames_.fetch_add(1) == 0) first_ = Clock::now();
      cv_.notify_all();
    }
    if (f->flags & OMX_BUFFERFLAG_EOS) post_event(OMX_EventBufferFlag, vt::omx::kRenderIn, OMX_BUFFERFLAG_EOS);
    return Use::Done;
  }
  // The arrival of the first picture, waiting for it up to `timeout`.
  Clock::time_point wait_first(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mtx_);
    cv_.wait_for(lk, timeout, [&] { return frames_.load() > 0; });
    return first_;
  }
  int frames() const { return frames_.load(); }

 private:
  std::atomic<int> frames_{0};
  std::mutex mtx_;
  std::condition_variable cv_;
  Clock::time_point first_{};
};

}  // namespace vt::video::bench
