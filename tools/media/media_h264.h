// Raw H.264 or HEVC (Annex B byte stream, no container) clip writer for fixtures and the demo show.
#pragma once

#include <functional>
#include <string>

#include "media_picture.h"

namespace vt::media {

struct ClipOptions {
  int width = 320;
  int height = 180;
  int fps = 25;  // written into the stream's timing info
  int frames = 25;
  bool timing_info = true;     // false: a stream without frame-rate information
  int b_frames = 0;            // B-frames between references (h264: main profile when > 0, else baseline)
  int keyint = 0;              // frames between keyframes; 0: two seconds
  int bitrate_kbps = 0;        // 0: constant quality
  std::string codec = "h264";  // "h264" (libx264) or "hevc" (libx265)
  // "": h264 main with B-frames else baseline, hevc the encoder's pick for pix_fmt. h264: "baseline",
  // "main", "high", "high10", "high422"; hevc: "main", "main10".
  std::string profile;
  std::string pix_fmt;  // libavutil pixel format name; "": yuv420p. E.g. "yuv420p10le", "yuv422p10le".
  // Draws frame `n` (0-based); by default a plain colour with the frame number as bars
  // (see frame_code_*), so tests can read the number back from the screen.
  std::function<void(int n, Picture& pic)> draw;
};

// Writes the clip to `path`. False with a one-line reason in `error` when an option cannot be
// carried by the codec or the file cannot be written (a partly written file may remain).
bool write_h264_clip(const std::string& path, const ClipOptions& clip_options, std::string* error = nullptr);

// The frame-number code drawn by default: 8 blocks across the top band of the picture, block i
// white when bit i of the number is set, black otherwise. Reads the number back from an RGB screen.
void frame_code_draw(Picture& pic, int n);
int frame_code_read(const uint8_t* rgb, int width, int height, int x0, int y0, int w, int h);

}  // namespace vt::media
