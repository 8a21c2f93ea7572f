// `vistrane-media convert`: anything libavformat reads into what the player plays well.
//
// What OUT's extension asks for decides the target: ".h264"/".264" (or ".h265"/".hevc") a raw
// Annex B clip on libx264 (libx265): yuv420p, letterboxed to the display, the frame rate kept
// (or --fps) and written into the stream, closed GOPs starting with an IDR picture so the loop is
// seamless; ".jpg"/".jpeg" a baseline JPEG of the display size; ".png" an RGBA overlay of exactly
// the display size (transparent bars). Audio is dropped.
//
// The result is written under a temporary name beside OUT and renamed into place only when
// complete, so a failure or an interruption never leaves a half-written OUT.
//
// Threads: convert() runs on the caller's thread (libavcodec runs its own); request_stop() may be
// called from a signal handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vt::media {

struct ConvertOptions {
  int width = 1920, height = 1080;  // the display (--mode)
  int fps = 0;                      // 0: keep the source's rate
  int quality = -1;                 // clips: CRF (default 20); stills: JPEG quality (default 90)
  std::string codec;                // "h264" | "hevc"; "": from OUT's extension (h264 by default)
  std::string preset = "medium";    // libx264 / libx265 preset
};

enum class Target { Clip, Still, Overlay };

// The target OUT's name asks for. Result: false for a name without a known extension.
bool target_for(const std::string& out, Target* target, std::string* codec);

struct Progress {
  int64_t frames = 0;  // written so far (encoded, not only read)
  double done = 0;     // source seconds converted
  double total = 0;    // source duration, 0 when unknown
};

struct ConvertResult {
  bool ok = false;
  std::string error;  // one line when !ok
  int64_t frames = 0;
  int width = 0, height = 0;
  int fps_num = 0, fps_den = 0;
};

// Converts `in` to `out`. `progress`, when given, is called now and then on the caller's thread.
ConvertResult convert(const std::string& in, const std::string& out, const ConvertOptions& options,
                      const std::function<void(const Progress&)>& progress = {});

// Whether `in` is a single picture (true) or a clip (false), as libavformat reads it, and, when
// `audio` is given, whether it holds sound. Result: false with `error` set when it is no media
// libavformat reads (or a picture larger than a source may be).
bool is_picture(const std::string& in, bool* picture, std::string* error, bool* audio = nullptr);

// Makes a conversion in progress (on any thread) give up as soon as it can; async-signal-safe.
void request_stop();
// True once request_stop() was called (any thread): a caller with more to convert stops too.
bool stop_requested();

}  // namespace vt::media
