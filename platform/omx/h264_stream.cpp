#include "omx/h264_stream.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
}

namespace vt::omx {

namespace {
// Decode errors of a hostile or damaged stream go to libavcodec's verbose level, not the console.
constexpr int kQuietLogOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;
// Units kept since the last key frame for a fall-back (a stream without key frames keeps none).
constexpr size_t kMaxKeptUnits = 600;

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}
}  // namespace

std::vector<std::string> v4l2_m2m_devices(const std::string& dir) {
  std::vector<std::string> found;
  for (int i = 0; i < 64; ++i) {
    const std::string path = dir + "/video" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (caps & (V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE)) found.push_back(path);
    }
    ::close(fd);
  }
  return found;
}

AVCodecContext* open_v4l2m2m(int codec_id, const std::vector<std::string>& devices) {
  if (devices.empty()) return nullptr;
  const char* name = codec_id == AV_CODEC_ID_HEVC ? "hevc_v4l2m2m" : "h264_v4l2m2m";
  const AVCodec* decoder = avcodec_find_decoder_by_name(name);
  if (!decoder) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(decoder);
  if (!ctx) return nullptr;
  ctx->log_level_offset = kQuietLogOffset;
  const int r = avcodec_open2(ctx, decoder, nullptr);
  if (r < 0) {
    std::fprintf(stderr, "video_decode: the hardware decoder %s does not open beside %s (%s); decoding in software\n",
                 name, devices.front().c_str(), av_error_text(r).c_str());
    avcodec_free_context(&ctx);
  }
  return ctx;
}

StreamCodec detect_codec(const uint8_t* p, size_t n, bool complete, size_t from) {
  static const uint8_t profiles[] = {66, 77, 88, 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  for (size_t i = from; i + 4 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t b0 = p[i + 3], b1 = p[i + 4];
    if (b0 & 0x80) continue;  // forbidden bit: neither codec's unit
    // HEVC: two header bytes, type in bits 1-6; parameter sets and delimiters sit on layer 0 with
    // temporal id 0 (second byte 1).
    const int hevc_type = (b0 >> 1) & 0x3F;
    const bool hevc = !(b0 & 1) && b1 == 1 && hevc_type >= 32 && hevc_type <= 35;
    // H.264: one header byte; a sequence parameter set (referenced, with a known profile next),
    // a picture parameter set (referenced) or an access unit delimiter.
    const int avc_type = b0 & 0x1F;
    const bool referenced = (b0 & 0x60) != 0;
    const bool known_profile = std::find(std::begin(profiles), std::end(profiles), b1) != std::end(profiles);
    const bool avc = (avc_type == 7 && referenced && known_profile) || (avc_type == 8 && referenced) ||
                     (avc_type == 9 && !referenced);
    if (avc != hevc) return avc ? StreamCodec::H264 : StreamCodec::Hevc;
  }
  // No bytes at all say nothing (a stream flushed and ended before anything came).
  return (complete && n > 0) || n >= kProbeLimit ? StreamCodec::Neither : StreamCodec::Unknown;
}

H264Stream::H264Stream() : H264Stream(Options{}) {}

namespace {

// The decoder asks for the hardware's picture format where it offers it, else the first one.
AVPixelFormat pick_vaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  return formats[0];
}

}  // namespace

std::vector<std::string> dri_render_nodes(const std::string& dir) {
  std::vector<std::string> found;
  for (int i = 128; i < 136; ++i) {
    const std::string path = dir + "/dri/renderD" + std::to_string(i);
    if (::access(path.c_str(), R_OK | W_OK) == 0) found.push_back(path);
  }
  return found;
}

AVCodecContext* open_vaapi(int codec_id, const std::vector<std::string>& render_nodes) {
  if (render_nodes.empty()) return nullptr;
  AVBufferRef* device = nullptr;
  if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, render_nodes.front().c_str(), nullptr, 0) < 0)
    return nullptr;
  const AVCodec* decoder = avcodec_find_decoder(AVCodecID(codec_id));
  AVCodecContext* ctx = decoder ? avcodec_alloc_context3(decoder) : nullptr;
  if (ctx) {
    ctx->log_level_offset = kQuietLogOffset;
    ctx->hw_device_ctx = av_buffer_ref(device);
    ctx->get_format = pick_vaapi;
    const int r = avcodec_open2(ctx, decoder, nullptr);
    if (r < 0) {
      std::fprintf(stderr, "video_decode: the VAAPI decoder does not open (%s); decoding in software\n",
                   av_error_text(r).c_str());
      avcodec_free_context(&ctx);
    }
  }
  av_buffer_unref(&device);
  return ctx;
}

H264Stream::Hardware H264Stream::this_machine() {
  Hardware h;
  h.open = [](int id) {
    AVCodecContext* ctx = open_v4l2m2m(id, v4l2_m2m_devices());
    return ctx ? ctx : open_vaapi(id, dri_render_nodes());
  };
  return h;
}

H264Stream::H264Stream(const Options& options) : H264Stream(options, Hardware{}) {}

H264Stream::H264Stream(const Options& options, Hardware hardware)
    : options_(options), hardware_options_(std::move(hardware)) {
  ok_ = avcodec_find_decoder(AV_CODEC_ID_H264) && avcodec_find_decoder(AV_CODEC_ID_HEVC);
}

H264Stream::~H264Stream() {
  for (Item& it : queue_) av_packet_free(&it.packet);
  drop_kept();
  if (parser_) av_parser_close(parser_);
  avcodec_free_context(&parse_ctx_);
  avcodec_free_context(&ctx_);
}

bool H264Stream::open(StreamCodec codec) {
  const AVCodecID id = codec == StreamCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  if (ctx_ && ctx_->codec_id == id) return true;       // the same codec again: the decoder goes on
  for (Item& it : queue_) av_packet_free(&it.packet);  // another codec's units
  queue_.clear();
  if (parser_) av_parser_close(parser_);
  parser_ = nullptr;
  avcodec_free_context(&parse_ctx_);
  avcodec_free_context(&ctx_);
  drop_kept();
  skip_first_ = false;
  const AVCodec* decoder = avcodec_find_decoder(id);
  if (!decoder) return false;
  hardware_ = false;
  if (hardware_options_.open) ctx_ = hardware_options_.open(id);
  if (ctx_) {
    hardware_ = true;
    hardware_units_ = 0;
    ctx_->log_level_offset = kQuietLogOffset;
    ctx_->max_pixels = kMaxPixels;
  } else if (!open_software(decoder)) {
    return false;
  }
  // The parser writes what it learns into its own context, apart from the decoder's.
  parse_ctx_ = avcodec_alloc_context3(decoder);
  if (parse_ctx_) parse_ctx_->log_level_offset = kQuietLogOffset;
  open_parser();
  if (!parser_ || !parse_ctx_) {
    avcodec_free_context(&ctx_);
    return false;
  }
  return true;
}

// While a stream's codec is not known, its bytes gather here until its first NAL units tell.
// `complete`: the stream (or the bytes fed in one go) ended. Bytes that tell nothing for
// kProbeLimit, or up to such an end, make the stream Neither, but later bytes are still looked at
// (a damaged start of a clip that loops).
void H264Stream::recognise(bool complete) {
  // Only the bytes not looked at yet, with the four before them (a unit header split there).
  const StreamCodec found =
      detect_codec(probe_.data(), probe_.size(), complete, probe_scanned_ > 4 ? probe_scanned_ - 4 : 0);
  probe_scanned_ = probe_.size();
  if (found == StreamCodec::Unknown) return;
  if (found == StreamCodec::Neither) {
    codec_ = StreamCodec::Neither;
    // A start code split across the next bytes is kept.
    probe_.erase(probe_.begin(), probe_.end() - std::min<size_t>(probe_.size(), complete ? 0 : 4));
    probe_scanned_ = 0;
    return;
  }
  probe_scanned_ = 0;
  if (!open(found)) {
    codec_ = StreamCodec::Neither;
    probe_.clear();
    return;
  }
  codec_ = found;
  probing_ = false;
  std::vector<uint8_t> bytes;
  bytes.swap(probe_);
  parse_units(bytes.data(), bytes.size());
}

bool H264Stream::open_software(const AVCodec* decoder) {
  ctx_ = avcodec_alloc_context3(decoder);
  if (!ctx_) return false;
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
  if (avcodec_open2(ctx_, decoder, nullptr) < 0) {
    avcodec_free_context(&ctx_);
    return false;
  }
  return true;
}

void H264Stream::fall_back(const char* why, std::vector<Output>& out) {
  std::fprintf(stderr, "video_decode: the hardware decoder failed mid-stream (%s); decoding in software from here\n",
               why);
  const AVCodec* decoder = avcodec_find_decoder(ctx_->codec_id);
  avcodec_free_context(&ctx_);
  hardware_ = false;
  if (decoder) open_software(decoder);
  // The units since the last key frame again; the pictures already shown are not given out twice.
  skip_.swap(shown_since_key_);
  for (AVPacket* p : since_key_) {
    if (ctx_) send(p, out);
    av_packet_free(&p);
  }
  since_key_.clear();
  skip_.clear();
}

// Sends one unit to the decoder and takes what comes out. Result: avcodec_send_packet's.
int H264Stream::send(AVPacket* packet, std::vector<Output>& out) {
  int r = avcodec_send_packet(ctx_, packet);
  receive(out);
  if (r == AVERROR(EAGAIN)) {  // output was full; now drained, so the packet goes in
    r = avcodec_send_packet(ctx_, packet);
    receive(out);
  }
  return r;
}

// Whether the decoder may hold a stream's first picture back for reordering: HEVC, H.264 above the
// Baseline profiles (as the parser read them). Frame threads alone hold it back by one unit only,
// less than a second context costs to open.
bool H264Stream::holds_back() const {
  if (!parse_ctx_) return false;
  if (parse_ctx_->has_b_frames > 0 || ctx_->codec_id == AV_CODEC_ID_HEVC) return true;
  const int p = parse_ctx_->profile;
  return p != FF_PROFILE_UNKNOWN && p != FF_PROFILE_H264_BASELINE && p != FF_PROFILE_H264_CONSTRAINED_BASELINE;
}

// A stream's first key unit decoded on a context of its own, drained at once, so its picture goes
// out without waiting for the units the main decoder holds back for; the main decoder's copy of
// that picture is then left out.
void H264Stream::first_alone(const AVPacket* packet, std::vector<Output>& out) {
  const AVCodec* decoder = avcodec_find_decoder(ctx_->codec_id);
  AVCodecContext* c = decoder ? avcodec_alloc_context3(decoder) : nullptr;
  if (!c) return;
  c->log_level_offset = kQuietLogOffset;
  c->max_pixels = kMaxPixels;
  c->thread_count = 1;
  c->thread_type = 0;
  AVFrame* f = av_frame_alloc();
  const bool got = f && avcodec_open2(c, decoder, nullptr) >= 0 && avcodec_send_packet(c, packet) >= 0 &&
                   avcodec_send_packet(c, nullptr) >= 0 && avcodec_receive_frame(c, f) >= 0;
  const bool clean = got && f->width > 0 && f->height > 0 && f->data[0] && !f->decode_error_flags &&
                     !(f->flags & AV_FRAME_FLAG_CORRUPT);
  if (clean && pictures_ == 0) note_rate(c);
  avcodec_free_context(&c);
  if (!clean) {
    av_frame_free(&f);
    return;
  }
  ++pictures_;
  ++stream_pictures_;
  skip_first_ = true;
  out.push_back({AVFramePtr(f, [](AVFrame* p) { av_frame_free(&p); }), false});
}

bool H264Stream::all_kept_shown() const {
  for (const AVPacket* p : since_key_)
    if (std::find(shown_since_key_.begin(), shown_since_key_.end(), p->pts) == shown_since_key_.end()) return false;
  return true;
}

void H264Stream::drop_kept() {
  for (AVPacket* p : since_key_) av_packet_free(&p);
  since_key_.clear();
  shown_since_key_.clear();
}

void H264Stream::open_parser() {
  if (parser_) av_parser_close(parser_);
  parser_ = av_parser_init(ctx_->codec_id);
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
  if (parser_ && parser_->key_frame == 1) pkt->flags |= AV_PKT_FLAG_KEY;
  queue_.push_back({pkt});
}

void H264Stream::parse(const uint8_t* data, size_t size) {
  if (!ok_ || !data) return;
  stream_bytes_ += size;
  if (probing_) {
    probe_.insert(probe_.end(), data, data + size);
    recognise(false);
    return;
  }
  parse_units(data, size);
}

void H264Stream::parse_units(const uint8_t* data, size_t size) {
  while (size > 0) {
    // The parser takes an int length; 1 MiB slices keep it far from any limit.
    const int chunk = int(std::min<size_t>(size, 1u << 20));
    staging_.assign(data, data + chunk);
    staging_.resize(size_t(chunk) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser_, parse_ctx_, &out, &out_size, staging_.data(), chunk, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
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
  if (!ok_) return;
  if (probing_) recognise(true);
  if (ctx_ && !probing_) {
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser_, parse_ctx_, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (out_size > 0) push_packet(out, out_size);
    open_parser();
  }
  queue_.push_back({nullptr});
  probing_ = true;  // the next stream may be either codec
}

void H264Stream::note_rate(const AVCodecContext* from) {
  if (rate_from_stream_) return;
  const AVRational r = from->framerate;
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
      if (r != AVERROR(EAGAIN) && r != AVERROR_EOF && r != AVERROR_INVALIDDATA) receive_error_ = r;
      av_frame_free(&f);
      return;
    }
    // A picture whose slices were decoded and whose damage libavcodec concealed is shown, first
    // picture or not; one built on a broken bitstream or missing references is not, until a
    // picture has announced the stream's format: garbage input must not announce one from a guess.
    const bool guessed =
        (f->decode_error_flags & (FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_MISSING_REFERENCE)) ||
        (f->flags & AV_FRAME_FLAG_CORRUPT);
    if (f->hw_frames_ctx) {  // a hardware picture (VAAPI): copied to memory for the renderer
      AVFrame* sw = av_frame_alloc();
      const int t = sw ? av_hwframe_transfer_data(sw, f, 0) : AVERROR(ENOMEM);
      if (t < 0 || av_frame_copy_props(sw, f) < 0) {
        receive_error_ = t < 0 ? t : AVERROR(ENOMEM);
        av_frame_free(&sw);
        av_frame_free(&f);
        return;
      }
      av_frame_free(&f);
      f = sw;
    }
    if (f->width <= 0 || f->height <= 0 || !f->data[0] || (guessed && pictures_ == 0)) {
      av_frame_free(&f);
      continue;
    }
    if (skip_first_) {  // shown already by first_alone()
      skip_first_ = false;
      av_frame_free(&f);
      continue;
    }
    if (std::find(skip_.begin(), skip_.end(), f->pts) != skip_.end()) {  // shown before a fall-back
      av_frame_free(&f);
      continue;
    }
    if (hardware_) shown_since_key_.push_back(f->pts);
    if (pictures_ == 0) note_rate(ctx_);
    ++pictures_;
    ++stream_pictures_;
    out.push_back({AVFramePtr(f, [](AVFrame* p) { av_frame_free(&p); }), false});
  }
}

bool H264Stream::decode_next(std::vector<Output>& out) {
  if (!ok_ || queue_.empty()) return false;
  Item it = queue_.front();
  queue_.pop_front();
  if (!it.packet) {
    if (ctx_) {
      avcodec_send_packet(ctx_, nullptr);
      receive(out);
      avcodec_flush_buffers(ctx_);  // ready for a new stream
      drop_kept();
    }
    skip_first_ = false;
    out.push_back({nullptr, true});
    stream_bytes_ = 0;
    stream_pictures_ = 0;
    return true;
  }
  if (!ctx_) {
    av_packet_free(&it.packet);
    return true;
  }
  it.packet->pts = unit_number_++;
  if (!hardware_) {
    if (first_alone_ && stream_pictures_ == 0 && (it.packet->flags & AV_PKT_FLAG_KEY) && holds_back())
      first_alone(it.packet, out);
    send(it.packet, out);
    av_packet_free(&it.packet);
    return true;
  }
  // On the hardware decoder, the units since the last key frame are kept for a fall-back.
  // A key frame starts the units kept, once every kept unit's picture is out (the decoder holds
  // some back; they must come again after a fall-back).
  if ((it.packet->flags & AV_PKT_FLAG_KEY) && (all_kept_shown() || since_key_.size() >= kMaxKeptUnits)) drop_kept();
  if (since_key_.size() < kMaxKeptUnits) since_key_.push_back(av_packet_clone(it.packet));
  av_packet_free(&it.packet);
  ++hardware_units_;
  if (hardware_options_.fail_at_unit > 0 && hardware_units_ >= hardware_options_.fail_at_unit) {
    fall_back("an injected failure", out);
    return true;
  }
  receive_error_ = 0;
  const int r = since_key_.empty() ? 0 : send(since_key_.back(), out);
  const int error = r < 0 && r != AVERROR_INVALIDDATA ? r : receive_error_;
  if (error < 0) fall_back(av_error_text(error).c_str(), out);
  return true;
}

void H264Stream::decode_all(std::vector<Output>& out) {
  while (decode_next(out)) {
  }
}

void H264Stream::reset() {
  if (!ok_) return;
  for (Item& it : queue_) av_packet_free(&it.packet);
  queue_.clear();
  probe_.clear();
  probe_scanned_ = 0;
  probing_ = true;
  if (ctx_) {
    open_parser();
    avcodec_flush_buffers(ctx_);
  }
  drop_kept();
  skip_first_ = false;
  stream_bytes_ = 0;
  stream_pictures_ = 0;
}

void H264Stream::finish_pending(std::vector<Output>& out) {
  if (!ok_) return;
  if (probing_) recognise(true);
  if (ctx_ && !probing_) {
    uint8_t* unit = nullptr;
    int unit_size = 0;
    av_parser_parse2(parser_, parse_ctx_, &unit, &unit_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (unit_size > 0) push_packet(unit, unit_size);
    open_parser();
    decode_all(out);
    avcodec_send_packet(ctx_, nullptr);
    receive(out);
    avcodec_flush_buffers(ctx_);
  }
  skip_first_ = false;
  probing_ = true;  // what follows starts a stream again
  stream_bytes_ = 0;
  stream_pictures_ = 0;
}

}  // namespace vt::omx
