// The "video_decode" component: raw H.264 or HEVC bytes in on port 130 (input buffers, no
// container; the codec recognised from the first NAL units), decoded pictures out on port 131
// (tunnelled, passed by reference).
// - A stream that is neither prints kNotAVideoStream once on standard error and posts
//   OMX_EventError(OMX_ErrorFormatNotDetected); its bytes are taken and dropped, and end-of-stream
//   marks still follow an EOS buffer.
// - OMX_EventPortSettingsChanged(131) at the first decoded picture (and again if the picture size
//   changes); an input that never yields a picture never announces a format.
// - Presentation times follow the stream's frame rate (25 fps without timing info), counted from
//   the start-time buffer and continuing for as long as bytes keep coming, so feeding the file's
//   start again after its end loops without a gap.
// - An input buffer with OMX_BUFFERFLAG_EOS drains the decoder; an end mark (a frame with only
//   OMX_BUFFERFLAG_EOS) follows the last picture.
// - Look-ahead: input buffers are parsed as they come but go back to the player only when the
//   parsed input is nearly used up, one at a time, and decoded pictures wait downstream only up
//   to frames_ahead (fewer at low frame rates); so the file position the player reads, where it
//   decides at the end of the file whether to loop, stays within a few frames beyond the
//   decoder's threads and about half a second of the picture on screen.
// - Input that stops for 150 ms before a stream's first picture (a clip with fewer frames than
//   the decoder has threads) is pushed out of the decoder as at an end, without the end mark, so
//   the format is announced while the player waits at the end of the file.
//
// Threads: parsing and decoding run on the component's worker (libavcodec adds its own threads).
#pragma once

#include <memory>

#include "omx/component.h"
#include "omx/h264_stream.h"

namespace vt::omx {

// The decoder's line for a stream that is neither H.264 nor HEVC.
inline constexpr const char* kNotAVideoStream =
    "video_decode: the clip is neither an H.264 nor an HEVC stream; the previous picture stays "
    "(make a playable clip with vistrane-media convert)";

struct VideoDecodeOptions {
  H264Stream::Options stream;
  // The hardware decoder tried first (H264Stream::this_machine() for the players' decoders).
  H264Stream::Hardware hardware;
  int frames_ahead = 4;  // decoded pictures waiting downstream before decoding pauses
  // Port 130 defaults: one buffer, so every read of the file waits for the decoder's need; large
  // enough that a high-rate stream's pictures take few round trips.
  OMX_U32 buffer_count = 1;
  OMX_U32 buffer_size = 128 * 1024;
};

// A decoder with these options. Result: null when libavcodec has no decoder for it. Any thread.
std::shared_ptr<Component> make_video_decode(const VideoDecodeOptions& options);

// The players' decoders (make_video_decode() without options) take decoder_threads(usable_cpus(),
// 1) frame threads, no threading at all for one. Every decoder whose stream already shows gives
// way to one awaiting its stream's first picture (a cue's incoming clip): it decodes no further
// while two of its pictures wait downstream, so the incoming clip gets the CPUs and the leaving
// one still has a picture for every frame of a cross-fade.
// CPUs the calling thread may run on (its affinity), at least 1. Any thread.
int usable_cpus();
// Threads for a decoder starting while `streams` decoders, itself included, share `cpus` CPUs:
// an even share, 1 to 4.
int decoder_threads(int cpus, int streams);

}  // namespace vt::omx
