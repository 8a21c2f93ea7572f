#include "omx/video_decode.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

namespace vt::omx {

namespace {

// Parsed access units waiting for the decoder below which the player gets an input buffer back.
constexpr size_t kUnitsAhead = 2;
// The look-ahead between the file position the player reads and the picture on screen stays
// within about this much video (the decoder's threads permitting).
constexpr int kLookAheadMs = 500;
// Input that stops this long before a stream's first picture is pushed out of the decoder (a
// clip shorter than the decoder's threads; the player then waits at its end for the format).
constexpr auto kStallBeforeFirstPicture = std::chrono::milliseconds(150);

// Decoders alive now, the players' streams sharing the CPUs.
std::atomic<int> g_live_decoders{0};
// Decoders that have been fed and have not given out their stream's first picture: a cue's
// incoming clip. The others give way to them while they have pictures enough waiting downstream.
std::atomic<int> g_awaiting_first{0};
// Pictures a stream that gives way keeps waiting downstream (a cross-fade's leaving clip keeps
// playing from them; a release of one lets it decode again).
constexpr int kGiveWayPictures = 2;

class VideoDecode : public Component {
 public:
  explicit VideoDecode(const VideoDecodeOptions& options)
      : Component("video_decode"), options_(options), stream_(options.stream, options.hardware) {
    ++g_live_decoders;
    stream_.set_first_picture_alone(true);  // a cue's first picture does not wait for the frame threads
    add_port(kVideoDecodeIn, OMX_DirInput, OMX_PortDomainVideo, options.buffer_count, options.buffer_size);
    add_port(kVideoDecodeOut, OMX_DirOutput, OMX_PortDomainVideo, 0, 0);
  }

  ~VideoDecode() override {
    --g_live_decoders;
    set_awaiting(false);
  }

  bool ok() const { return stream_.ok(); }

  OMX_ERRORTYPE get_parameter(OMX_INDEXTYPE index, void* structure) override {
    if (index != OMX_IndexParamVideoPortFormat) return Component::get_parameter(index, structure);
    auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
    if (f->nPortIndex != kVideoDecodeIn && f->nPortIndex != kVideoDecodeOut) return OMX_ErrorBadPortIndex;
    if (f->nIndex != 0) return OMX_ErrorBadParameter;  // one format per port
    const bool in = f->nPortIndex == kVideoDecodeIn;
    f->eCompressionFormat = in ? OMX_VIDEO_CodingAVC : OMX_VIDEO_CodingUnused;
    f->eColorFormat = in ? OMX_COLOR_FormatUnused : OMX_COLOR_FormatYUV420PackedPlanar;
    f->xFramerate = 0;
    return OMX_ErrorNone;
  }

  OMX_ERRORTYPE set_parameter(OMX_INDEXTYPE index, const void* structure) override {
    if (index != OMX_IndexParamVideoPortFormat) return Component::set_parameter(index, structure);
    const auto* f = static_cast<const OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
    if (f->nPortIndex == kVideoDecodeIn)
      return f->eCompressionFormat == OMX_VIDEO_CodingAVC || f->eCompressionFormat == OMX_VIDEO_CodingAutoDetect
                 ? OMX_ErrorNone
                 : OMX_ErrorBadParameter;
    if (f->nPortIndex == kVideoDecodeOut) return OMX_ErrorNone;
    return OMX_ErrorBadPortIndex;
  }

  // Every buffer is parsed at once and kept; lend() gives it back when the decoder needs input.
  Use on_buffer(OMX_BUFFERHEADERTYPE* b) override {
    last_input_ = SteadyClock::now();
    --lent_;
    take(b);
    spent_.push_back(b);
    lend();
    schedule();
    return Use::Kept;
  }

  void on_state(OMX_STATETYPE, OMX_STATETYPE to) override {
    if (to == OMX_StateExecuting) schedule();
  }

  void on_flush(OMX_U32 port) override {
    if (port == kVideoDecodeIn) {
      spent_.clear();  // the base hands them back
      lent_ = buffers_total();
    }
    stream_.reset();
    set_awaiting(false);
  }

  void on_port_enabled(OMX_U32 port, bool enabled) override {
    if (port == kVideoDecodeIn) lent_ = buffers_total();  // all free after the port's allocation
    if (enabled) schedule();
  }

  void on_released(OMX_U32 port) override {
    if (port == kVideoDecodeOut) schedule();
  }

  void on_wakeup() override {
    if (state() != OMX_StateExecuting || !stalled()) return;
    const auto due = last_input_ + kStallBeforeFirstPicture;
    if (SteadyClock::now() < due) {
      wake_at(due);
      return;
    }
    outs_.clear();
    stream_.finish_pending(outs_);
    check_playable();
    for (auto& o : outs_) send(o);
    outs_.clear();
    update_awaiting();
  }

 private:
  // A stream that is neither codec cannot be played: the decoder's own line, once (not the cue
  // loop's "invalid file type", which means the error picture follows; here the previous picture
  // stays), and an error event that ends the player's wait for a format at the end of the file.
  void check_playable() {
    if (told_unplayable_ || stream_.codec() != StreamCodec::Neither) return;
    told_unplayable_ = true;
    std::fprintf(stderr, "%s\n", kNotAVideoStream);
    post_event(OMX_EventError, OMX_ErrorFormatNotDetected, 0);
  }

  int buffers_total() const {
    OMX_PARAM_PORTDEFINITIONTYPE def;
    return port_definition(kVideoDecodeIn, &def) && def.bPopulated ? int(def.nBufferCountActual) : 0;
  }

  // The player reads the file only into buffers it gets back, and decides at the end of the file
  // whether to loop; so a buffer goes back only when the parsed input is nearly used up, and only
  // once the player has none: the file position then stays a few frames ahead of the screen.
  // Once the format is announced and the output is not connected yet, one goes back at once: the
  // player looks for the format event only when it gets a buffer.
  void lend() {
    if (lent_ > 0 || spent_.empty()) return;
    if (stream_.queued() >= kUnitsAhead && !awaiting_connection()) return;
    OMX_BUFFERHEADERTYPE* b = spent_.front();
    spent_.pop_front();
    ++lent_;
    buffer_done(b);
  }

  // Decoded pictures allowed downstream: the configured number, fewer where the decoder's own
  // delay and the look-ahead bound leave less room at the stream's frame rate.
  int downstream_limit() const {
    const AVRational rate = stream_.frame_rate();
    const int bound = int(av_rescale(kLookAheadMs, rate.num, int64_t(rate.den) * 1000));
    return std::clamp(bound - stream_.delay_frames() - int(kUnitsAhead), 2, std::max(2, options_.frames_ahead));
  }

  void take(OMX_BUFFERHEADERTYPE* b) {
    if (b->nFlags & OMX_BUFFERFLAG_STARTTIME) {
      start_pending_ = true;
      base_pts_ = b->nTimeStamp;
      count_ = 0;
    }
    if (b->nFilledLen > 0) stream_.parse(b->pBuffer + b->nOffset, b->nFilledLen);
    if (b->nFlags & OMX_BUFFERFLAG_EOS) stream_.end_of_stream();
    check_playable();
    update_awaiting();
  }

  void update_awaiting() { set_awaiting(stream_.awaiting_first_picture() && stream_.codec() != StreamCodec::Neither); }

  // Counts this decoder among those awaiting their first picture, or not.
  void set_awaiting(bool awaiting) {
    if (awaiting == awaiting_) return;
    awaiting_ = awaiting;
    g_awaiting_first += awaiting ? 1 : -1;
  }

  // A stream already showing gives the CPUs to an incoming one while it has pictures waiting.
  bool gives_way() const {
    return !awaiting_ && stream_.pictures() > 0 && g_awaiting_first.load() > 0 &&
           in_flight(kVideoDecodeOut) >= kGiveWayPictures;
  }

  void schedule() {
    if (pump_posted_) return;
    pump_posted_ = true;
    post([this] { pump(); });
  }

  // One access unit per pass, so commands queued meanwhile are not held up by a long run.
  void pump() {
    pump_posted_ = false;
    if (state() != OMX_StateExecuting) return;
    // Once the format is out, the player connects the output: its port commands must not wait
    // behind the next access unit (a frame-threaded decoder blocks there until a thread is free),
    // so decoding waits for the connection and the first picture goes out at once.
    if (awaiting_connection()) return;
    if (stream_.queued() > 0 && in_flight(kVideoDecodeOut) < downstream_limit() && !gives_way()) {
      outs_.clear();
      stream_.decode_next(outs_);
      for (auto& o : outs_) send(o);
      outs_.clear();
      lend();
      if (stream_.queued() > 0 && in_flight(kVideoDecodeOut) < downstream_limit() && !gives_way()) schedule();
    }
    if (stalled()) wake_at(last_input_ + kStallBeforeFirstPicture);
    update_awaiting();
  }

  bool awaiting_connection() const { return format_known(kVideoDecodeOut) && !port_enabled(kVideoDecodeOut); }

  // Everything fed has gone into the decoder, and it has not shown the stream's first picture.
  bool stalled() const { return stream_.queued() == 0 && stream_.awaiting_first_picture(); }

  OMX_TICKS next_pts() const {
    const AVRational rate = stream_.frame_rate();
    return base_pts_ + av_rescale_q(count_, AVRational{rate.den, rate.num}, AVRational{1, 1000000});
  }

  void announce(const AVFrame& f) {
    OMX_PARAM_PORTDEFINITIONTYPE def;
    init_struct(def);
    def.nPortIndex = kVideoDecodeOut;
    def.eDir = OMX_DirOutput;
    def.eDomain = OMX_PortDomainVideo;
    auto& v = def.format.video;
    v.nFrameWidth = OMX_U32(f.width);
    v.nFrameHeight = OMX_U32(f.height);
    v.nStride = f.linesize[0];
    v.nSliceHeight = OMX_U32(f.height);
    const AVRational rate = stream_.frame_rate();
    v.xFramerate = OMX_U32((int64_t(rate.num) << 16) / rate.den);
    v.eCompressionFormat = OMX_VIDEO_CodingUnused;
    v.eColorFormat = OMX_COLOR_FormatYUV420PackedPlanar;
    announce_format(kVideoDecodeOut, def);
    width_ = f.width;
    height_ = f.height;
    format_ = f.format;
  }

  void send(const H264Stream::Output& o) {
    auto frame = std::make_shared<Frame>();
    frame->pts = next_pts();
    if (o.end_of_stream) {
      frame->flags = OMX_BUFFERFLAG_EOS;
      emit(kVideoDecodeOut, std::move(frame));
      return;
    }
    const AVFrame& f = *o.picture;
    if (f.width != width_ || f.height != height_ || f.format != format_) announce(f);
    frame->width = f.width;
    frame->height = f.height;
    frame->format = AVPixelFormat(f.format);
    frame->full_range = f.color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P ||
                        frame->format == AV_PIX_FMT_YUVJ422P || frame->format == AV_PIX_FMT_YUVJ444P;
    frame->colorspace = f.colorspace;
    if (f.sample_aspect_ratio.num > 0 && f.sample_aspect_ratio.den > 0) {
      frame->sar_num = f.sample_aspect_ratio.num;
      frame->sar_den = f.sample_aspect_ratio.den;
    }
    for (int i = 0; i < 4; ++i) {
      frame->data[i] = f.data[i];
      frame->linesize[i] = f.linesize[i];
    }
    frame->owner = o.picture;
    if (start_pending_) {
      frame->flags |= OMX_BUFFERFLAG_STARTTIME;
      start_pending_ = false;
    }
    ++count_;
    set_awaiting(false);
    emit(kVideoDecodeOut, std::move(frame));
  }

  const VideoDecodeOptions options_;
  H264Stream stream_;
  std::deque<OMX_BUFFERHEADERTYPE*> spent_;  // parsed input buffers, kept until lent back
  int lent_ = 0;                             // input buffers with the player (or on their way back)
  std::vector<H264Stream::Output> outs_;
  bool pump_posted_ = false;
  bool told_unplayable_ = false;
  bool awaiting_ = false;  // counted in g_awaiting_first
  SteadyClock::time_point last_input_{};
  bool start_pending_ = false;
  OMX_TICKS base_pts_ = 0;
  int64_t count_ = 0;  // pictures since the start-time buffer
  int width_ = 0, height_ = 0, format_ = AV_PIX_FMT_NONE;
};

}  // namespace

std::shared_ptr<Component> make_video_decode(const VideoDecodeOptions& options) {
  auto c = std::make_shared<VideoDecode>(options);
  if (!c->ok()) return nullptr;
  return c;
}

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

int decoder_threads(int cpus, int streams) { return std::clamp(cpus / std::max(1, streams), 1, 4); }

// The players' decoder: the CPUs the process may run on, four frame threads at most. More add
// first-picture delay (a frame-threaded decoder yields nothing until about one access unit per
// thread is in), while 1080p30 needs far fewer. The incoming clip of a cue takes them all: the
// stream already playing gives way until the first picture is out (gives_way()), so it does not
// starve, and a cross-fade's two streams share the CPUs by the OS's scheduling afterwards.
std::shared_ptr<Component> make_video_decode() {
  VideoDecodeOptions options;
  options.hardware = H264Stream::this_machine();
  options.stream.threads = decoder_threads(usable_cpus(), 1);
  if (options.stream.threads == 1) options.stream.threading = H264Stream::Threading::None;
  return make_video_decode(options);
}

}  // namespace vt::omx
