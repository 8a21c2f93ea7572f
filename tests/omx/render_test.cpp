// video_render: letterboxing, layer and opacity from the display region, element lifetime.
#include "omx/video_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "media_fixtures.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "pipeline.h"

namespace vt::omx::test {
namespace {

using vt::media::JpegKind;
using vt::media::Picture;
using namespace vt::test;

// Each row gives a picture size, a ratio sn/sd that scales its width, an area, and the rectangle
// wanted inside that area. For 640x480 at 1/1 the height fills 1080, the width becomes 640 * 1080
// / 480 = 1440, and x is (1920 - 1440) / 2 = 240.
TEST(Render, LetterboxKeepsTheAspectCentred) {
  struct Case {
    int w, h, sn, sd;
    VC_RECT_T area, want;
  };
  // The ratio is applied before the fit: 1440 * 4 / 3 = 1920 fills the screen, and 720 * 16 / 15 =
  // 768 by 576 scales to 960x720. An offset area moves the result with it, so x = 50 + (400 - 200)
  // / 2 = 150. An empty picture yields a 1x1 rectangle at the area's origin rather than a division
  // by zero.
  const Case cases[] = {
      {1920, 1080, 1, 1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {640, 480, 1, 1, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},  // pillarbox
      {1000, 200, 1, 1, {0, 0, 1920, 1080}, {0, 348, 1920, 384}},  // letterbox
      {1440, 1080, 4, 3, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},  // anamorphic
      {720, 576, 16, 15, {0, 0, 1280, 720}, {160, 0, 960, 720}},
      {100, 100, 1, 1, {50, 20, 400, 200}, {150, 20, 200, 200}},  // inside a destination
      {5000, 1, 1, 1, {0, 0, 1920, 1080}, {0, 539, 1920, 1}},     // never below one pixel
      {0, 10, 1, 1, {0, 0, 1920, 1080}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    const VC_RECT_T r = letterbox(c.w, c.h, c.sn, c.sd, c.area);
    EXPECT_TRUE(r.x == c.want.x && r.y == c.want.y && r.width == c.want.width && r.height == c.want.height)
        << c.w << "x" << c.h << ": " << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

TEST(Render, PillarboxedPictureOnScreen) {
  const auto jpeg = jpeg_bytes(Picture(640, 480, {250, 250, 250}), JpegKind::Baseline);
  StillPipeline p;
  ASSERT_EQ(p.present(jpeg, 5, 255), "");
  const auto s = vt::dispmanx::capture();
  // The picture covers x 240 to 1679, so 100 and 1820 fall in the bars, while 250 and row 1070 lie
  // ten pixels inside its left and bottom edges.
  EXPECT_TRUE(pixel_is(s, 100, 540, 0, 0, 0));       // bar
  EXPECT_TRUE(pixel_is(s, 1820, 540, 0, 0, 0));      // bar
  EXPECT_TRUE(pixel_is(s, 250, 10, 250, 250, 250));  // picture edge
  EXPECT_TRUE(pixel_is(s, 960, 1070, 250, 250, 250));
  p.teardown();
}

// Two pictures on two layers: the display region's layer and opacity decide the mix, at once
// and in any state.
TEST(Render, LayerAndAlphaFromTheDisplayRegion) {
  const auto red = jpeg_bytes(Picture(320, 180, {240, 0, 0}), JpegKind::Baseline);
  const auto blue = jpeg_bytes(Picture(320, 180, {0, 0, 240}), JpegKind::Baseline);
  // Both pictures are 16:9 and fill the 1920x1080 screen, so the centre pixel shows the mix of the
  // two layers with no bars involved.
  StillPipeline back, front;
  ASSERT_TRUE(back.build(red.size()));
  ASSERT_TRUE(front.build(blue.size()));
  // The counter is read before the submit; read afterwards, it might already include the new frame
  // and the wait for shown + 1 would time out.
  uint64_t shown = frames_presented();
  ASSERT_EQ(back.submit(red), OMX_ErrorNone);
  ASSERT_EQ(back.show(5, 255), 0);
  ASSERT_TRUE(wait_frames_presented(shown + 1, std::chrono::seconds(20)));
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 240, 0, 0));

  shown = frames_presented();
  ASSERT_EQ(front.submit(blue), OMX_ErrorNone);
  ASSERT_EQ(front.show(6, 0), 0);  // a fade's start: transparent
  ASSERT_TRUE(wait_frames_presented(shown + 1, std::chrono::seconds(20)));
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 240, 0, 0)) << "opacity 0 shows what is beneath";
  // At 128 the blue adds 240 * 128 / 255, about 120, and the red beneath keeps 240 * 127 / 255,
  // also about 120. The final argument, 6, leaves room for rounding and JPEG loss. No frame is
  // submitted here, so the change must show without one.
  front.set_alpha(128);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 120, 0, 120, 6));
  front.set_alpha(255);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 0, 0, 240));
  // Bring the back picture forward.
  auto r = display_region(OMX_DISPLAY_SET_LAYER, 7, 0);
  // Only the layer bit is set, so the 0 passed as opacity must be ignored; were it applied, the
  // red picture would vanish instead of covering layer 6.
  ASSERT_EQ(OMX_SetConfig(ilclient_get_handle(back.render), OMX_IndexConfigDisplayRegion, &r), OMX_ErrorNone);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 240, 0, 0));

  OMX_CONFIG_DISPLAYREGIONTYPE got;
  init_struct(got);
  got.nPortIndex = kRenderIn;
  ASSERT_EQ(OMX_GetConfig(ilclient_get_handle(front.render), OMX_IndexConfigDisplayRegion, &got), OMX_ErrorNone);
  // The front renderer must still report its own values after the back one moved to layer 7.
  EXPECT_EQ(got.layer, 6);
  EXPECT_EQ(got.alpha, 255u);
  auto bad = display_region(OMX_DISPLAY_SET_ALPHA, 0, 0);
  bad.nPortIndex = kRenderIn + 1;  // no such port
  EXPECT_EQ(OMX_SetConfig(ilclient_get_handle(front.render), OMX_IndexConfigDisplayRegion, &bad),
            OMX_ErrorBadPortIndex);

  // These are absolute counts, so they also require that earlier tests left no element on the
  // display.
  EXPECT_EQ(vt::dispmanx::element_count(), 2);
  front.teardown();
  EXPECT_EQ(vt::dispmanx::element_count(), 1);
  back.teardown();
  EXPECT_EQ(vt::dispmanx::element_count(), 0);
}

TEST(Render, ElementOnlyWhileExecuting) {
  const auto jpeg = jpeg_bytes(Picture(320, 180, {0, 240, 0}), JpegKind::Baseline);
  StillPipeline p;
  ASSERT_EQ(p.present(jpeg, 5, 255), "");
  EXPECT_EQ(vt::dispmanx::element_count(), 1);
  // Leaving Executing must take the element off the display but keep the decoded picture, because
  // nothing is submitted again before the check for green further down.
  ASSERT_EQ(ilclient_change_component_state(p.render, OMX_StateIdle), 0);
  EXPECT_EQ(vt::dispmanx::element_count(), 0);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 0, 0, 0));
  // Back to Executing: the kept picture returns.
  ASSERT_EQ(ilclient_change_component_state(p.render, OMX_StateExecuting), 0);
  EXPECT_EQ(vt::dispmanx::element_count(), 1);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 0, 240, 0));
  // Cleaned up straight from Executing, without the state steps.
  p.cleanup_components();
  EXPECT_EQ(vt::dispmanx::element_count(), 0);
  EXPECT_EQ(vt::dispmanx::resource_count(), 0);
  // The components are already gone at this point, so teardown has to cope with a pipeline that
  // was cleaned up before it.
  p.teardown();
  EXPECT_EQ(live_components(), 0);
}

// Cut cycles through three slots, as the players do, leave nothing behind.
TEST(Render, ManyPipelinesLeaveNothingBehind) {
  const auto jpeg = jpeg_bytes(Picture(160, 90, {10, 120, 200}), JpegKind::Baseline);
  // The baseline is taken before the threads start, so the final comparison measures just what
  // these 45 pipelines leave.
  const int elements = vt::dispmanx::element_count(), resources = vt::dispmanx::resource_count();
  std::vector<std::thread> slots;
  for (int t = 0; t < 3; ++t)
    slots.emplace_back([&jpeg, t] {
      for (int i = 0; i < 15; ++i) {
        StillPipeline p;
        // A failed ASSERT in the lambda returns from the lambda alone: that slot stops its loop
        // while the other two go on.
        ASSERT_TRUE(p.build(jpeg.size()));
        ASSERT_EQ(p.submit(jpeg), OMX_ErrorNone);
        // Each thread keeps its own layer, 5 to 7, and starts alternately transparent and opaque.
        // Nothing waits for a frame, so teardown may arrive before, during or after the decode.
        EXPECT_EQ(p.show(5 + t, i % 2 ? 255 : 0), 0);
        p.set_alpha(200);
        p.teardown();
      }
    });
  for (auto& s : slots) s.join();
  EXPECT_EQ(vt::dispmanx::element_count(), elements);
  EXPECT_EQ(vt::dispmanx::resource_count(), resources);
  EXPECT_EQ(live_components(), 0);
  EXPECT_EQ(live_contexts(), 0);
  EXPECT_EQ(core_refcount(), 0);
}

}  // namespace
}  // namespace vt::omx::test

namespace vt::omx::test {
namespace {

// A source that sends the frames the test gives it, as a decoder or scheduler would.
class FrameSource final : public Component {
 public:
  static constexpr OMX_U32 kOut = 7;
  FrameSource() : Component("frame_source") { add_port(kOut, OMX_DirOutput, OMX_PortDomainVideo, 0, 0); }
  // Posted closures hold a raw this, so stop() is called here, while the FrameSource part of the
  // object still exists.
  ~FrameSource() override { stop(); }
  void send(FramePtr f) {
    // The lambda is mutable so that the captured pointer can really be moved into emit; in a const
    // closure std::move would copy it and leave an extra reference to the frame.
    post([this, f = std::move(f)]() mutable { emit(kOut, std::move(f)); });
  }
  void announce(int w, int h) {
    OMX_PARAM_PORTDEFINITIONTYPE def;
    init_struct(def);
    def.eDomain = OMX_PortDomainVideo;
    def.format.video.nFrameWidth = OMX_U32(w);
    def.format.video.nFrameHeight = OMX_U32(h);
    announce_format(kOut, def);
  }
};

// Weak, so that this global does not keep the component alive past the pipeline and upset the
// live_components() check.
std::weak_ptr<FrameSource> g_source;
using namespace vt::test;

// A flat YUV 4:2:0 picture, limited range BT.601.
FramePtr yuv_frame(int w, int h, uint8_t y, uint8_t u, uint8_t v, OMX_U32 flags = 0) {
  // Three planes share one block: for 320x180 that is 57600 bytes of Y, then U at 57600 and V at
  // 72000, 14400 bytes each. Width and height must be even, or the halved sizes no longer add up.
  auto mem = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3 / 2);
  std::fill(mem->begin(), mem->begin() + size_t(w) * h, y);
  std::fill(mem->begin() + size_t(w) * h, mem->begin() + size_t(w) * h * 5 / 4, u);
  std::fill(mem->begin() + size_t(w) * h * 5 / 4, mem->end(), v);
  auto f = std::make_shared<Frame>();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUV420P;
  f->data = {mem->data(), mem->data() + size_t(w) * h, mem->data() + size_t(w) * h * 5 / 4, nullptr};
  f->linesize = {w, w / 2, w / 2, 0};
  // The data pointers point into mem without owning it, so the frame carries the shared owner for
  // as long as anyone holds the frame.
  f->owner = mem;
  f->flags = flags;
  return f;
}

FramePtr eos_only() {
  auto f = std::make_shared<Frame>();
  f->flags = OMX_BUFFERFLAG_EOS;
  return f;
}

class RenderFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory must be registered before the create call below, which makes the source by name
    // and leaves it in g_source for the test to pick up.
    register_factory("frame_source", [] {
      auto s = std::make_shared<FrameSource>();
      g_source = s;
      return s;
    });
    ASSERT_TRUE(pipeline.open());
    src = pipeline.create("frame_source", ILCLIENT_DISABLE_ALL_PORTS);
    render = pipeline.create("video_render", ILCLIENT_DISABLE_ALL_PORTS);
    ASSERT_TRUE(src && render);
    source = g_source.lock();
    tunnel = pipeline.tunnel(src, FrameSource::kOut, render, kRenderIn);
  }
  void TearDown() override {
    // The fixture's own reference goes first; otherwise the source would outlive the teardown and
    // live_components() would not reach 0.
    source.reset();
    pipeline.teardown();
    register_factory("frame_source", nullptr);
    EXPECT_EQ(live_components(), 0);
    EXPECT_EQ(vt::dispmanx::element_count(), 0);
  }
  // Returns 0 when the renderer reports the end of the stream and -1 when ms run out. A matched
  // event is consumed, so a second wait needs a second end of stream.
  int wait_eos(int ms) {
    return ilclient_wait_for_event(render, OMX_EventBufferFlag, kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                                   ILCLIENT_BUFFER_FLAG_EOS, ms);
  }

  vt::test::Pipeline pipeline;
  COMPONENT_T *src = nullptr, *render = nullptr;
  TUNNEL_T* tunnel = nullptr;
  std::shared_ptr<FrameSource> source;
};

// Frames replace each other on screen; the end of the stream is reported once the last frame is
// shown, whether it came with the last picture or alone, and that picture stays.
TEST_F(RenderFrames, EndOfStreamKeepsTheLastFrame) {
  // The format is announced first because the tunnel setup waits, here up to 1000 ms, for the
  // source port's settings to change.
  source->announce(320, 180);
  ASSERT_EQ(ilclient_setup_tunnel(tunnel, 0, 1000), 0);
  auto r = display_region(OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA, 5, 255);
  ASSERT_EQ(OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r), OMX_ErrorNone);
  ASSERT_EQ(ilclient_change_component_state(render, OMX_StateExecuting), 0);
  ASSERT_EQ(ilclient_change_component_state(src, OMX_StateExecuting), 0);

  uint64_t shown = frames_presented();
  // In limited range BT.601, Y 81 and V 240 give red = 1.164 * (81 - 16) + 1.596 * (240 - 128),
  // about 254, with green and blue near 0. The 16 in the pixel check absorbs the conversion error.
  source->send(yuv_frame(320, 180, 81, 90, 240));  // red
  ASSERT_TRUE(wait_frames_presented(shown + 1, std::chrono::seconds(20)));
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 255, 0, 0, 16));
  EXPECT_EQ(wait_eos(0), -1);

  shown = frames_presented();
  source->send(yuv_frame(320, 180, 145, 54, 34));  // green
  ASSERT_TRUE(wait_frames_presented(shown + 1, std::chrono::seconds(20)));
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 0, 255, 0, 16));
  source->send(eos_only());
  EXPECT_EQ(wait_eos(20000), 0);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 0, 255, 0, 16)) << "the last frame stays";

  // No frame count is awaited this time: the event itself must mean that the blue picture is
  // already on screen.
  source->send(yuv_frame(320, 180, 41, 240, 110, OMX_BUFFERFLAG_EOS));  // blue, last
  EXPECT_EQ(wait_eos(20000), 0);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 0, 0, 255, 16));
  EXPECT_EQ(source->in_flight(FrameSource::kOut), 0) << "the renderer lets go of every frame";
}

// Before Executing nothing is shown and the end of the stream waits until the picture is.
TEST_F(RenderFrames, NothingBeforeExecuting) {
  source->announce(320, 180);
  ASSERT_EQ(ilclient_setup_tunnel(tunnel, 0, 1000), 0);
  // The renderer stops at Idle while the source runs, so the frame and its flag reach a renderer
  // that may not show them yet.
  ASSERT_EQ(ilclient_change_component_state(render, OMX_StateIdle), 0);
  ASSERT_EQ(ilclient_change_component_state(src, OMX_StateExecuting), 0);
  source->send(yuv_frame(320, 180, 81, 90, 240, OMX_BUFFERFLAG_EOS));
  // A timeout is the expected result here, so the test always spends these 300 ms.
  EXPECT_EQ(wait_eos(300), -1);
  EXPECT_EQ(vt::dispmanx::element_count(), 0);
  ASSERT_EQ(ilclient_change_component_state(render, OMX_StateExecuting), 0);
  EXPECT_EQ(wait_eos(20000), 0);
  EXPECT_TRUE(pixel_is(vt::dispmanx::capture(), 960, 540, 255, 0, 0, 16));
}

}  // namespace
}  // namespace vt::omx::test
