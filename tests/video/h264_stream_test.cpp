// The raw H.264 stream decoder over clips from our fixture writer: loop continuity, frame rate,
// hostile input.
#include <random>

#include "omx/h264_stream.h"
#include "video_test_util.h"

namespace vt::video::test {
namespace {

using vt::omx::H264Stream;

struct Decoded {
  std::vector<int> numbers;  // frame numbers of the pictures, in output order
  int end_marks = 0;
  bool mark_last = false;  // the last output was an end mark
  int width = 0, height = 0;
};

Decoded collect(const std::vector<H264Stream::Output>& outs) {
  Decoded d;
  for (const auto& o : outs) {
    if (o.end_of_stream) {
      ++d.end_marks;
      continue;
    }
    d.numbers.push_back(frame_number(*o.picture));
    d.width = o.picture->width;
    d.height = o.picture->height;
  }
  d.mark_last = !outs.empty() && outs.back().end_of_stream;
  return d;
}

// Feeds `bytes` `loops` times in `chunk`-byte pieces, decoding as it goes, then ends the stream.
Decoded play(H264Stream& s, const std::vector<uint8_t>& bytes, int loops, size_t chunk) {
  std::vector<H264Stream::Output> outs;
  for (int l = 0; l < loops; ++l)
    for (size_t i = 0; i < bytes.size(); i += chunk) {
      s.parse(bytes.data() + i, std::min(chunk, bytes.size() - i));
      s.decode_all(outs);
    }
  s.end_of_stream();
  s.decode_all(outs);
  return collect(outs);
}

std::vector<int> expected_numbers(int frames, int loops) {
  std::vector<int> v;
  for (int l = 0; l < loops; ++l)
    for (int n = 0; n < frames; ++n) v.push_back(n % 256);
  return v;
}

struct LoopCase {
  const char* name;
  int width, height, fps, frames, b_frames, keyint;
  bool timing_info;
  size_t chunk;
  H264Stream::Threading threading;
  int threads;
  AVRational rate;  // expected
  bool rate_from_stream;
};

class LoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopTest, ThreeLoopsContinueWithoutGapOrRepeat) {
  const LoopCase& c = GetParam();
  vt::media::ClipOptions clip_options;
  clip_options.width = c.width;
  clip_options.height = c.height;
  clip_options.fps = c.fps;
  clip_options.frames = c.frames;
  clip_options.b_frames = c.b_frames;
  clip_options.keyint = c.keyint;
  clip_options.timing_info = c.timing_info;
  const auto bytes = clip_bytes(clip_options);
  ASSERT_FALSE(bytes.empty());

  H264Stream s({c.threads, c.threading});
  ASSERT_TRUE(s.ok());
  const Decoded d = play(s, bytes, 3, c.chunk);
  EXPECT_EQ(d.numbers, expected_numbers(c.frames, 3));
  EXPECT_EQ(d.end_marks, 1);
  EXPECT_TRUE(d.mark_last);
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(av_cmp_q(s.frame_rate(), c.rate), 0) << s.frame_rate().num << "/" << s.frame_rate().den;
  EXPECT_EQ(s.frame_rate_from_stream(), c.rate_from_stream);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, LoopTest,
    ::testing::Values(
        LoopCase{"baseline_whole_file_chunks", 320, 180, 25, 30, 0, 0, true, 1 << 20, H264Stream::Threading::Frame, 0,
                 {25, 1}, true},
        LoopCase{"bframes_odd_chunks", 640, 360, 30, 40, 2, 12, true, 997, H264Stream::Threading::Frame, 4, {30, 1},
                 true},
        LoopCase{"no_timing_info_is_25fps", 320, 180, 30, 20, 0, 0, false, 4096, H264Stream::Threading::Frame, 0,
                 {25, 1}, false},
        LoopCase{"slice_threads_tiny_chunks", 176, 144, 50, 20, 0, 5, true, 7, H264Stream::Threading::Slice, 2,
                 {50, 1}, true},
        LoopCase{"single_thread_bframes_no_timing", 320, 240, 24, 25, 3, 0, false, 81920,
                 H264Stream::Threading::None, 1, {25, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H264Stream, EndOfStreamThenNewStreamAndReset) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 12;
  clip_options.b_frames = 1;
  const auto bytes = clip_bytes(clip_options);
  H264Stream s;
  ASSERT_TRUE(s.ok());

  // Two streams one after the other, each drained by its own end.
  Decoded a = play(s, bytes, 1, 4096);
  Decoded b = play(s, bytes, 1, 4096);
  EXPECT_EQ(a.numbers, expected_numbers(12, 1));
  EXPECT_EQ(b.numbers, expected_numbers(12, 1));
  EXPECT_EQ(s.pictures(), 24);

  // A reset in the middle drops what was fed; the clip fed afresh starts at its first frame.
  std::vector<H264Stream::Output> outs;
  s.parse(bytes.data(), bytes.size() / 2);
  s.reset();
  EXPECT_EQ(s.queued(), 0u);
  Decoded c = play(s, bytes, 1, 512);
  EXPECT_EQ(c.numbers, expected_numbers(12, 1));
}

TEST(H264Stream, HostileInputNeverYieldsAPicture) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> random(300000);
  for (auto& b : random) b = uint8_t(rng());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"one_byte", {0x42}},
      {"random", random},
      {"zeros", std::vector<uint8_t>(65536, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Stream s;
    ASSERT_TRUE(s.ok());
    for (size_t chunk : {size_t(81920), size_t(3)}) {
      std::vector<H264Stream::Output> outs;
      for (int loop = 0; loop < 3; ++loop) {
        for (size_t i = 0; i < c.bytes.size(); i += chunk) {
          s.parse(c.bytes.data() + i, std::min(chunk, c.bytes.size() - i));
          s.decode_all(outs);
        }
      }
      s.end_of_stream();
      s.decode_all(outs);
      ASSERT_EQ(outs.size(), 1u);
      EXPECT_TRUE(outs[0].end_of_stream);
    }
    EXPECT_EQ(s.pictures(), 0);
  }
}

TEST(H264Stream, DamagedClipsDoNotCrashAndRecover) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 10;
  const auto bytes = clip_bytes(clip_options);
  ASSERT_GT(bytes.size(), 400u);
  // Start codes followed by random units: random parameter sets may well describe small
  // pictures, which libavcodec then conceals into being; all that matters is that nothing breaks.
  std::mt19937 rng(1234);
  std::vector<uint8_t> junk_units;
  for (int i = 0; i < 20000; ++i) {
    const uint8_t nal[] = {0, 0, 0, 1, uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    junk_units.insert(junk_units.end(), std::begin(nal), std::end(nal));
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"junk_units", junk_units},
      {"first_200_bytes", {bytes.begin(), bytes.begin() + 200}},
      {"without_first_100_bytes", {bytes.begin() + 100, bytes.end()}},
      {"every_50th_byte_flipped", [&] {
         auto b = bytes;
         for (size_t i = 0; i < b.size(); i += 50) b[i] ^= 0x5A;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Stream s;
    std::vector<H264Stream::Output> outs;
    s.parse(c.bytes.data(), c.bytes.size());
    s.decode_all(outs);
    s.end_of_stream();
    s.decode_all(outs);
    for (const auto& o : outs) {
      if (!o.end_of_stream) {
        EXPECT_TRUE(o.picture->width > 0 && o.picture->width <= 8192 && o.picture->height > 0 &&
                    o.picture->height <= 8192);
      }
    }
    // The intact clip after the damage plays in full.
    const Decoded d = play(s, bytes, 1, 8192);
    EXPECT_EQ(d.numbers, expected_numbers(10, 1));
  }
}

TEST(H264Stream, LongRunWithoutBoundaryThenClip) {
  // More bytes without a start code than the parser may gather: it restarts, and the clip after
  // them still plays in full.
  vt::media::ClipOptions clip_options;
  clip_options.frames = 8;
  const auto bytes = clip_bytes(clip_options);
  H264Stream s;
  const std::vector<uint8_t> junk(1 << 20, 0xFF);
  std::vector<H264Stream::Output> outs;
  for (size_t fed = 0; fed <= H264Stream::kMaxAccessUnit + (2u << 20); fed += junk.size()) s.parse(junk.data(), junk.size());
  s.decode_all(outs);
  EXPECT_EQ(s.pictures(), 0);
  const Decoded d = play(s, bytes, 2, 4096);
  EXPECT_EQ(d.numbers, expected_numbers(8, 2));
}

TEST(H264Stream, AShortClipStalledBeforeItsFirstPictureIsPushedOutAndLoopsOn) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 3;  // fewer than the decoder's threads
  const auto bytes = clip_bytes(clip_options);
  H264Stream s({8, H264Stream::Threading::Frame});
  std::vector<H264Stream::Output> outs;
  s.parse(bytes.data(), bytes.size());
  s.decode_all(outs);
  EXPECT_TRUE(outs.empty());
  EXPECT_TRUE(s.awaiting_first_picture());
  s.finish_pending(outs);
  EXPECT_FALSE(s.awaiting_first_picture());
  // The clip fed again after the push continues the numbers with nothing lost or doubled.
  for (int loop = 0; loop < 3; ++loop) {
    s.parse(bytes.data(), bytes.size());
    s.decode_all(outs);
  }
  s.end_of_stream();
  s.decode_all(outs);
  const Decoded d = collect(outs);
  EXPECT_EQ(d.numbers, expected_numbers(3, 4));
  EXPECT_EQ(d.end_marks, 1);
}

TEST(H264Stream, PicturesLargerThanTheLimitNeverComeOut) {
  vt::media::ClipOptions clip_options;
  clip_options.width = 4160;  // 4160x2304 is just over the limit
  clip_options.height = 2304;
  clip_options.frames = 2;
  const auto bytes = clip_bytes(clip_options);
  H264Stream s;
  const Decoded d = play(s, bytes, 1, 81920);
  EXPECT_TRUE(d.numbers.empty());
  EXPECT_EQ(d.end_marks, 1);
}

TEST(ClipWriter, RefusesWhatH264CannotCarry) {
  struct Case {
    const char* name;
    int width, height, fps, frames, b_frames;
  } cases[] = {
      {"odd_width", 321, 180, 25, 5, 0},  {"too_small", 8, 8, 25, 5, 0},       {"zero_fps", 320, 180, 0, 5, 0},
      {"negative_frames", 320, 180, 25, -1, 0}, {"too_many_b_frames", 320, 180, 25, 5, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::media::ClipOptions clip_options;
    clip_options.width = c.width;
    clip_options.height = c.height;
    clip_options.fps = c.fps;
    clip_options.frames = c.frames;
    clip_options.b_frames = c.b_frames;
    std::string err;
    EXPECT_FALSE(vt::media::write_h264_clip(temp_path("refused.h264"), clip_options, &err));
    EXPECT_FALSE(err.empty());
  }
  vt::media::ClipOptions clip_options;
  std::string err;
  EXPECT_FALSE(vt::media::write_h264_clip("/nonexistent-dir/clip.h264", clip_options, &err));
  EXPECT_NE(err.find("/nonexistent-dir/clip.h264"), std::string::npos);
}

TEST(FrameCode, ReadsBackOnlyClearLevels) {
  // Drawn, blended half-way with black (a fade in progress), and on a picture at an offset.
  vt::media::Picture pic(320, 180, {40, 90, 160, 255});
  vt::media::frame_code_draw(pic, 0xA5);
  const int W = 400, H = 300, X = 50, Y = 60;
  std::vector<uint8_t> screen(size_t(W) * H * 3, 0), half(screen.size(), 0);
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 3; ++c) {
        screen[(size_t(Y + y) * W + X + x) * 3 + c] = pic.at(x, y)[c];
        half[(size_t(Y + y) * W + X + x) * 3 + c] = pic.at(x, y)[c] / 2;
      }
  EXPECT_EQ(vt::media::frame_code_read(screen.data(), W, H, X, Y, 320, 180), 0xA5);
  EXPECT_EQ(vt::media::frame_code_read(half.data(), W, H, X, Y, 320, 180), -1);
  EXPECT_EQ(vt::media::frame_code_read(screen.data(), W, H, X, Y, 4, 4), -1);
}

}  // namespace
}  // namespace vt::video::test
