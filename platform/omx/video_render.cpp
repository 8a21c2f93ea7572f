// video_render: frames to one compositor element, converted and scaled by libswscale into the
// compositor's own pixel layout; on the GPU renderer kept in their planes, which the GPU converts
// and scales.
#include "omx/video_render.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace vt::omx {

namespace {

std::mutex g_presented_mtx;
std::condition_variable g_presented_cv;
std::atomic<uint64_t> g_presented{0};
std::atomic<int64_t> g_submit_ns{0};

void note_submitted() { g_submit_ns = SteadyClock::now().time_since_epoch().count(); }

void count_presented() {
  {
    std::lock_guard lk(g_presented_mtx);
    ++g_presented;
  }
  g_presented_cv.notify_all();
}

bool same_rect(const VC_RECT_T& a, const VC_RECT_T& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The planar layout a decoded format is kept in for the GPU renderer; false for one it draws not.
bool planar_format(AVPixelFormat f, vt::dispmanx::PlanarFormat* out) {
  using Layout = vt::dispmanx::PlanarFormat::Layout;
  switch (f) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: *out = {Layout::I420, 8}; return true;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: *out = {Layout::I422, 8}; return true;
    case AV_PIX_FMT_NV12: *out = {Layout::NV12, 8}; return true;
    case AV_PIX_FMT_YUV420P10LE: *out = {Layout::I420, 10}; return true;
    case AV_PIX_FMT_YUV422P10LE: *out = {Layout::I422, 10}; return true;
    default: return false;
  }
}

class VideoRender final : public Component {
 public:
  VideoRender() : Component("video_render") { add_port(kRenderIn, OMX_DirInput, OMX_PortDomainVideo, 0, 0); }

  ~VideoRender() override {
    stop();
    std::lock_guard lk(mtx_);
    if (element_) {
      DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
      vc_dispmanx_element_remove(u, element_);
      vc_dispmanx_update_submit_sync(u);
      element_ = 0;
    }
    for (auto& r : res_)
      if (r.handle) vc_dispmanx_resource_delete(r.handle);
    if (display_) vc_dispmanx_display_close(display_);
    sws_freeContext(sws_);
  }

  OMX_ERRORTYPE get_config(OMX_INDEXTYPE index, void* s) override {
    if (index != OMX_IndexConfigDisplayRegion) return Component::get_config(index, s);
    auto* r = static_cast<OMX_CONFIG_DISPLAYREGIONTYPE*>(s);
    if (r->nPortIndex != kRenderIn) return OMX_ErrorBadPortIndex;
    std::lock_guard lk(mtx_);
    r->set =
        static_cast<OMX_DISPLAYSETTYPE>(OMX_DISPLAY_SET_FULLSCREEN | OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA |
                                        OMX_DISPLAY_SET_DEST_RECT | OMX_DISPLAY_SET_NOASPECT);
    r->fullscreen = fullscreen_;
    r->layer = layer_;
    r->alpha = alpha_;
    r->dest_rect = dest_;
    r->noaspect = noaspect_;
    return OMX_ErrorNone;
  }

  // Applied at once on the caller's thread, whatever the state.
  OMX_ERRORTYPE set_config(OMX_INDEXTYPE index, const void* s) override {
    if (index != OMX_IndexConfigDisplayRegion) return Component::set_config(index, s);
    const auto* r = static_cast<const OMX_CONFIG_DISPLAYREGIONTYPE*>(s);
    if (r->nPortIndex != kRenderIn) return OMX_ErrorBadPortIndex;
    std::lock_guard lk(mtx_);
    uint32_t change = 0;
    bool geometry = false;
    if (r->set & OMX_DISPLAY_SET_LAYER) {
      layer_ = r->layer;
      change |= DISPMANX_ELEMENT_CHANGE_LAYER;
    }
    if (r->set & OMX_DISPLAY_SET_ALPHA) {
      alpha_ = std::min<OMX_U32>(r->alpha, 255);
      change |= DISPMANX_ELEMENT_CHANGE_OPACITY;
    }
    if (r->set & OMX_DISPLAY_SET_FULLSCREEN) {
      fullscreen_ = r->fullscreen ? OMX_TRUE : OMX_FALSE;
      geometry = true;
    }
    if (r->set & OMX_DISPLAY_SET_DEST_RECT) {
      dest_ = r->dest_rect;
      geometry = true;
    }
    if (r->set & OMX_DISPLAY_SET_NOASPECT) {
      noaspect_ = r->noaspect ? OMX_TRUE : OMX_FALSE;
      geometry = true;
    }
    if (!element_ || front_ < 0) return OMX_ErrorNone;
    VC_RECT_T rect = shown_rect_;
    if (geometry) {
      rect = place(res_[front_].pic_w, res_[front_].pic_h, res_[front_].sar_num, res_[front_].sar_den);
      if (!same_rect(rect, shown_rect_)) change |= DISPMANX_ELEMENT_CHANGE_DEST_RECT;
    }
    if (!change) return OMX_ErrorNone;
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    if (!u) return OMX_ErrorHardware;
    vc_dispmanx_element_change_attributes(u, element_, change, layer_, uint8_t(alpha_), &rect, nullptr, 0,
                                          DISPMANX_NO_ROTATE);
    // Part of the scene at once; the caller (a player stepping a fade) need not wait for the
    // screen, and a frame waiting to be shown is not held up behind it.
    vt::dispmanx::submit_async(u);
    shown_rect_ = rect;
    return OMX_ErrorNone;
  }

  void on_state(OMX_STATETYPE from, OMX_STATETYPE to) override {
    uint64_t ticket = 0;
    bool eos = false;
    {
      std::lock_guard lk(mtx_);
      if (to == OMX_StateExecuting) {
        if (front_ >= 0) ticket = show_locked(front_);
        eos = eos_pending_;
        eos_pending_ = false;
      } else if (from == OMX_StateExecuting) {
        hide_locked();
      }
    }
    if (ticket) {
      vt::dispmanx::wait_shown(ticket);
      count_presented();
    }
    if (eos) post_event(OMX_EventBufferFlag, kRenderIn, OMX_BUFFERFLAG_EOS);
  }

  Use on_frame(OMX_U32, const FramePtr& f) override {
    if (f->has_picture()) {
      const int back = front_ == 0 ? 1 : 0;
      if (convert(*f, back)) {
        uint64_t ticket = 0;
        {
          std::lock_guard lk(mtx_);
          front_ = back;
          if (state() == OMX_StateExecuting) ticket = show_locked(back);
        }
        // Wait for the screen outside the lock, so display-region changes apply meanwhile.
        if (ticket) {
          vt::dispmanx::wait_shown(ticket);
          count_presented();
        }
      }
    }
    if (f->flags & OMX_BUFFERFLAG_EOS) {
      if (state() == OMX_StateExecuting)
        post_event(OMX_EventBufferFlag, kRenderIn, OMX_BUFFERFLAG_EOS);
      else
        eos_pending_ = true;
    }
    return Use::Done;
  }

  void on_flush(OMX_U32) override { eos_pending_ = false; }

  // The source's picture size is known before its first frame: make the resource the frame will
  // be converted into now, while the decoder still works.
  void on_input_format(OMX_U32, const OMX_PARAM_PORTDEFINITIONTYPE& def) override {
    const bool image = def.eDomain == OMX_PortDomainImage;
    const int w = int(image ? def.format.image.nFrameWidth : def.format.video.nFrameWidth);
    const int h = int(image ? def.format.image.nFrameHeight : def.format.video.nFrameHeight);
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return;
    VC_RECT_T rect;
    {
      std::lock_guard lk(mtx_);
      rect = place(w, h, 1, 1);
    }
    ensure_resource(front_ == 0 ? 1 : 0, std::clamp(rect.width, 1, 8192), std::clamp(rect.height, 1, 8192));
  }

 private:
  struct Res {
    DISPMANX_RESOURCE_HANDLE_T handle = 0;
    int width = 0, height = 0;  // resource size = on-screen size of the picture
    int pic_w = 0, pic_h = 0, sar_num = 1, sar_den = 1;
    VC_RECT_T rect{};     // where it goes on screen
    bool planar = false;  // the picture in its decoder's planes (for the GPU renderer)
    vt::dispmanx::PlanarFormat planes{};
    // Notes that it now holds frame `f`'s picture, shown at `at`.
    void took(const Frame& f, const VC_RECT_T& at) {
      pic_w = f.width;
      pic_h = f.height;
      sar_num = f.sar_num;
      sar_den = f.sar_den;
      rect = at;
    }
  };

  // The picture's rectangle on screen under the current display region (mtx_ held or worker).
  VC_RECT_T place(int w, int h, int sn, int sd) {
    int dw = 1920, dh = 1080;
    display_size(&dw, &dh);
    VC_RECT_T area{0, 0, dw, dh};
    if (!fullscreen_ && dest_.width > 0 && dest_.height > 0)
      area = {dest_.x_offset, dest_.y_offset, dest_.width, dest_.height};
    if (noaspect_) return area;
    return letterbox(w, h, sn, sd, area);
  }

  bool convert(const Frame& f, int slot) {
    VC_RECT_T rect;
    {
      std::lock_guard lk(mtx_);
      rect = place(f.width, f.height, f.sar_num, f.sar_den);
    }
    vt::dispmanx::PlanarFormat planar;
    if (vt::dispmanx::active_render() == vt::dispmanx::Render::Gpu && planar_format(f.format, &planar)) {
      planar.bt709 = f.colorspace == AVCOL_SPC_BT709;
      planar.full_range = f.full_range;
      return copy_planes(f, planar, rect, slot);
    }
    // Very large targets are clipped by the compositor anyway; keep the conversion bounded.
    rect.width = std::clamp(rect.width, 1, 8192);
    rect.height = std::clamp(rect.height, 1, 8192);
    if (!ensure_resource(slot, rect.width, rect.height)) return false;
    Res& r = res_[slot];
    vt::dispmanx::Pixels px;
    // The resource has the picture's on-screen size, so every pixel is written below.
    if (!vt::dispmanx::resource_lock(r.handle, &px, true) || !px.data) return false;
    const int out_w = std::min(px.width, rect.width), out_h = std::min(px.height, rect.height);
    // Straight into the compositor's own layout (x8r8g8b8 words are B, G, R, X in memory): it
    // shows the resource as it is, without a conversion of its own.
    sws_ = sws_getCachedContext(sws_, f.width, f.height, f.format, out_w, out_h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                nullptr, nullptr);
    bool ok = sws_ != nullptr;
    if (ok) {
      const int cs = f.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
      if (sws_ != tuned_ || cs != tuned_cs_ || f.full_range != tuned_range_) {
        sws_setColorspaceDetails(sws_, sws_getCoefficients(cs), f.full_range ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        tuned_ = sws_;
        tuned_cs_ = cs;
        tuned_range_ = f.full_range;
      }
      uint8_t* dst[4] = {px.data, nullptr, nullptr, nullptr};
      int dst_stride[4] = {px.pitch, 0, 0, 0};
      ok = sws_scale(sws_, f.data.data(), f.linesize.data(), 0, f.height, dst, dst_stride) > 0;
    }
    vt::dispmanx::resource_unlock(r.handle);
    r.took(f, rect);
    return ok;
  }

  // For the GPU renderer: the decoded planes copied as they are into a planar resource of the
  // picture's own size; the GPU converts and scales them to `rect`.
  bool copy_planes(const Frame& f, const vt::dispmanx::PlanarFormat& planar, const VC_RECT_T& rect, int slot) {
    vt::dispmanx::PlanePixels want;
    if (vt::dispmanx::planar_layout(planar, f.width, f.height, nullptr, &want) == 0) return false;
    for (int i = 0; i < 3; ++i)
      if (want.rows[i] && (!f.data[i] || f.linesize[i] < want.pitch[i])) return false;
    if (!ensure_resource(slot, f.width, f.height, &planar)) return false;
    Res& r = res_[slot];
    vt::dispmanx::Pixels px;
    if (!vt::dispmanx::resource_lock(r.handle, &px, true) || !px.data) return false;
    vt::dispmanx::PlanePixels p;
    vt::dispmanx::planar_layout(planar, f.width, f.height, px.data, &p);
    for (int i = 0; i < 3; ++i)
      if (p.data[i]) av_image_copy_plane(p.data[i], p.pitch[i], f.data[i], f.linesize[i], p.pitch[i], p.rows[i]);
    vt::dispmanx::resource_unlock(r.handle);
    r.took(f, rect);
    return true;
  }

  // Makes resource `slot` a w x h picture: in the compositor's layout, or in `planar`'s planes.
  bool ensure_resource(int slot, int w, int h, const vt::dispmanx::PlanarFormat* planar = nullptr) {
    Res& r = res_[slot];
    const bool same_planes = planar ? r.planar && r.planes.layout == planar->layout && r.planes.bits == planar->bits &&
                                          r.planes.bt709 == planar->bt709 && r.planes.full_range == planar->full_range
                                    : !r.planar;
    if (r.handle && r.width == w && r.height == h && same_planes) return true;
    DISPMANX_RESOURCE_HANDLE_T fresh =
        planar ? vt::dispmanx::resource_create_planar(*planar, w, h)
               : vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, uint32_t(w), uint32_t(h), nullptr);
    if (!fresh) return false;
    if (r.handle) vc_dispmanx_resource_delete(r.handle);
    r.handle = fresh;
    r.width = w;
    r.height = h;
    r.planar = planar != nullptr;
    if (planar) r.planes = *planar;
    return true;
  }

  // Puts resource `slot` in the element, adding the element if needed (mtx_ held). Result: a
  // ticket to wait for the screen with (after releasing mtx_), 0 when nothing could be shown.
  uint64_t show_locked(int slot) {
    Res& r = res_[slot];
    if (!r.handle) return 0;
    if (!display_) display_ = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
    if (!display_) return 0;
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    if (!u) return 0;
    VC_RECT_T src{0, 0, r.width << 16, r.height << 16};
    if (!element_) {
      VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, alpha_, 0};
      element_ = vc_dispmanx_element_add(u, display_, layer_, &r.rect, r.handle, &src, DISPMANX_PROTECTION_NONE, &alpha,
                                         nullptr, DISPMANX_NO_ROTATE);
    } else {
      vc_dispmanx_element_change_source(u, element_, r.handle);
      vc_dispmanx_element_change_attributes(u, element_,
                                            DISPMANX_ELEMENT_CHANGE_DEST_RECT | DISPMANX_ELEMENT_CHANGE_SRC_RECT,
                                            layer_, uint8_t(alpha_), &r.rect, &src, 0, DISPMANX_NO_ROTATE);
    }
    note_submitted();
    const uint64_t ticket = vt::dispmanx::submit_async(u);
    shown_rect_ = r.rect;
    return element_ != 0 ? ticket : 0;
  }

  void hide_locked() {
    if (!element_) return;
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    if (!u) return;
    vc_dispmanx_element_remove(u, element_);
    vc_dispmanx_update_submit_sync(u);
    element_ = 0;
  }

  // Display region and element: guarded by mtx_ (set_config runs on the caller's thread).
  std::mutex mtx_;
  OMX_S32 layer_ = 0;
  OMX_U32 alpha_ = 255;
  OMX_BOOL fullscreen_ = OMX_TRUE;
  OMX_BOOL noaspect_ = OMX_FALSE;
  OMX_DISPLAYRECTTYPE dest_{};
  DISPMANX_DISPLAY_HANDLE_T display_ = 0;
  DISPMANX_ELEMENT_HANDLE_T element_ = 0;
  VC_RECT_T shown_rect_{};
  int front_ = -1;  // resource on screen (or ready to be), -1 none; written by the worker under mtx_

  // Worker only.
  Res res_[2];
  bool eos_pending_ = false;
  SwsContext* sws_ = nullptr;
  SwsContext* tuned_ = nullptr;
  int tuned_cs_ = -1;
  bool tuned_range_ = false;
};

}  // namespace

VC_RECT_T letterbox(int width, int height, int sar_num, int sar_den, const VC_RECT_T& area) {
  if (width <= 0 || height <= 0 || area.width <= 0 || area.height <= 0) return {area.x, area.y, 1, 1};
  if (sar_num <= 0 || sar_den <= 0) sar_num = sar_den = 1;
  const double pic = double(width) * sar_num / (double(height) * sar_den);
  const double box = double(area.width) / area.height;
  int w, h;
  if (pic > box) {
    w = area.width;
    h = int(std::lround(area.width / pic));
  } else {
    h = area.height;
    w = int(std::lround(area.height * pic));
  }
  w = std::clamp(w, 1, area.width);
  h = std::clamp(h, 1, area.height);
  return {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

bool display_size(int* width, int* height) {
  *width = 1920;
  *height = 1080;
  DISPMANX_DISPLAY_HANDLE_T d = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
  if (!d) return false;
  DISPMANX_MODEINFO_T info{};
  const bool ok = vc_dispmanx_display_get_info(d, &info) == 0 && info.width > 0 && info.height > 0;
  if (ok) {
    *width = info.width;
    *height = info.height;
  }
  vc_dispmanx_display_close(d);
  return ok;
}

uint64_t frames_presented() { return g_presented.load(); }
SteadyClock::time_point last_submit_time() {
  return SteadyClock::time_point(SteadyClock::duration(g_submit_ns.load()));
}

bool wait_frames_presented(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(g_presented_mtx);
  return g_presented_cv.wait_for(lk, timeout, [&] { return g_presented.load() >= count; });
}

std::shared_ptr<Component> make_video_render() { return std::make_shared<VideoRender>(); }

}  // namespace vt::omx
