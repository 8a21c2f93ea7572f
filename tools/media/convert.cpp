// Conversion on libavformat, libavcodec (libx264 / libx265) and libavfilter (see convert.h).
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

// The display's filters: the largest size with the source's display aspect that fits the display,
// even in both directions (4:2:0), centred on bars of `bars` (a libavfilter colour), in `format`.
// Chroma sits on a 2-pixel grid, so the offsets are even too. YUV comes out in limited range, as
// the clip is tagged (FFmpeg 7's filters would otherwise keep a full-range source's range).
std::string fit_chain(int w, int h, const char* bars, const char* format) {
  const bool yuv = std::strncmp(format, "yuv", 3) == 0;
  const std::string W = std::to_string(w), H = std::to_string(h);
  const std::string tall = "gt(round(" + W + "/dar)," + H + ")";  // full width would overflow the height
  return "scale=w='max(2,min(" + W + ",2*floor(if(" + tall + ",round(" + H + "*dar)," + W + ")/2)))'" +
         ":h='max(2,min(" + H + ",2*floor(if(" + tall + "," + H + ",round(" + W + "/dar))/2)))'" + ":flags=bicubic" +
         (yuv ? ":out_range=tv" : "") + ",pad=" + W + ":" + H +
         ":x='2*floor((ow-iw)/4)':y='2*floor((oh-ih)/4)':color=" + bars + ",format=" + format;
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

bool fail(std::string* error, std::string msg) {
  *error = std::move(msg);
  return false;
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

  // Every picture from now on also goes through `tail` (a libavfilter chain, after the turning).
  void filter_through(std::string tail) {
    filter_ = std::make_unique<PictureFilter>(stream(), picture(), std::move(tail));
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
        if (stopped) {
          go = false;
          return false;
        }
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

ConvertResult fail(std::string msg) {
  ConvertResult r;
  r.error = std::move(msg);
  return r;
}

ConvertResult convert_picture(Source& src, const std::string& out, const ConvertOptions& o, Target target) {
  const bool overlay = target == Target::Overlay;
  src.filter_through(fit_chain(o.width, o.height, overlay ? "black@0" : "black", "rgba"));
  Picture pic(o.width, o.height, Rgba{0, 0, 0, 0});
  bool got = false;
  std::string error;
  const bool ok = src.each_frame(
      [&](const AVFrame* f) {
        got = f->format == AV_PIX_FMT_RGBA && f->width == o.width && f->height == o.height;
        for (int y = 0; got && y < o.height; ++y)
          std::memcpy(pic.rgba.data() + size_t(y) * size_t(o.width) * 4, f->data[0] + size_t(y) * f->linesize[0],
                      size_t(o.width) * 4);
        return false;  // the first picture is the one
      },
      &error);
  if (!got) return fail(ok ? out + ": the picture's pixel format cannot be converted" : error);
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

// The encoder for a clip of the display's size at `rate`, for the pictures of `st`. Result: null
// with `error` set when it cannot start.
AvPtr<AVCodecContext> open_encoder(const AVCodec* codec, const AVStream* st, const ConvertOptions& o, AVRational rate,
                                   std::string* error) {
  const bool hevc = codec->id == AV_CODEC_ID_HEVC;
  AvPtr<AVCodecContext> enc(avcodec_alloc_context3(codec));
  if (!enc) {
    *error = "out of memory";
    return nullptr;
  }
  enc->width = o.width;
  enc->height = o.height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->sample_aspect_ratio = {1, 1};
  enc->time_base = av_inv_q(rate);
  enc->framerate = rate;
  enc->gop_size = std::max(1, int(std::lround(2 * av_q2d(rate))));
  // The stream says which matrix its pictures use (the player reads BT.709 from it; without it,
  // BT.601): a YUV source keeps its own through the scaling, an RGB one is made BT.601.
  const AVCodecParameters* par = st->codecpar;
  enc->color_range = AVCOL_RANGE_MPEG;
  if (PictureFilter::tone_maps(st)) {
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
  if (const int err = avcodec_open2(enc.get(), codec, nullptr); err < 0) {
    *error = std::string(codec->name) + " cannot start: " + av_error(err);
    return nullptr;
  }
  return enc;
}

// What the encoder puts out, written to `file` as it comes, with the progress it makes.
class ClipWriter {
 public:
  ClipWriter(AVCodecContext* enc, FILE* file, const std::string& out, AVRational rate, double total,
             const std::function<void(const Progress&)>& progress)
      : enc_(enc), file_(file), out_(out), rate_(rate), total_(total), progress_(progress) {}
  bool ok() const { return pkt_ != nullptr && frame_ != nullptr; }
  int64_t sent() const { return sent_; }

  // Encodes `f` (borrowed) as the next frame, or flushes the encoder for null. Result: false with
  // `error` set when encoding or writing fails or a stop was requested.
  bool send(const AVFrame* f, std::string* error) {
    if (f != nullptr) {
      if (av_frame_ref(frame_.get(), f) < 0) return fail(error, "out of memory");
      frame_->pts = sent_++;
      frame_->pict_type = AV_PICTURE_TYPE_NONE;
    }
    const int r = avcodec_send_frame(enc_, f != nullptr ? frame_.get() : nullptr);
    av_frame_unref(frame_.get());
    if (r < 0) return fail(error, std::string(enc_->codec->name) + " failed: " + av_error(r));
    return drain(error);
  }
  void report(bool last) {
    const auto now = std::chrono::steady_clock::now();
    if (!progress_ || (!last && now - last_report_ <= std::chrono::milliseconds(200))) return;
    last_report_ = now;
    progress_({encoded_, double(encoded_) / av_q2d(rate_), total_});
  }

 private:
  bool drain(std::string* error) {
    for (;;) {
      // The encoder's look-ahead holds up to its depth of frames, and the flush at the end encodes
      // them all: an interrupt is honoured between any two of them.
      if (stop_requested()) return fail(error, "interrupted");
      const int r = avcodec_receive_packet(enc_, pkt_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(error, std::string(enc_->codec->name) + " failed: " + av_error(r));
      const bool written = std::fwrite(pkt_->data, 1, size_t(pkt_->size), file_) == size_t(pkt_->size);
      av_packet_unref(pkt_.get());
      if (!written) return fail(error, "cannot write " + out_ + ": " + std::strerror(errno));
      ++encoded_;
      report(false);
    }
  }
  AVCodecContext* enc_;
  FILE* file_;
  const std::string& out_;
  AVRational rate_;
  double total_;
  const std::function<void(const Progress&)>& progress_;
  AvPtr<AVPacket> pkt_{av_packet_alloc()};
  AvPtr<AVFrame> frame_{av_frame_alloc()};
  int64_t sent_ = 0;
  // Progress counts what the encoder has put out, not what it was fed: its look-ahead holds up to
  // a few seconds of frames, all of a short clip, and the final flush encodes them.
  int64_t encoded_ = 0;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

ConvertResult convert_clip(Source& src, const std::string& out, const ConvertOptions& o, const std::string& codec_name,
                           const std::function<void(const Progress&)>& progress) {
  const char* encoder = codec_name == "hevc" ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (codec == nullptr) return fail(std::string("libavcodec has no ") + encoder + " encoder");
  const AVRational rate = o.fps > 0 ? AVRational{o.fps, 1} : src.rate();
  std::string error;
  AvPtr<AVCodecContext> enc = open_encoder(codec, src.stream(), o, rate, &error);
  if (!enc) return fail(error);
  // Output frames follow the source's times at the output rate: repeats fill gaps, pictures closer
  // together than one output frame are dropped (before they are scaled).
  src.filter_through("fps=" + std::to_string(rate.num) + "/" + std::to_string(rate.den) + "," +
                     fit_chain(o.width, o.height, "black", "yuv420p"));
  TempOut tmp(out);
  if (!tmp.ok()) return fail("cannot write " + out + ": " + std::strerror(errno));
  AvPtr<FILE> file(tmp.stream());
  if (!file) return fail("out of memory");
  ClipWriter writer(enc.get(), file.get(), out, rate, src.duration(), progress);
  if (!writer.ok()) return fail("out of memory");
  bool failed = false;
  const bool ok = src.each_frame(
      [&](const AVFrame* f) {
        if (f->format != AV_PIX_FMT_YUV420P || f->width != o.width || f->height != o.height) {
          error = "the source's pixel format cannot be converted";
          failed = true;
        } else {
          failed = !writer.send(f, &error);
        }
        return !failed;
      },
      &error);
  if (!ok || failed || !writer.send(nullptr, &error)) return fail(error);
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
    return fail("cannot write " + out + ": " + std::strerror(errno));
  file.reset();
  if (stop_requested()) return fail("interrupted");
  if (!tmp.commit(&error)) return fail(error);
  writer.report(true);
  ConvertResult result;
  result.ok = true;
  result.frames = writer.sent();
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
