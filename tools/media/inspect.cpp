// Media inspection on libjpeg-turbo, libpng, libavformat and libavcodec (see inspect.h).
#include "inspect.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "av_ptr.h"
#include "omx/h264_stream.h"
#include "omx/image_decode.h"
#include "picture_filter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace vt::media {

namespace {

constexpr size_t kHeadBytes = 64 * 1024;  // enough for libavformat's probe and a PNG header
constexpr size_t kChunk = 1 << 20;        // clip bytes read per step
constexpr int kHeadUnits = 4;             // access units of the clip's start decoded
constexpr size_t kQuickUnits = 2;         // the quick check's units of the middle
// What the quick check decodes of one clip at most, in pixels: two full-HD pictures, its first and
// its last; smaller clips get a sample from their middle as well.
constexpr int64_t kQuickPixels = 2 * 1920 * 1088;
constexpr size_t kMaxTailBytes = 256u << 20;  // last keyframe interval kept for the loop check
constexpr int64_t kMaxReadBytes = 512 << 20;  // a still read whole; no photo comes near it

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `max` bytes from the start of the file. Result: false on a read error.
bool read_head(int fd, size_t max, std::vector<uint8_t>& out) {
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    const ssize_t r = ::pread(fd, out.data() + got, max - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return true;
}

// ---- JPEG

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The EXIF orientation (1-8) of a JPEG's first APP1 "Exif" segment before its scan; 1 without one
// or when it cannot be read. Every length is checked against what is there.
int exif_orientation(const uint8_t* data, size_t size) {
  size_t pos = 2;  // after SOI
  while (pos + 4 <= size && data[pos] == 0xFF) {
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the scan or the end: no EXIF before it
    const size_t len = be16(data + pos + 2);
    if (len < 2 || pos + 2 + len > size) break;
    const uint8_t* seg = data + pos + 4;
    const size_t seg_len = len - 2;
    pos += 2 + len;
    if (marker != 0xE1 || seg_len < 6 + 8 || std::memcmp(seg, "Exif\0\0", 6) != 0) continue;
    const uint8_t* t = seg + 6;  // the TIFF block: byte order, 42, offset of IFD0
    const size_t tlen = seg_len - 6;
    const bool le = t[0] == 'I' && t[1] == 'I';
    if (!le && !(t[0] == 'M' && t[1] == 'M')) return 1;
    auto u16 = [&](size_t at) { return le ? uint16_t(t[at] | (t[at + 1] << 8)) : be16(t + at); };
    auto u32 = [&](size_t at) {
      return le ? uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 | uint32_t(t[at + 2]) << 16 | uint32_t(t[at + 3]) << 24
                : uint32_t(t[at]) << 24 | uint32_t(t[at + 1]) << 16 | uint32_t(t[at + 2]) << 8 | uint32_t(t[at + 3]);
    };
    if (u16(2) != 42) return 1;
    const uint32_t ifd = u32(4);
    if (ifd > tlen || tlen - ifd < 2) return 1;
    const size_t count = u16(ifd);
    for (size_t i = 0; i < count; ++i) {
      const size_t e = ifd + 2 + 12 * i;
      if (e + 12 > tlen) break;
      if (u16(e) != 0x0112) continue;
      const int v = u16(e + 2) == 3 && u32(e + 4) >= 1 ? u16(e + 8) : 1;  // SHORT, one value
      return v >= 1 && v <= 8 ? v : 1;
    }
    return 1;
  }
  return 1;
}

void read_jpeg_info(int fd, FileInfo& info, int display_w, int display_h) {
  JpegInfo& j = info.jpeg;
  if (info.bytes > kMaxReadBytes) {
    j.over_limit = true;
    info.error = "larger than any still the decoder takes";
    return;
  }
  std::vector<uint8_t> data;
  if (!read_head(fd, size_t(info.bytes), data)) {
    info.type = FileType::Unreadable;
    info.error = std::strerror(errno);
    return;
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (tj == nullptr) {
    info.error = "libjpeg-turbo unavailable";
    return;
  }
  int w = 0, h = 0, subsamp = -1, cs = -1;
  const int rc =
      tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &cs);
  if (rc != 0 || w <= 0 || h <= 0) {
    info.error = "JPEG header cannot be read";
    return;
  }
  j.width = w;
  j.height = h;
  j.orientation = exif_orientation(data.data(), data.size());
  static const char* const kSub[] = {"4:4:4", "4:2:2", "4:2:0", "", "4:4:0", "4:1:1"};
  switch (cs) {
    case TJCS_GRAY: j.colour = "grey"; break;
    case TJCS_CMYK: j.colour = "CMYK"; break;
    case TJCS_YCCK: j.colour = "YCCK"; break;
    case TJCS_RGB: j.colour = "RGB"; break;
    default:
      j.colour = "YCbCr";
      if (subsamp >= 0 && subsamp <= 5 && subsamp != TJSAMP_GRAY) j.colour += std::string(" ") + kSub[subsamp];
  }
  // The decoder's own measure and bounds.
  const omx::JpegCost cost = omx::inspect_jpeg(data.data(), data.size());
  j.progressive = cost.progressive;
  const omx::JpegScale sc = omx::choose_jpeg_scale(w, h, display_w, display_h);
  j.scale_num = sc.num;
  j.scale_denom = sc.denom;
  j.decoded_width = sc.width;
  j.decoded_height = sc.height;
  const std::string refusal = omx::jpeg_refusal(cost, sc);
  if (!refusal.empty()) {
    j.over_limit = true;
    info.error = refusal;
    return;
  }
  // The whole picture at the player's scale (within the decoder's bounds, just checked): every
  // warning is damage the screen shows (grey below a cut, garbage for garbled data).
  // Its planes are enough: the entropy data and the DCT are what a damaged file trips over.
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  const unsigned long size = static_cast<unsigned long>(data.size());
  int rc2;
  if (cmyk) {
    std::vector<uint8_t> pixels(size_t(sc.width) * size_t(sc.height) * 4);
    rc2 = tjDecompress2(tj.get(), data.data(), size, pixels.data(), sc.width, 0, sc.height, TJPF_CMYK, TJFLAG_FASTDCT);
  } else {
    std::vector<uint8_t> planes(tjBufSizeYUV2(sc.width, 1, sc.height, subsamp));
    rc2 = tjDecompressToYUV2(tj.get(), data.data(), size, planes.data(), sc.width, 1, sc.height, TJFLAG_FASTDCT);
  }
  if (rc2 != 0) j.damage = tjGetErrorStr2(tj.get());
}

// ---- PNG

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void inspect_png(const std::string& path, const std::vector<uint8_t>& head, FileInfo& info) {
  PngInfo& p = info.png;
  if (head.size() < 33 || std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    info.error = "PNG header cannot be read";
    return;
  }
  const uint32_t w = be32(head.data() + 16), h = be32(head.data() + 20);
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) {
    info.error = "PNG header declares no usable size";
    return;
  }
  p.width = int(w);
  p.height = int(h);
  p.bit_depth = head[24];
  p.colour_type = head[25];
  p.alpha = (p.colour_type & 4) != 0;
  // A tRNS chunk before the image data also makes the picture RGBA.
  for (size_t i = 33; i + 8 <= head.size();) {
    const uint32_t len = be32(head.data() + i);
    if (std::memcmp(head.data() + i + 4, "tRNS", 4) == 0) p.alpha = true;
    if (std::memcmp(head.data() + i + 4, "IDAT", 4) == 0 || len > head.size()) break;
    i += 12 + size_t(len);
  }
  // The whole picture once, as the loader will read it (only sizes an overlay can have).
  if (int64_t(w) * h > int64_t(8192) * 8192) return;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    info.error = image.message;
    return;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    info.error = image.message;
    png_image_free(&image);
    return;
  }
  p.decodes = true;
}

// ---- Raw H.264 / HEVC

using Unit = std::vector<uint8_t>;

bool is_vcl(int t, bool hevc) { return hevc ? t < 32 : t >= 1 && t <= 5; }

// NAL unit types of one access unit, up to and including its first picture slice.
std::vector<int> nal_types(const uint8_t* u, size_t size, bool hevc) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1) {
      const uint8_t b = u[i + 3];
      types.push_back(hevc ? (b >> 1) & 0x3f : b & 0x1f);
      if (is_vcl(types.back(), hevc)) break;
      i += 3;
    }
  }
  return types;
}
std::vector<int> nal_types(const Unit& u, bool hevc) { return nal_types(u.data(), u.size(), hevc); }

bool has_type(const std::vector<int>& types, bool (*pred)(int)) {
  return std::any_of(types.begin(), types.end(), pred);
}
bool h264_idr(int t) { return t == 5; }
bool hevc_idr(int t) { return t >= 16 && t <= 20; }  // BLA and IDR: nothing before them is referenced
// Where decoding can start afresh: H.264 IDR; HEVC any random access point (the leading pictures of
// a clean random access point are dropped, and nothing after them looks further back).
bool h264_fresh(int t) { return t == 5; }
bool hevc_fresh(int t) { return t >= 16 && t <= 21; }
bool hevc_rasl(int t) { return t == 8 || t == 9; }

struct Decoded {
  int pictures = 0;
  bool error = false;
};

// A fresh decoder fed access units one by one. `first` receives the first picture's stream
// parameters when given. Without deblocking the pictures are not exact, but every reference and
// syntax error still shows. `strict` stops at the first error; otherwise the decoder conceals as
// the player's does.
class UnitDecoder {
 public:
  UnitDecoder(AVCodecID id, ClipInfo* first, bool strict = true) : id_(id), first_(first) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    frame_.reset(av_frame_alloc());
    pkt_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !pkt_) return;
    ctx_->err_recognition = strict ? AV_EF_EXPLODE : 0;
    ctx_->thread_count = 1;  // callers inspect many files side by side
    ctx_->skip_loop_filter = AVDISCARD_ALL;
    open_ = avcodec_open2(ctx_.get(), codec, nullptr) >= 0;
  }

  void feed(const uint8_t* data, size_t size) {
    if (!open_) return;
    ++fed_;
    padded_.assign(data, data + size);
    padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded_.data();
    pkt_->size = int(size);
    pkt_->pts = next_pts_++;
    if (avcodec_send_packet(ctx_.get(), pkt_.get()) < 0) d_.error = true;
    receive();
  }

  Decoded finish() {
    if (!open_) return {0, true};
    avcodec_send_packet(ctx_.get(), nullptr);
    receive();
    return d_;
  }

  // What the units fed since the last phase gave, drained; the decoder then starts afresh (its
  // buffers kept, so a clip's samples cost one decoder).
  Decoded phase() {
    const Decoded d = finish();
    if (open_) avcodec_flush_buffers(ctx_.get());
    d_ = {};
    first_pts_ = -1;
    return d;
  }

  // The next unit fed is the clip's first picture: `first` takes the parameters of the picture it
  // gives rather than of whatever comes out first in this phase.
  void mark_first() { first_pts_ = next_pts_; }

  // The picture size the stream's parameters declare once a unit was fed (0 before).
  int64_t pixels() const { return open_ ? int64_t(ctx_->width) * ctx_->height : 0; }

  // Access units fed so far: what this decoder cost.
  int fed() const { return fed_; }

 private:
  void receive() {
    for (;;) {
      const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
      if (r < 0) {
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) d_.error = true;
        return;
      }
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) d_.error = true;
      if (frame_->pict_type == AV_PICTURE_TYPE_B && first_ != nullptr) first_->b_frames = true;
      const bool first = first_pts_ >= 0 ? frame_->pts == first_pts_ : d_.pictures == 0;
      ++d_.pictures;
      if (first && first_ != nullptr) take_first();
      av_frame_unref(frame_.get());
    }
  }

  void take_first() {
    ClipInfo* f = first_;
    f->width = frame_->width;
    f->height = frame_->height;
    const char* fmt = av_get_pix_fmt_name(AVPixelFormat(frame_->format));
    f->pix_fmt = fmt ? fmt : "";
    f->profile_id = ctx_->profile;
    const char* name = avcodec_profile_name(id_, ctx_->profile);
    f->profile = name ? name : "";
    f->level = ctx_->level;
    if (ctx_->framerate.num > 0 && ctx_->framerate.den > 0) {
      f->fps = av_q2d(ctx_->framerate);
      f->rate_from_stream = true;
    }
    f->interlaced = frame_is_interlaced(frame_.get());
    f->turned = !PictureFilter::turn_for(nullptr, frame_.get()).empty();
    f->decodes = true;
  }

  AVCodecID id_;
  ClipInfo* first_;
  AvPtr<AVCodecContext> ctx_;
  AvPtr<AVFrame> frame_;
  AvPtr<AVPacket> pkt_;
  std::vector<uint8_t> padded_;
  bool open_ = false;
  Decoded d_;
  int64_t next_pts_ = 0, first_pts_ = -1;
  int fed_ = 0;
};

// Keyframe intervals kept while a clip is read: its start, one from the middle and its last.
struct Intervals {
  std::vector<Unit> head;    // the first kHeadUnits access units
  std::vector<Unit> middle;  // the first interval starting at or after the file's middle byte
  std::vector<Unit> tail;    // the last interval from a fresh start
  size_t tail_bytes = 0, middle_bytes = 0;
  bool tail_too_long = false, middle_done = false;
};

// What a start-code scan of the whole clip tells without parsing it: the pictures, where each
// fresh start's access unit begins, and whether B slices occur.
struct Scan {
  int frames = 0;
  uint8_t hevc_extra_bits[64] = {};  // per picture parameter set: its slices' extra header bits
  std::vector<int64_t> starts;       // file offset where each picture's access unit begins
  std::vector<size_t> keys;          // the pictures (indexes into starts) that start afresh
  bool b_frames = false;
};

// The first bits of a NAL unit's payload, emulation prevention removed, read MSB first; reads past
// what it holds give zeros (and `ok` false).
class HeaderBits {
 public:
  HeaderBits(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n && size_ < sizeof bytes_; ++i) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
      bytes_[size_++] = p[i];
    }
  }
  uint32_t bit() {
    if (pos_ >= size_ * 8) return ok_ = false, 0;
    const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {  // Exp-Golomb, at most 16 leading zeros (larger values do not occur this early)
    int zeros = 0;
    while (ok_ && bit() == 0)
      if (++zeros > 16) return ok_ = false, 0;
    return (1u << zeros) - 1 + bits(zeros);
  }
  bool ok() const { return ok_; }

 private:
  uint8_t bytes_[12] = {};
  size_t size_ = 0, pos_ = 0;
  bool ok_ = true;
};

// H.264: whether a picture's first slice, its payload after the NAL header at `p`, is a B slice
// (first_mb_in_slice, then slice_type, both Exp-Golomb).
bool h264_b_slice(const uint8_t* p, size_t n) {
  HeaderBits b(p, n);
  b.ue();
  const uint32_t type = b.ue();
  return b.ok() && type % 5 == 1;
}

// HEVC: the extra slice header bits each picture parameter set declares, taken from its payload.
void hevc_pps(const uint8_t* p, size_t n, uint8_t extra_bits[64]) {
  HeaderBits b(p, n);
  const uint32_t id = b.ue();
  b.ue();     // its sequence parameter set
  b.bits(2);  // dependent slice segments, output flag present
  const uint32_t extra = b.bits(3);
  if (b.ok() && id < 64) extra_bits[id] = uint8_t(extra);
}

// HEVC: whether a picture's first slice segment of NAL type `type`, its payload at `p`, is a B slice.
bool hevc_b_slice(const uint8_t* p, size_t n, int type, const uint8_t extra_bits[64]) {
  HeaderBits b(p, n);
  b.bit();                                // first_slice_segment_in_pic_flag (set)
  if (type >= 16 && type <= 23) b.bit();  // no_output_of_prior_pics_flag
  const uint32_t pps = b.ue();
  if (!b.ok() || pps >= 64) return false;
  b.bits(extra_bits[pps]);
  const uint32_t slice_type = b.ue();
  return b.ok() && slice_type == 0;
}

// The scan, the file read in chunks; a unit's first bytes never straddle two rounds.
bool scan_units(int fd, bool hevc, Scan& out) {
  thread_local std::vector<uint8_t> buf(kChunk + 16);  // one per worker
  size_t have = 0;
  int64_t base = 0;       // file offset of buf[0]
  int64_t au_start = -1;  // first unit after the last picture slice: where the next access unit begins
  for (bool end = false; !end;) {
    ssize_t r;
    do r = ::pread(fd, buf.data() + have, kChunk, off_t(base + int64_t(have)));
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    end = r == 0;
    have += size_t(r);
    auto byte = [&](size_t k) { return k < have ? buf[k] : uint8_t(0); };
    constexpr size_t kHeader = 12;  // bytes of a unit's start read for its header fields
    const size_t limit = end ? have : (have > kHeader + 3 ? have - kHeader - 3 : 0);  // all of them here
    size_t i = 0;
    while (i < limit) {
      const void* z = std::memchr(buf.data() + i, 0, limit - i);
      if (z == nullptr) {
        i = limit;
        break;
      }
      i = size_t(static_cast<const uint8_t*>(z) - buf.data());
      if (byte(i + 1) != 0 || byte(i + 2) != 1 || i + 3 >= have) {
        ++i;
        continue;
      }
      uint8_t h[kHeader];
      for (size_t k = 0; k < kHeader; ++k) h[k] = byte(i + 3 + k);
      const size_t header = std::min(kHeader, have - (i + 3));  // (the file may end within it)
      const int type = hevc ? (h[0] >> 1) & 0x3f : h[0] & 0x1f;
      const int64_t at = base + int64_t(i);
      i += 3;
      if (hevc && type == 34) hevc_pps(h + 2, header > 2 ? header - 2 : 0, out.hevc_extra_bits);
      if (!is_vcl(type, hevc)) {
        if (au_start < 0) au_start = at;
        continue;
      }
      if (!((hevc ? h[2] : h[1]) & 0x80)) continue;  // not the picture's first slice
      ++out.frames;
      if (hevc ? hevc_fresh(type) : h264_fresh(type)) out.keys.push_back(out.starts.size());
      out.starts.push_back(au_start >= 0 ? au_start : at);
      if (hevc ? hevc_b_slice(h + 2, header - 2, type, out.hevc_extra_bits) : h264_b_slice(h + 1, header - 1))
        out.b_frames = true;
      au_start = -1;
    }
    std::memmove(buf.data(), buf.data() + i, have - i);
    base += int64_t(i);
    have -= i;
  }
  return true;
}

// Hands the access units libavcodec's parser finds in the file's bytes [from, to) to
// `take(data, size, offset, b)` (`offset`: the bytes taken in so far; `b`: a B picture) until it
// returns false. Result: false on a read error (set in `info`).
template <class Take>
bool parse_range(int fd, FileInfo& info, bool hevc, int64_t from, int64_t to, Take&& take) {
  const AVCodecID id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  AvPtr<AVCodecParserContext> parser(av_parser_init(id));
  const AVCodec* codec = avcodec_find_decoder(id);
  AvPtr<AVCodecContext> pctx(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!parser || !pctx) {
    info.error = "libavcodec has no " + info.clip.codec + " parser";
    return true;
  }
  thread_local std::vector<uint8_t> buf(kChunk + AV_INPUT_BUFFER_PADDING_SIZE);  // one per worker
  int64_t pending = 0;  // taken in since the last unit came out: the parser holds it all
  for (int64_t pos = from;;) {
    const ssize_t r = pos < to ? ::pread(fd, buf.data(), size_t(std::min<int64_t>(kChunk, to - pos)), off_t(pos)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      info.type = FileType::Unreadable;
      info.error = std::strerror(errno);
      return false;
    }
    std::memset(buf.data() + r, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    const uint8_t* p = buf.data();
    int left = int(r);
    do {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used =
          av_parser_parse2(parser.get(), pctx.get(), &out, &out_size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, pos);
      if (used < 0) break;
      p += used;
      left -= used;
      pending = out_size > 0 ? 0 : pending + used;
      if (pending > int64_t(kMaxTailBytes)) return true;  // no picture is that large: the rest is not read
      if (out_size > 0 && !take(out, out_size, pos + (p - buf.data()), parser->pict_type == AV_PICTURE_TYPE_B))
        return true;
    } while (left > 0);
    if (r == 0) return true;
    pos += r;
  }
}

// Every access unit of the clip through the parser (and to `deep` when given), keeping the
// intervals as it goes. Result: false on a read error.
bool read_units(int fd, FileInfo& info, bool hevc, bool loop_check, Intervals& k, UnitDecoder* deep) {
  ClipInfo& c = info.clip;
  return parse_range(fd, info, hevc, 0, info.bytes, [&](const uint8_t* data, int size, int64_t at, bool b) {
    if (deep != nullptr) deep->feed(data, size_t(size));
    // Only where decoding can start afresh: P pictures after a plain I picture may look past it.
    const bool key = has_type(nal_types(data, size_t(size), hevc), hevc ? hevc_fresh : h264_fresh);
    c.b_frames |= b;
    ++c.frames;
    if (k.head.size() < size_t(kHeadUnits)) k.head.emplace_back(data, data + size);
    if (key && !k.middle.empty()) k.middle_done = true;
    if (!k.middle_done && (key || !k.middle.empty()) && at >= info.bytes / 2 && k.middle_bytes < kMaxTailBytes) {
      k.middle.emplace_back(data, data + size);
      k.middle_bytes += size_t(size);
    }
    if (key || k.tail.empty()) {
      k.tail.clear();
      k.tail_bytes = 0;
      k.tail_too_long = false;
    }
    k.tail_bytes += size_t(size);
    if (k.tail_bytes > kMaxTailBytes) k.tail_too_long = true;
    if (loop_check && !k.tail_too_long) k.tail.emplace_back(data, data + size);
    return true;
  });
}

// The fast way: a start-code scan counts the pictures and finds the fresh starts; only the start,
// the first interval from the middle on and the last interval go through the parser.
bool sample_units(int fd, FileInfo& info, const Scan& scan, bool loop_check, Intervals& k) {
  ClipInfo& c = info.clip;
  c.frames = scan.frames;
  c.b_frames = scan.b_frames;
  const size_t n = scan.starts.size();
  // Pictures [from, to) as access units, read whole, while they stay within kMaxTailBytes in all
  // (a hostile file may hold one start code and a gigabyte). Result: false on a read error.
  auto units = [&](size_t from, size_t to, std::vector<Unit>& into) {
    int64_t total = 0;
    for (size_t i = from; i < to; ++i) {
      const int64_t at = scan.starts[i], end = i + 1 < n ? scan.starts[i + 1] : info.bytes;
      if ((total += end - at) > int64_t(kMaxTailBytes)) return true;
      Unit u(size_t(end - at));
      if (::pread(fd, u.data(), u.size(), off_t(at)) != ssize_t(u.size())) return false;
      into.push_back(std::move(u));
    }
    return true;
  };
  bool ok = units(0, std::min<size_t>(n, kHeadUnits), k.head);
  auto mid = std::lower_bound(scan.keys.begin(), scan.keys.end(), info.bytes / 2,
                              [&](size_t key, int64_t half) { return scan.starts[key] < half; });
  if (ok && mid != scan.keys.end() && mid + 1 != scan.keys.end()) {
    k.middle_done = true;  // it ends before the last interval
    ok = units(*mid, std::min<size_t>(*(mid + 1), *mid + kHeadUnits), k.middle);
  }
  const int64_t last = scan.keys.empty() ? 0 : scan.starts[scan.keys.back()];
  k.tail_too_long = info.bytes - last > int64_t(kMaxTailBytes);
  if (ok && loop_check && !k.tail_too_long && !scan.keys.empty()) ok = units(scan.keys.back(), n, k.tail);
  if (!ok) {
    info.type = FileType::Unreadable;
    info.error = std::strerror(errno);
  }
  return ok;
}

// The loop point: the last interval from a fresh start, then the clip's start again, as the player
// decodes it there.
void check_loop(const Intervals& k, bool hevc, UnitDecoder& dec, ClipInfo& c) {
  int expect = 0;
  for (size_t i = 0; i < k.tail.size(); ++i) {
    dec.feed(k.tail[i].data(), k.tail[i].size());
    // Leading pictures of an open keyframe are dropped when decoding starts there.
    if (!(hevc && i > 0 && has_type(nal_types(k.tail[i], true), hevc_rasl))) ++expect;
  }
  for (const Unit& u : k.head) dec.feed(u.data(), u.size()), ++expect;
  const Decoded d = dec.phase();
  if (d.error)
    c.loop_note = "decode errors at the loop point";
  else if (d.pictures != expect)
    c.loop_note =
        "pictures lost at the loop point (" + std::to_string(d.pictures) + " of " + std::to_string(expect) + ")";
  else
    c.seamless = true;
}

// The quick check of a clean clip, as one run of the decoder: its first picture, then (only where
// pictures are small enough for the samples to stay within kQuickPixels) the first two of its
// middle's fresh start, its leading pictures passed over, then its last picture (its references
// in between are concealed, but a cut or garbled slice still errs). A clip starting afresh loops
// cleanly once these decode, so the loop point needs no decode of its own. Result: true when all
// of it decodes without an error, every picture out, and `info` then holds the verdict; false when
// anything is off, and the thorough sampling must judge.
bool quick_clip(int fd, FileInfo& info, bool hevc, const Scan& scan, bool loop_check) {
  ClipInfo& c = info.clip;
  const size_t n = scan.starts.size();
  if (n == 0 || scan.keys.empty() || scan.keys.front() != 0) return false;
  UnitDecoder dec(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, &c);
  int expect = 0;
  Unit u;
  // Unit i read and fed, unless it is a leading picture and `leading` is false (it would be
  // decoded from references before its keyframe, which are not). Result: false on a read error or
  // a unit past the bound.
  auto feed = [&](size_t i, bool leading) {
    const int64_t at = scan.starts[i], end = i + 1 < n ? scan.starts[i + 1] : info.bytes;
    if (end - at > int64_t(kMaxTailBytes)) return false;
    u.resize(size_t(end - at));
    if (::pread(fd, u.data(), u.size(), off_t(at)) != ssize_t(u.size())) return false;
    if (i == 0 && !has_type(nal_types(u, hevc), hevc ? hevc_idr : h264_idr)) return false;
    if (!leading && hevc && has_type(nal_types(u, true), hevc_rasl)) return true;
    dec.feed(u.data(), u.size());
    ++expect;  // decoding starts at the first picture: nothing after it is dropped
    return true;
  };
  dec.mark_first();
  if (!feed(0, true)) return false;
  const int64_t pixels = dec.pixels();
  if (pixels <= 0 || pixels > omx::H264Stream::kMaxPixels) return false;
  auto mid = std::lower_bound(scan.keys.begin(), scan.keys.end(), info.bytes / 2,
                              [&](size_t key, int64_t half) { return scan.starts[key] < half; });
  if (mid != scan.keys.end() && *mid > 0 && (2 + int64_t(kQuickUnits)) * pixels <= kQuickPixels) {
    const size_t next_key = mid + 1 != scan.keys.end() ? *(mid + 1) : n;
    const int before = expect;
    for (size_t i = *mid; i < std::min(next_key, n - 1) && expect - before < int(kQuickUnits); ++i)
      if (!feed(i, false)) return false;
  }
  if (n > 1 && !feed(n - 1, true)) return false;
  const Decoded d = dec.phase();
  c.decoded = dec.fed();
  if (d.error || d.pictures != expect || !c.decodes) return false;
  if (int64_t(c.width) * c.height > omx::H264Stream::kMaxPixels) return false;
  c.frames = scan.frames;
  c.b_frames = c.b_frames || scan.b_frames;
  c.duration = c.fps > 0 ? c.frames / c.fps : 0;
  c.seamless = loop_check;
  return true;
}

void inspect_clip(int fd, FileInfo& info, bool hevc, bool loop_check, bool deep) {
  ClipInfo& c = info.clip;
  c.codec = hevc ? "HEVC" : "H.264";
  const AVCodecID id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  Intervals k;
  std::optional<UnitDecoder> all;
  if (deep && info.container.empty()) all.emplace(id, nullptr);
  Scan scan;
  if (!deep && !scan_units(fd, hevc, scan)) {
    info.type = FileType::Unreadable;
    info.error = std::strerror(errno);
    return;
  }
  if (!deep && info.container.empty()) {
    if (quick_clip(fd, info, hevc, scan, loop_check)) return;
    const int spent = c.decoded;
    c = ClipInfo{};
    c.codec = hevc ? "HEVC" : "H.264";
    c.decoded = spent;
  }
  const bool read = deep ? read_units(fd, info, hevc, loop_check, k, all ? &*all : nullptr)
                         : sample_units(fd, info, scan, loop_check, k);
  if (!read || k.head.empty()) {
    if (k.head.empty() && info.type != FileType::Unreadable) info.error = "no picture decodes";
    return;
  }
  const bool idr_start = has_type(nal_types(k.head.front(), hevc), hevc ? hevc_idr : h264_idr);
  // A container's data cuts into the stream the decoder finds in it; the player shows what it conceals.
  UnitDecoder dec(id, &c, info.container.empty());
  struct Spent {  // what the decoders cost, however this ends
    ClipInfo& c;
    const UnitDecoder& dec;
    const std::optional<UnitDecoder>& all;
    ~Spent() { c.decoded += dec.fed() + (all ? all->fed() : 0); }
  } spent{c, dec, all};
  // The loop point decodes the start as well; the start alone only without it, or to tell where
  // the loop's errors are.
  const bool loop = loop_check && idr_start && !k.tail_too_long && info.container.empty();
  if (loop) check_loop(k, hevc, dec, c);
  Decoded head;
  if (!loop || !c.loop_note.empty()) {
    for (const Unit& u : k.head) dec.feed(u.data(), u.size());
    head = dec.phase();
  }
  c.duration = c.fps > 0 ? c.frames / c.fps : 0;
  if (!c.decodes) {
    info.error = "no picture decodes";
    return;
  }
  if (int64_t(c.width) * c.height > omx::H264Stream::kMaxPixels) c.over_limit = true;
  if (info.container.empty() && !c.over_limit) {
    if (all) {
      if (all->finish().error) c.damage = "decode errors in the stream";
    } else if (head.error) {
      c.damage = "decode errors in its first pictures";
    } else if (!k.middle.empty() && (k.middle_done || !loop_check || k.tail_too_long)) {
      for (const Unit& u : k.middle) dec.feed(u.data(), u.size());  // (the last interval is the loop check's)
      if (dec.phase().error) c.damage = "decode errors in the middle of the stream";
    }
  }
  if (!loop_check || c.seamless || !c.loop_note.empty()) return;
  c.loop_note = !idr_start ? "does not start with an IDR picture: the loop shows broken pictures"
                           : "last keyframe interval too long to check";
}

// ---- Anything else libavformat knows

// A codec as technicians name it, with the profile for video ("H.264 High", "AAC").
std::string codec_text(const AVCodecParameters* p) {
  static const std::pair<AVCodecID, const char*> kNames[] = {
      {AV_CODEC_ID_H264, "H.264"},     {AV_CODEC_ID_HEVC, "HEVC"},     {AV_CODEC_ID_MPEG2VIDEO, "MPEG-2"},
      {AV_CODEC_ID_MPEG4, "MPEG-4"},   {AV_CODEC_ID_VP8, "VP8"},       {AV_CODEC_ID_VP9, "VP9"},
      {AV_CODEC_ID_AV1, "AV1"},        {AV_CODEC_ID_PRORES, "ProRes"}, {AV_CODEC_ID_MJPEG, "Motion JPEG"},
      {AV_CODEC_ID_DNXHD, "DNxHD"},    {AV_CODEC_ID_AAC, "AAC"},       {AV_CODEC_ID_MP3, "MP3"},
      {AV_CODEC_ID_MP2, "MPEG audio"}, {AV_CODEC_ID_AC3, "AC-3"},      {AV_CODEC_ID_EAC3, "E-AC-3"},
      {AV_CODEC_ID_OPUS, "Opus"},      {AV_CODEC_ID_VORBIS, "Vorbis"}, {AV_CODEC_ID_FLAC, "FLAC"},
      {AV_CODEC_ID_PCM_S16LE, "PCM"},  {AV_CODEC_ID_PCM_S24LE, "PCM"}, {AV_CODEC_ID_PCM_S16BE, "PCM"},
      {AV_CODEC_ID_PCM_S24BE, "PCM"},  {AV_CODEC_ID_WMV2, "WMV 8"},    {AV_CODEC_ID_WMV3, "WMV 9"},
      {AV_CODEC_ID_VC1, "VC-1"},       {AV_CODEC_ID_WMAV2, "WMA"},
  };
  std::string name = avcodec_get_name(p->codec_id);
  for (const auto& [id, text] : kNames)
    if (id == p->codec_id) name = text;
  if (p->codec_type == AVMEDIA_TYPE_VIDEO)
    if (const char* profile = avcodec_profile_name(p->codec_id, p->profile)) name += std::string(" ") + profile;
  return name;
}

// What libavformat's demuxer `name` is, with its article; `picture` for a single-picture format.
std::string format_text(const std::string& name, const AVFormatContext* ctx, const std::vector<uint8_t>& head,
                        bool* picture) {
  *picture = false;
  if (name.rfind("mov,", 0) == 0) {
    const AVDictionaryEntry* brand = av_dict_get(ctx->metadata, "major_brand", nullptr, 0);
    return brand != nullptr && std::strncmp(brand->value, "qt", 2) == 0 ? "a MOV container" : "an MP4 container";
  }
  if (name.rfind("matroska", 0) == 0) {
    const size_t n = std::min<size_t>(head.size(), 64);  // the EBML header's DocType
    const std::string doc(head.begin(), head.begin() + long(n));
    const bool webm = doc.find("webm") != std::string::npos;
    return webm ? "a WebM container" : "an MKV container";
  }
  if (name == "mpegts") return "an MPEG-2 TS container";
  if (name == "mpeg") return "an MPEG-2 PS container";
  if (name == "avi") return "an AVI container";
  if (name == "flv") return "an FLV container";
  if (name == "ogg") return "an Ogg container";
  if (name == "asf") return "an ASF container";
  if (name == "gif") return *picture = true, "a GIF picture";
  const size_t pipe = name.rfind("_pipe");
  if (pipe != std::string::npos && pipe + 5 == name.size()) {
    std::string upper = name.substr(0, pipe);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    *picture = true;
    return "a " + upper + " picture";
  }
  const bool vowel = !name.empty() && std::strchr("aeiou", name[0]) != nullptr;
  return (vowel ? "an " : "a ") + name + " file";
}

void inspect_other(const std::string& path, const std::vector<uint8_t>& head, FileInfo& info) {
  std::vector<uint8_t> probe(head);
  probe.resize(head.size() + AVPROBE_PADDING_SIZE, 0);
  AVProbeData pd{};
  pd.filename = path.c_str();
  pd.buf = probe.data();
  pd.buf_size = int(head.size());
  int score = 0;
  const AVInputFormat* fmt = av_probe_input_format3(&pd, 1, &score);
  if (fmt == nullptr || score < AVPROBE_SCORE_EXTENSION / 2) return;  // Unknown
  info.format = fmt->name;
  if (info.format == "h264" || info.format == "hevc") return;  // looks raw, but not to the player's decoder
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), fmt, nullptr) < 0) return;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v >= 0) info.video_codec = avcodec_get_name(ctx->streams[v]->codecpar->codec_id);
    bool picture = false;
    info.container = format_text(info.format, ctx, head, &picture);
    info.picture = picture;
    std::vector<std::string> codecs;
    if (v >= 0) codecs.push_back(codec_text(ctx->streams[v]->codecpar));
    const int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a >= 0) codecs.push_back(codec_text(ctx->streams[a]->codecpar));
    if (!picture && !codecs.empty()) {
      info.container += " holding " + codecs[0];
      if (codecs.size() > 1) info.container += " and " + codecs[1];
    }
  }
  avformat_close_input(&ctx);
}

}  // namespace

std::string level_text(const ClipInfo& c) {
  if (c.level < 0) return "?";
  // HEVC's general_level_idc is 30 times the level; H.264's is 10 times.
  const int tenths = c.codec == "HEVC" ? c.level / 3 : c.level;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

FileInfo inspect_file(const std::string& path, int display_w, int display_h, bool loop_check, bool deep) {
  FileInfo info;
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    info.type = FileType::Unreadable;
    info.error = std::strerror(errno);
    return info;
  }
  if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Folder;
    return info;
  }
  if (!S_ISREG(st.st_mode)) {
    info.type = FileType::Unreadable;
    info.error = "not a regular file";
    return info;
  }
  info.bytes = st.st_size;
  if (info.bytes == 0) {
    info.type = FileType::Empty;
    return info;
  }
  std::vector<uint8_t> head;
  if (!read_head(f.fd, kHeadBytes, head)) {
    info.type = FileType::Unreadable;
    info.error = std::strerror(errno);
    return info;
  }
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (head.size() >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) {
    info.type = FileType::Jpeg;
    read_jpeg_info(f.fd, info, display_w, display_h);
  } else if (head.size() >= 8 && std::memcmp(head.data(), kPng, 8) == 0) {
    info.type = FileType::Png;
    inspect_png(path, head, info);
  } else {
    // The video decoder's own recognition from the first NAL units decides what plays.
    std::vector<uint8_t> probe;
    if (!read_head(f.fd, omx::kProbeLimit, probe)) {
      info.type = FileType::Unreadable;
      info.error = std::strerror(errno);
      return info;
    }
    // What it really is, when libavformat knows it as a container: named whatever the player makes of it.
    // A raw stream starts with a start code; a container never does (and probing costs).
    const bool annex_b =
        head.size() >= 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || (head[2] == 0 && head[3] == 1));
    if (!annex_b) inspect_other(path, head, info);
    const omx::StreamCodec codec = omx::detect_codec(probe.data(), probe.size(), int64_t(probe.size()) == info.bytes);
    if (codec == omx::StreamCodec::H264 || codec == omx::StreamCodec::Hevc) {
      const bool hevc = codec == omx::StreamCodec::Hevc;
      info.type = hevc ? FileType::RawHevc : FileType::RawH264;
      inspect_clip(f.fd, info, hevc, loop_check, deep);
    } else if (!info.container.empty()) {
      info.type = FileType::Container;
    }
  }
  return info;
}

}  // namespace vt::media
