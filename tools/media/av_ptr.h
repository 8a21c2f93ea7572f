// Owning pointers for libavcodec and libswscale objects (and stdio files), so every
// early return of the media tools releases what it acquired, and libav's error text. Any thread;
// no shared state.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace vt::media {

struct AvDelete {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(SwsContext* s) const { sws_freeContext(s); }
  void operator()(FILE* f) const { std::fclose(f); }
};

template <typename T>
using AvPtr = std::unique_ptr<T, AvDelete>;

// libav's text for the error code `err` (an AVERROR), for a one-line message.
inline std::string av_error(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

}  // namespace vt::media
