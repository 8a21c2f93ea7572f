// image_decode on TurboJPEG.
#include "omx/image_decode.h"

#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "omx/video_render.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace vt::omx {

namespace {

constexpr int kAlign = 64;

int align_up(int v) { return (v + kAlign - 1) / kAlign * kAlign; }

struct AvFree {
  void operator()(uint8_t* p) const { av_free(p); }
};

class ImageDecode final : public Component {
 public:
  ImageDecode() : Component("image_decode") {
    add_port(kImageDecodeIn, OMX_DirInput, OMX_PortDomainImage, 1, 80 * 1024);
    add_port(kImageDecodeOut, OMX_DirOutput, OMX_PortDomainImage, 0, 0);
    tj_ = tjInitDecompress();
  }
  ~ImageDecode() override {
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
      return c == OMX_IMAGE_CodingJPEG || c == OMX_IMAGE_CodingAutoDetect ? OMX_ErrorNone : OMX_ErrorBadParameter;
    }
    return Component::set_parameter(index, s);
  }

  Use on_buffer(OMX_BUFFERHEADERTYPE* b) override {
    const uint8_t* data = b->pBuffer + b->nOffset;
    const size_t len = b->nFilledLen;
    const bool eos = b->nFlags & OMX_BUFFERFLAG_EOS;
    if (eos && pending_.empty()) {
      decode(data, len, b->nFlags);  // the usual case: the whole file in one buffer, no copy
    } else {
      if (!overflow_ && pending_.size() + len <= kMaxJpegBytes)
        pending_.insert(pending_.end(), data, data + len);
      else
        overflow_ = true;
      if (eos) {
        if (!overflow_) decode(pending_.data(), pending_.size(), b->nFlags);
        pending_.clear();
        pending_.shrink_to_fit();
        overflow_ = false;
      }
    }
    return Use::Done;
  }

  void on_flush(OMX_U32 port) override {
    if (port == kImageDecodeIn) {
      pending_.clear();
      overflow_ = false;
    }
  }

 private:
  void decode(const uint8_t* data, size_t len, OMX_U32 flags) {
    if (!tj_ || len == 0 || len > kMaxJpegBytes) return;
    int w = 0, h = 0, subsamp = -1, cs = -1;
    auto* src = const_cast<unsigned char*>(data);
    if (tjDecompressHeader3(tj_, src, static_cast<unsigned long>(len), &w, &h, &subsamp, &cs) != 0) return;
    if (w <= 0 || h <= 0) return;
    int dw = 1920, dh = 1080;
    display_size(&dw, &dh);
    const JpegScale sc = choose_jpeg_scale(w, h, dw, dh);
    if (int64_t(sc.width) * sc.height > kMaxJpegDecodedPixels) return;

    AVPixelFormat fmt = AV_PIX_FMT_NONE;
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
    def.format.image.eColorFormat = yuv ? OMX_COLOR_FormatYUV420PackedPlanar : OMX_COLOR_Format32bitABGR8888;
    // Announced before decoding so the player builds its tunnel while we decode.
    announce_format(kImageDecodeOut, def, true);

    auto frame = std::make_shared<Frame>();
    frame->width = sc.width;
    frame->height = sc.height;
    frame->full_range = true;
    frame->colorspace = AVCOL_SPC_BT470BG;
    frame->flags = flags & (OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_STARTTIME | OMX_BUFFERFLAG_TIME_UNKNOWN);
    const int tjflags = TJFLAG_LIMITSCANS;

    if (yuv) {
      const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
      int strides[3]{}, heights[3]{};
      size_t total = 0;
      for (int i = 0; i < planes; ++i) {
        strides[i] = align_up(tjPlaneWidth(i, sc.width, subsamp));
        heights[i] = tjPlaneHeight(i, sc.height, subsamp);
        total += size_t(strides[i]) * heights[i];
      }
      std::shared_ptr<uint8_t> mem(static_cast<uint8_t*>(av_malloc(total)), AvFree{});
      if (!mem) return;
      unsigned char* dst[3]{};
      size_t off = 0;
      for (int i = 0; i < planes; ++i) {
        dst[i] = mem.get() + off;
        off += size_t(strides[i]) * heights[i];
        frame->data[i] = dst[i];
        frame->linesize[i] = strides[i];
      }
      if (tjDecompressToYUVPlanes(tj_, src, static_cast<unsigned long>(len), dst, sc.width, strides, sc.height,
                                  tjflags) != 0 &&
          tjGetErrorCode(tj_) == TJERR_FATAL)
        return;
      frame->format = fmt;
      frame->owner = std::move(mem);
    } else {
      // CMYK/YCCK (Adobe, inverted) and unusual subsampling: decode to packed pixels.
      const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
      const int pitch = align_up(sc.width * 4);
      std::shared_ptr<uint8_t> mem(static_cast<uint8_t*>(av_malloc(size_t(pitch) * sc.height)), AvFree{});
      if (!mem) return;
      if (tjDecompress2(tj_, src, static_cast<unsigned long>(len), mem.get(), sc.width, pitch, sc.height,
                        cmyk ? TJPF_CMYK : TJPF_RGBX, tjflags) != 0 &&
          tjGetErrorCode(tj_) == TJERR_FATAL)
        return;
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
  }

  tjhandle tj_ = nullptr;
  std::vector<uint8_t> pending_;
  bool overflow_ = false;
};

}  // namespace

JpegScale choose_jpeg_scale(int width, int height, int display_w, int display_h) {
  JpegScale best{1, 1, width, height};
  if (width <= 0 || height <= 0 || display_w <= 0 || display_h <= 0) return best;
  const VC_RECT_T target = letterbox(width, height, 1, 1, VC_RECT_T{0, 0, display_w, display_h});
  int n = 0;
  const tjscalingfactor* f = tjGetScalingFactors(&n);
  for (int i = 0; f && i < n; ++i) {
    if (f[i].num > f[i].denom) continue;  // no DCT upscaling; the renderer scales up
    const int sw = TJSCALED(width, f[i]), sh = TJSCALED(height, f[i]);
    if (sw < target.width || sh < target.height) continue;
    if (int64_t(f[i].num) * best.denom < int64_t(best.num) * f[i].denom) best = {f[i].num, f[i].denom, sw, sh};
  }
  return best;
}

std::shared_ptr<Component> make_image_decode() {
  auto c = std::make_shared<ImageDecode>();
  return c->ok() ? c : nullptr;
}

}  // namespace vt::omx
