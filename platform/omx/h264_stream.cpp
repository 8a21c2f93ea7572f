#include "omx/h264_stream.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vt::omx {

namespace {
// Decode errors of a hostile or damaged stream go to libavcodec's verbose level, not the console.
constexpr int kQuietLogOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;
}  // namespace

H264Stream::H264Stream() : H264Stream(Options{}) {}

H264Stream::H264Stream(const Options& options) : options_(options) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return;
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) return;
  ctx_->log_level_offset = kQuietLogOffset;
  ctx_->max_pixels = kMaxPixels;
  ctx_->thread_count = std::clamp(options_.threads, 0, 64);
  switch (options_.threading) {
    case Threading::Frame: ctx_->thread_type = FF_THREAD_FRAME; break;
    case Threading::Slice: ctx_->thread_type = FF_THREAD_SLICE; break;
    case Threading::None:
      ctx_->thread_type = 0;
      ctx_->thread_count = 1;
      break;
  }
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    avcodec_free_context(&ctx_);
    return;
  }
  // The parser writes what it learns into its own context, apart from the decoder's.
  parse_ctx_ = avcodec_alloc_context3(codec);
  if (parse_ctx_) parse_ctx_->log_level_offset = kQuietLogOffset;
  open_parser();
  if (!parser_ || !parse_ctx_) avcodec_free_context(&ctx_);
}

H264Stream::~H264Stream() {
  for (Item& it : queue_) av_packet_free(&it.packet);
  if (parser_) av_parser_close(parser_);
  avcodec_free_context(&parse_ctx_);
  avcodec_free_context(&ctx_);
}

void H264Stream::open_parser() {
  if (parser_) av_parser_close(parser_);
  parser_ = av_parser_init(AV_CODEC_ID_H264);
  since_boundary_ = 0;
}

void H264Stream::push_packet(const uint8_t* data, int size) {
  since_boundary_ = 0;
  if (size <= 0) return;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return;
  if (av_new_packet(pkt, size) < 0) {
    av_packet_free(&pkt);
    return;
  }
  std::copy(data, data + size, pkt->data);
  queue_.push_back({pkt});
  queued_bytes_ += size_t(size);
}

void H264Stream::parse(const uint8_t* data, size_t size) {
  if (!ctx_ || !data) return;
  stream_bytes_ += size;
  while (size > 0) {
    // The parser takes an int length; 1 MiB slices keep it far from any limit.
    const int chunk = int(std::min<size_t>(size, 1u << 20));
    staging_.assign(data, data + chunk);
    staging_.resize(size_t(chunk) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used =
        av_parser_parse2(parser_, parse_ctx_, &out, &out_size, staging_.data(), chunk, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {  // cannot happen with libavcodec's parser; never loop on it
      open_parser();
      return;
    }
    since_boundary_ += size_t(used);
    if (out_size > 0) push_packet(out, out_size);
    data += used;
    size -= size_t(used);
    if (since_boundary_ > kMaxAccessUnit) open_parser();
    if (used == 0 && out_size == 0) break;
  }
}

void H264Stream::end_of_stream() {
  if (!ctx_) return;
  uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser_, parse_ctx_, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (out_size > 0) push_packet(out, out_size);
  open_parser();
  queue_.push_back({nullptr});
}

void H264Stream::note_rate() {
  if (rate_from_stream_) return;
  const AVRational r = ctx_->framerate;
  // Timing info outside 1..240 fps is not a frame rate anyone plays; keep the default.
  if (r.num > 0 && r.den > 0 && av_cmp_q(r, AVRational{1, 1}) >= 0 && av_cmp_q(r, AVRational{240, 1}) <= 0) {
    frame_rate_ = av_make_q(r.num, r.den);
    rate_from_stream_ = true;
  }
}

int H264Stream::delay_frames() const {
  if (!ctx_) return 0;
  const int threads = (ctx_->active_thread_type & FF_THREAD_FRAME) ? ctx_->thread_count : 1;
  return threads - 1 + ctx_->has_b_frames;
}

void H264Stream::receive(std::vector<Output>& out) {
  for (;;) {
    AVFrame* f = av_frame_alloc();
    if (!f) return;
    const int r = avcodec_receive_frame(ctx_, f);
    if (r < 0) {
      av_frame_free(&f);
      return;
    }
    // A picture whose slices were decoded and whose damage libavcodec concealed is shown, first
    // picture or not; one built on a broken bitstream or missing references is not, until a
    // picture has announced the stream's format: garbage input must not announce one from a guess.
    const bool guessed = (f->decode_error_flags & (FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_MISSING_REFERENCE)) ||
                         (f->flags & AV_FRAME_FLAG_CORRUPT);
    if (f->width <= 0 || f->height <= 0 || !f->data[0] || (guessed && pictures_ == 0)) {
      av_frame_free(&f);
      continue;
    }
    if (pictures_ == 0) note_rate();
    ++pictures_;
    ++stream_pictures_;
    out.push_back({AVFramePtr(f, [](AVFrame* p) { av_frame_free(&p); }), false});
  }
}

bool H264Stream::decode_next(std::vector<Output>& out) {
  if (!ctx_ || queue_.empty()) return false;
  Item it = queue_.front();
  queue_.pop_front();
  if (!it.packet) {
    avcodec_send_packet(ctx_, nullptr);
    receive(out);
    out.push_back({nullptr, true});
    avcodec_flush_buffers(ctx_);  // ready for a new stream
    stream_bytes_ = 0;
    stream_pictures_ = 0;
    return true;
  }
  queued_bytes_ -= size_t(it.packet->size);
  int r = avcodec_send_packet(ctx_, it.packet);
  receive(out);
  if (r == AVERROR(EAGAIN)) {  // output was full; now drained, so the packet goes in
    avcodec_send_packet(ctx_, it.packet);
    receive(out);
  }
  av_packet_free(&it.packet);
  return true;
}

void H264Stream::decode_all(std::vector<Output>& out) {
  while (decode_next(out)) {
  }
}

void H264Stream::reset() {
  if (!ctx_) return;
  for (Item& it : queue_) av_packet_free(&it.packet);
  queue_.clear();
  queued_bytes_ = 0;
  open_parser();
  avcodec_flush_buffers(ctx_);
  stream_bytes_ = 0;
  stream_pictures_ = 0;
}

void H264Stream::finish_pending(std::vector<Output>& out) {
  if (!ctx_) return;
  uint8_t* unit = nullptr;
  int unit_size = 0;
  av_parser_parse2(parser_, parse_ctx_, &unit, &unit_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (unit_size > 0) push_packet(unit, unit_size);
  open_parser();
  decode_all(out);
  avcodec_send_packet(ctx_, nullptr);
  receive(out);
  avcodec_flush_buffers(ctx_);
  stream_bytes_ = 0;
  stream_pictures_ = 0;
}

}  // namespace vt::omx
