// Raw H.264 / HEVC clip writer on libx264 / libx265 (through libavcodec). The output is a bare
// Annex B byte stream with the parameter sets repeated at every keyframe, so a player can loop it
// by feeding the file's start again.
#include "media_h264.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "av_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace vt::media {
namespace {

// ---- Bit-level SPS rewriting: drops the VUI timing info (x264 always writes it).

class BitReader {
 public:
  BitReader(const std::vector<uint8_t>& d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  uint32_t bit() {
    if (pos_ >= d_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + bits(zeros);
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }

 private:
  const std::vector<uint8_t>& d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bit(uint32_t b) {
    if ((n_ & 7) == 0) out_.push_back(0);
    if (b) out_.back() |= uint8_t(0x80 >> (n_ & 7));
    ++n_;
  }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
  size_t n_ = 0;
};

std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

void escape_into(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

void skip_scaling_list(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Position of the VUI's timing_info_present_flag in the SPS RBSP (after the NAL header byte),
// or 0 when the SPS has no VUI or cannot be parsed.
size_t timing_flag_pos(const std::vector<uint8_t>& rbsp) {
  BitReader r(rbsp);
  uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  static const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(high), std::end(high), profile) != std::end(high)) {
    uint32_t chroma = r.ue();
    if (chroma == 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
        if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    uint32_t cycle = r.ue();
    if (cycle > 255) return 0;
    for (uint32_t i = 0; i < cycle; ++i) r.se();
  }
  r.ue();  // max_num_ref_frames
  r.bit();
  r.ue();
  r.ue();
  if (!r.bit()) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.bit();                // direct_8x8_inference_flag
  if (r.bit())
    for (int i = 0; i < 4; ++i) r.ue();
  if (!r.bit()) return 0;  // no VUI
  if (r.bit() && r.bits(8) == 255) r.bits(32);
  if (r.bit()) r.bit();
  if (r.bit()) {
    r.bits(4);
    if (r.bit()) r.bits(24);
  }
  if (r.bit()) {
    r.ue();
    r.ue();
  }
  return r.ok() ? r.pos() : 0;
}

// Rewrites one SPS NAL (header byte included, no start code) without timing info.
std::vector<uint8_t> sps_without_timing(const uint8_t* nal, size_t n) {
  std::vector<uint8_t> out(nal, nal + 1);
  std::vector<uint8_t> rbsp = unescape(nal + 1, n - 1);
  size_t pos = timing_flag_pos(rbsp);
  if (pos == 0 || ((rbsp[pos >> 3] >> (7 - (pos & 7))) & 1) == 0) {
    out.assign(nal, nal + n);
    return out;
  }
  // The last set bit is the rbsp_stop_one_bit.
  size_t stop = rbsp.size() * 8;
  while (stop > 0) {
    --stop;
    if ((rbsp[stop >> 3] >> (7 - (stop & 7))) & 1) break;
  }
  BitWriter w;
  auto get = [&](size_t i) { return uint32_t((rbsp[i >> 3] >> (7 - (i & 7))) & 1); };
  for (size_t i = 0; i < pos; ++i) w.bit(get(i));
  w.bit(0);                                                    // timing_info_present_flag
  for (size_t i = pos + 1 + 65; i < stop; ++i) w.bit(get(i));  // skip 32+32+1 timing bits
  w.bit(1);
  escape_into(w.bytes(), out);
  return out;
}

// Copies an Annex B chunk, passing every NAL through `fix_sps` when it is an SPS.
void append_annexb(const uint8_t* p, size_t n, bool strip_timing, std::vector<uint8_t>& out) {
  if (!strip_timing) {
    out.insert(out.end(), p, p + n);
    return;
  }
  auto find_start = [&](size_t from, size_t* code_len) -> size_t {
    for (size_t i = from; i + 3 <= n; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        *code_len = 3;
        if (i > from && p[i - 1] == 0) {
          *code_len = 4;
          return i - 1;
        }
        return i;
      }
    }
    return n;
  };
  size_t len = 0;
  size_t s = find_start(0, &len);
  out.insert(out.end(), p, p + s);
  while (s < n) {
    size_t body = s + len;
    size_t next_len = 0;
    size_t next = find_start(body, &next_len);
    out.insert(out.end(), p + s, p + body);
    if (body < next && (p[body] & 0x1F) == 7)
      for (uint8_t b : sps_without_timing(p + body, next - body)) out.push_back(b);
    else
      out.insert(out.end(), p + body, p + next);
    s = next;
    len = next_len;
  }
}

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

}  // namespace

// Block geometry shared by draw and read, in fractions of the picture: the band is the top sixth,
// block i spans the i-th eighth of the width less a margin on each side.
namespace {
struct BlockRect {
  int x0, y0, x1, y1;
};
BlockRect code_block(int i, int w, int h) {
  int margin = std::max(1, w / 64);
  return {i * w / 8 + margin, std::max(0, h / 48), (i + 1) * w / 8 - margin, std::max(2, h / 6)};
}
}  // namespace

void frame_code_draw(Picture& pic, int n) {
  pic.fill_rect(0, 0, pic.width, std::max(2, pic.height / 6) + std::max(1, pic.height / 48), {96, 96, 96, 255});
  for (int i = 0; i < 8; ++i) {
    BlockRect b = code_block(i, pic.width, pic.height);
    uint8_t v = ((n >> i) & 1) ? 255 : 0;
    pic.fill_rect(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0, {v, v, v, 255});
  }
}

int frame_code_read(const uint8_t* rgb, int width, int height, int x0, int y0, int w, int h) {
  if (!rgb || width <= 0 || height <= 0 || w < 8 || h < 6) return -1;
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    BlockRect b = code_block(i, w, h);
    // Centre half of the block, where compression and scaling leave the level untouched.
    int bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    int sx0 = x0 + b.x0 + bw / 4, sx1 = x0 + b.x1 - bw / 4;
    int sy0 = y0 + b.y0 + bh / 4, sy1 = y0 + b.y1 - bh / 4;
    sx0 = std::clamp(sx0, 0, width - 1), sx1 = std::clamp(sx1, sx0 + 1, width);
    sy0 = std::clamp(sy0, 0, height - 1), sy1 = std::clamp(sy1, sy0 + 1, height);
    long sum = 0, count = 0;
    for (int y = sy0; y < sy1; ++y)
      for (int x = sx0; x < sx1; ++x) {
        const uint8_t* p = rgb + (size_t(y) * width + x) * 3;
        sum += (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
        ++count;
      }
    long mean = sum / count;
    if (mean >= 160)
      n |= 1 << i;
    else if (mean > 96)
      return -1;  // between levels: mid-blend or not a coded picture
  }
  return n;
}

namespace {

// The encoder's private options for the clip: profile and the codec's own parameter string.
struct EncoderSetup {
  const char* encoder;
  std::string profile;  // empty: the encoder picks from the pixel format
  std::string params;
  const char* params_key;
};

bool encoder_setup(const ClipOptions& o, EncoderSetup* setup, std::string* error) {
  // Fixed B-frame pattern so a clip asked for B-frames really has them; the encoder's own log off.
  const std::string b = o.b_frames > 0 ? "b-adapt=0" : "bframes=0";
  if (o.codec == "h264") {
    static const char* const profiles[] = {"baseline", "main", "high", "high10", "high422"};
    if (!o.profile.empty() && std::find(std::begin(profiles), std::end(profiles), o.profile) == std::end(profiles))
      return fail(error, "h264 profile must be baseline, main, high, high10 or high422");
    if (o.profile == "baseline" && o.b_frames > 0) return fail(error, "the baseline profile has no B-frames");
    std::string profile = o.profile;
    // Today's pick for plain 4:2:0 8-bit; other formats leave it to x264 (baseline/main cannot carry them).
    if (profile.empty() && (o.pix_fmt.empty() || o.pix_fmt == "yuv420p"))
      profile = o.b_frames > 0 ? "main" : "baseline";
    *setup = {"libx264", profile, b + ":log=-1", "x264-params"};
    return true;
  }
  if (o.codec == "hevc") {
    if (!o.profile.empty() && o.profile != "main" && o.profile != "main10")
      return fail(error, "hevc profile must be main or main10");
    // Parameter sets before every keyframe and closed GOPs, so the file loops from its start.
    std::string params = b + ":repeat-headers=1:open-gop=0:log-level=none";
    if (!o.timing_info) params += ":vui-timing-info=0";
    *setup = {"libx265", o.profile, params, "x265-params"};
    return true;
  }
  return fail(error, "clip codec must be h264 or hevc");
}

}  // namespace

bool write_h264_clip(const std::string& path, const ClipOptions& clip_options, std::string* error) {
  if (clip_options.width < 16 || clip_options.height < 16 || clip_options.width > 8192 || clip_options.height > 8192)
    return fail(error, "clip size must be 16..8192 pixels each way");
  const std::string pix_name = clip_options.pix_fmt.empty() ? "yuv420p" : clip_options.pix_fmt;
  const AVPixelFormat pix_fmt = av_get_pix_fmt(pix_name.c_str());
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pix_fmt);
  if (!desc) return fail(error, "unknown pixel format " + pix_name);
  if (clip_options.width % (1 << desc->log2_chroma_w) || clip_options.height % (1 << desc->log2_chroma_h))
    return fail(error, "clip width and height must be multiples of the chroma subsampling of " + pix_name);
  if (clip_options.fps < 1 || clip_options.fps > 240) return fail(error, "clip fps must be 1..240");
  if (clip_options.frames < 0) return fail(error, "clip frame count must not be negative");
  if (clip_options.b_frames < 0 || clip_options.b_frames > 16) return fail(error, "clip b_frames must be 0..16");
  EncoderSetup setup;
  if (!encoder_setup(clip_options, &setup, error)) return false;

  const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder);
  if (!codec) return fail(error, std::string("libavcodec has no ") + setup.encoder + " encoder");
  bool supported = false;
  const AVPixelFormat* formats = nullptr;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  // FFmpeg 7.1 asks through the supported-config call; the table itself is deprecated there.
  const void* config = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &config, &count) >= 0) {
    formats = static_cast<const AVPixelFormat*>(config);
    supported = formats == nullptr;  // no list: any format
  }
#else
  formats = codec->pix_fmts;
#endif
  for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f) supported |= *f == pix_fmt;
  if (!supported) return fail(error, std::string(setup.encoder) + " cannot encode " + pix_name);
  AvPtr<AVCodecContext> ctx(avcodec_alloc_context3(codec));
  if (!ctx) return fail(error, "out of memory");
  ctx->width = clip_options.width;
  ctx->height = clip_options.height;
  ctx->pix_fmt = pix_fmt;
  ctx->time_base = {1, clip_options.fps};
  ctx->framerate = {clip_options.fps, 1};
  ctx->gop_size = clip_options.keyint > 0 ? clip_options.keyint : 2 * clip_options.fps;
  ctx->max_b_frames = clip_options.b_frames;
  ctx->thread_count = 0;
  if (clip_options.bitrate_kbps > 0) {
    ctx->bit_rate = int64_t(clip_options.bitrate_kbps) * 1000;
    ctx->rc_max_rate = ctx->bit_rate;
    ctx->rc_buffer_size = int(ctx->bit_rate);
  }
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  if (!setup.profile.empty()) av_opt_set(ctx->priv_data, "profile", setup.profile.c_str(), 0);
  av_opt_set(ctx->priv_data, setup.params_key, setup.params.c_str(), 0);
  int err = avcodec_open2(ctx.get(), codec, nullptr);
  if (err < 0) return fail(error, std::string(setup.encoder) + " open failed: " + av_error(err));

  AvPtr<SwsContext> sws(sws_getContext(clip_options.width, clip_options.height, AV_PIX_FMT_RGBA, clip_options.width,
                                       clip_options.height, pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
  AvPtr<AVFrame> frame(av_frame_alloc());
  AvPtr<AVPacket> pkt(av_packet_alloc());
  if (!sws || !frame || !pkt) return fail(error, "out of memory");
  frame->format = pix_fmt;
  frame->width = clip_options.width;
  frame->height = clip_options.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return fail(error, "out of memory");

  AvPtr<FILE> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(error, "cannot create " + path + ": " + std::strerror(errno));

  std::vector<uint8_t> chunk;
  auto drain = [&]() -> bool {
    for (;;) {
      int r = avcodec_receive_packet(ctx.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(error, std::string(setup.encoder) + " encode failed: " + av_error(r));
      chunk.clear();
      // x264 always writes the timing info, so its SPS is rewritten; x265 is told not to.
      append_annexb(pkt->data, size_t(pkt->size), !clip_options.timing_info && clip_options.codec == "h264", chunk);
      av_packet_unref(pkt.get());
      if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
        return fail(error, "write to " + path + " failed");
    }
  };

  const Rgba background{40, 90, 160, 255};
  for (int n = 0; n < clip_options.frames; ++n) {
    Picture pic(clip_options.width, clip_options.height, background);
    if (clip_options.draw)
      clip_options.draw(n, pic);
    else
      frame_code_draw(pic, n);
    if (av_frame_make_writable(frame.get()) < 0) return fail(error, "out of memory");
    const uint8_t* src[1] = {pic.rgba.data()};
    int src_stride[1] = {clip_options.width * 4};
    sws_scale(sws.get(), src, src_stride, 0, clip_options.height, frame->data, frame->linesize);
    frame->pts = n;
    err = avcodec_send_frame(ctx.get(), frame.get());
    if (err < 0) return fail(error, std::string(setup.encoder) + " encode failed: " + av_error(err));
    if (!drain()) return false;
  }
  avcodec_send_frame(ctx.get(), nullptr);
  if (!drain()) return false;
  if (std::fflush(file.get()) != 0) return fail(error, "write to " + path + " failed");
  return true;
}

}  // namespace vt::media
