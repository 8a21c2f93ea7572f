// Shared helpers of the media component tests: fixtures made with vt_media, and a still
// pipeline driven the way the still-image player drives it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "media_jpeg.h"
#include "media_picture.h"
#include "omx/component.h"
#include "omx/ilclient.h"

namespace vt::omx::test {

// The process id keeps test programs that run at the same time apart. Within one process the same
// name always gives the same path. An unset or empty TMPDIR falls back to /tmp.
inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vt_omx_" + std::to_string(::getpid()) + "_" + name;
}

// JPEG file contents of `pic`.
inline std::vector<uint8_t> jpeg_bytes(const vt::media::Picture& pic, vt::media::JpegKind kind, int quality = 90) {
  // The name is fixed, so each call reuses the same file; two threads of one process must not be
  // in here together.
  const std::string path = temp_path("fixture.jpg");
  std::string err;
  // A failed write is recorded but doesn't stop the test, because the fatal ASSERT form can't be
  // used in a function that returns a value.
  EXPECT_TRUE(vt::media::write_jpeg(path, pic, quality, kind, &err)) << err;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

// `set` is the mask of the fields the renderer is to apply; the others are filled in but have no
// effect unless their bit is there.
inline OMX_CONFIG_DISPLAYREGIONTYPE region(OMX_U32 set, OMX_S32 layer, OMX_U32 alpha) {
  OMX_CONFIG_DISPLAYREGIONTYPE r;
  init_struct(r);
  r.nPortIndex = kRenderIn;
  r.set = static_cast<OMX_DISPLAYSETTYPE>(set);
  r.fullscreen = OMX_TRUE;
  r.layer = layer;
  r.alpha = alpha;
  return r;
}

// image_decode -> video_render, built and taken down in the still player's order.
struct StillPipeline {
  ILCLIENT_T* client = nullptr;
  COMPONENT_T* decoder = nullptr;
  COMPONENT_T* render = nullptr;
  // The last entry of both arrays stays zeroed, as the ilclient list and tunnel calls walk until
  // they meet an empty one.
  COMPONENT_T* list[3] = {};
  TUNNEL_T tunnel[2] = {};
  bool inited = false;

  // Up to the point where a picture can be submitted. Result: false on a failed step.
  bool build(size_t image_size) {
    client = ilclient_init();
    if (!client || OMX_Init() != OMX_ErrorNone) return false;
    inited = true;
    // Components start with all ports disabled, since an enabled port would hold up the move to
    // Idle until it had buffers.
    if (ilclient_create_component(client, &decoder, "image_decode",
                                  ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS) != 0)
      return false;
    if (ilclient_create_component(client, &render, "video_render", ILCLIENT_DISABLE_ALL_PORTS) != 0) return false;
    list[0] = decoder;
    list[1] = render;
    OMX_IMAGE_PARAM_PORTFORMATTYPE fmt;
    init_struct(fmt);
    fmt.nPortIndex = kImageDecodeIn;
    fmt.eCompressionFormat = OMX_IMAGE_CodingJPEG;
    if (OMX_SetParameter(ilclient_get_handle(decoder), OMX_IndexParamImagePortFormat, &fmt) != OMX_ErrorNone)
      return false;
    set_tunnel(tunnel, decoder, kImageDecodeOut, render, kRenderIn);
    if (ilclient_change_component_state(decoder, OMX_StateIdle) != 0) return false;
    if (ilclient_change_component_state(render, OMX_StateIdle) != 0) return false;
    OMX_PARAM_PORTDEFINITIONTYPE def;
    init_struct(def);
    def.nPortIndex = kImageDecodeIn;
    OMX_GetParameter(ilclient_get_handle(decoder), OMX_IndexParamPortDefinition, &def);
    // The size is only ever raised: a 5000-byte file needs at least 6000, and a larger default is
    // kept. The spare 1000 bytes leave room for the offset `submit` may add. This has to come
    // before the port is enabled, when buffers of this size are allocated.
    if (image_size + 1000 > def.nBufferSize) {
      def.nBufferSize = OMX_U32(image_size + 1000);
      OMX_SetParameter(ilclient_get_handle(decoder), OMX_IndexParamPortDefinition, &def);
    }
    if (ilclient_enable_port_buffers(decoder, kImageDecodeIn, nullptr, nullptr, nullptr) != 0) return false;
    return ilclient_change_component_state(decoder, OMX_StateExecuting) == 0;
  }

  OMX_ERRORTYPE submit(const std::vector<uint8_t>& bytes, OMX_U32 offset = 0) {
    OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(decoder, kImageDecodeIn, 1);
    if (!b || bytes.size() + offset > b->nAllocLen) return OMX_ErrorInsufficientResources;
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    // The empty buffer is still sent, with its end-of-stream flag.
    if (!bytes.empty()) std::memcpy(b->pBuffer + offset, bytes.data(), bytes.size());
    b->nFilledLen = OMX_U32(bytes.size());
    b->nOffset = offset;
    b->nFlags = OMX_BUFFERFLAG_EOS;
    return OMX_EmptyThisBuffer(ilclient_get_handle(decoder), b);
  }

  // Port settings, tunnel, region, Executing. Result: the port-settings wait's result.
  int show(OMX_S32 layer, OMX_U32 alpha, int timeout_ms = 10000) {
    // The second event value is ignored, and an error event also ends the wait. Whatever the
    // result, the steps below still run, so a caller can check what the screen shows after a
    // timeout.
    const int ps = ilclient_wait_for_event(decoder, OMX_EventPortSettingsChanged, kImageDecodeOut, 0, 0, 1,
                                           ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, timeout_ms);
    ilclient_setup_tunnel(tunnel, 0, 0);
    // The region is set before Executing so that the first picture already appears with this layer
    // and alpha.
    auto r = region(OMX_DISPLAY_SET_FULLSCREEN | OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA, layer, alpha);
    OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
    ilclient_change_component_state(render, OMX_StateExecuting);
    return ps;
  }

  // Only the alpha bit is set, so the layer 0 passed here leaves the layer from `show` alone.
  void set_alpha(OMX_U32 alpha) {
    auto r = region(OMX_DISPLAY_SET_ALPHA, 0, alpha);
    OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
  }

  void teardown() {
    ilclient_flush_tunnels(tunnel, 0);
    ilclient_disable_port_buffers(decoder, kImageDecodeIn, nullptr, nullptr, nullptr);
    ilclient_disable_tunnel(tunnel);
    ilclient_teardown_tunnels(tunnel);
    // OpenMAX has no direct step from Executing to Loaded, so the components go through Idle, with
    // ports and tunnels already shut down.
    ilclient_state_transition(list, OMX_StateIdle);
    ilclient_state_transition(list, OMX_StateLoaded);
    ilclient_cleanup_components(list);
    if (inited) OMX_Deinit();
    if (client) ilclient_destroy(client);
    *this = StillPipeline{};
  }
};

// Waits until `pred(capture())` holds or `timeout` passes, looking again every few ms (the
// screen has no change notification).
template <typename Pred>
bool wait_screen(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // The screen is looked at before the clock, so even a zero timeout gets one check.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(vt::dispmanx::capture())) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Both bounds are inclusive: with 12, a wanted 220 accepts 208 to 232. The slack absorbs JPEG's
// lossy coding.
inline bool near(int a, int b, int tol = 12) { return a - b <= tol && b - a <= tol; }

inline bool pixel_is(const vt::dispmanx::Screen& s, int x, int y, int r, int g, int b, int tol = 12) {
  return near(s.r(x, y), r, tol) && near(s.g(x, y), g, tol) && near(s.b(x, y), b, tol);
}

}  // namespace vt::omx::test
