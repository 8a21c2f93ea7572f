// Raw H.264 or HEVC byte-stream decoder on libavcodec. The codec is recognised from the stream's
// first NAL units (Annex B, no container); then libavcodec's parser cuts the bytes into access
// units as they come and its decoder turns them into pictures. Bytes fed after the end of the file
// simply continue the stream, so feeding the file's start again loops it without a flush or a gap.
//
// Threads: one object is used by one thread at a time (the video_decode worker); libavcodec runs
// its own decoding threads inside. Ownership: pictures are reference-counted AVFrames that stay
// valid after later calls and after the object is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;

namespace vt::omx {

using AVFramePtr = std::shared_ptr<AVFrame>;

// What the first NAL units of a byte stream say it is. Unknown: too few bytes to tell yet.
enum class StreamCodec { Unknown, H264, Hevc, Neither };
// Looks at the NAL unit headers of `data` (start codes from offset `from` on) for a parameter set
// or access unit delimiter that only one of the two codecs has. `complete`: no more bytes follow,
// so a stream of some bytes still undecided is neither (one of none stays unknown). Also neither
// once `size` reaches kProbeLimit undecided.
StreamCodec detect_codec(const uint8_t* data, size_t size, bool complete, size_t from = 0);
constexpr size_t kProbeLimit = 1u << 20;

// V4L2 memory-to-memory devices (decoders) among `dir`'s video0..video63: the ones whose
// capabilities say so. Any thread.
std::vector<std::string> v4l2_m2m_devices(const std::string& dir = "/dev");
// libavcodec's V4L2 decoder for `codec` (h264_v4l2m2m, hevc_v4l2m2m), opened, when `devices` is
// not empty and libavcodec has it; null otherwise or when it does not open (the caller owns the
// context and frees it with avcodec_free_context). Any thread.
AVCodecContext* open_v4l2m2m(int codec_id, const std::vector<std::string>& devices);
// DRM render nodes (renderD128..135) under `dir` that this process may open. Any thread.
std::vector<std::string> dri_render_nodes(const std::string& dir = "/dev");
// libavcodec's own decoder for `codec` with the VAAPI hwaccel on the first of `render_nodes`,
// opened (its pictures are copied to memory as they come out); null when there is none or VAAPI
// does not start there. As above.
AVCodecContext* open_vaapi(int codec_id, const std::vector<std::string>& render_nodes);

class H264Stream {
 public:
  enum class Threading { Frame, Slice, None };
  struct Options {
    int threads = 0;  // 0: libavcodec's own choice (cores + 1, at most 16)
    Threading threading = Threading::Frame;
  };
  // The hardware decoder tried before the software one.
  struct Hardware {
    // Opens one for an AVCodecID (the caller owns the context), or null where none opens here.
    // Null function: none is tried (software only).
    std::function<AVCodecContext*(int codec_id)> open;
    // Fault injection (tests): the hardware decoder fails at its Nth access unit (0: never).
    int fail_at_unit = 0;
  };
  // open_v4l2m2m() with this machine's V4L2 decoders, else open_vaapi() (tried once per stream's
  // codec).
  static Hardware this_machine();
  // One result of decode_next(): a picture, or the end-of-stream mark after the last picture.
  struct Output {
    AVFramePtr picture;
    bool end_of_stream = false;
  };

  H264Stream();
  explicit H264Stream(const Options& options);
  H264Stream(const Options& options, Hardware hardware);
  ~H264Stream();
  H264Stream(const H264Stream&) = delete;
  H264Stream& operator=(const H264Stream&) = delete;

  // Whether libavcodec has both decoders; every other call is a no-op when it has not.
  bool ok() const { return ok_; }
  // The codec of the current stream: Unknown until its first NAL units tell, Neither when they
  // did not within kProbeLimit bytes or by its end (an unplayable stream; its bytes are dropped
  // until a recognisable start comes).
  StreamCodec codec() const { return codec_; }

  // Cuts `size` bytes into access units, which queue until decode_next(). The bytes are copied.
  void parse(const uint8_t* data, size_t size);
  // The end of the stream: the parser's last access unit and a drain mark are queued. Bytes
  // parsed afterwards start a new stream.
  void end_of_stream();
  // Access units (and end marks) waiting for decode_next().
  size_t queued() const { return queue_.size(); }

  // Decodes the next queued access unit (or drains the decoder at an end mark), appending what it
  // yields to `out` in presentation order. Pictures whose damage libavcodec concealed are given
  // out; ones built on a broken bitstream or missing references only once a picture has come out
  // (they must not announce a format). Result: false when nothing was queued.
  bool decode_next(std::vector<Output>& out);
  // decode_next() until the queue is empty.
  void decode_all(std::vector<Output>& out);

  // Drops queued data, the parser's partial access unit and the pictures inside the decoder.
  void reset();

  // Bytes of the current stream (since construction, the last end or reset) went in and no
  // picture came out yet. A frame-threaded decoder gives its first picture only once about as many
  // access units as it has threads are in, and the parser keeps the last unit until the next one
  // starts, so a short clip can stall here.
  bool awaiting_first_picture() const { return stream_bytes_ > 0 && stream_pictures_ == 0; }
  // Pushes out what the parser and the decoder hold, as at an end of stream but without an end
  // mark; bytes parsed afterwards start a new stream (a clip's start, when it loops).
  void finish_pending(std::vector<Output>& out);

  // The stream's frame rate from its sequence parameters (VUI timing) once a picture has been
  // decoded; 25/1 when the stream has none or none is known yet.
  AVRational frame_rate() const { return frame_rate_; }
  bool frame_rate_from_stream() const { return rate_from_stream_; }
  // Pictures the decoder holds back before it gives one out: its frame threads and the stream's
  // reordering delay (known once pictures have been decoded).
  int delay_frames() const;
  // Pictures decoded since construction.
  int64_t pictures() const { return pictures_; }
  // With `alone`, a stream's first key unit is also decoded on a context of its own when the
  // stream can reorder (HEVC, H.264 above Baseline), so the first picture comes out as soon as
  // that one unit is decoded (a cue's first picture) instead of after the reordering delay; the
  // decoder's own copy is left out. Costs one extra decode of that unit. Off by default.
  void set_first_picture_alone(bool alone) { first_alone_ = alone; }
  // Whether the current decoder is the hardware one. A hardware decoder that fails to open, or
  // fails mid-stream, gives way to the software one with one line on standard error; mid-stream,
  // the units since the last key frame are decoded again, so pictures keep coming without a gap
  // or a repeat.
  bool hardware() const { return hardware_; }

  // Longest run of bytes without an access-unit boundary before the parser is restarted: a
  // hostile stream must not grow the parser's buffer without end.
  static constexpr size_t kMaxAccessUnit = 32u << 20;
  // Largest picture decoded (4096x2304, enough for UHD and DCI 4K): with the frames in flight a
  // stream declaring a huge size would otherwise take gigabytes. Larger pictures never come out.
  static constexpr int kMaxPixels = 4096 * 2304;

 private:
  struct Item {
    AVPacket* packet = nullptr;  // null: end mark
  };
  bool open(StreamCodec codec);
  void recognise(bool complete);
  void parse_units(const uint8_t* data, size_t size);
  void open_parser();
  void push_packet(const uint8_t* data, int size);
  void receive(std::vector<Output>& out);
  void note_rate(const AVCodecContext* from);
  bool holds_back() const;
  void first_alone(const AVPacket* packet, std::vector<Output>& out);
  bool open_software(const AVCodec* decoder);
  void fall_back(const char* why, std::vector<Output>& out);
  int send(AVPacket* packet, std::vector<Output>& out);
  void drop_kept();
  bool all_kept_shown() const;

  Options options_;
  Hardware hardware_options_;
  bool ok_ = false;
  StreamCodec codec_ = StreamCodec::Unknown;
  bool probing_ = true;         // the current stream's codec is still to be recognised
  std::vector<uint8_t> probe_;  // its bytes meanwhile
  size_t probe_scanned_ = 0;    // of which detect_codec has seen this many
  AVCodecContext* ctx_ = nullptr;
  AVCodecContext* parse_ctx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  std::deque<Item> queue_;
  // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past its input; callers' buffers
  // (the component's input buffers) have no such padding, so each slice is staged here.
  std::vector<uint8_t> staging_;
  size_t since_boundary_ = 0;
  AVRational frame_rate_{25, 1};
  bool rate_from_stream_ = false;
  int64_t pictures_ = 0;
  size_t stream_bytes_ = 0;
  int64_t stream_pictures_ = 0;
  bool hardware_ = false;
  int hardware_units_ = 0;  // units sent to the hardware decoder
  // Since the last key frame, while the hardware decoder runs: the units (to decode again on the
  // software one) and the numbers of the units whose pictures have gone out.
  std::vector<AVPacket*> since_key_;
  std::vector<int64_t> shown_since_key_;
  std::vector<int64_t> skip_;  // during a fall-back: units whose pictures went out already
  int receive_error_ = 0;
  bool first_alone_ = false;
  bool skip_first_ = false;  // the main decoder's first picture went out through first_alone()
  int64_t unit_number_ = 0;
};

}  // namespace vt::omx
