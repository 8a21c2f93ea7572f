// A video pipeline (decode -> scheduler -> render, clock -> scheduler) built, fed and taken down
// through the ilclient calls in the video player's order, for tests and benches.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "omx/component.h"
#include "omx/ilclient.h"

namespace vt::video::test {

struct VideoPipeline {
  ILCLIENT_T* client = nullptr;
  COMPONENT_T* decode = nullptr;
  COMPONENT_T* render = nullptr;
  COMPONENT_T* clock = nullptr;
  COMPONENT_T* sched = nullptr;
  COMPONENT_T* list[5] = {};
  TUNNEL_T tunnel[4] = {};
  bool inited = false;
  bool executing = false;
  std::atomic<bool> port_settings{false};  // read by other threads while feeding
  bool tunnel_failed = false;
  int layer = 5;
  OMX_U32 alpha = 255;

  static OMX_TIME_CONFIG_CLOCKSTATETYPE clock_config(OMX_TIME_CLOCKSTATE s) {
    OMX_TIME_CONFIG_CLOCKSTATETYPE c;
    vt::omx::init_struct(c);
    c.eState = s;
    c.nWaitMask = OMX_CLOCKPORT0;
    return c;
  }

  // Set-up up to a decoder ready for input. Result: false at the first failed step.
  bool build() {
    client = ilclient_init();
    if (!client || OMX_Init() != OMX_ErrorNone) return false;
    inited = true;
    if (ilclient_create_component(client, &decode, "video_decode",
                                  ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS) != 0)
      return false;
    list[0] = decode;
    if (ilclient_create_component(client, &render, "video_render", ILCLIENT_DISABLE_ALL_PORTS) != 0) return false;
    list[1] = render;
    if (ilclient_create_component(client, &clock, "clock", ILCLIENT_DISABLE_ALL_PORTS) != 0) return false;
    list[2] = clock;
    auto cs = clock_config(OMX_TIME_ClockStateWaitingForStartTime);
    if (OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cs) != OMX_ErrorNone) return false;
    if (ilclient_create_component(client, &sched, "video_scheduler", ILCLIENT_DISABLE_ALL_PORTS) != 0) return false;
    list[3] = sched;
    set_tunnel(&tunnel[0], decode, 131, sched, 10);
    set_tunnel(&tunnel[1], sched, 11, render, 90);
    set_tunnel(&tunnel[2], clock, 80, sched, 12);
    if (ilclient_setup_tunnel(&tunnel[2], 0, 0) != 0) return false;
    ilclient_change_component_state(clock, OMX_StateExecuting);
    if (ilclient_change_component_state(decode, OMX_StateIdle) != 0) return false;
    OMX_VIDEO_PARAM_PORTFORMATTYPE fmt;
    vt::omx::init_struct(fmt);
    fmt.nPortIndex = 130;
    fmt.eCompressionFormat = OMX_VIDEO_CodingAVC;
    if (OMX_SetParameter(ilclient_get_handle(decode), OMX_IndexParamVideoPortFormat, &fmt) != OMX_ErrorNone)
      return false;
    if (ilclient_enable_port_buffers(decode, 130, nullptr, nullptr, nullptr) != 0) return false;
    executing = ilclient_change_component_state(decode, OMX_StateExecuting) == 0;
    return executing;
  }

  // The first output format: tunnels, renderer region and states.
  void on_port_settings() {
    port_settings = true;
    if (ilclient_setup_tunnel(&tunnel[0], 0, 0) != 0) {
      tunnel_failed = true;
      return;
    }
    ilclient_change_component_state(sched, OMX_StateExecuting);
    if (ilclient_setup_tunnel(&tunnel[1], 0, 1000) != 0) {
      tunnel_failed = true;
      return;
    }
    OMX_CONFIG_DISPLAYREGIONTYPE r;
    vt::omx::init_struct(r);
    r.nPortIndex = 90;
    r.set = static_cast<OMX_DISPLAYSETTYPE>(OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA);
    r.layer = layer;
    r.alpha = alpha;
    OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
    ilclient_change_component_state(render, OMX_StateExecuting);
  }

  // Feeds `bytes` `loops` times as the player does (start-time flag on the first buffer, an empty
  // unknown-time buffer at each end of file, the first format looked for on every buffer), then
  // the end of the stream. When `stop` becomes true it leaves as the player does on its exit flag:
  // both decoder ports flushed, the clock stopped, then the end of the stream if it holds a
  // buffer. Result: false on a failure.
  bool feed(const std::vector<uint8_t>& bytes, int loops, const std::atomic<bool>* stop = nullptr) {
    size_t pos = 0;
    bool first = true;
    int loop = 0;
    for (;;) {
      // As the player: polls for a free buffer, and leaves if told to while the decoder has all.
      OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(decode, 130, stop ? 0 : 1);
      while (!b && stop && !stop->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        b = ilclient_get_input_buffer(decode, 130, 0);
      }
      if (!b && !stop) return false;
      if (!b) {
        flush_and_stop();
        return true;
      }
      const size_t n = std::min<size_t>(b->nAllocLen, bytes.size() - pos);
      if (n) std::memcpy(b->pBuffer, bytes.data() + pos, n);
      pos += n;
      if (!port_settings) {
        const bool found = n ? ilclient_remove_event(decode, OMX_EventPortSettingsChanged, 131, 0, 0, 1) == 0
                             : ilclient_wait_for_event(decode, OMX_EventPortSettingsChanged, 131, 0, 0, 1,
                                                       ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 10000) == 0;
        if (found) on_port_settings();
      }
      const bool leave = stop && stop->load();
      if (leave) flush_and_stop();
      const bool halt = tunnel_failed || leave;
      if (n == 0 || halt) {
        if (halt || ++loop >= loops) {
          b->nFilledLen = 0;
          b->nOffset = 0;
          b->nFlags = OMX_BUFFERFLAG_TIME_UNKNOWN | OMX_BUFFERFLAG_EOS;
          return OMX_EmptyThisBuffer(ilclient_get_handle(decode), b) == OMX_ErrorNone && !tunnel_failed;
        }
        pos = 0;
      }
      b->nFilledLen = OMX_U32(n);
      b->nOffset = 0;
      b->nFlags = first ? OMX_BUFFERFLAG_STARTTIME : OMX_BUFFERFLAG_TIME_UNKNOWN;
      first = false;
      if (OMX_EmptyThisBuffer(ilclient_get_handle(decode), b) != OMX_ErrorNone) return false;
    }
  }

  // The renderer's end of stream (its last frame on screen). Result as ilclient_wait_for_event.
  int wait_eos(int timeout_ms) {
    return ilclient_wait_for_event(render, OMX_EventBufferFlag, 90, 0, OMX_BUFFERFLAG_EOS, 0, ILCLIENT_BUFFER_FLAG_EOS,
                                   timeout_ms);
  }

  // Leaving while feeding: both decoder ports flushed, the clock stopped.
  void flush_and_stop() {
    OMX_SendCommand(ilclient_get_handle(decode), OMX_CommandFlush, 130, nullptr);
    OMX_SendCommand(ilclient_get_handle(decode), OMX_CommandFlush, 131, nullptr);
    ilclient_wait_for_event(decode, OMX_EventCmdComplete, OMX_CommandFlush, 0, 130, 0, ILCLIENT_PORT_FLUSH, -1);
    ilclient_wait_for_event(decode, OMX_EventCmdComplete, OMX_CommandFlush, 0, 131, 0, ILCLIENT_PORT_FLUSH, -1);
    auto cs = clock_config(OMX_TIME_ClockStateStopped);
    OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cs);
  }

  void teardown() {
    if (executing) {
      ilclient_flush_tunnels(tunnel, 0);
      ilclient_disable_port_buffers(decode, 130, nullptr, nullptr, nullptr);
    }
    if (list[0]) {
      ilclient_disable_tunnel(&tunnel[0]);
      ilclient_disable_tunnel(&tunnel[1]);
      ilclient_disable_tunnel(&tunnel[2]);
      ilclient_teardown_tunnels(tunnel);
      ilclient_state_transition(list, OMX_StateIdle);
      ilclient_state_transition(list, OMX_StateLoaded);
      ilclient_cleanup_components(list);
    }
    if (inited) OMX_Deinit();
    if (client) ilclient_destroy(client);
    client = nullptr;
    decode = render = clock = sched = nullptr;
    std::fill(std::begin(list), std::end(list), nullptr);
    std::fill(std::begin(tunnel), std::end(tunnel), TUNNEL_T{});
    inited = executing = tunnel_failed = false;
    port_settings = false;
  }
};

}  // namespace vt::video::test
