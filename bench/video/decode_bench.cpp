// Decode throughput of 1920x1080 30 fps clips (H.264 Baseline, H.264 High with B-frames, HEVC
// Main): our stream decoder and the video_decode component (fed as the player feeds it, into a
// sink that takes frames at once) against `ffmpeg -threads N -f null -` on the same file with the
// same thread count, in the same run. Target: within 10 % of ffmpeg's own decoding time (its
// -benchmark rtime).
//
//   vistrane-bench-video-decode [frames (300)] [thread counts, comma-separated (1,2,4,0); 0 = automatic]
//                      [frame|slice (frame): libavcodec's threading for our decoder]
//                      [clips, comma-separated (baseline,high,hevc)]
#include <cstring>
#include <memory>
#include <sstream>

#include "bench_util.h"
#include "omx/h264_stream.h"
#include "omx/ilclient.h"
#include "omx/video_decode.h"
#include "pipeline.h"

namespace vt::video::bench {
namespace {

// Set at most once, by main before the first clip runs, and read by both stream_ms and
// component_ms, so the two always use the same threading. ffmpeg is only given the thread count.
vt::omx::H264Stream::Threading g_threading = vt::omx::H264Stream::Threading::Frame;

// ffmpeg's own decoding time (rtime of -benchmark) in ms, or a negative value.
double ffmpeg_ms(const std::string& path, const char* format, int threads) {
  // ffmpeg logs to stderr and popen reads stdout only, so without 2>&1 the rtime line would never
  // arrive. It is logged at info level, so a quieter loglevel would hide it too.
  const std::string cmd = "ffmpeg -hide_banner -nostdin -nostats -loglevel info -benchmark -threads " +
                          std::to_string(threads) + " -f " + format + " -i '" + path + "' -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  // atof stops at the unit, so "rtime=1.250s" gives 1250 ms. Without such a line the result stays
  // -1, which main counts as a miss.
  while (std::fgets(line, sizeof line, p))
    if (const char* r = std::strstr(line, "rtime=")) rtime = std::atof(r + 6) * 1000.0;
  pclose(p);
  return rtime;
}

// Opening the decoder and draining it at the end are timed; destroying it is not, as the return
// value is computed first.
double stream_ms(const std::vector<uint8_t>& bytes, int threads, int* frames) {
  const auto t0 = Clock::now();
  vt::omx::H264Stream s({threads, g_threading});
  std::vector<vt::omx::H264Stream::Output> outs;
  int n = 0;
  // The last piece is shorter: 200000 bytes go in as 81920, 81920 and 36160.
  for (size_t i = 0; i < bytes.size(); i += 81920) {
    s.parse(bytes.data() + i, std::min<size_t>(81920, bytes.size() - i));
    while (s.decode_next(outs)) {
      for (auto& o : outs) n += o.picture ? 1 : 0;
      outs.clear();
    }
  }
  // Reordering and frame threading hold pictures back, so the count would fall short without this
  // final drain.
  s.end_of_stream();
  s.decode_all(outs);
  for (auto& o : outs) n += o.picture ? 1 : 0;
  *frames = n;
  return ms(Clock::now() - t0);
}

// Shared with the factory, so component_ms can read the frame count of the very sink the pipeline
// uses.
std::shared_ptr<NullRender> g_sink;

double component_ms(const std::vector<uint8_t>& bytes, int threads, int* frames) {
  vt::omx::VideoDecodeOptions opt;
  opt.stream.threads = threads;
  opt.stream.threading = g_threading;
  vt::omx::register_factory("video_decode", [opt] { return vt::omx::make_video_decode(opt); });
  g_sink = std::make_shared<NullRender>();
  vt::omx::register_factory("null_render", [] { return g_sink; });

  // Both factories must be registered before build. The clock starts in between, so creating the
  // components is timed.
  const auto t0 = Clock::now();
  vt::test::DecoderToSink p;
  p.build("null_render", vt::omx::kRenderIn);
  bool first = true;
  // End of stream travels in an empty buffer of its own, so the loop ends only after submitting n
  // == 0. An empty file sends one buffer with both the start and the end flag.
  for (size_t pos = 0;;) {
    OMX_BUFFERHEADERTYPE* b = p.buffer();
    const size_t n = std::min<size_t>(b->nAllocLen, bytes.size() - pos);
    p.connect_on_format();
    p.submit(b, bytes.data() + pos, n,
             (first ? OMX_BUFFERFLAG_STARTTIME : OMX_BUFFERFLAG_TIME_UNKNOWN) | (n == 0 ? OMX_BUFFERFLAG_EOS : 0));
    pos += n;
    first = false;
    if (n == 0) break;
  }
  p.connect_on_format(10000);
  ilclient_wait_for_event(p.sink, OMX_EventBufferFlag, vt::omx::kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                          ILCLIENT_BUFFER_FLAG_EOS, 60000);
  // Taken before teardown, which is therefore not timed.
  const double t = ms(Clock::now() - t0);
  *frames = g_sink->frames();
  p.teardown();
  vt::omx::register_factory("video_decode", nullptr);
  vt::omx::register_factory("null_render", nullptr);
  g_sink.reset();
  return t;
}

}  // namespace
}  // namespace vt::video::bench

int main(int argc, char** argv) {
  using namespace vt::video::bench;
  // Fewer than 30 frames, or text that is not a number, becomes 30.
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  std::vector<int> counts;
  std::stringstream list(argc > 2 ? argv[2] : "1,2,4,0");
  for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atoi(item.c_str()));
  if (argc > 3 && std::string(argv[3]) == "slice") g_threading = vt::omx::H264Stream::Threading::Slice;
  const std::string wanted = argc > 4 ? argv[4] : "baseline,high,hevc";
  struct Clip {
    const char* key;
    const char* name;
    const char* format;  // ffmpeg's demuxer
    std::string path;
  };
  std::vector<Clip> clips;
  // A plain substring search, so the order of the names given does not change the order of the
  // rows.
  if (wanted.find("baseline") != std::string::npos)
    clips.push_back({"baseline", "H.264 Baseline", "h264", bench_clip(frames, 30)});
  if (wanted.find("high") != std::string::npos)
    clips.push_back(
        {"high", "H.264 High, 2 B-frames", "h264", bench_clip(frames, 30, 0, 1920, 1080, 8000, "h264", "high", 2)});
  if (wanted.find("hevc") != std::string::npos)
    clips.push_back({"hevc", "HEVC Main", "hevc", bench_clip(frames, 30, 0, 1920, 1080, 8000, "hevc")});
  std::printf("1920x1080 30 fps, %d frames; %d cores; our decoder %s-threaded\n", frames, usable_cpus(),
              g_threading == vt::omx::H264Stream::Threading::Slice ? "slice" : "frame");
  std::printf("%-24s %8s %12s %12s %8s %12s %8s %s\n", "clip", "threads", "ffmpeg ms", "stream ms", "ratio",
              "component", "ratio", "within 10%");
  bool all_ok = true;
  for (const Clip& clip : clips) {
    const auto bytes = read_file(clip.path);
    for (int threads : counts) {
      std::vector<double> ff, st, co;
      int n_st = 0, n_co = 0;
      // The three decoders take turns, so a change in machine load does not fall on just one of
      // them.
      for (int run = 0; run < 3; ++run) {
        ff.push_back(ffmpeg_ms(clip.path, clip.format, threads));
        st.push_back(stream_ms(bytes, threads, &n_st));
        co.push_back(component_ms(bytes, threads, &n_co));
      }
      // The fastest of three runs counts. One failed ffmpeg run makes this -1, and the row then
      // fails.
      const double f = *std::min_element(ff.begin(), ff.end());
      const double s = *std::min_element(st.begin(), st.end());
      const double c = *std::min_element(co.begin(), co.end());
      // With ffmpeg at 1000 ms, 1090 ms passes and 1110 ms fails. A wrong frame count fails the
      // row however fast it was.
      const bool ok = f > 0 && s <= f * 1.10 && c <= f * 1.10 && n_st == frames && n_co == frames;
      all_ok = all_ok && ok;
      std::printf("%-24s %8d %12.1f %12.1f %8.3f %12.1f %8.3f %s  (%.0f / %.0f / %.0f fps)\n", clip.name, threads, f, s,
                  s / f, c, c / f, ok ? "yes" : "NO", frames * 1000.0 / f, frames * 1000.0 / s, frames * 1000.0 / c);
      if (n_st != frames || n_co != frames) std::printf("   frames decoded: stream %d, component %d\n", n_st, n_co);
    }
  }
  return all_ok ? 0 : 1;
}
