// image_decode on TurboJPEG.
#include "omx/image_decode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/result.h"
#include "io/board.h"
#include "omx/video_render.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace vt::omx {

namespace {

// Turns each JPEG file that arrives on the input port into one picture on the output port. Input
// buffers are gathered until one carries the end-of-stream flag; then the header gives the size,
// choose_jpeg_scale() picks a reduced decode size, and inspect_jpeg() with jpeg_refusal() judges
// the cost from the markers alone. Only then is the format announced, the memory taken and the
// picture decoded, to planes or to packed pixels. A refused file sends the error picture through
// the same path once. The costing and scaling functions keep no state; the decoder handle and the
// gathered bytes belong to the component.
constexpr size_t kMaxJpegBytes = 64u << 20;  // one file, gathered from several buffers
constexpr int kAlign = 64;
// Shown in place of a file over a bound, as the player shows it for a file it cannot open.
constexpr const char* kErrorPicture = "/image/file_error.jpg";

// Rounds up to a multiple of kAlign: 100 gives 163 / 64 * 64 = 128, and 128 stays 128.
int align_up(int v) { return (v + kAlign - 1) / kAlign * kAlign; }

// printf-style one-line text.
template <class... Args>
std::string text_of(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Memory from av_malloc must go back through av_free, so the shared pointers that own pixels carry
// this deleter.
struct AvFree {
  void operator()(uint8_t* p) const { av_free(p); }
};

class ImageDecode final : public Component {
 public:
  ImageDecode() : Component("image_decode") {
    add_port(kImageDecodeIn, OMX_DirInput, OMX_PortDomainImage, 1, 80 * 1024);
    add_port(kImageDecodeOut, OMX_DirOutput, OMX_PortDomainImage, 0, 0);
    // May give null, which a constructor cannot return; make_image_decode() asks ok() before
    // handing the component out.
    tj_ = tjInitDecompress();
  }
  ~ImageDecode() override {
    // Comes first, while tj_ and pending_ still exist; by the time the base destructor runs they
    // are gone.
    stop();
    if (tj_) tjDestroy(tj_);
  }
  bool ok() const { return tj_ != nullptr; }

  OMX_ERRORTYPE get_parameter(OMX_INDEXTYPE index, void* s) override {
    if (index == OMX_IndexParamImagePortFormat) {
      auto* f = static_cast<OMX_IMAGE_PARAM_PORTFORMATTYPE*>(s);
      if (f->nPortIndex != kImageDecodeIn && f->nPortIndex != kImageDecodeOut) return OMX_ErrorBadPortIndex;
      f->eCompressionFormat = f->nPortIndex == kImageDecodeIn ? OMX_IMAGE_CodingJPEG : OMX_IMAGE_CodingUnused;
      f->eColorFormat = f->nPortIndex == kImageDecodeIn ? OMX_COLOR_FormatUnused : OMX_COLOR_FormatYUV420PackedPlanar;
      return OMX_ErrorNone;
    }
    return Component::get_parameter(index, s);
  }
  OMX_ERRORTYPE set_parameter(OMX_INDEXTYPE index, const void* s) override {
    if (index == OMX_IndexParamImagePortFormat) {
      const auto* f = static_cast<const OMX_IMAGE_PARAM_PORTFORMATTYPE*>(s);
      if (f->nPortIndex != kImageDecodeIn) return OMX_ErrorBadPortIndex;
      const auto c = f->eCompressionFormat;
      // Only checks the request and stores nothing: the actual format is read from each file's
      // header.
      return c == OMX_IMAGE_CodingJPEG || c == OMX_IMAGE_CodingAutoDetect ? OMX_ErrorNone : OMX_ErrorBadParameter;
    }
    return Component::set_parameter(index, s);
  }

  Use on_buffer(OMX_BUFFERHEADERTYPE* b) override {
    const uint8_t* data = b->pBuffer + b->nOffset;
    const size_t len = b->nFilledLen;
    const bool eos = b->nFlags & OMX_BUFFERFLAG_EOS;
    if (eos && pending_.empty()) {
      report(decode(data, len, b->nFlags));  // the usual case: the whole file in one buffer, no copy
    } else {
      // Once a buffer did not fit, the later ones are dropped too, even small ones that would fit:
      // appending them would leave a hole in the file. Exactly 64 MiB is still accepted.
      if (!overflow_ && pending_.size() + len <= kMaxJpegBytes)
        pending_.insert(pending_.end(), data, data + len);
      else
        overflow_ = true;
      if (eos) {
        report(overflow_ ? Status(fail(text_of("the file is over %zu MiB; nothing is shown (make it smaller with "
                                               "vistrane-media convert)",
                                               kMaxJpegBytes >> 20)))
                         : decode(pending_.data(), pending_.size(), b->nFlags));
        pending_.clear();
        // clear() keeps the capacity, so without this a large file's memory could stay held while
        // its picture is on show.
        pending_.shrink_to_fit();
        overflow_ = false;
      }
    }
    return Use::Done;
  }

  void on_flush(OMX_U32 port) override {
    // Bytes after a flush begin a new file, so neither the partial one nor its overflow mark may
    // carry over to it.
    if (port == kImageDecodeIn) {
      pending_.clear();
      overflow_ = false;
    }
  }

 private:
  // Every failure of a file is one line on stderr.
  static void report(const Status& s) {
    if (!s) std::fprintf(stderr, "image_decode: %s\n", s.error().c_str());
  }

  // Decodes one whole file and sends its picture. `substitute`: a file over a bound shows the
  // error picture instead (which itself may not). Result: why nothing (or the error picture) is
  // shown.
  Status decode(const uint8_t* data, size_t len, OMX_U32 flags, bool substitute = true) {
    if (!tj_) return fail("the JPEG decoder did not start; nothing is shown");
    if (len == 0) return fail("the file is empty; nothing is shown");
    if (len > kMaxJpegBytes)
      return fail(text_of("the file is over %zu MiB; nothing is shown (make it smaller with vistrane-media convert)",
                          kMaxJpegBytes >> 20));
    int w = 0, h = 0, subsamp = -1, cs = -1;
    auto* src = const_cast<unsigned char*>(data);
    if (tjDecompressHeader3(tj_, src, static_cast<unsigned long>(len), &w, &h, &subsamp, &cs) != 0 || w <= 0 || h <= 0)
      return fail(std::string("not a readable JPEG picture (") + tjGetErrorStr2(tj_) +
                  "); nothing is shown (vistrane-media check names the file's kind)");
    int dw = 1920, dh = 1080;
    display_size(&dw, &dh);
    // The scale is needed first because the decoded size is one of the bounds. Both steps come
    // before the format is announced and pixel memory is allocated, so a refused file costs little
    // more than a walk over its markers.
    const JpegScale sc = choose_jpeg_scale(w, h, dw, dh);
    const std::string refusal = jpeg_refusal(inspect_jpeg(data, len), sc);
    if (!refusal.empty()) {
      std::fprintf(stderr, "image_decode: picture refused: %s%s\n", refusal.c_str(),
                   substitute ? "; showing the error picture" : "");
      if (substitute) return decode_error_picture(flags);
      // Reached only when the error picture itself is refused. The reason was printed just above,
      // so this counts as success; an error would make report() print a second line.
      return {};
    }

    AVPixelFormat fmt = AV_PIX_FMT_NONE;
    // Four-component pictures do not fit the three planes below. The switch may still set fmt for
    // them, but yuv stays false and fmt goes unused.
    bool yuv = cs != TJCS_CMYK && cs != TJCS_YCCK;
    switch (subsamp) {
      case TJSAMP_444: fmt = AV_PIX_FMT_YUV444P; break;
      case TJSAMP_422: fmt = AV_PIX_FMT_YUV422P; break;
      case TJSAMP_420: fmt = AV_PIX_FMT_YUV420P; break;
      case TJSAMP_GRAY: fmt = AV_PIX_FMT_GRAY8; break;
      case TJSAMP_440: fmt = AV_PIX_FMT_YUV440P; break;
      case TJSAMP_411: fmt = AV_PIX_FMT_YUV411P; break;
      default: yuv = false; break;
    }

    OMX_PARAM_PORTDEFINITIONTYPE def;
    init_struct(def);
    def.eDomain = OMX_PortDomainImage;
    def.format.image.nFrameWidth = OMX_U32(sc.width);
    def.format.image.nFrameHeight = OMX_U32(sc.height);
    def.format.image.nStride = align_up(sc.width);
    def.format.image.nSliceHeight = OMX_U32(sc.height);
    def.format.image.eCompressionFormat = OMX_IMAGE_CodingUnused;
    // Tells only planar from packed: a 4:4:4 file is announced as YUV420 too, and the exact layout
    // travels in the frame's own format field.
    def.format.image.eColorFormat = yuv ? OMX_COLOR_FormatYUV420PackedPlanar : OMX_COLOR_Format32bitABGR8888;
    // Announced before decoding so the player builds its tunnel while we decode.
    announce_format(kImageDecodeOut, def, true);

    auto frame = std::make_shared<Frame>();
    frame->width = sc.width;
    frame->height = sc.height;
    // JPEG files conventionally hold full-range YCbCr with the BT.601 matrix, which libavutil
    // calls BT470BG; video-range handling would change the contrast.
    frame->full_range = true;
    frame->colorspace = AVCOL_SPC_BT470BG;
    frame->flags = flags & (OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_STARTTIME | OMX_BUFFERFLAG_TIME_UNKNOWN);
    const int tjflags = TJFLAG_LIMITSCANS;

    if (yuv) {
      const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
      int strides[3]{}, heights[3]{};
      size_t total = 0;
      for (int i = 0; i < planes; ++i) {
        // Plane sizes come from the scaled picture. For 1000x667 in 4:2:0, luma is 1024 bytes by
        // 668 rows and each chroma plane 512 by 334, so total is 684032 + 2 * 171008 = 1026048
        // bytes.
        strides[i] = align_up(tjPlaneWidth(i, sc.width, subsamp));
        heights[i] = tjPlaneHeight(i, sc.height, subsamp);
        total += size_t(strides[i]) * heights[i];
      }
      // One block holds all planes one after another; an early return below frees it.
      std::shared_ptr<uint8_t> mem(static_cast<uint8_t*>(av_malloc(total)), AvFree{});
      if (!mem) return fail(text_of("no memory for a %dx%d picture; nothing is shown", sc.width, sc.height));
      unsigned char* dst[3]{};
      size_t off = 0;
      for (int i = 0; i < planes; ++i) {
        dst[i] = mem.get() + off;
        off += size_t(strides[i]) * heights[i];
        frame->data[i] = dst[i];
        frame->linesize[i] = strides[i];
      }
      // The width and height passed here are what makes the library select the reduced scale. A
      // failure that is not fatal is only a warning, as for a file cut short, and the picture is
      // still shown with what could be decoded.
      if (tjDecompressToYUVPlanes(tj_, src, static_cast<unsigned long>(len), dst, sc.width, strides, sc.height,
                                  tjflags) != 0 &&
          tjGetErrorCode(tj_) == TJERR_FATAL)
        return damaged();
      frame->format = fmt;
      // The data pointers lie inside this block, so the frame has to own it for as long as anyone
      // reads the pixels.
      frame->owner = std::move(mem);
    } else {
      // CMYK/YCCK (Adobe, inverted) and unusual subsampling: decode to packed pixels.
      const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
      const int pitch = align_up(sc.width * 4);
      std::shared_ptr<uint8_t> mem(static_cast<uint8_t*>(av_malloc(size_t(pitch) * sc.height)), AvFree{});
      if (!mem) return fail(text_of("no memory for a %dx%d picture; nothing is shown", sc.width, sc.height));
      if (tjDecompress2(tj_, src, static_cast<unsigned long>(len), mem.get(), sc.width, pitch, sc.height,
                        cmyk ? TJPF_CMYK : TJPF_RGBX, tjflags) != 0 &&
          tjGetErrorCode(tj_) == TJERR_FATAL)
        return damaged();
      // Inverted CMYK stores 255 for no ink, so each colour is multiplied by K, rounded to
      // nearest: 200 with K 128 gives (25600 + 127) / 255 = 100. K 255 leaves a colour unchanged
      // and K 0 gives black.
      if (cmyk) {
        for (int y = 0; y < sc.height; ++y) {
          uint8_t* p = mem.get() + size_t(y) * pitch;
          for (int x = 0; x < sc.width; ++x, p += 4) {
            const unsigned k = p[3];
            p[0] = uint8_t((p[0] * k + 127) / 255);
            p[1] = uint8_t((p[1] * k + 127) / 255);
            p[2] = uint8_t((p[2] * k + 127) / 255);
            p[3] = 255;
          }
        }
      }
      frame->format = AV_PIX_FMT_RGB0;
      frame->data[0] = mem.get();
      frame->linesize[0] = pitch;
      frame->owner = std::move(mem);
    }
    emit(kImageDecodeOut, std::move(frame));
    return {};
  }

  // After the format was announced: the data cannot be decoded.
  Status damaged() {
    return fail(std::string("the picture's data is damaged (") + tjGetErrorStr2(tj_) +
                "); nothing is shown (vistrane-media check finds such files)");
  }

  Status decode_error_picture(OMX_U32 flags) {
    FILE* f = io::fopen(kErrorPicture, "rb");
    if (!f) return fail(std::string("cannot open the error picture ") + kErrorPicture + "; nothing is shown");
    std::vector<uint8_t> bytes;
    uint8_t chunk[64 * 1024];
    size_t n;
    // Stops at the end of the file, or before the chunk that would take it past the size bound.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() + n <= kMaxJpegBytes)
      bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    // The false keeps a refused error picture from calling back into this method without end. The
    // flags are the original buffer's, so the end-of-stream mark goes out with the substitute.
    const Status s = decode(bytes.data(), bytes.size(), flags, false);
    if (!s) return fail("the error picture " + std::string(kErrorPicture) + ": " + s.error());
    return {};
  }

  tjhandle tj_ = nullptr;
  // Bytes of the current file from buffers without the end-of-stream flag; a file that comes in
  // one buffer never enters it.
  std::vector<uint8_t> pending_;
  // Set when a buffer would have taken pending_ past kMaxJpegBytes; nothing more is gathered while
  // it is set.
  bool overflow_ = false;
};

}  // namespace

JpegScale choose_jpeg_scale(int width, int height, int display_w, int display_h) {
  // Full size is the starting point and stays when no factor qualifies, as for a picture smaller
  // than its place on the display.
  JpegScale best{1, 1, width, height};
  if (width <= 0 || height <= 0 || display_w <= 0 || display_h <= 0) return best;
  const VC_RECT_T target = letterbox(width, height, 1, 1, VC_RECT_T{0, 0, display_w, display_h});
  int n = 0;
  const tjscalingfactor* f = tjGetScalingFactors(&n);
  for (int i = 0; f && i < n; ++i) {
    if (f[i].num > f[i].denom) continue;  // no DCT upscaling; the renderer scales up
    const int sw = TJSCALED(width, f[i]), sh = TJSCALED(height, f[i]);
    // The decode must cover the letterboxed area in both directions, so the renderer never has to
    // enlarge a reduced picture. For 6000x4000 shown at 1620x1080, 1/4 gives 1500x1000 and is too
    // small, while 3/8 gives 2250x1500 and is taken.
    if (sw < target.width || sh < target.height) continue;
    // Compares the fractions exactly by cross-multiplying: 3/8 beats 1/2 because 3 * 2 < 1 * 8.
    // The smallest one wins whatever the order of the library's list.
    if (int64_t(f[i].num) * best.denom < int64_t(best.num) * f[i].denom) best = {f[i].num, f[i].denom, sw, sh};
  }
  return best;
}

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// The three values left out share the range but do not start a frame: C4 and CC define coding
// tables and C8 is reserved.
bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool is_progressive(uint8_t m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }

}  // namespace

// Walks the marker segments without decoding anything. Data that does not start like a JPEG gives
// an empty cost, and a broken or cut-off segment ends the walk with what was found so far.
JpegCost inspect_jpeg(const uint8_t* data, size_t len) {
  JpegCost cost;
  if (len < 4 || data[0] != 0xFF || data[1] != 0xD8) return cost;
  // The component count is a single byte, so 256 entries hold whatever a file declares.
  int h_samp[256]{}, v_samp[256]{};
  int components = 0;
  size_t pos = 2;
  while (pos + 1 < len) {
    if (data[pos] != 0xFF) {  // stray bytes between segments: the decoder skips them too
      ++pos;
      continue;
    }
    while (pos < len && data[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= len) break;
    const uint8_t marker = data[pos++];
    if (marker == 0xD9) break;                                                             // end of image
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (pos + 2 > len) break;
    const uint32_t declared = be16(data + pos);
    // The length counts its own two bytes, so a smaller value cannot be followed to a next
    // segment.
    if (declared < 2) break;
    // Clamped to the data, so a segment that declares more than is there cannot lead to reads past
    // the end.
    const size_t body = pos + 2, end = std::min(len, pos + declared);
    if (is_frame_marker(marker) && !cost.frame && body + 6 <= end) {
      cost.frame = true;
      cost.progressive = is_progressive(marker);
      cost.height = int(be16(data + body + 1));
      cost.width = int(be16(data + body + 3));
      const int declared_components = data[body + 5];
      for (int i = 0; i < declared_components && body + 6 + 3 * size_t(i) + 3 <= end; ++i, ++components) {
        // Three bytes per component, the middle one holding horizontal and vertical sampling in
        // its halves: 0x21 means 2 and 1. The clamp to 1..4 also keeps the divisions further down
        // from dividing by zero.
        const uint8_t factors = data[body + 6 + 3 * size_t(i) + 1];
        h_samp[i] = std::clamp(factors >> 4, 1, 4);
        v_samp[i] = std::clamp(factors & 15, 1, 4);
      }
    }
    pos = end;
    if (marker != 0xDA) continue;
    // A scan: its entropy-coded data runs to the next marker that is not a stuffed byte or a restart.
    ++cost.scans;
    while (pos + 1 < len) {
      // The last byte is left out of the search, so a hit always has a byte after it to look at.
      const auto* ff = static_cast<const uint8_t*>(std::memchr(data + pos, 0xFF, len - 1 - pos));
      if (!ff) {
        pos = len;
        break;
      }
      pos = size_t(ff - data);
      const uint8_t next = data[pos + 1];
      if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
      // Advances by one byte only: in FF FF D9 the second FF must be looked at again, as it begins
      // the real marker. The break above leaves pos on that FF for the outer loop.
      ++pos;
    }
  }
  // A multi-scan file keeps every coefficient of the picture until its last scan, at full size
  // whatever the output scale: 64 coefficients of 2 bytes per 8x8 block, per component.
  if (cost.frame && components > 0 && (cost.progressive || cost.scans > 1)) {
    const int h_max = *std::max_element(h_samp, h_samp + components);
    const int v_max = *std::max_element(v_samp, v_samp + components);
    for (int i = 0; i < components; ++i) {
      // Blocks are rounded up, then padded to whole sampling groups, in 64 bits. A 6000x4000 4:2:0
      // picture has 750 x 500 luma blocks, 48000000 bytes, and 375 x 250 per chroma component,
      // 12000000 each: 72000000 in total.
      const uint64_t cols = (uint64_t(cost.width) * h_samp[i] + 8 * h_max - 1) / (8 * h_max);
      const uint64_t rows = (uint64_t(cost.height) * v_samp[i] + 8 * v_max - 1) / (8 * v_max);
      const uint64_t padded_cols = (cols + h_samp[i] - 1) / h_samp[i] * h_samp[i];
      const uint64_t padded_rows = (rows + v_samp[i] - 1) / v_samp[i] * v_samp[i];
      cost.coefficient_bytes += padded_cols * padded_rows * 128;
    }
  }
  return cost;
}

std::string jpeg_refusal(const JpegCost& cost, const JpegScale& scale, const JpegBounds& bounds) {
  char text[160];
  // Widened before multiplying, since 65535 x 65535 does not fit in 32 signed bits. The first
  // bound exceeded gives the text, a value equal to its bound passes, and an empty result means
  // the picture may be decoded.
  const int64_t source = int64_t(cost.width) * cost.height, decoded = int64_t(scale.width) * scale.height;
  if (source > bounds.source_pixels) {
    std::snprintf(text, sizeof text, "%dx%d is over %lld pixels", cost.width, cost.height,
                  static_cast<long long>(bounds.source_pixels));
  } else if (decoded > bounds.decoded_pixels) {
    std::snprintf(text, sizeof text, "%dx%d decoded at %d/%d is over %lld pixels", cost.width, cost.height, scale.num,
                  scale.denom, static_cast<long long>(bounds.decoded_pixels));
  } else if (cost.coefficient_bytes > bounds.coefficient_bytes) {
    std::snprintf(text, sizeof text, "%dx%d %s needs %llu MiB of coefficients, over %llu MiB", cost.width, cost.height,
                  cost.progressive ? "progressive" : "multi-scan",
                  static_cast<unsigned long long>(cost.coefficient_bytes >> 20),
                  static_cast<unsigned long long>(bounds.coefficient_bytes >> 20));
  } else if (cost.scans > bounds.scans) {
    std::snprintf(text, sizeof text, "%d scans, over %d", cost.scans, bounds.scans);
  } else {
    return {};
  }
  return text;
}

std::shared_ptr<Component> make_image_decode() {
  auto c = std::make_shared<ImageDecode>();
  // Null tells the caller that TurboJPEG gave no decoder handle.
  return c->ok() ? c : nullptr;
}

}  // namespace vt::omx
