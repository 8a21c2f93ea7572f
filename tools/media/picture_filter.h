// Decoded pictures as a viewer of the source shows them: turned upright by the container's display
// matrix (phone clips), the picture's own (an H.264 SEI) or its EXIF orientation (photos),
// deinterlaced (one picture per frame) when the source is interlaced, and tone mapped to BT.709
// SDR when it is HDR (PQ or HLG, as phones record by default). The player shows what the stream
// holds, as SDR, so the conversion has to do this. Runs a libavfilter graph; none when nothing is
// to be done.
//
// Threads: one object per conversion, used on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace vt::media {

// Whether the decoder says `frame` holds two fields (an interlaced picture).
bool frame_is_interlaced(const AVFrame* frame);
// Whether `format` (an AVPixelFormat) holds RGB rather than YUV (an unknown format is neither).
bool is_rgb_format(int format);

class PictureFilter {
 public:
  // `stream` (the source's picture stream, borrowed for the filter's life) gives the display
  // matrix and field order; a `still` is never deinterlaced. `tail`, when given, is a chain every
  // picture goes through after turning (e.g. the fit to the display, its rate and format).
  PictureFilter(const AVStream* stream, bool still, std::string tail = "");
  ~PictureFilter();
  PictureFilter(const PictureFilter&) = delete;
  PictureFilter& operator=(const PictureFilter&) = delete;

  // Called with each picture that comes out, borrowed for the call. Result: false to stop.
  using Sink = std::function<bool(const AVFrame*)>;

  // Takes `in` (borrowed; null: the source has ended, so held pictures come out) and hands every
  // picture ready to `sink`. Result: false with `error` set when filtering fails; `*stopped` is
  // set when `sink` said stop.
  bool push(const AVFrame* in, const Sink& sink, bool* stopped, std::string* error);

  // The filter chain for a picture of the source ("" for none), e.g. "transpose=clock";
  // `deinterlace` puts the deinterlacer first (it leaves frames not marked interlaced as they are).
  static std::string chain_for(const AVStream* stream, const AVFrame* frame, bool deinterlace);
  // Its turning part alone: what the picture's or the container's display matrix, or the EXIF
  // orientation, asks for ("" : it shows as stored). `stream` may be null.
  static std::string turn_for(const AVStream* stream, const AVFrame* frame);
  // Whether the stream's pictures are tone mapped: they come out BT.709 (matrix, primaries and
  // transfer), not as the stream says.
  static bool tone_maps(const AVStream* stream);

 private:
  struct Graph;
  bool drain(const Sink& sink, bool* stopped, std::string* error);
  int64_t steady_pts(int64_t pts);
  const AVStream* stream_;
  bool still_;
  std::string tail_;
  // A rate filter in the tail fills gaps between times: a jump in them (a cut stream) or a picture
  // without one must not become a flood of repeated pictures.
  int64_t last_pts_ = AV_NOPTS_VALUE, step_ = 0, shift_ = 0;
  // Once a picture was interlaced the deinterlacer stays: a stream that mixes both kinds does not
  // rebuild the graph at every change.
  bool deinterlace_ = false;
  std::unique_ptr<Graph> graph_;
};

}  // namespace vt::media
