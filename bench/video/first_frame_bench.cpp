// First frame of a 1920x1080 clip: what libavcodec alone needs for the file's first picture
// (decoder and parser opened, the file read in 80 KiB pieces, packets sent until a picture comes
// out), against our video_decode component fed in the player's order of calls, with the same
// thread count, in the same run; once with nothing else running and once as the incoming clip of
// a cue while another clip plays on screen (libavcodec alone with the same threads, the
// playing clip giving way to it). Target: the component's first frame within 10 ms of
// libavcodec alone. Also shown: the first frame on the headless 1920x1080 screen (decode,
// scheduler, renderer, compositor). One row per clip of the table (H.264 Baseline, H.264 High with
// B-frames, HEVC Main).
//
//   vistrane-bench-video-first_frame [runs (10)] [threads (0 = the players' share of the CPUs)]
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench_util.h"
#include "dispmanx/dispmanx.h"
#include "omx/h264_stream.h"
#include "omx/ilclient.h"
#include "omx/video_decode.h"
#include "pipeline.h"

namespace vt::video::bench {
namespace {

double libav_ms(const std::vector<uint8_t>& bytes, AVCodecID id, int threads) {
  const auto t0 = Clock::now();
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = threads;
  ctx->thread_type = FF_THREAD_FRAME;
  avcodec_open2(ctx, codec, nullptr);
  AVCodecContext* pctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(id);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool got = false;
  for (size_t pos = 0; pos < bytes.size() && !got; pos += 81920) {
    const uint8_t* data = bytes.data() + pos;
    int left = int(std::min<size_t>(81920, bytes.size() - pos));
    while (left > 0 && !got) {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser, pctx, &out, &out_size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      data += used;
      left -= used;
      if (out_size > 0) {
        av_new_packet(pkt, out_size);
        std::memcpy(pkt->data, out, size_t(out_size));
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        got = avcodec_receive_frame(ctx, frame) == 0;
      }
    }
  }
  const double t = ms(Clock::now() - t0);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&pctx);
  avcodec_free_context(&ctx);
  return got ? t : -1;
}

std::shared_ptr<NullRender> g_sink;

// video_decode created, set up and fed as the player does, to the first frame leaving it.
double component_ms(const std::vector<uint8_t>& bytes) {
  g_sink = std::make_shared<NullRender>();
  vt::omx::register_factory("null_render", [] { return g_sink; });
  const auto t0 = Clock::now();
  vt::test::DecoderToSink p;
  p.build("null_render", vt::omx::kRenderIn, true);
  bool first = true;
  for (size_t pos = 0; pos < bytes.size() && !p.port_settings;) {
    OMX_BUFFERHEADERTYPE* b = p.buffer();
    const size_t n = std::min<size_t>(b->nAllocLen, bytes.size() - pos);
    p.connect_on_format();
    p.submit(b, bytes.data() + pos, n, first ? OMX_BUFFERFLAG_STARTTIME : OMX_BUFFERFLAG_TIME_UNKNOWN);
    pos += n;
    first = false;
  }
  // The whole file may be in before the first picture is out: wait for it as the player does.
  p.connect_on_format(10000, ILCLIENT_EVENT_ERROR);
  const Clock::time_point t1 = g_sink->wait_first(std::chrono::seconds(20));
  const double t = g_sink->frames() > 0 ? ms(t1 - t0) : -1;
  p.teardown();
  vt::omx::register_factory("null_render", nullptr);
  g_sink.reset();
  return t;
}

// The whole pipeline to the first frame on the composed screen.
double screen_ms(const std::vector<uint8_t>& bytes) {
  vt::dispmanx::reset_for_test();
  const uint64_t before = vt::omx::frames_presented();
  const auto t0 = Clock::now();
  vt::test::VideoPipeline p;
  double t = -1;
  if (p.build()) {
    std::atomic<bool> stop{false};
    std::thread feeder([&] { p.feed(bytes, 1000, &stop); });
    if (vt::omx::wait_frames_presented(before + 1, std::chrono::seconds(20))) t = ms(Clock::now() - t0);
    stop = true;
    feeder.join();
  }
  p.teardown();
  return t;
}

}  // namespace
}  // namespace vt::video::bench

int main(int argc, char** argv) {
  using namespace vt::video::bench;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  if (threads > 0) {
    vt::omx::VideoDecodeOptions opt;
    opt.stream.threads = threads;
    vt::omx::register_factory("video_decode", [opt] { return vt::omx::make_video_decode(opt); });
  }
  // The players' decoder takes the CPUs, alone and beside the clip already playing (which gives
  // way until the first picture is out).
  const int cpus = vt::omx::usable_cpus();
  const int alone = threads > 0 ? threads : vt::omx::decoder_threads(cpus, 1);
  const int beside = alone;
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 1;

  struct Clip {
    const char* name;
    AVCodecID id;
    std::string path, other;
  } clips[] = {
      {"H.264 Baseline", AV_CODEC_ID_H264, bench_clip(90, 30), bench_clip(90, 30, 1)},
      {"H.264 High, 2 B-frames", AV_CODEC_ID_H264, bench_clip(90, 30, 0, 1920, 1080, 8000, "h264", "high", 2),
       bench_clip(90, 30, 1, 1920, 1080, 8000, "h264", "high", 2)},
      {"HEVC Main", AV_CODEC_ID_HEVC, bench_clip(90, 30, 0, 1920, 1080, 8000, "hevc"),
       bench_clip(90, 30, 1, 1920, 1080, 8000, "hevc")},
  };
  std::printf(
      "first frame of a 1920x1080 30 fps clip, %d usable cores, threads %d alone and %d beside a playing "
      "clip%s, median of %d runs (ms)\n",
      cpus, alone, beside, threads > 0 ? " (as asked)" : " (the players' share)", runs);
  std::printf("%-24s %9s %9s %7s | %9s %9s %7s | %9s\n", "clip", "libav", "component", "+ms", "libav*", "component*",
              "+ms", "screen");
  bool met = true;
  for (const Clip& c : clips) {
    const auto bytes = read_file(c.path);
    const auto other = read_file(c.other);
    std::vector<double> lib, comp, lib2, comp2, screen;
    for (int r = 0; r < runs; ++r) {
      lib.push_back(libav_ms(bytes, c.id, alone));
      comp.push_back(component_ms(bytes));
      screen.push_back(screen_ms(bytes));
    }
    {
      // The incoming clip of a cue: another clip loops on screen meanwhile.
      vt::dispmanx::reset_for_test();
      vt::test::VideoPipeline playing;
      std::atomic<bool> stop{false};
      std::thread feeder;
      if (playing.build()) feeder = std::thread([&] { playing.feed(other, 1000000, &stop); });
      vt::omx::wait_frames_presented(vt::omx::frames_presented() + 10, std::chrono::seconds(20));
      for (int r = 0; r < runs; ++r) {
        lib2.push_back(libav_ms(bytes, c.id, beside));
        comp2.push_back(component_ms(bytes));
      }
      stop = true;
      if (feeder.joinable()) feeder.join();
      playing.teardown();
    }
    const double l = median(lib), k = median(comp), l2 = median(lib2), k2 = median(comp2), s = median(screen);
    const bool ok = k > 0 && k2 > 0 && k - l <= 10.0 && k2 - l2 <= 10.0;
    met = met && ok;
    std::printf("%-24s %9.1f %9.1f %+7.1f | %9.1f %9.1f %+7.1f | %9.1f  %s\n", c.name, l, k, k - l, l2, k2, k2 - l2, s,
                ok ? "met" : "MISSED");
  }
  std::printf("* while another clip plays on screen; target: component within +10 ms of libavcodec alone\n");
  return met ? 0 : 1;
}
