// Still pictures: from OMX_EmptyThisBuffer to the first composed screen (player's order of calls:
// submit, port-settings wait, tunnel, display region, renderer Executing), against TurboJPEG
// decoding the same file alone, in the same run. Targets: 1920x1080 q90 under 25 ms; a 6000x4000
// photo no more than 15 % above TurboJPEG's own decode at the scale the decoder chose.
//
//   vistrane-bench-still [runs]
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include "media_jpeg.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "omx/image_decode.h"
#include "omx/video_render.h"
#include "pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in order. It needs at least
// one sample. With an even count it returns the upper of the two middle values: for 4 samples,
// index 2 of the sorted list.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A photo-like picture: gradients and noise, so the entropy coder has real work.
vt::media::Picture photo(int w, int h) {
  vt::media::Picture p(w, h);
  // The fixed start value makes the noise, and so the JPEG, the same on every run, which keeps
  // timings comparable.
  uint32_t seed = 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top five bits give 0 to 31, so the noise runs from -16 to 15. The clamps below are
      // needed because the gradients come close to 0 and 255: at x = 0 a noise of -5 would
      // otherwise wrap to 251 in the uint8_t cast.
      const int n = int(seed >> 27) - 16;
      uint8_t* px = p.at(x, y);
      px[0] = uint8_t(std::clamp(x * 255 / w + n, 0, 255));
      px[1] = uint8_t(std::clamp(y * 255 / h + n, 0, 255));
      px[2] = uint8_t(std::clamp(int(128 + 100 * std::sin(x * 0.01 + y * 0.013)) + n, 0, 255));
    }
  return p;
}

// Encodes through a temporary file, because write_jpeg takes a path, then reads the bytes back and
// removes the file. The process id in the name keeps benches running at the same time apart. A
// failed write ends the program, since there is nothing to measure without the picture.
std::vector<uint8_t> jpeg_of(const vt::media::Picture& pic) {
  const std::string path = "/tmp/vt_bench_still_" + std::to_string(getpid()) + ".jpg";
  std::string err;
  if (!vt::media::write_jpeg(path, pic, 90, vt::media::JpegKind::Baseline, &err)) {
    std::fprintf(stderr, "write_jpeg: %s\n", err.c_str());
    std::exit(1);
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

struct TjTimes {
  double rgb_ms, yuv_ms;
};

// TurboJPEG alone at the given scale: to packed RGB (what tjbench measures) and to YUV planes.
TjTimes turbojpeg_alone(const std::vector<uint8_t>& jpeg, int sw, int sh, int runs) {
  tjhandle tj = tjInitDecompress();
  auto* src = const_cast<unsigned char*>(jpeg.data());
  int w, h, ss, cs;
  // The header is read for its chroma subsampling, which sets the size of the YUV buffer. The full
  // size in w and h is not used further, because decoding goes to sw x sh.
  tjDecompressHeader3(tj, src, jpeg.size(), &w, &h, &ss, &cs);
  // Both output buffers are allocated before the loop and reused, so allocation stays out of the
  // timings.
  std::vector<unsigned char> rgb(size_t(sw) * sh * 4);
  std::vector<unsigned char> yuv(tjBufSizeYUV2(sw, 4, sh, ss));
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // TurboJPEG picks its scaling factor from the requested width and height, so passing the
    // decoder's chosen size makes it do the same reduction. The pitch is sw * 4 bytes, with no
    // padding between rows.
    tjDecompress2(tj, src, jpeg.size(), rgb.data(), sw, sw * 4, sh, TJPF_RGBX, 0);
    a.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    tjDecompressToYUV2(tj, src, jpeg.size(), yuv.data(), sw, 4, sh, 0);
    b.push_back(ms(Clock::now() - t0));
  }
  tjDestroy(tj);
  return {median(a), median(b)};
}

// The renderer's conversion alone (libswscale, bilinear, into RGBA at the on-screen size) from
// the two formats the decoder could hand over: YUV planes or packed RGBX.
void conversion_costs(int sw, int sh, int dw, int dh, int runs) {
  struct Src {
    AVPixelFormat fmt;
    const char* name;
  };
  std::vector<uint8_t> out(size_t(dw) * dh * 4);
  for (const Src& s : {Src{AV_PIX_FMT_YUV420P, "YUV 4:2:0 planes"}, Src{AV_PIX_FMT_RGB0, "RGBX"}}) {
    AVFrame* f = av_frame_alloc();
    f->width = sw;
    f->height = sh;
    f->format = s.fmt;
    av_frame_get_buffer(f, 64);
    for (int i = 0; i < 4 && f->data[i]; ++i) {
      // Chroma planes of 4:2:0 have half the rows, rounded up: 1080 luma rows give 540, and 1125
      // would give 563. RGBX has a single plane, so the loop ends after the first pass. Filling
      // whole linesize rows also covers the alignment padding.
      const int rows = i > 0 && s.fmt == AV_PIX_FMT_YUV420P ? (sh + 1) / 2 : sh;
      std::memset(f->data[i], 100 + i * 20, size_t(f->linesize[i]) * rows);
    }
    // The context is built once per format outside the timed loop, so only the scaling and
    // conversion work is counted.
    SwsContext* c = sws_getContext(sw, sh, s.fmt, dw, dh, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int stride[4] = {dw * 4, 0, 0, 0};
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      sws_scale(c, f->data, f->linesize, 0, sh, dst, stride);
      t.push_back(ms(Clock::now() - t0));
    }
    std::printf("  conversion %dx%d %s -> %dx%d RGBA: %.2f ms\n", sw, sh, s.name, dw, dh, median(t));
    sws_freeContext(c);
    av_frame_free(&f);
  }
}

// Both values stay at -1 when no new frame is presented within the wait in pipeline_once.
struct PipelineTimes {
  double handed_ms = -1;  // to the renderer's submission of the update that shows the picture
  double shown_ms = -1;   // to the compositor having shown it
};

// One still through the components, from OMX_EmptyThisBuffer.
PipelineTimes pipeline_once(const std::vector<uint8_t>& jpeg) {
  vt::test::StillPipeline p;
  PipelineTimes times;
  OMX_BUFFERHEADERTYPE* b = p.build(jpeg.size()) ? p.fill(jpeg) : nullptr;
  if (!b) return times;
  const uint64_t shown = vt::omx::frames_presented();

  const auto t0 = Clock::now();
  OMX_EmptyThisBuffer(ilclient_get_handle(p.decoder), b);
  p.show(5, 255, 1000);
  const bool ok = vt::omx::wait_frames_presented(shown + 1, std::chrono::seconds(30));
  if (ok) {
    times.shown_ms = ms(Clock::now() - t0);
    times.handed_ms = ms(vt::omx::last_submit_time() - t0);
  }
  p.teardown();
  return times;
}

// The compositor's own cost of showing a new element of w x h RGBA32 pixels (add + submit_sync),
// measured alone so the components' share of the pipeline can be told apart.
double compositor_add(int w, int h, int runs) {
  DISPMANX_DISPLAY_HANDLE_T d = vc_dispmanx_display_open(0);
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    DISPMANX_RESOURCE_HANDLE_T r = vc_dispmanx_resource_create(VC_IMAGE_RGBA32, w, h, nullptr);
    vt::dispmanx::Pixels px;
    if (vt::dispmanx::resource_lock(r, &px)) {
      // Writes width * 4 bytes in each row but steps by pitch, which may be larger than the row
      // itself.
      for (int y = 0; y < px.height; ++y)
        for (int x = 0; x < px.width * 4; ++x) px.data[size_t(y) * px.pitch + x] = uint8_t(x * 7 + y * 3);
      vt::dispmanx::resource_unlock(r);
    }
    // The element is centred on the 1920x1080 screen: a 1620x1080 one lands at x = 150, y = 0.
    // Source rectangles are in 16.16 fixed point, hence the shifts by 16, while destination
    // rectangles are in whole pixels.
    VC_RECT_T dst{(1920 - w) / 2, (1080 - h) / 2, w, h}, src{0, 0, w << 16, h << 16};
    VC_DISPMANX_ALPHA_T a{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 255, 0};
    const auto t0 = Clock::now();
    DISPMANX_UPDATE_HANDLE_T u = vc_dispmanx_update_start(0);
    DISPMANX_ELEMENT_HANDLE_T e = vc_dispmanx_element_add(u, d, 5, &dst, r, &src, 0, &a, nullptr, DISPMANX_NO_ROTATE);
    vc_dispmanx_update_submit_sync(u);
    t.push_back(ms(Clock::now() - t0));
    // Removal is not timed. It is submitted synchronously so that the element is off the screen
    // before its resource is deleted.
    u = vc_dispmanx_update_start(0);
    vc_dispmanx_element_remove(u, e);
    vc_dispmanx_update_submit_sync(u);
    vc_dispmanx_resource_delete(r);
  }
  vc_dispmanx_display_close(d);
  return median(t);
}

// Measures one picture size and prints each part of the cost beside the whole path. A limit of 0
// or less skips that target's line, so each case can be held to a time, a ratio or both.
void run_case(const char* name, int w, int h, int runs, double limit_ms, double limit_ratio) {
  const auto jpeg = jpeg_of(photo(w, h));
  const vt::omx::JpegScale sc = vt::omx::choose_jpeg_scale(w, h, 1920, 1080);
  const TjTimes tj = turbojpeg_alone(jpeg, sc.width, sc.height, runs);
  std::vector<double> handed, shown;
  pipeline_once(jpeg);  // warm-up
  for (int i = 0; i < runs; ++i) {
    const PipelineTimes t = pipeline_once(jpeg);
    handed.push_back(t.handed_ms);
    shown.push_back(t.shown_ms);
  }
  // The first figure stops at the update's submission and the second once it has been shown, so
  // their difference is the compositor's share.
  const double own = median(handed), p = median(shown);
  std::printf("%s (%zu bytes): scale %d/%d -> %dx%d\n", name, jpeg.size(), sc.num, sc.denom, sc.width, sc.height);
  std::printf("  TurboJPEG alone at that scale: %.2f ms to RGBX, %.2f ms to YUV planes (median of %d)\n", tj.rgb_ms,
              tj.yuv_ms, runs);
  // The decoder measures every file from its markers before decoding it (the bomb bounds).
  std::vector<double> inspect;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const vt::omx::JpegCost cost = vt::omx::inspect_jpeg(jpeg.data(), jpeg.size());
    inspect.push_back(ms(Clock::now() - t0));
    if (cost.scans < 1) std::printf("  marker inspection found no scan\n");
  }
  std::printf("  marker inspection (bomb bounds): %.3f ms (median of %d)\n", median(inspect), runs);
  // The fitted rectangle sizes both the conversion and the compositor measurement, so they handle
  // as many pixels as the picture covers on screen.
  const VC_RECT_T fit = vt::omx::letterbox(w, h, 1, 1, VC_RECT_T{0, 0, 1920, 1080});
  conversion_costs(sc.width, sc.height, fit.width, fit.height, runs);
  std::printf("  OMX_EmptyThisBuffer to the picture handed to the compositor: %.2f ms (median of %d)\n", own, runs);
  std::printf("  OMX_EmptyThisBuffer to first composed screen: %.2f ms\n", p);
  const double comp = compositor_add(fit.width, fit.height, runs);
  std::printf("  the compositor showing a new %dx%d element alone: %.2f ms\n", fit.width, fit.height, comp);
  if (limit_ms > 0)
    std::printf("  target < %.0f ms: components %s, whole path %s\n", limit_ms, own < limit_ms ? "met" : "MISSED",
                p < limit_ms ? "met" : "MISSED");
  // The ratio uses the RGBX decode, not the YUV one. With a limit of 1.15, a 100 ms decode allows
  // the path 115 ms.
  if (limit_ratio > 0)
    std::printf("  ratio to TurboJPEG RGBX decode (target <= %.2f): components %.3f %s, whole path %.3f %s\n",
                limit_ratio, own / tj.rgb_ms, own <= tj.rgb_ms * limit_ratio ? "met" : "MISSED", p / tj.rgb_ms,
                p <= tj.rgb_ms * limit_ratio ? "met" : "MISSED");
}

}  // namespace

// A missed target is only printed and the exit status stays 0; status 1 means the headless output
// did not start.
int main(int argc, char** argv) {
  // At least one run is forced, because median needs a sample; text that is not a number also ends
  // up as 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 1;
  run_case("1920x1080 q90", 1920, 1080, runs, 25.0, 0);
  // The large photo gets a third of the runs but no fewer than three: the default 15 gives 5.
  run_case("6000x4000 q90", 6000, 4000, std::max(3, runs / 3), 0, 1.15);
  return 0;
}
