// Conversion on libavformat, libavcodec (libx264 / libx265) and libswscale (see convert.h).
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "av_ptr.h"
#include "media_jpeg.h"
#include "media_png.h"
#include "picture_filter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace vt::media {

namespace {

// A 50-megapixel photo passes; a declared 16000x16000 canvas (a gigabyte decoded) does not.
constexpr int64_t kMaxSourcePixels = int64_t(8192) * 8192;

std::atomic<int> stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

struct InputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// A temporary file beside the output, renamed into place on commit and removed otherwise. Its
// name starts with a dot, so no player scan for a number ever matches it.
class TempOut {
 public:
  explicit TempOut(const std::string& out) : out_(out) {
    const size_t slash = out.rfind('/');
    path_ = (slash == std::string::npos ? std::string() : out.substr(0, slash + 1)) + ".vistrane-media-XXXXXX";
    std::vector<char> name(path_.begin(), path_.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ >= 0) path_ = name.data();
  }
  ~TempOut() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The open file as a stream (owned by the caller; the descriptor moves into it).
  FILE* stream() {
    FILE* f = ::fdopen(fd_, "wb");
    if (f != nullptr) fd_ = -1;
    return f;
  }
  bool commit(std::string* error) {
    if (fd_ >= 0) ::close(fd_), fd_ = -1;
    ::chmod(path_.c_str(), 0644);
    if (::rename(path_.c_str(), out_.c_str()) != 0) {
      *error = "cannot write " + out_ + ": " + std::strerror(errno);
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  std::string out_, path_;
  int fd_ = -1;
  bool committed_ = false;
};

// The largest size with the source's display aspect that fits the display, even in both
// directions (4:2:0), centred.
struct Fit {
  int w, h, x, y;
};
Fit fit(int src_w, int src_h, AVRational sar, int dst_w, int dst_h) {
  double aspect = double(src_w) / src_h;
  if (sar.num > 0 && sar.den > 0) aspect *= av_q2d(sar);
  int w = dst_w, h = int(std::lround(dst_w / aspect));
  if (h > dst_h) h = dst_h, w = int(std::lround(dst_h * aspect));
  w = std::max(2, std::min(dst_w, w & ~1));
  h = std::max(2, std::min(dst_h, h & ~1));
  return {w, h, (dst_w - w) / 2 & ~1, (dst_h - h) / 2 & ~1};
}

// The picture size a PNG or GIF header declares (their decoders allocate it before reading any
// pixel), 0x0 for anything else.
std::pair<int64_t, int64_t> declared_size(const std::string& path) {
  uint8_t h[24] = {};
  std::unique_ptr<FILE, AvDelete> f(std::fopen(path.c_str(), "rb"));
  if (!f || std::fread(h, 1, sizeof h, f.get()) != sizeof h) return {0, 0};
  if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0)
    return {int64_t(h[16]) << 24 | h[17] << 16 | h[18] << 8 | h[19],
            int64_t(h[20]) << 24 | h[21] << 16 | h[22] << 8 | h[23]};
  if (std::memcmp(h, "GIF8", 4) == 0) return {h[6] | h[7] << 8, h[8] | h[9] << 8};
  return {0, 0};
}

class Source {
 public:
  bool open(const std::string& path, std::string* error) {
    const auto [declared_w, declared_h] = declared_size(path);
    if (declared_w * declared_h > kMaxSourcePixels) return too_large(path, declared_w, declared_h, error);
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) return fail(error, path + ": cannot read: " + av_error(err));
    fmt_.reset(raw);
    // Pictures are bounded before anything is decoded: a small file may declare a huge canvas.
    std::vector<AVDictionary*> limits(fmt_->nb_streams, nullptr);
    for (AVDictionary*& d : limits) av_dict_set_int(&d, "max_pixels", kMaxSourcePixels, 0);
    err = avformat_find_stream_info(fmt_.get(), limits.data());
    for (AVDictionary*& d : limits) av_dict_free(&d);
    if (err < 0) return fail(error, path + ": " + av_error(err));
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) return fail(error, path + ": no picture or video in it");
    AVStream* st = fmt_->streams[stream_];
    if (int64_t(st->codecpar->width) * st->codecpar->height > kMaxSourcePixels)
      return too_large(path, st->codecpar->width, st->codecpar->height, error);
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (int(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_) return fail(error, "out of memory");
    avcodec_parameters_to_context(dec_.get(), st->codecpar);
    dec_->thread_count = 0;
    dec_->max_pixels = kMaxSourcePixels;
    if ((err = avcodec_open2(dec_.get(), codec, nullptr)) < 0)
      return fail(error, path + ": cannot decode " + avcodec_get_name(st->codecpar->codec_id) + ": " + av_error(err));
    path_ = path;
    filter_ = std::make_unique<PictureFilter>(st, picture());
    return true;
  }

  AVStream* stream() const { return fmt_->streams[stream_]; }
  bool has_audio() const {
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
    return false;
  }
  bool picture() const {
    const std::string name = fmt_->iformat->name;
    return name == "image2" || name.find("_pipe") != std::string::npos || stream()->nb_frames == 1;
  }
  AVRational rate() const {
    AVRational r = stream()->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0 || av_q2d(r) > 240) r = stream()->r_frame_rate;
    if (r.num <= 0 || r.den <= 0 || av_q2d(r) > 240) r = {25, 1};
    return r;
  }
  double duration() const {
    if (stream()->duration > 0) return double(stream()->duration) * av_q2d(stream()->time_base);
    return fmt_->duration > 0 ? double(fmt_->duration) / AV_TIME_BASE : 0;
  }

  // Calls `on_frame` for every decoded picture in presentation order, upright and deinterlaced
  // (PictureFilter). Result: false with `error` set when reading, decoding or filtering fails or
  // the file ends early; true when on_frame says stop.
  template <class F>
  bool each_frame(F&& on_frame, std::string* error) {
    AvPtr<AVPacket> pkt(av_packet_alloc());
    AvPtr<AVFrame> frame(av_frame_alloc());
    if (!pkt || !frame) return fail(error, "out of memory");
    int64_t packets = 0, pictures = 0;
    bool go = true;
    const PictureFilter::Sink sink(std::ref(on_frame));  // made once, not per picture
    auto drain = [&]() -> bool {
      for (;;) {
        const int r = avcodec_receive_frame(dec_.get(), frame.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return fail(error, path_ + ": decoding failed: " + av_error(r));
        ++pictures;
        bool stopped = false;
        const bool filtered = filter_->push(frame.get(), sink, &stopped, error);
        av_frame_unref(frame.get());
        if (!filtered) return false;
        if (stopped) return go = false, false;
      }
    };
    for (;;) {
      if (stop_requested()) return fail(error, "interrupted");
      const int r = av_read_frame(fmt_.get(), pkt.get());
      if (r == AVERROR_EOF) break;
      if (r < 0) return fail(error, path_ + ": read failed: " + av_error(r));
      if (pkt->stream_index == stream_) {
        ++packets;
        const int s = avcodec_send_packet(dec_.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (s < 0 && s != AVERROR_INVALIDDATA) return fail(error, path_ + ": decoding failed: " + av_error(s));
        if (!drain()) return go ? false : true;
      } else {
        av_packet_unref(pkt.get());
      }
    }
    avcodec_send_packet(dec_.get(), nullptr);
    if (!drain()) return go ? false : true;
    bool stopped = false;
    if (!filter_->push(nullptr, sink, &stopped, error)) return false;
    if (stopped) return true;
    if (fmt_->pb != nullptr && fmt_->pb->error < 0)
      return fail(error, path_ + ": read failed: " + av_error(fmt_->pb->error));
    const int64_t declared = stream()->nb_frames;
    if (declared > 1 && packets < declared)
      return fail(error, path_ + ": truncated (" + std::to_string(packets) + " of " + std::to_string(declared) +
                             " frames present)");
    if (pictures == 0) return fail(error, path_ + ": no picture decodes");
    return true;
  }

 private:
  static bool fail(std::string* error, std::string msg) {
    *error = std::move(msg);
    return false;
  }
  static bool too_large(const std::string& path, int64_t w, int64_t h, std::string* error) {
    return fail(error, path + ": " + std::to_string(w) + "x" + std::to_string(h) + " is larger than the " +
                           std::to_string(kMaxSourcePixels / 1000000) + " megapixels a source may have");
  }
  std::unique_ptr<AVFormatContext, InputFree> fmt_;
  AvPtr<AVCodecContext> dec_;
  std::unique_ptr<PictureFilter> filter_;
  int stream_ = -1;
  std::string path_;
};

bool full_range(const AVFrame* f) {
  const AVPixelFormat p = AVPixelFormat(f->format);
  return f->color_range == AVCOL_RANGE_JPEG || p == AV_PIX_FMT_YUVJ420P || p == AV_PIX_FMT_YUVJ422P ||
         p == AV_PIX_FMT_YUVJ444P || p == AV_PIX_FMT_YUVJ440P;
}

// libswscale's coefficients for a YUV picture's matrix; unspecified is BT.601, as the player reads it.
int sws_matrix(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    default: return SWS_CS_DEFAULT;
  }
}

// Scales each picture into the display with bars, in the output format: RGBA from a YUV picture
// by the picture's own matrix and range; YUV as limited range, its matrix kept (the clip is tagged
// with it).
class Letterbox {
 public:
  Letterbox(int w, int h, AVPixelFormat out) : w_(w), h_(h), out_(out) {}
  // Result: false when libswscale refuses the source format.
  bool scale(const AVFrame* src, uint8_t* const dst[4], const int dst_stride[4]) {
    const Fit f = fit(src->width, src->height, src->sample_aspect_ratio, w_, h_);
    sws_.reset(sws_getCachedContext(sws_.release(), src->width, src->height, AVPixelFormat(src->format), f.w, f.h, out_,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) return false;
    // The colour details go with the context: set again only when the context or the picture's
    // matrix or range may have changed, not for every frame.
    const Setup setup{src->width, src->height, src->format, f.w, f.h, src->colorspace, full_range(src)};
    if (!is_rgb_format(src->format) && !(setup == setup_)) {
      const int* m = sws_getCoefficients(sws_matrix(src->colorspace));
      const bool rgb_out = is_rgb_format(out_);
      sws_setColorspaceDetails(sws_.get(), m, setup.full ? 1 : 0, rgb_out ? sws_getCoefficients(SWS_CS_DEFAULT) : m,
                               rgb_out ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
    setup_ = setup;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(out_);
    uint8_t* planes[4] = {};
    for (int i = 0; i < 4 && dst[i] != nullptr; ++i) {
      const int sx = i == 0 || i == 3 ? 0 : d->log2_chroma_w, sy = i == 0 || i == 3 ? 0 : d->log2_chroma_h;
      const int px = d->flags & AV_PIX_FMT_FLAG_PLANAR ? 1 : av_get_padded_bits_per_pixel(d) / 8;
      planes[i] = dst[i] + size_t(f.y >> sy) * dst_stride[i] + size_t(f.x >> sx) * px;
    }
    sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, planes, dst_stride);
    return true;
  }

 private:
  struct Setup {
    int w = 0, h = 0, format = -1, out_w = 0, out_h = 0;
    AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
    bool full = false;
    bool operator==(const Setup&) const = default;
  };
  int w_, h_;
  AVPixelFormat out_;
  AvPtr<SwsContext> sws_;
  Setup setup_;  // what sws_ was made and given colour details for
};

ConvertResult fail(std::string msg) {
  ConvertResult r;
  r.error = std::move(msg);
  return r;
}

ConvertResult convert_picture(Source& src, const std::string& out, const ConvertOptions& o, Target target) {
  const bool overlay = target == Target::Overlay;
  Picture pic(o.width, o.height, overlay ? Rgba{0, 0, 0, 0} : Rgba{0, 0, 0, 255});
  Letterbox box(o.width, o.height, AV_PIX_FMT_RGBA);
  bool got = false, scaled = false;
  std::string error;
  const bool ok = src.each_frame(
      [&](const AVFrame* f) {
        uint8_t* dst[4] = {pic.rgba.data()};
        const int stride[4] = {o.width * 4};
        scaled = box.scale(f, dst, stride);
        got = true;
        return false;  // the first picture is the one
      },
      &error);
  if (!ok && !got) return fail(error);
  if (!scaled) return fail(out + ": the picture's pixel format cannot be converted");
  if (!overlay)  // a JPEG has no alpha: what was transparent shows black
    for (size_t i = 0; i < pic.rgba.size(); i += 4) {
      const unsigned a = pic.rgba[i + 3];
      for (int c = 0; c < 3; ++c) pic.rgba[i + c] = uint8_t(pic.rgba[i + c] * a / 255);
    }
  TempOut tmp(out);
  if (!tmp.ok()) return fail("cannot write " + out + ": " + std::strerror(errno));
  const bool written = overlay
                           ? write_png(tmp.path(), pic, PngKind::Rgba, &error)
                           : write_jpeg(tmp.path(), pic, o.quality > 0 ? o.quality : 90, JpegKind::Baseline, &error);
  if (!written) return fail(out + ": " + error);
  if (!tmp.commit(&error)) return fail(error);
  ConvertResult r;
  r.ok = true;
  r.frames = 1;
  r.width = o.width;
  r.height = o.height;
  return r;
}

ConvertResult convert_clip(Source& src, const std::string& out, const ConvertOptions& o, const std::string& codec_name,
                           const std::function<void(const Progress&)>& progress) {
  const bool hevc = codec_name == "hevc";
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (codec == nullptr) return fail(std::string("libavcodec has no ") + (hevc ? "libx265" : "libx264") + " encoder");
  const AVRational rate = o.fps > 0 ? AVRational{o.fps, 1} : src.rate();
  AvPtr<AVCodecContext> enc(avcodec_alloc_context3(codec));
  if (!enc) return fail("out of memory");
  enc->width = o.width;
  enc->height = o.height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->sample_aspect_ratio = {1, 1};
  enc->time_base = av_inv_q(rate);
  enc->framerate = rate;
  enc->gop_size = std::max(1, int(std::lround(2 * av_q2d(rate))));
  // The stream says which matrix its pictures use (the player reads BT.709 from it; without it,
  // BT.601): a YUV source keeps its own through the scaling, an RGB one is made BT.601.
  const AVCodecParameters* par = src.stream()->codecpar;
  enc->color_range = AVCOL_RANGE_MPEG;
  if (PictureFilter::tone_maps(src.stream())) {
    enc->colorspace = AVCOL_SPC_BT709;
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = AVCOL_TRC_BT709;
  } else if (!is_rgb_format(par->format) && par->color_space != AVCOL_SPC_RGB) {
    enc->colorspace = par->color_space;
    enc->color_primaries = par->color_primaries;
    enc->color_trc = par->color_trc;
  }
  enc->thread_count = 0;
  av_opt_set(enc->priv_data, "preset", o.preset.c_str(), 0);
  av_opt_set_double(enc->priv_data, "crf", o.quality >= 0 ? o.quality : 20, 0);
  // The board's decoders: H.264 High (levels up to 4.2 for 1080p60) and HEVC Main, 8-bit 4:2:0.
  av_opt_set(enc->priv_data, "profile", hevc ? "main" : "high", 0);
  // Closed GOPs: every keyframe is an IDR picture, so the start decodes cleanly after the end.
  if (hevc)
    av_opt_set(enc->priv_data, "x265-params", "open-gop=0:log-level=error", 0);
  else
    av_opt_set(enc->priv_data, "x264-params", "open-gop=0", 0);
  int err = avcodec_open2(enc.get(), codec, nullptr);
  if (err < 0) return fail(std::string(codec->name) + " cannot start: " + av_error(err));

  TempOut tmp(out);
  if (!tmp.ok()) return fail("cannot write " + out + ": " + std::strerror(errno));
  AvPtr<FILE> file(tmp.stream());
  AvPtr<AVFrame> frame(av_frame_alloc());
  AvPtr<AVPacket> pkt(av_packet_alloc());
  if (!file || !frame || !pkt) return fail("out of memory");
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = o.width;
  frame->height = o.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("out of memory");

  std::string error;
  ConvertResult result;
  const double total = src.duration();
  // Progress counts what the encoder has put out, not what it was fed: its look-ahead holds up to
  // a few seconds of frames, all of a short clip, and the final flush encodes them.
  int64_t encoded = 0;
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&](bool last = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!progress || (!last && now - last_report <= std::chrono::milliseconds(200))) return;
    last_report = now;
    progress({encoded, double(encoded) / av_q2d(rate), total});
  };
  auto drain = [&]() -> bool {
    for (;;) {
      // The encoder's look-ahead holds up to its depth of frames, and the flush at the end encodes
      // them all: an interrupt is honoured between any two of them.
      if (stop_requested()) {
        error = "interrupted";
        return false;
      }
      const int r = avcodec_receive_packet(enc.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        error = std::string(codec->name) + " failed: " + av_error(r);
        return false;
      }
      const bool written = std::fwrite(pkt->data, 1, size_t(pkt->size), file.get()) == size_t(pkt->size);
      av_packet_unref(pkt.get());
      if (!written) {
        error = "cannot write " + out + ": " + std::strerror(errno);
        return false;
      }
      ++encoded;
      report();
    }
  };

  Letterbox box(o.width, o.height, AV_PIX_FMT_YUV420P);
  const AVRational tb = src.stream()->time_base;
  int64_t start = AV_NOPTS_VALUE, next = 0;
  bool failed = false;
  const uint8_t* barred = nullptr;
  const bool ok = src.each_frame(
      [&](const AVFrame* f) {
        // Output frames follow the source's times at the output rate: duplicates fill gaps, frames
        // closer together than one output frame are dropped.
        const int64_t pts = f->best_effort_timestamp;
        int64_t index = next;
        if (pts != AV_NOPTS_VALUE) {
          if (start == AV_NOPTS_VALUE) start = pts;
          index = std::llround(double(pts - start) * av_q2d(tb) * av_q2d(rate));
        }
        if (index < next) return true;
        if (index > next + 10 * int64_t(av_q2d(rate)) + 10) next = index;  // a jump in the times, not a gap to fill
        if (av_frame_make_writable(frame.get()) < 0) {
          error = "out of memory";
          return failed = true, false;
        }
        // Black bars (Y 16, chroma 128), once per buffer: the picture area is rewritten every frame.
        if (frame->data[0] != barred) {
          barred = frame->data[0];
          for (int p = 0; p < 3; ++p)
            std::memset(frame->data[p], p == 0 ? 16 : 128,
                        size_t(frame->linesize[p]) * (p == 0 ? o.height : o.height / 2));
        }
        if (!box.scale(f, frame->data, frame->linesize)) {
          error = "the source's pixel format cannot be converted";
          return failed = true, false;
        }
        while (next <= index) {
          frame->pts = next++;
          frame->pict_type = AV_PICTURE_TYPE_NONE;
          if (avcodec_send_frame(enc.get(), frame.get()) < 0 || !drain()) {
            if (error.empty()) error = std::string(codec->name) + " failed";
            return failed = true, false;
          }
          ++result.frames;
        }
        return true;
      },
      &error);
  if (!ok || failed) return fail(error);
  avcodec_send_frame(enc.get(), nullptr);
  if (!drain()) return fail(error);
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
    return fail("cannot write " + out + ": " + std::strerror(errno));
  file.reset();
  if (stop_requested()) return fail("interrupted");
  if (!tmp.commit(&error)) return fail(error);
  report(true);
  result.ok = true;
  result.width = o.width;
  result.height = o.height;
  result.fps_num = rate.num;
  result.fps_den = rate.den;
  return result;
}

}  // namespace

bool target_for(const std::string& out, Target* target, std::string* codec) {
  for (const char* e : {".h264", ".264"})
    if (ends_with(out, e)) return *target = Target::Clip, *codec = "h264", true;
  for (const char* e : {".h265", ".265", ".hevc"})
    if (ends_with(out, e)) return *target = Target::Clip, *codec = "hevc", true;
  for (const char* e : {".jpg", ".jpeg"})
    if (ends_with(out, e)) return *target = Target::Still, codec->clear(), true;
  if (ends_with(out, ".png")) return *target = Target::Overlay, codec->clear(), true;
  return false;
}

ConvertResult convert(const std::string& in, const std::string& out, const ConvertOptions& options,
                      const std::function<void(const Progress&)>& progress) {
  if (options.width < 16 || options.height < 16 || options.width > 8192 || options.height > 8192 || options.width % 2 ||
      options.height % 2)
    return fail("--mode must be an even size from 16x16 to 8192x8192");
  Target target;
  std::string codec;
  if (!target_for(out, &target, &codec))
    return fail(out + ": name it .h264 or .h265 (clip), .jpg (still) or .png (overlay)");
  if (!options.codec.empty()) {
    if (options.codec != "h264" && options.codec != "hevc") return fail("--codec takes h264 or hevc");
    if (target != Target::Clip) return fail("--codec is for clips");
    codec = options.codec;
  }
  Source src;
  std::string error;
  if (!src.open(in, &error)) return fail(error);
  return target == Target::Clip ? convert_clip(src, out, options, codec, progress)
                                : convert_picture(src, out, options, target);
}

bool is_picture(const std::string& in, bool* picture, std::string* error, bool* audio) {
  Source src;
  if (!src.open(in, error)) return false;
  *picture = src.picture();
  if (audio != nullptr) *audio = src.has_audio();
  return true;
}

void request_stop() { stop_flag.store(1); }

bool stop_requested() { return stop_flag.load() != 0; }

}  // namespace vt::media
