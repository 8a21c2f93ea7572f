// video_decode, clock and video_scheduler as components: events, flush, loop timestamps, and the
// whole pipeline on the headless screen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "dispmanx/dispmanx.h"
#include "media_fixtures.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "omx/video_decode.h"
#include "omx/video_scheduler.h"
#include "pipeline.h"

namespace vt::video::test {
namespace {

using namespace std::chrono_literals;
using vt::omx::Component;
using vt::omx::FramePtr;
using vt::omx::kVideoDecodeIn;
using vt::omx::kVideoDecodeOut;
using vt::test::clip_bytes;
using vt::test::frame_number;
using vt::test::VideoPipeline;

// A tunnel sink that records what reaches it: frame numbers, times and flags.
class Recorder : public Component {
 public:
  static constexpr OMX_U32 kPort = 500;
  struct Seen {
    int number;  // -1 for an end mark
    OMX_TICKS pts;
    OMX_U32 flags;
  };
  Recorder() : Component("recorder") { add_port(kPort, OMX_DirInput, OMX_PortDomainVideo, 0, 0); }

  Use on_frame(OMX_U32, const FramePtr& f) override {
    Seen s{-1, f->pts, f->flags};
    if (f->has_picture()) {
      AVFrame av{};
      av.width = f->width;
      av.height = f->height;
      av.format = f->format;
      for (int i = 0; i < 4; ++i) {
        av.data[i] = const_cast<uint8_t*>(f->data[i]);
        av.linesize[i] = f->linesize[i];
      }
      s.number = frame_number(av);
    }
    {
      std::lock_guard lk(mtx_);
      seen_.push_back(s);
    }
    cv_.notify_all();
    return Use::Done;
  }

  // Waits for an end mark. Result: everything seen up to then, or empty on time-out.
  std::vector<Seen> wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mtx_);
    const bool ok = cv_.wait_for(lk, timeout, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [](const Seen& s) { return s.flags & OMX_BUFFERFLAG_EOS; });
    });
    return ok ? seen_ : std::vector<Seen>{};
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

std::shared_ptr<Recorder> g_recorder;

// The decoder alone, tunnelled to a recorder, fed as the player feeds it.
struct DecoderRig : vt::test::DecoderToSink {
  DecoderRig() {
    g_recorder = std::make_shared<Recorder>();
    vt::omx::register_factory("recorder", [] { return g_recorder; });
    EXPECT_TRUE(build("recorder", Recorder::kPort));
  }
  ~DecoderRig() {
    teardown();
    vt::omx::register_factory("recorder", nullptr);
    g_recorder.reset();
  }

  // Flushes both decoder ports as the player does when it leaves, waiting for both.
  void flush_both() { EXPECT_TRUE(vt::test::flush_video_decoder(decode, 20000)); }
  // Feeds like the player: the tunnel goes up once the first format is announced.
  void feed(const std::vector<uint8_t>& bytes, int loops) {
    bool first = true;
    for (int l = 0; l < loops; ++l) {
      for (size_t pos = 0;;) {
        OMX_BUFFERHEADERTYPE* b = buffer();
        ASSERT_NE(b, nullptr);
        const size_t n = std::min<size_t>(b->nAllocLen, bytes.size() - pos);
        ASSERT_GE(connect_on_format(), 0);
        ASSERT_EQ(submit(b, bytes.data() + pos, n, first ? OMX_BUFFERFLAG_STARTTIME : OMX_BUFFERFLAG_TIME_UNKNOWN),
                  OMX_ErrorNone);
        first = false;
        pos += n;
        if (n == 0) break;  // the empty buffer at the loop point
      }
    }
    ASSERT_EQ(submit(buffer(), nullptr, 0, OMX_BUFFERFLAG_TIME_UNKNOWN | OMX_BUFFERFLAG_EOS), OMX_ErrorNone);
  }
};

TEST(VideoDecode, LoopsThreeTimesWithContinuousNumbersAndTimes) {
  struct Case {
    const char* codec;
    const char* profile;
    const char* pix_fmt;
  } cases[] = {
      {"h264", "", ""}, {"h264", "high422", "yuv422p10le"}, {"hevc", "", ""}, {"hevc", "main10", "yuv420p10le"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.profile);
    vt::media::ClipOptions clip_options;
    clip_options.width = 640;
    clip_options.height = 360;
    clip_options.fps = 30;
    clip_options.frames = 45;
    clip_options.b_frames = 2;
    clip_options.keyint = 20;
    clip_options.codec = c.codec;
    clip_options.profile = c.profile;
    clip_options.pix_fmt = c.pix_fmt;
    const auto bytes = clip_bytes(clip_options);
    DecoderRig rig;
    rig.feed(bytes, 3);
    if (!rig.port_settings) {  // a clip in fewer buffers than the decoder needs to show the event
      ASSERT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1, 0, 20000),
                0);
      ASSERT_EQ(ilclient_setup_tunnel(rig.tunnel, 0, 0), 0);
    }
    const auto seen = g_recorder->wait_end(30s);
    ASSERT_EQ(seen.size(), 3u * 45 + 1);
    for (size_t k = 0; k < 3 * 45; ++k) {
      EXPECT_EQ(seen[k].number, int(k % 45)) << k;
      EXPECT_EQ(seen[k].pts, (OMX_TICKS(k) * 1000000 + 15) / 30) << k;  // rounded to the µs
      EXPECT_EQ(bool(seen[k].flags & OMX_BUFFERFLAG_STARTTIME), k == 0) << k;
    }
    EXPECT_TRUE(seen.back().flags & OMX_BUFFERFLAG_EOS);

    OMX_PARAM_PORTDEFINITIONTYPE def;
    vt::omx::init_struct(def);
    def.nPortIndex = kVideoDecodeOut;
    ASSERT_EQ(OMX_GetParameter(ilclient_get_handle(rig.decode), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    EXPECT_EQ(def.format.video.nFrameWidth, 640u);
    EXPECT_EQ(def.format.video.nFrameHeight, 360u);
    EXPECT_EQ(def.format.video.xFramerate, 30u << 16);
    // Exactly one announcement for the whole run, and no error.
    EXPECT_EQ(ilclient_remove_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1), -1);
    EXPECT_EQ(ilclient_remove_event(rig.decode, OMX_EventError, 0, 1, 0, 1), -1);
  }
}

TEST(VideoDecode, InputWithoutPicturesNeverAnnouncesAFormat) {
  std::mt19937 rng(99);
  std::vector<uint8_t> random(200000);
  for (auto& b : random) b = uint8_t(rng());
  vt::media::ClipOptions clip_options;
  clip_options.frames = 5;
  const auto clip = clip_bytes(clip_options);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool unplayable;  // bytes of neither codec: an error event says so
  } cases[] = {
      {"empty", {}, false}, {"random", random, true}, {"clip_start_only", {clip.begin(), clip.begin() + 60}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderRig rig;
    rig.feed(c.bytes, 3);
    EXPECT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventError, OMX_ErrorFormatNotDetected, 0, 0, 1, 0,
                                      c.unplayable ? 20000 : 0),
              c.unplayable ? 0 : -1);
    // Connect anyway, so the end mark shows that everything fed has been through the decoder.
    ASSERT_EQ(ilclient_setup_tunnel(rig.tunnel, 0, 0), 0);
    const auto seen = g_recorder->wait_end(30s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].flags & OMX_BUFFERFLAG_EOS);
    EXPECT_FALSE(rig.port_settings);
    EXPECT_EQ(ilclient_remove_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1), -1);
    OMX_PARAM_PORTDEFINITIONTYPE def;
    vt::omx::init_struct(def);
    def.nPortIndex = kVideoDecodeOut;
    OMX_GetParameter(ilclient_get_handle(rig.decode), OMX_IndexParamPortDefinition, &def);
    EXPECT_EQ(def.format.video.nFrameWidth, 0u);
  }
}

TEST(VideoDecode, FlushCompletesAndTheStreamStartsAfresh) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 30;
  const auto bytes = clip_bytes(clip_options);
  DecoderRig rig;
  // The clip in without its end, and no tunnel yet: pictures wait in the output port, more in
  // the decoder's threads.
  ASSERT_LE(bytes.size(), 81920u);
  ASSERT_EQ(rig.submit(rig.buffer(), bytes.data(), bytes.size(), OMX_BUFFERFLAG_STARTTIME), OMX_ErrorNone);
  ASSERT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1, 0, 20000), 0);
  rig.flush_both();
  // Nothing of the first half comes out; the clip fed again starts at its first frame.
  ASSERT_EQ(ilclient_setup_tunnel(rig.tunnel, 0, 0), 0);
  rig.port_settings = true;
  rig.feed(bytes, 1);
  const auto seen = g_recorder->wait_end(30s);
  ASSERT_EQ(seen.size(), 31u);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(seen[k].number, k);
  EXPECT_TRUE(seen[0].flags & OMX_BUFFERFLAG_STARTTIME);
  EXPECT_EQ(seen[0].pts, 0);
}

TEST(VideoDecode, LeavingWhileFeedingIsNotAnUnplayableStream) {
  // The player's leave: both ports flushed, then the buffer in hand goes in as the end of the
  // stream, with nothing fed since the flush.
  vt::media::ClipOptions clip_options;
  clip_options.frames = 30;
  const auto bytes = clip_bytes(clip_options);
  DecoderRig rig;
  ASSERT_EQ(rig.submit(rig.buffer(), bytes.data(), bytes.size() / 2, OMX_BUFFERFLAG_STARTTIME), OMX_ErrorNone);
  ASSERT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1, 0, 20000), 0);
  rig.flush_both();
  ASSERT_EQ(ilclient_setup_tunnel(rig.tunnel, 0, 0), 0);
  ASSERT_EQ(rig.submit(rig.buffer(), nullptr, 0, OMX_BUFFERFLAG_TIME_UNKNOWN | OMX_BUFFERFLAG_EOS), OMX_ErrorNone);
  const auto seen = g_recorder->wait_end(30s);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().flags & OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(ilclient_remove_event(rig.decode, OMX_EventError, 0, 1, 0, 1), -1);
}

TEST(VideoDecode, AClipShorterThanTheDecoderThreadsAnnouncesWhileThePlayerWaitsAtItsEnd) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 2;
  const auto bytes = clip_bytes(clip_options);
  DecoderRig rig;
  // One pass, then the player's wait at the end of the file for the first format.
  ASSERT_EQ(rig.submit(rig.buffer(), bytes.data(), bytes.size(), OMX_BUFFERFLAG_STARTTIME), OMX_ErrorNone);
  ASSERT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1,
                                    ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 10000),
            0);
  ASSERT_EQ(ilclient_setup_tunnel(rig.tunnel, 0, 0), 0);
  rig.port_settings = true;
  // Looping on: the empty buffer at the loop point, two more passes, the end.
  ASSERT_EQ(rig.submit(rig.buffer(), nullptr, 0, OMX_BUFFERFLAG_TIME_UNKNOWN), OMX_ErrorNone);
  for (int loop = 0; loop < 2; ++loop)
    ASSERT_EQ(rig.submit(rig.buffer(), bytes.data(), bytes.size(), OMX_BUFFERFLAG_TIME_UNKNOWN), OMX_ErrorNone);
  ASSERT_EQ(rig.submit(rig.buffer(), nullptr, 0, OMX_BUFFERFLAG_TIME_UNKNOWN | OMX_BUFFERFLAG_EOS), OMX_ErrorNone);
  const auto seen = g_recorder->wait_end(30s);
  ASSERT_EQ(seen.size(), 7u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(seen[k].number, k % 2) << k;
    EXPECT_EQ(seen[k].pts, k * 40000) << k;
  }
}

TEST(VideoDecode, ANewPictureSizeIsAnnouncedAgain) {
  vt::media::ClipOptions small, large;
  small.frames = 20;
  large.width = 640;
  large.height = 360;
  large.frames = 20;
  auto bytes = clip_bytes(small);
  const auto second = clip_bytes(large);
  bytes.insert(bytes.end(), second.begin(), second.end());
  DecoderRig rig;
  rig.feed(bytes, 1);
  if (!rig.port_settings) {
    ASSERT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1, 0, 20000), 0);
    ASSERT_EQ(ilclient_setup_tunnel(rig.tunnel, 0, 0), 0);
  }
  const auto seen = g_recorder->wait_end(30s);
  ASSERT_EQ(seen.size(), 41u);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(seen[k].number, k % 20) << k;
  // The second size came with its own announcement.
  EXPECT_EQ(ilclient_wait_for_event(rig.decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1, 0, 20000), 0);
  OMX_PARAM_PORTDEFINITIONTYPE def;
  vt::omx::init_struct(def);
  def.nPortIndex = kVideoDecodeOut;
  OMX_GetParameter(ilclient_get_handle(rig.decode), OMX_IndexParamPortDefinition, &def);
  EXPECT_EQ(def.format.video.nFrameWidth, 640u);
  EXPECT_EQ(def.format.video.nFrameHeight, 360u);
}

TEST(VideoDecode, RejectsOtherCodingsAndBadPorts) {
  DecoderRig rig;
  OMX_VIDEO_PARAM_PORTFORMATTYPE fmt;
  vt::omx::init_struct(fmt);
  fmt.nPortIndex = kVideoDecodeIn;
  fmt.eCompressionFormat = static_cast<OMX_VIDEO_CODINGTYPE>(4);  // not AVC
  auto h = ilclient_get_handle(rig.decode);
  EXPECT_NE(OMX_SetParameter(h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorNone);
  fmt.eCompressionFormat = OMX_VIDEO_CodingAVC;
  EXPECT_EQ(OMX_SetParameter(h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorNone);
  fmt.nPortIndex = 7;
  EXPECT_EQ(OMX_SetParameter(h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorBadPortIndex);
  fmt.nPortIndex = kVideoDecodeIn;
  ASSERT_EQ(OMX_GetParameter(h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorNone);
  EXPECT_EQ(fmt.eCompressionFormat, OMX_VIDEO_CodingAVC);
}

TEST(DecoderThreads, AnEvenShareOfTheUsableCpus) {
  struct Case {
    int cpus, streams, threads;
  } cases[] = {{1, 1, 1}, {2, 1, 2}, {2, 2, 1}, {2, 3, 1}, {4, 2, 2}, {8, 1, 4}, {15, 2, 4}, {15, 4, 3}, {0, 0, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(vt::omx::decoder_threads(c.cpus, c.streams), c.threads) << c.cpus << " cpus, " << c.streams << " streams";
}

// Threads of this process now.
int process_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(DecoderThreads, PlayersDecodersShareTheCpusOfTheirAffinity) {
  // On two of the allowed CPUs, as a player thread pinned there: every decoder takes both, the one
  // starting while another plays too (a cue's incoming clip; the playing one gives way to it).
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
  CPU_ZERO(&two);
  for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < 2; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++kept;
  vt::media::ClipOptions clip_options;
  clip_options.frames = 10;
  const auto bytes = clip_bytes(clip_options);
  std::thread player([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    EXPECT_EQ(vt::omx::usable_cpus(), 2);
    vt::test::Pipeline pipeline;
    ASSERT_TRUE(pipeline.open());
    COMPONENT_T* decoders[2] = {};
    // A decoder's own threads: its worker, and libavcodec's frame threads once its first bytes
    // tell the codec.
    int threads[3] = {process_threads()};
    for (int i = 0; i < 2; ++i) {
      decoders[i] = pipeline.create("video_decode", ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS);
      ASSERT_NE(decoders[i], nullptr);
      ASSERT_EQ(ilclient_change_component_state(decoders[i], OMX_StateIdle), 0);
      ASSERT_TRUE(pipeline.enable_input(decoders[i], kVideoDecodeIn));
      ASSERT_EQ(ilclient_change_component_state(decoders[i], OMX_StateExecuting), 0);
      OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(decoders[i], kVideoDecodeIn, 1);
      ASSERT_NE(b, nullptr);
      std::memcpy(b->pBuffer, bytes.data(), bytes.size());
      b->nFilledLen = OMX_U32(bytes.size());
      b->nFlags = OMX_BUFFERFLAG_STARTTIME;
      ASSERT_EQ(OMX_EmptyThisBuffer(ilclient_get_handle(decoders[i]), b), OMX_ErrorNone);
      // Each takes its worker and two frame threads.
      const int expected = threads[i] + 1 + 2;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (process_threads() < expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      threads[i + 1] = process_threads();
    }
    EXPECT_EQ(threads[1] - threads[0], 1 + 2);
    EXPECT_EQ(threads[2] - threads[1], 1 + 2);
    pipeline.teardown();
  });
  player.join();
}

// ---- The whole pipeline on the headless screen.

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::dispmanx::reset_for_test();
    // A screen the size of the clips: the test is about order and pace, not composition cost.
    vt::dispmanx::set_mode(320, 180);
    vt::omx::reset_scheduler_totals();
  }
  void TearDown() override {
    p.teardown();
    EXPECT_EQ(vt::omx::live_components(), 0);
    EXPECT_EQ(vt::dispmanx::element_count(), 0);
  }

  // Frame numbers seen on screen while `body` runs, one sample every few ms.
  template <typename Body>
  std::vector<int> watch(Body body) {
    std::atomic<bool> done{false};
    std::vector<int> numbers;
    std::thread sampler([&] {
      for (bool last = false; !last;) {
        last = done.load();  // one more look after the body ended
        const auto s = vt::dispmanx::capture();
        const int n = vt::media::frame_code_read(s.rgb.data(), s.width, s.height, 0, 0, s.width, s.height);
        if (n >= 0 && (numbers.empty() || numbers.back() != n)) numbers.push_back(n);
        if (!last) std::this_thread::sleep_for(3ms);
      }
    });
    body();
    done = true;
    sampler.join();
    return numbers;
  }

  VideoPipeline p;
};

TEST_F(Pipeline, PlaysTwoLoopsInOrderAtTheClipRateAndKeepsTheLastFrame) {
  vt::media::ClipOptions clip_options;  // 320x180 fills the 16:9 screen
  clip_options.fps = 25;
  clip_options.frames = 40;
  const auto bytes = clip_bytes(clip_options);
  ASSERT_TRUE(p.build());
  std::chrono::steady_clock::time_point start, end;
  const auto numbers = watch([&] {
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.feed(bytes, 2));
    ASSERT_EQ(p.wait_eos(60000), 0);
    end = std::chrono::steady_clock::now();
  });
  // 80 frames at 25 fps: the last one is due 79 * 40 ms after the first.
  EXPECT_GE(end - start, 79 * 40ms - 40ms);
  // What the screen showed only ever moved forward, through one loop point, to the last frame.
  ASSERT_FALSE(numbers.empty());
  int wraps = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] < numbers[i - 1]) ++wraps;
  }
  EXPECT_EQ(wraps, 1);
  EXPECT_EQ(numbers.back(), 39);
  // After the end the last frame stays.
  const auto s = vt::dispmanx::capture();
  EXPECT_EQ(vt::media::frame_code_read(s.rgb.data(), s.width, s.height, 0, 0, s.width, s.height), 39);
  // Every frame was either handed to the renderer or skipped as late; none was lost on the way.
  const auto totals = vt::omx::scheduler_totals();
  EXPECT_EQ(totals.presented + totals.dropped, 80u);
}

TEST_F(Pipeline, EveryCodecAndPixelFormatShowsTheRightColour) {
  // The renderer converts from whatever the decoder gives: more than 8 bits, 4:2:2, 4:4:4.
  struct Case {
    const char* codec;
    const char* profile;
    const char* pix_fmt;
  } cases[] = {{"h264", "", ""},
               {"h264", "high", ""},
               {"h264", "high10", "yuv420p10le"},
               {"h264", "high422", "yuv422p10le"},
               {"h264", "", "yuv444p"},
               {"hevc", "", ""},
               {"hevc", "main10", "yuv420p10le"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.profile + " " + c.pix_fmt);
    vt::media::ClipOptions clip_options;
    clip_options.frames = 10;
    clip_options.codec = c.codec;
    clip_options.profile = c.profile;
    clip_options.pix_fmt = c.pix_fmt;
    clip_options.draw = [](int n, vt::media::Picture& pic) {
      pic.fill_rect(0, pic.height / 2, pic.width / 2, pic.height / 2, {230, 40, 20, 255});
      vt::media::frame_code_draw(pic, n);
    };
    const auto bytes = clip_bytes(clip_options);
    ASSERT_TRUE(p.build());
    ASSERT_TRUE(p.feed(bytes, 1));
    ASSERT_EQ(p.wait_eos(30000), 0);
    const auto s = vt::dispmanx::capture();
    EXPECT_EQ(vt::media::frame_code_read(s.rgb.data(), s.width, s.height, 0, 0, s.width, s.height), 9);
    struct Spot {
      int x, y;
      int r, g, b;
    } spots[] = {{s.width * 3 / 4, s.height * 3 / 4, 40, 90, 160}, {s.width / 4, s.height * 3 / 4, 230, 40, 20}};
    for (const Spot& at : spots) {
      EXPECT_NEAR(s.r(at.x, at.y), at.r, 10) << at.x << "," << at.y;
      EXPECT_NEAR(s.g(at.x, at.y), at.g, 10) << at.x << "," << at.y;
      EXPECT_NEAR(s.b(at.x, at.y), at.b, 10) << at.x << "," << at.y;
    }
    p.teardown();
  }
}

TEST_F(Pipeline, LeavingWhileFeedingFlushesAndTheStoppedClockHoldsThePicture) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 250;  // 10 s: the leave comes long before the end
  const auto bytes = clip_bytes(clip_options);
  ASSERT_TRUE(p.build());
  std::atomic<bool> stop{false};
  bool fed = false;
  std::thread feeder([&] { fed = p.feed(bytes, 1000, &stop); });
  ASSERT_TRUE(vt::omx::wait_frames_presented(5, 30s));
  stop = true;
  feeder.join();
  EXPECT_TRUE(fed);
  // Flushed and stopped: at most the frames already on their way to the renderer still show.
  const uint64_t shown = vt::omx::frames_presented();
  EXPECT_FALSE(vt::omx::wait_frames_presented(shown + 3, 500ms));
}

}  // namespace
}  // namespace vt::video::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 1;
  // A second run composes on the GPU (10-bit and 4:2:2 clips on both renderers).
  if (const char* r = std::getenv("VISTRANE_RENDER"); r && std::string(r) == "gpu")
    if (!vt::dispmanx::set_render(vt::dispmanx::Render::Gpu)) return 1;
  return RUN_ALL_TESTS();
}
