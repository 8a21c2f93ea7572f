// Upright and deinterlaced pictures on a libavfilter graph (see picture_filter.h).
#include "picture_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "av_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

namespace vt::media {

namespace {

struct GraphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct InOutFree {
  void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};

// The container's display matrix (9 32-bit words), or null.
const int32_t* stream_matrix(const AVStream* st) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  const AVPacketSideData* sd = av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                                                       AV_PKT_DATA_DISPLAYMATRIX);
  return sd != nullptr && sd->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(sd->data) : nullptr;
#else
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  return m != nullptr && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(m) : nullptr;
#endif
}

// A display matrix maps a stored pixel (x right, y down) to where it shows: the stored x axis
// goes to (m[0], m[1]), the y axis to (m[3], m[4]). Quarter turns and mirrors become filters;
// any other angle is left alone.
std::string turn_for_matrix(const int32_t* m) {
  const int64_t v[4] = {m[0], m[1], m[3], m[4]};
  int64_t scale = 0;
  for (int64_t e : v) scale = std::max(scale, std::abs(e));
  if (scale == 0) return "";
  int s[4];
  for (int i = 0; i < 4; ++i) s[i] = std::abs(v[i]) < scale / 16 ? 0 : v[i] > 0 ? 1 : -1;
  struct Turn {
    int x0, x1, y0, y1;  // where the stored x and y axes go
    const char* chain;
  };
  static constexpr Turn kTurns[] = {
      {1, 0, 0, 1, ""},
      {-1, 0, 0, 1, "hflip"},
      {1, 0, 0, -1, "vflip"},
      {-1, 0, 0, -1, "hflip,vflip"},
      {0, 1, -1, 0, "transpose=clock"},        // x goes down: a quarter turn clockwise
      {0, -1, 1, 0, "transpose=cclock"},       // x goes up: anticlockwise
      {0, 1, 1, 0, "transpose=cclock_flip"},   // mirrored along the main diagonal
      {0, -1, -1, 0, "transpose=clock_flip"},  // mirrored along the other diagonal
  };
  for (const Turn& t : kTurns)
    if (s[0] == t.x0 && s[1] == t.x1 && s[2] == t.y0 && s[3] == t.y1) return t.chain;
  return "";
}

// EXIF orientation 1-8: how the stored picture is to be turned or mirrored to show upright.
std::string turn_for_exif(int orientation) {
  switch (orientation) {
    case 2: return "hflip";
    case 3: return "hflip,vflip";
    case 4: return "vflip";
    case 5: return "transpose=cclock_flip";  // mirrored along the main diagonal
    case 6: return "transpose=clock";
    case 7: return "transpose=clock_flip";  // mirrored along the other diagonal
    case 8: return "transpose=cclock";
    default: return "";
  }
}

bool interlaced(const AVStream* st, const AVFrame* f) {
  const AVFieldOrder o = st != nullptr ? st->codecpar->field_order : AV_FIELD_UNKNOWN;
  if (o == AV_FIELD_TT || o == AV_FIELD_BB || o == AV_FIELD_TB || o == AV_FIELD_BT) return true;
  return f != nullptr && frame_is_interlaced(f);
}

AVColorTransferCharacteristic transfer(const AVStream* st, const AVFrame* f) {
  if (f != nullptr && f->color_trc != AVCOL_TRC_UNSPECIFIED) return f->color_trc;
  return st != nullptr ? st->codecpar->color_trc : AVCOL_TRC_UNSPECIFIED;
}

bool hdr(AVColorTransferCharacteristic t) { return t == AVCOL_TRC_SMPTE2084 || t == AVCOL_TRC_ARIB_STD_B67; }

bool is_yuv(int format) { return av_pix_fmt_desc_get(AVPixelFormat(format)) != nullptr && !is_rgb_format(format); }

// HDR (PQ or HLG, BT.2020) to the display's BT.709 SDR: to linear light with 100 nits as SDR
// white, to BT.709 primaries, Hable's curve for what is brighter, then BT.709 limited range.
// The source's own tags, BT.2020 where it has none, so that every conversion is defined.
std::string tone_map_chain(const AVStream* st, const AVFrame* f) {
  const AVColorSpace cs = f != nullptr ? f->colorspace : st->codecpar->color_space;
  const AVColorPrimaries prim = f != nullptr ? f->color_primaries : st->codecpar->color_primaries;
  const bool full = f != nullptr && f->color_range == AVCOL_RANGE_JPEG;
  std::string in = std::string("tin=") + (transfer(st, f) == AVCOL_TRC_SMPTE2084 ? "smpte2084" : "arib-std-b67") +
                   ":min=" +
                   (cs == AVCOL_SPC_BT709       ? "709"
                    : cs == AVCOL_SPC_BT2020_CL ? "2020_cl"
                                                : "2020_ncl") +
                   ":pin=" + (prim == AVCOL_PRI_BT709 ? "709" : "2020") + ":rin=" + (full ? "full" : "limited");
  return "zscale=" + in + ":t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=tonemap=hable:desat=0," +
         "zscale=t=709:m=709:r=limited,format=yuv420p";
}

}  // namespace

bool PictureFilter::tone_maps(const AVStream* stream) {
  return is_yuv(stream->codecpar->format) && hdr(transfer(stream, nullptr));
}

bool is_rgb_format(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
  return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

bool frame_is_interlaced(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_INTERLACED
  return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
  return frame->interlaced_frame != 0;
#endif
}

struct PictureFilter::Graph {
  std::unique_ptr<AVFilterGraph, GraphFree> graph;
  AVFilterContext* in = nullptr;   // owned by `graph`
  AVFilterContext* out = nullptr;  // owned by `graph`
  int width = 0, height = 0, format = -1;
  AVRational time_base{1, 25};  // of the pictures fed in, and of those handed to the sink
  std::string chain;
  bool ended = false;
};

PictureFilter::PictureFilter(const AVStream* stream, bool still, std::string tail)
    : stream_(stream), still_(still), tail_(std::move(tail)) {}
PictureFilter::~PictureFilter() = default;

std::string PictureFilter::turn_for(const AVStream* stream, const AVFrame* frame) {
  // The picture's own matrix first, then the container's; EXIF only when neither says anything.
  const int32_t* m = nullptr;
  if (frame != nullptr)
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
        sd != nullptr && sd->size >= 9 * sizeof(int32_t))
      m = reinterpret_cast<const int32_t*>(sd->data);
  if (m == nullptr && stream != nullptr) m = stream_matrix(stream);
  std::string turn;
  if (m != nullptr)
    turn = turn_for_matrix(m);
  else if (frame != nullptr)
    if (const AVDictionaryEntry* e = av_dict_get(frame->metadata, "Orientation", nullptr, 0))
      turn = turn_for_exif(std::atoi(e->value));
  return turn;
}

std::string PictureFilter::chain_for(const AVStream* stream, const AVFrame* frame, bool deinterlace) {
  const std::string turn = turn_for(stream, frame);
  // Fields are rows of the stored picture: deinterlace before anything else. Turning the 8-bit
  // result is cheaper than turning the tone mapper's float pictures.
  std::string chain = deinterlace ? "bwdif=mode=send_frame:parity=auto:deint=interlaced" : "";
  const auto add = [&chain](const std::string& filter) {
    if (!chain.empty()) chain += ',';
    chain += filter;
  };
  if (frame != nullptr && is_yuv(frame->format) && hdr(transfer(stream, frame))) add(tone_map_chain(stream, frame));
  if (!turn.empty()) add(turn);
  return chain;
}

bool PictureFilter::push(const AVFrame* in, const Sink& sink, bool* stopped, std::string* error) {
  *stopped = false;
  if (in == nullptr) {
    if (!graph_ || graph_->ended) return true;
    graph_->ended = true;
    // The end lies one picture after the last one's start, so a rate filter keeps the last one too.
    const int64_t end = last_pts_ == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : last_pts_ + step_;
    int err = av_buffersrc_close(graph_->in, end, 0);
    if (err < 0) return *error = "picture filter: " + av_error(err), false;
    return drain(sink, stopped, error);
  }
  deinterlace_ = deinterlace_ || (!still_ && interlaced(stream_, in));
  std::string chain = chain_for(stream_, in, deinterlace_);
  if (!tail_.empty()) chain += (chain.empty() ? "" : ",") + tail_;
  if (graph_ && (graph_->width != in->width || graph_->height != in->height || graph_->format != in->format ||
                 graph_->chain != chain)) {
    // The source changed its pictures: what the old graph holds comes out first.
    if (!push(nullptr, sink, stopped, error)) return false;
    if (*stopped) return true;
    graph_.reset();
  }
  if (chain.empty()) {
    *stopped = !sink(in);
    return true;
  }
  if (!graph_) {
    auto g = std::make_unique<Graph>();
    g->graph.reset(avfilter_graph_alloc());
    if (!g->graph) return *error = "out of memory", false;
    g->graph->nb_threads = 0;  // slice threads where a filter has them (the tone mapper's float work)
    const AVRational tb = stream_ != nullptr && stream_->time_base.num > 0 ? stream_->time_base : AVRational{1, 25};
    const AVRational sar = in->sample_aspect_ratio.num > 0 ? in->sample_aspect_ratio : AVRational{1, 1};
    const std::string args = "video_size=" + std::to_string(in->width) + "x" + std::to_string(in->height) +
                             ":pix_fmt=" + std::to_string(in->format) + ":time_base=" + std::to_string(tb.num) + "/" +
                             std::to_string(tb.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
                             std::to_string(sar.den);
    int err = avfilter_graph_create_filter(&g->in, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                           g->graph.get());
    if (err >= 0)
      err = avfilter_graph_create_filter(&g->out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         g->graph.get());
    if (err < 0) return *error = "picture filter: " + av_error(err), false;
    // The chain's open ends: its input is fed by "in", its output feeds "out".
    std::unique_ptr<AVFilterInOut, InOutFree> outputs(avfilter_inout_alloc()), inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) return *error = "out of memory", false;
    outputs->name = av_strdup("in");
    outputs->filter_ctx = g->in;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = g->out;
    AVFilterInOut* ins = inputs.release();
    AVFilterInOut* outs = outputs.release();
    err = avfilter_graph_parse_ptr(g->graph.get(), chain.c_str(), &ins, &outs, nullptr);
    avfilter_inout_free(&ins);
    avfilter_inout_free(&outs);
    if (err >= 0) err = avfilter_graph_config(g->graph.get(), nullptr);
    if (err < 0) return *error = "picture filter " + chain + ": " + av_error(err), false;
    g->width = in->width, g->height = in->height, g->format = in->format, g->chain = chain;
    g->time_base = tb;
    graph_ = std::move(g);
  }
  AvPtr<AVFrame> ref(av_frame_clone(in));
  if (!ref) return *error = "out of memory", false;
  ref->pts = steady_pts(in->best_effort_timestamp);  // the filters carry pts
  const int err = av_buffersrc_add_frame_flags(graph_->in, ref.get(), 0);
  if (err < 0) return *error = "picture filter: " + av_error(err), false;
  return drain(sink, stopped, error);
}

int64_t PictureFilter::steady_pts(int64_t pts) {
  const AVRational tb = graph_->time_base;
  const int64_t jump = av_rescale_q(10, AVRational{1, 1}, tb);  // a gap longer than 10 s is a cut
  if (step_ <= 0) step_ = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 25}, tb));
  if (last_pts_ == AV_NOPTS_VALUE) return last_pts_ = pts == AV_NOPTS_VALUE ? 0 : pts;
  if (pts == AV_NOPTS_VALUE) return last_pts_ += step_;
  pts -= shift_;
  if (pts - last_pts_ > jump) {
    shift_ += pts - last_pts_ - step_;
    pts = last_pts_ + step_;
  }
  if (pts > last_pts_) {
    step_ = pts - last_pts_;
    last_pts_ = pts;
  }
  return pts;
}

bool PictureFilter::drain(const Sink& sink, bool* stopped, std::string* error) {
  AvPtr<AVFrame> out(av_frame_alloc());
  if (!out) return *error = "out of memory", false;
  for (;;) {
    const int r = av_buffersink_get_frame(graph_->out, out.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return *error = "picture filter: " + av_error(r), false;
    // Deinterlacers count in fields (half the input's time base): back to the stream's times.
    if (out->pts != AV_NOPTS_VALUE)
      out->pts = av_rescale_q(out->pts, av_buffersink_get_time_base(graph_->out), graph_->time_base);
    out->best_effort_timestamp = out->pts;
    const bool go = sink(out.get());
    av_frame_unref(out.get());
    if (!go) {
      *stopped = true;
      return true;
    }
  }
}

}  // namespace vt::media
