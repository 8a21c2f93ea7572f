// The raw H.264 stream decoder over clips from our fixture writer: loop continuity, frame rate,
// hostile input.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "media_fixtures.h"
#include "omx/h264_stream.h"

namespace vt::video::test {
namespace {

using vt::test::clip_bytes;
using vt::test::frame_number;
using vt::test::read_file;
using vt::test::temp_path;

using vt::omx::H264Stream;

// The decoder's outputs boiled down to what the tests compare. Pictures are known by the number
// drawn into them, so a lost, doubled or swapped one shows in the list.
struct Decoded {
  std::vector<int> numbers;  // frame numbers of the pictures, in output order
  int end_marks = 0;
  bool mark_last = false;  // the last output was an end mark
  int width = 0, height = 0;
};

Decoded collect(const std::vector<H264Stream::Output>& outs) {
  Decoded d;
  for (const auto& o : outs) {
    // An end mark is handled first and its picture is not looked at. The numbers run on across it,
    // so two streams collected together give one list.
    if (o.end_of_stream) {
      ++d.end_marks;
      continue;
    }
    d.numbers.push_back(frame_number(*o.picture));
    d.width = o.picture->width;
    d.height = o.picture->height;
  }
  // Stays false for an empty list, where back() must not be called.
  d.mark_last = !outs.empty() && outs.back().end_of_stream;
  return d;
}

// Feeds `bytes` `loops` times in `chunk`-byte pieces, decoding as it goes, then ends the stream.
Decoded play(H264Stream& s, const std::vector<uint8_t>& bytes, int loops, size_t chunk) {
  // Collects over all loops. No end is signalled between them, so the decoder sees a looped clip
  // as one continuous stream.
  std::vector<H264Stream::Output> outs;
  for (int l = 0; l < loops; ++l)
    for (size_t i = 0; i < bytes.size(); i += chunk) {
      // The last piece is shorter when the size does not divide evenly. Decoding after each piece
      // gives the decoder its input bit by bit, as playback does.
      s.parse(bytes.data() + i, std::min(chunk, bytes.size() - i));
      s.decode_all(outs);
    }
  // The end brings out the pictures still held back for reordering or by threads; without it the
  // list would lack its last ones.
  s.end_of_stream();
  s.decode_all(outs);
  return collect(outs);
}

// Numbers start again at 0 with each loop and wrap at 256, the range of the drawn code: 12 frames
// and 2 loops give 0 to 11 twice.
std::vector<int> expected_numbers(int frames, int loops) {
  std::vector<int> v;
  for (int l = 0; l < loops; ++l)
    for (int n = 0; n < frames; ++n) v.push_back(n % 256);
  return v;
}

// The clip of a table row that names its fields as ClipOptions does.
template <typename Row>
vt::media::ClipOptions clip_of(const Row& c) {
  // The key frame interval and the timing flag are not set here, as some of the tables lack them.
  // A caller that needs them sets them afterwards.
  return {.width = c.width,
          .height = c.height,
          .fps = c.fps,
          .frames = c.frames,
          .b_frames = c.b_frames,
          .codec = c.codec,
          .profile = c.profile,
          .pix_fmt = c.pix_fmt,
          .draw = {}};
}

// The rows fill these fields by position, so a new field belongs at the end with a default, or
// every row has to change.
struct LoopCase {
  const char* name;
  int width, height, fps, frames, b_frames, keyint;
  bool timing_info;
  size_t chunk;
  H264Stream::Threading threading;
  int threads;
  AVRational rate;  // expected
  // Tells a 25 read from the stream apart from the 25 used when the stream gives no rate.
  bool rate_from_stream;
  const char* codec = "h264";
  const char* profile = "";
  const char* pix_fmt = "";
};

class LoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopTest, ThreeLoopsContinueWithoutGapOrRepeat) {
  const LoopCase& c = GetParam();
  vt::media::ClipOptions clip_options = clip_of(c);
  // These two are not part of what clip_of copies. Left out, the rows with their own interval or
  // without timing would test the defaults.
  clip_options.keyint = c.keyint;
  clip_options.timing_info = c.timing_info;
  const auto bytes = clip_bytes(clip_options);
  ASSERT_FALSE(bytes.empty());

  H264Stream s({c.threads, c.threading});
  ASSERT_TRUE(s.ok());
  // Three passes and a single end: the numbers must run on through both joins, and the one end
  // mark must come after the last picture.
  const Decoded d = play(s, bytes, 3, c.chunk);
  EXPECT_EQ(d.numbers, expected_numbers(c.frames, 3));
  EXPECT_EQ(d.end_marks, 1);
  EXPECT_TRUE(d.mark_last);
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  // Compares the fractions by value, so 50/2 would equal 25/1.
  EXPECT_EQ(av_cmp_q(s.frame_rate(), c.rate), 0) << s.frame_rate().num << "/" << s.frame_rate().den;
  EXPECT_EQ(s.frame_rate_from_stream(), c.rate_from_stream);
}

// Pieces of 997 and 7 bytes are there to split start codes and unit headers across calls. The rows
// without timing are encoded at 30 or 24 frames per second but expect 25, so the rate used for
// encoding cannot pass by accident.
INSTANTIATE_TEST_SUITE_P(
    Clips, LoopTest,
    ::testing::Values(
        LoopCase{"baseline_whole_file_chunks",
                 320,
                 180,
                 25,
                 30,
                 0,
                 0,
                 true,
                 1 << 20,
                 H264Stream::Threading::Frame,
                 0,
                 {25, 1},
                 true},
        LoopCase{
            "bframes_odd_chunks", 640, 360, 30, 40, 2, 12, true, 997, H264Stream::Threading::Frame, 4, {30, 1}, true},
        LoopCase{"no_timing_info_is_25fps",
                 320,
                 180,
                 30,
                 20,
                 0,
                 0,
                 false,
                 4096,
                 H264Stream::Threading::Frame,
                 0,
                 {25, 1},
                 false},
        LoopCase{"slice_threads_tiny_chunks",
                 176,
                 144,
                 50,
                 20,
                 0,
                 5,
                 true,
                 7,
                 H264Stream::Threading::Slice,
                 2,
                 {50, 1},
                 true},
        LoopCase{"single_thread_bframes_no_timing",
                 320,
                 240,
                 24,
                 25,
                 3,
                 0,
                 false,
                 81920,
                 H264Stream::Threading::None,
                 1,
                 {25, 1},
                 false},
        LoopCase{"h264_high_bframes",
                 640,
                 360,
                 30,
                 40,
                 2,
                 12,
                 true,
                 4096,
                 H264Stream::Threading::Frame,
                 4,
                 {30, 1},
                 true,
                 "h264",
                 "high"},
        LoopCase{"h264_high422_10bit",
                 320,
                 180,
                 50,
                 30,
                 2,
                 10,
                 true,
                 997,
                 H264Stream::Threading::Frame,
                 3,
                 {50, 1},
                 true,
                 "h264",
                 "high422",
                 "yuv422p10le"},
        LoopCase{"hevc_main_bframes_odd_chunks",
                 640,
                 360,
                 30,
                 40,
                 2,
                 12,
                 true,
                 997,
                 H264Stream::Threading::Frame,
                 4,
                 {30, 1},
                 true,
                 "hevc"},
        LoopCase{"hevc_main10_no_timing_is_25fps",
                 320,
                 180,
                 30,
                 20,
                 0,
                 10,
                 false,
                 4096,
                 H264Stream::Threading::Frame,
                 0,
                 {25, 1},
                 false,
                 "hevc",
                 "main10",
                 "yuv420p10le"},
        LoopCase{"hevc_slice_threads_tiny_chunks",
                 176,
                 144,
                 24,
                 20,
                 0,
                 5,
                 true,
                 7,
                 H264Stream::Threading::Slice,
                 2,
                 {24, 1},
                 true,
                 "hevc"}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe is first called directly on byte buffers, then through a stream decoder that meets
// junk, HEVC and H.264 one after the other.
TEST(StreamCodec, RecognisedFromTheFirstUnits) {
  auto clip = [](const char* codec) {
    vt::media::ClipOptions clip_options;
    clip_options.codec = codec;
    clip_options.frames = 2;
    return clip_bytes(clip_options);
  };
  const auto avc = clip("h264"), hevc = clip("hevc");
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> random(70000);
  for (auto& b : random) b = uint8_t(rng());
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A four-byte start code, then a header whose low five bits are 9, the H.264 access unit
  // delimiter.
  const std::vector<uint8_t> avc_aud = {0, 0, 0, 1, 0x09, 0xF0};
  // `complete` says that no more bytes will follow. Unknown asks for more and Neither is final, so
  // the same random bytes are Unknown while the stream is open and Neither once it has ended.
  // Reaching the probe limit also ends the search, but an empty stream stays Unknown. An HEVC unit
  // header has two bytes: start code plus header, 6 bytes, is enough, while a lone 0x40 is not.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool complete;
    vt::omx::StreamCodec codec;
  } cases[] = {
      {"h264_clip", avc, false, vt::omx::StreamCodec::H264},
      {"hevc_clip", hevc, false, vt::omx::StreamCodec::Hevc},
      {"h264_from_its_access_unit_delimiter", avc_aud, false, vt::omx::StreamCodec::H264},
      {"hevc_after_junk", cat(random, hevc), false, vt::omx::StreamCodec::Hevc},
      {"hevc_first_unit_header_only", {hevc.begin(), hevc.begin() + 6}, false, vt::omx::StreamCodec::Hevc},
      {"start_code_without_header_yet", {0, 0, 0, 1, 0x40}, false, vt::omx::StreamCodec::Unknown},
      {"random_so_far", random, false, vt::omx::StreamCodec::Unknown},
      {"random_to_its_end", random, true, vt::omx::StreamCodec::Neither},
      {"random_beyond_the_limit", std::vector<uint8_t>(vt::omx::kProbeLimit, 0xFF), false,
       vt::omx::StreamCodec::Neither},
      {"no_bytes_at_all", {}, true, vt::omx::StreamCodec::Unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vt::omx::detect_codec(c.bytes.data(), c.bytes.size(), c.complete), c.codec) << c.name;

  // The stream decoder: a new stream after an end is recognised afresh, so junk first does not
  // keep a clip of the other codec from playing.
  H264Stream s;
  s.parse(random.data(), random.size());
  // The end settles the question for the junk; it also lets the next bytes be probed anew.
  s.end_of_stream();
  std::vector<H264Stream::Output> outs;
  s.decode_all(outs);
  EXPECT_EQ(s.codec(), vt::omx::StreamCodec::Neither);
  // Two frames in two loops must give 0, 1, 0, 1, with nothing lost to the probing.
  const Decoded a = play(s, hevc, 2, 999);
  EXPECT_EQ(s.codec(), vt::omx::StreamCodec::Hevc);
  EXPECT_EQ(a.numbers, expected_numbers(2, 2));
  const Decoded b = play(s, avc, 1, 999);
  // Changing the codec again needs no reset, because play ended the HEVC stream.
  EXPECT_EQ(s.codec(), vt::omx::StreamCodec::H264);
  EXPECT_EQ(b.numbers, expected_numbers(2, 1));
}

TEST(H264Stream, EndOfStreamThenNewStreamAndReset) {
  vt::media::ClipOptions clip_options;
  clip_options.frames = 12;
  // Reordering makes the decoder hold pictures back, so each end has something to bring out.
  clip_options.b_frames = 1;
  const auto bytes = clip_bytes(clip_options);
  H264Stream s;
  ASSERT_TRUE(s.ok());

  // Two streams one after the other, each drained by its own end.
  Decoded a = play(s, bytes, 1, 4096);
  Decoded b = play(s, bytes, 1, 4096);
  EXPECT_EQ(a.numbers, expected_numbers(12, 1));
  EXPECT_EQ(b.numbers, expected_numbers(12, 1));
  // The counter runs on over an end of stream: 12 pictures from each of the two.
  EXPECT_EQ(s.pictures(), 24);

  // A reset in the middle drops what was fed; the clip fed afresh starts at its first frame.
  std::vector<H264Stream::Output> outs;
  // Half the clip is parsed but not decoded, so the reset meets units still waiting as well as an
  // unfinished one.
  s.parse(bytes.data(), bytes.size() / 2);
  s.reset();
  EXPECT_EQ(s.queued(), 0u);
  // A leftover from the first half would appear as an extra picture or spoil the start of this
  // list.
  Decoded c = play(s, bytes, 1, 512);
  EXPECT_EQ(c.numbers, expected_numbers(12, 1));
}

// Bytes that hold no stream must give no picture and still exactly one end mark, since whoever
// waits for the end would otherwise wait on.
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
    // The same decoder takes both piece sizes, so the second round also shows that it works on
    // after an end. The output list is new for each round, which is why one mark is expected and
    // not two.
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
  // The cases below cut off 200 and 100 bytes, so the clip must be long enough to leave something
  // of it on both sides.
  ASSERT_GT(bytes.size(), 400u);
  // Start codes followed by random units: random parameter sets may well describe small
  // pictures, which libavcodec then conceals into being; all that matters is that nothing breaks.
  std::mt19937 rng(1234);
  std::vector<uint8_t> junk_units;
  for (int i = 0; i < 20000; ++i) {
    // Four bytes of start code and three random ones, the first of which is read as the unit's
    // header.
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
      {"every_50th_byte_flipped",
       [&] {
         auto b = bytes;
         // Flips bytes 0, 50, 100 and so on, wherever they fall: start codes, parameter sets and
         // slice data alike.
         for (size_t i = 0; i < b.size(); i += 50) b[i] ^= 0x5A;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Stream s;
    std::vector<H264Stream::Output> outs;
    // The damaged bytes go in as one piece and are ended, so the intact clip below starts a new
    // stream on a decoder that has seen the damage.
    s.parse(c.bytes.data(), c.bytes.size());
    s.decode_all(outs);
    s.end_of_stream();
    s.decode_all(outs);
    for (const auto& o : outs) {
      if (!o.end_of_stream) {
        // What the damage produces is not fixed, so the pictures are held only to a sane size, not
        // to a number or a count.
        EXPECT_TRUE(o.picture->width > 0 && o.picture->width <= 8192 && o.picture->height > 0 &&
                    o.picture->height <= 8192);
      }
    }
    // The intact clip after the damage plays in full.
    const Decoded d = play(s, bytes, 1, 8192);
    EXPECT_EQ(d.numbers, expected_numbers(10, 1));
  }
}

// Flips three bytes inside the slice data of every NAL unit of `type` (after its header bytes).
void damage_units(std::vector<uint8_t>& b, int type) {
  // Going on while i + 3 is inside the buffer keeps the header byte readable.
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    // Looks for the three-byte start code, which is also the tail of the four-byte one. The low
    // five bits of the byte after it are the H.264 unit type; HEVC keeps its type elsewhere, so
    // this works for H.264 clips alone.
    if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == type)) continue;
    // Moves to the next start code, or to three bytes before the end of the buffer when there is
    // none.
    size_t end = i + 4;
    while (end + 3 < b.size() && !(b[end] == 0 && b[end + 1] == 0 && b[end + 2] == 1)) ++end;
    const size_t body = i + 3, n = end - body;
    // Shorter units are left alone, so that the three places stay clear of the header and inside
    // the unit. A unit of 100 bytes is hit at 20, 50 and 90.
    if (n < 40) continue;
    for (size_t at : {body + 20, body + n / 2, end - 10}) b[at] ^= 0x55;
    // The loop's own step then lands on the next start code.
    i = end - 1;
  }
}

TEST(H264Stream, AFewDamagedBytesStillShowConcealedPictures) {
  // libavcodec conceals the damage; those pictures are shown rather than dropped, even when the
  // stream's first picture is one of them or every picture is (an intra-only clip).
  struct Case {
    const char* name;
    int keyint;
  } cases[] = {{"damaged_keyframe_then_clean_pictures", 100}, {"intra_only_every_picture_damaged", 1}};
  // An interval of 100 leaves the 20-frame clip with one key frame, its first; an interval of 1
  // makes each picture a key frame.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::media::ClipOptions clip_options;
    clip_options.frames = 20;
    clip_options.keyint = c.keyint;
    auto bytes = clip_bytes(clip_options);
    // Type 5 is a slice of an H.264 key picture (IDR), so the parameter sets stay whole and the
    // decoder can still set itself up.
    damage_units(bytes, 5);
    for (int loops : {1, 2}) {
      SCOPED_TRACE(loops);
      H264Stream s;
      const Decoded d = play(s, bytes, loops, 4096);
      // The count is compared and not the numbers, because a concealed picture need not show its
      // number clearly.
      EXPECT_EQ(d.numbers.size(), size_t(20 * loops));
      EXPECT_EQ(d.width, 320);
      EXPECT_EQ(d.end_marks, 1);
    }
  }
}

TEST(H264Stream, LongRunWithoutBoundaryThenClip) {
  // More bytes without a start code than the parser may gather: it restarts, and the clip after
  // them still plays in full. The clip first, so the junk reaches the parser of its codec.
  vt::media::ClipOptions clip_options;
  clip_options.frames = 8;
  const auto bytes = clip_bytes(clip_options);
  H264Stream s;
  // A run of 0xFF holds no zero byte, so no start code can turn up in it or where two pieces meet.
  const std::vector<uint8_t> junk(1 << 20, 0xFF);
  std::vector<H264Stream::Output> outs;
  s.parse(bytes.data(), bytes.size());
  s.decode_all(outs);
  // Taken after the first clip is decoded, so that the check below measures the junk alone.
  const int64_t before = s.pictures();
  // Feeds at least 2 MiB beyond the limit, so the parser must have given up gathering at some
  // point.
  for (size_t fed = 0; fed <= H264Stream::kMaxAccessUnit + (2u << 20); fed += junk.size())
    s.parse(junk.data(), junk.size());
  s.decode_all(outs);
  EXPECT_EQ(s.pictures(), before);
  // What the decoder's threads still held of the first clip comes first; the clip after the junk
  // is whole.
  const Decoded d = play(s, bytes, 2, 4096);
  // The first clip may still add pictures at the front, in a number that depends on the threads.
  // Therefore the last 16 are compared: two loops of 8 frames.
  ASSERT_GE(d.numbers.size(), 16u);
  EXPECT_EQ(std::vector<int>(d.numbers.end() - 16, d.numbers.end()), expected_numbers(8, 2));
}

// Frame threads give out a picture only after more units have come in. With 8 threads and 3 units
// nothing appears, and a player waiting for its first picture would stay dark until the clip is
// pushed out.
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
  // Brings out what the decoder holds without ending the stream: no end mark is added, and more
  // bytes may follow.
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
  // Four passes: the one pushed out and the three fed after it.
  EXPECT_EQ(d.numbers, expected_numbers(3, 4));
  EXPECT_EQ(d.end_marks, 1);
}

// A picture above the size limit is dropped for both codecs, yet the stream still ends in the
// normal way with its one mark.
TEST(H264Stream, PicturesLargerThanTheLimitNeverComeOut) {
  for (const char* codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    vt::media::ClipOptions clip_options;
    clip_options.width = 4160;  // 4160x2304 is just over the limit
    clip_options.height = 2304;
    clip_options.frames = 2;
    clip_options.codec = codec;
    const auto bytes = clip_bytes(clip_options);
    H264Stream s;
    const Decoded d = play(s, bytes, 1, 81920);
    EXPECT_TRUE(d.numbers.empty());
    EXPECT_EQ(d.end_marks, 1);
  }
}

// A cue's first picture: with the first unit decoded on its own, a reordering stream's picture is
// out after that one unit, however many the frame threads and the reordering would hold back, and
// every picture still comes once, in order, over loops and a second stream (also where the stream
// cannot reorder and nothing is done).
TEST(H264Stream, FirstPictureAloneComesAfterOneUnitAndNothingDoubles) {
  // The rows differ in whether the stream can reorder and whether frame threads add their own
  // delay, the two causes of a late first picture.
  struct Case {
    const char* name;
    const char* codec;
    int b_frames, threads;
  };
  const Case cases[] = {{"h264 B-frames, 4 threads", "h264", 2, 4},
                        {"h264 baseline, 2 threads", "h264", 0, 2},
                        {"hevc, 3 threads", "hevc", 0, 3},
                        {"h264 B-frames, no frame threads", "h264", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::media::ClipOptions clip_options;
    clip_options.frames = 16;
    clip_options.b_frames = c.b_frames;
    clip_options.keyint = 8;
    clip_options.codec = c.codec;
    const auto bytes = clip_bytes(clip_options);
    // Frame threading is asked for only with more than one thread.
    H264Stream s({c.threads, c.threads > 1 ? H264Stream::Threading::Frame : H264Stream::Threading::None});
    // Set before any bytes go in, because it concerns how the first unit is decoded.
    s.set_first_picture_alone(true);
    std::vector<H264Stream::Output> outs;
    s.parse(bytes.data(), bytes.size());
    // With further units still waiting, a picture after the next call must come from the first
    // unit alone.
    ASSERT_GT(s.queued(), 1u);
    ASSERT_TRUE(s.decode_next(outs));
    // The baseline row is left out, as its stream cannot reorder and gets no special treatment;
    // its pictures are checked in the full list below.
    if (c.b_frames > 0 || std::string(c.codec) == "hevc") {  // streams that reorder
      ASSERT_EQ(outs.size(), 1u);
      EXPECT_EQ(frame_number(*outs[0].picture), 0);
    }
    // Takes up the rest of the first pass. If decoding the first unit on its own had left a copy
    // behind, frame 0 would appear twice.
    s.decode_all(outs);
    s.parse(bytes.data(), bytes.size());  // a loop: the stream goes on
    s.end_of_stream();
    s.decode_all(outs);
    s.parse(bytes.data(), bytes.size());  // a new stream after the end
    s.end_of_stream();
    s.decode_all(outs);
    const Decoded d = collect(outs);
    // First pass, loop and second stream give 16 pictures each; the two ends give two marks.
    EXPECT_EQ(d.numbers, expected_numbers(16, 3));
    EXPECT_EQ(d.end_marks, 2);
  }
}

// The hardware decoder's choice and fall-back, with libavcodec's software decoder standing in for
// the hardware one (this machine has no V4L2 decoder): a missing device means software without a
// word; a failure mid-stream hands over to software with one line, and every picture still comes
// out once, in order, over a loop of the clip.
TEST(HardwareDecoder, ChoiceAndFallBackKeepEveryPicture) {
  struct Case {
    const char* name;
    const char* codec;
    bool device;       // the stand-in opens
    int fail_at_unit;  // 0: never
    bool hardware_after;
    int lines;  // on standard error
  };
  // The clip has 20 units with a key frame at least every 6. Unit 9 therefore falls inside a
  // group, where software cannot simply start afresh, and unit 27 lies in the second pass.
  const Case cases[] = {
      {"no device", "h264", false, 0, false, 0},
      {"hardware throughout", "h264", true, 0, true, 0},
      {"fails at the first unit", "h264", true, 1, false, 1},
      {"fails between key frames", "h264", true, 9, false, 1},
      {"fails in the loop", "h264", true, 27, false, 1},
      {"hevc fails mid-stream", "hevc", true, 9, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::media::ClipOptions clip_options;
    clip_options.frames = 20;
    clip_options.b_frames = 1;
    clip_options.keyint = 6;
    clip_options.codec = c.codec;
    const auto bytes = clip_bytes(clip_options);
    // Counts the successful openings, to show later that the device is not opened again after a
    // failure.
    int opened = 0;
    H264Stream::Hardware hw;
    hw.open = [&](int id) -> AVCodecContext* {
      // Null is how the opener reports that there is no device; the stream then uses software from
      // the start.
      if (!c.device) return nullptr;
      const AVCodec* d = avcodec_find_decoder(AVCodecID(id));
      AVCodecContext* ctx = avcodec_alloc_context3(d);
      // Freeing also sets the pointer to null, so a failed opening is returned as "no device" and
      // not counted.
      if (avcodec_open2(ctx, d, nullptr) < 0) avcodec_free_context(&ctx);
      opened += ctx != nullptr;
      return ctx;
    };
    // Makes the stream treat this unit as a hardware failure, counted from 1 over both passes.
    hw.fail_at_unit = c.fail_at_unit;
    H264Stream s({2, H264Stream::Threading::Frame}, hw);
    // Starts after the stream is built, so the lines counted are those written while decoding.
    testing::internal::CaptureStderr();
    std::vector<H264Stream::Output> outs;
    for (int loop = 0; loop < 2; ++loop)
      for (size_t i = 0; i < bytes.size(); i += 1500) {
        s.parse(bytes.data() + i, std::min<size_t>(1500, bytes.size() - i));
        s.decode_all(outs);
      }
    s.end_of_stream();
    s.decode_all(outs);
    const std::string err = testing::internal::GetCapturedStderr();
    // A picture lost or repeated at the hand-over would break this list, since both passes must be
    // complete and in order.
    EXPECT_EQ(collect(outs).numbers, expected_numbers(20, 2));
    EXPECT_EQ(s.hardware(), c.hardware_after);
    // One opening in all, even in the rows that fail: the loop goes on in software.
    EXPECT_EQ(opened, c.device ? 1 : 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.lines) << err;
    if (c.lines) {
      EXPECT_NE(err.find("video_decode: the hardware decoder failed mid-stream"), std::string::npos) << err;
    }
  }
}

// Where there is no V4L2 decoder or VAAPI render node (no device nodes, or nodes that are not
// devices), none is opened.
TEST(HardwareDecoder, NoDeviceNoHardwareDecoder) {
  const std::string dir = temp_path("fake-dev");
  std::filesystem::create_directories(dir);
  // A regular file with the name of a video node, so a search that went by name alone would list
  // it.
  std::ofstream(dir + "/video10") << "not a device";
  EXPECT_TRUE(vt::omx::v4l2_m2m_devices(dir).empty());
  // With an empty device list the opener must return null and not look for nodes itself.
  EXPECT_EQ(vt::omx::open_v4l2m2m(AV_CODEC_ID_H264, {}), nullptr);
  EXPECT_TRUE(vt::omx::dri_render_nodes(dir).empty());
  EXPECT_EQ(vt::omx::open_vaapi(AV_CODEC_ID_H264, {}), nullptr);
  EXPECT_EQ(vt::omx::open_vaapi(AV_CODEC_ID_H264, {dir + "/video10"}), nullptr) << "not a render node";
  std::filesystem::remove_all(dir);
}

TEST(ClipWriter, RefusesWhatH264CannotCarry) {
  struct Case {
    const char* name;
    int width, height, fps, frames, b_frames;
    const char* codec = "h264";
    const char* profile = "";
    const char* pix_fmt = "";
  } cases[] = {
      {"odd_width", 321, 180, 25, 5, 0},
      {"too_small", 8, 8, 25, 5, 0},
      {"zero_fps", 320, 180, 0, 5, 0},
      {"negative_frames", 320, 180, 25, -1, 0},
      {"too_many_b_frames", 320, 180, 25, 5, 17},
      {"unknown_codec", 320, 180, 25, 5, 0, "vp9"},
      {"hevc_with_h264_profile", 320, 180, 25, 5, 0, "hevc", "high"},
      {"h264_with_hevc_profile", 320, 180, 25, 5, 0, "h264", "main10"},
      {"baseline_with_b_frames", 320, 180, 25, 5, 2, "h264", "baseline"},
      {"unknown_pixel_format", 320, 180, 25, 5, 0, "h264", "", "yuv9000p"},
      {"pixel_format_the_encoder_lacks", 320, 180, 25, 5, 0, "h264", "", "rgb24"},
      {"odd_width_in_422", 321, 180, 25, 5, 0, "hevc", "", "yuv422p10le"},
      {"baseline_cannot_carry_10_bits", 320, 180, 25, 5, 0, "h264", "baseline", "yuv420p10le"},
  };
  // Each row must be refused with a message. The rows range from sizes and rates no clip can have
  // to a codec, profile and pixel format that do not go together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vt::media::ClipOptions clip_options = clip_of(c);
    std::string err;
    EXPECT_FALSE(vt::media::write_h264_clip(temp_path("refused.h264"), clip_options, &err));
    EXPECT_FALSE(err.empty());
  }
  // The defaults are valid, so here the path is the one thing that can fail, and the message has
  // to name it.
  vt::media::ClipOptions clip_options;
  std::string err;
  EXPECT_FALSE(vt::media::write_h264_clip("/nonexistent-dir/clip.h264", clip_options, &err));
  EXPECT_NE(err.find("/nonexistent-dir/clip.h264"), std::string::npos);
}

// What libavcodec alone makes of a written clip file.
struct Probed {
  // The starting values mean "not found": no profile is -1, and a rate with numerator 0 is what a
  // stream without timing gives.
  int profile_idc = -1;
  std::string pix_fmt;
  AVRational rate{0, 1};
  std::vector<int> numbers;
  int b_pictures = 0;
};

// Uses libavcodec directly instead of H264Stream, so a mistake in the stream decoder cannot hide
// one in the clip writer.
Probed probe_clip(const std::vector<uint8_t>& bytes, AVCodecID id) {
  Probed p;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(id);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  if (!ctx || !parser || !pkt || !f || avcodec_open2(ctx, codec, nullptr) < 0) {
    ADD_FAILURE() << "decoder";
    return p;
  }
  // Takes out all the pictures that are ready, as one packet can release several or none. The
  // frame is reused, so it is released after each one.
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, f) == 0) {
      p.numbers.push_back(frame_number(*f));
      p.b_pictures += f->pict_type == AV_PICTURE_TYPE_B;
      p.pix_fmt = av_get_pix_fmt_name(AVPixelFormat(f->format));
      av_frame_unref(f);
    }
  };
  // libavcodec may read past the end of its input, so the copy gets zeroed padding. `left` counts
  // the real bytes only.
  std::vector<uint8_t> padded(bytes);
  padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t* data = padded.data();
  size_t left = bytes.size();
  // Once the data is used up, the parser is called with size 0 until it has nothing more. It
  // cannot know that a unit is complete until the next one begins, so the last picture comes out
  // of such an empty call.
  for (bool flushing = false;;) {
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser, ctx, &out, &out_size, data, int(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= size_t(used);
    if (out_size > 0) {
      // The parser's output belongs to the parser, so it is copied into a packet of its own, which
      // is allocated with the padding the decoder needs.
      av_new_packet(pkt, out_size);
      std::copy(out, out + out_size, pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      receive();
    }
    // Ends only after a call that had no input and gave no output; stopping as soon as the data
    // ran out would lose the last unit.
    if (left == 0 && out_size == 0 && flushing) break;
    flushing = left == 0;
  }
  // A null packet starts draining, which releases the pictures held back for reordering.
  avcodec_send_packet(ctx, nullptr);
  receive();
  // Profile number as coded, without libavcodec's constraint flags.
  p.profile_idc = ctx->profile & 0xFF;
  p.rate = ctx->framerate;
  av_frame_free(&f);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return p;
}

TEST(ClipWriter, CodecsProfilesAndPixelFormatsAsAsked) {
  // An empty profile or pixel format leaves the choice to the writer. The first two rows show the
  // outcome for H.264: baseline, 66, without B-frames and main, 77, with them.
  struct Case {
    const char* name;
    const char* codec;
    const char* profile;
    const char* pix_fmt;
    int b_frames;
    bool timing_info;
    AVCodecID id;
    int profile_idc;  // as coded in the sequence parameters
    const char* decoded_fmt;
  } cases[] = {
      {"h264_default_baseline", "h264", "", "", 0, true, AV_CODEC_ID_H264, 66, "yuv420p"},
      {"h264_default_bframes_main", "h264", "", "", 2, true, AV_CODEC_ID_H264, 77, "yuv420p"},
      {"h264_high_bframes", "h264", "high", "", 2, true, AV_CODEC_ID_H264, 100, "yuv420p"},
      {"h264_high10", "h264", "high10", "yuv420p10le", 0, true, AV_CODEC_ID_H264, 110, "yuv420p10le"},
      {"h264_high422_10bit", "h264", "high422", "yuv422p10le", 2, true, AV_CODEC_ID_H264, 122, "yuv422p10le"},
      {"h264_444_picked_by_x264", "h264", "", "yuv444p", 0, true, AV_CODEC_ID_H264, 244, "yuv444p"},
      {"hevc_main", "hevc", "", "", 0, true, AV_CODEC_ID_HEVC, 1, "yuv420p"},
      {"hevc_main_bframes_no_timing", "hevc", "main", "", 2, false, AV_CODEC_ID_HEVC, 1, "yuv420p"},
      {"hevc_main10", "hevc", "main10", "yuv420p10le", 0, true, AV_CODEC_ID_HEVC, 2, "yuv420p10le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::media::ClipOptions clip_options;
    clip_options.codec = c.codec;
    clip_options.profile = c.profile;
    clip_options.pix_fmt = c.pix_fmt;
    clip_options.b_frames = c.b_frames;
    clip_options.timing_info = c.timing_info;
    clip_options.fps = 30;
    clip_options.frames = 12;
    clip_options.keyint = 6;  // parameter sets again mid-clip
    const Probed p = probe_clip(clip_bytes(clip_options), c.id);
    EXPECT_EQ(p.profile_idc, c.profile_idc);
    EXPECT_EQ(p.pix_fmt, c.decoded_fmt);
    EXPECT_EQ(p.numbers, expected_numbers(12, 1));
    // Checks the coded picture types themselves, since the frame numbers come out in the same
    // order with or without B-frames.
    EXPECT_EQ(p.b_pictures > 0, c.b_frames > 0) << p.b_pictures;
    if (c.timing_info)
      EXPECT_EQ(av_cmp_q(p.rate, AVRational{30, 1}), 0) << p.rate.num << "/" << p.rate.den;
    else
      EXPECT_EQ(p.rate.num, 0) << p.rate.num << "/" << p.rate.den;
  }
}

TEST(FrameCode, ReadsBackOnlyClearLevels) {
  // Drawn, blended half-way with black (a fade in progress), and on a picture at an offset.
  vt::media::Picture pic(320, 180, {40, 90, 160, 255});
  // 0xA5 is 10100101 in binary, so a read-back of all ones, all zeros or inverted bits would not
  // match.
  vt::media::frame_code_draw(pic, 0xA5);
  // The picture ends at column 370 and row 240, so it lies wholly inside the 400 by 300 screen and
  // away from its corner.
  const int W = 400, H = 300, X = 50, Y = 60;
  std::vector<uint8_t> screen(size_t(W) * H * 3, 0), half(screen.size(), 0);
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 3; ++c) {
        // The screen has three bytes per pixel and no alpha: picture pixel (0, 0) goes to row 60,
        // column 50, or byte (60 * 400 + 50) * 3.
        screen[(size_t(Y + y) * W + X + x) * 3 + c] = pic.at(x, y)[c];
        half[(size_t(Y + y) * W + X + x) * 3 + c] = pic.at(x, y)[c] / 2;
      }
  EXPECT_EQ(vt::media::frame_code_read(screen.data(), W, H, X, Y, 320, 180), 0xA5);
  // Half brightness is neither clearly light nor clearly dark, so the reader answers -1 instead of
  // guessing a number that a fade might have bent.
  EXPECT_EQ(vt::media::frame_code_read(half.data(), W, H, X, Y, 320, 180), -1);
  // An area of 4 by 4 pixels is too small to hold the code and gives the same -1.
  EXPECT_EQ(vt::media::frame_code_read(screen.data(), W, H, X, Y, 4, 4), -1);
}

}  // namespace
}  // namespace vt::video::test
