// Test and bench support: pipelines of media components built, fed and taken down through the
// ilclient calls in the players' order of calls.
//
// Threads: a pipeline is built, fed and taken down by one thread (the test's or a feeder's, as a
// player's own thread does); only VideoPipeline::port_settings is read by others.
// Ownership: a pipeline owns its context, its components and its tunnels; teardown() (also run by
// the destructor) releases them all, and may be called again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "omx/component.h"
#include "omx/ilclient.h"
#include "omx/omx.h"
#include "omx/ports.h"

namespace vt::test {

// A display region for the renderer's input port. Result: the structure, ready for OMX_SetConfig.
OMX_CONFIG_DISPLAYREGIONTYPE display_region(OMX_U32 set, OMX_S32 layer, OMX_U32 alpha);

// Flushes both ports of a video_decode as a player does when it leaves, waiting up to
// `timeout_ms` (-1: no limit) for each. Result: false if a command or a wait failed.
bool flush_video_decoder(COMPONENT_T* decode, int timeout_ms);

// Components under one context and the tunnels between them.
class Pipeline {
 public:
  static constexpr size_t kMaxComponents = 8, kMaxTunnels = 8;

  Pipeline() = default;
  ~Pipeline() { teardown(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // ilclient_init and OMX_Init. Result: false if either failed (teardown undoes what was done).
  bool open();
  // Creates component `name` and adds it to the list. Result: the component (owned by the
  // pipeline), or null on failure or when the list is full.
  COMPONENT_T* create(const char* name, ILCLIENT_CREATE_FLAGS_T flags);
  // Adds a tunnel, not yet set up, to the list. Result: its entry, valid until teardown, or null
  // when the list is full.
  TUNNEL_T* tunnel(COMPONENT_T* source, OMX_U32 source_port, COMPONENT_T* sink, OMX_U32 sink_port);
  // Allocates and enables the buffers of an input port; teardown disables it again. Result: false
  // on failure.
  bool enable_input(COMPONENT_T* comp, OMX_U32 port);

  // The players' teardown: tunnels flushed, input buffers released, tunnels disabled and torn
  // down, every component to Idle then Loaded and cleaned up, then OMX_Deinit and the context.
  void teardown();
  // Cleans the components up at once, from whatever state they are in (tunnels and ports are
  // forgotten); teardown() then only de-inits and releases the context.
  void cleanup_components();

  ILCLIENT_T* client() const { return client_; }
  // The null-terminated component list, as ilclient_state_transition takes it.
  COMPONENT_T** list() { return list_; }
  // The tunnel list ending with an empty entry, as ilclient_flush_tunnels takes it.
  TUNNEL_T* tunnels() { return tunnels_; }

 private:
  struct Input {
    COMPONENT_T* comp;
    OMX_U32 port;
  };
  ILCLIENT_T* client_ = nullptr;
  bool inited_ = false;
  COMPONENT_T* list_[kMaxComponents + 1] = {};
  TUNNEL_T tunnels_[kMaxTunnels + 1] = {};
  size_t components_ = 0, tunnel_count_ = 0;
  std::vector<Input> inputs_;
};

// image_decode -> video_render, driven the way the still-image player drives it.
class StillPipeline : public Pipeline {
 public:
  COMPONENT_T* decoder = nullptr;
  COMPONENT_T* render = nullptr;
  TUNNEL_T* tunnel = nullptr;

  // Up to the point where a picture of `image_size` bytes can be submitted. Result: false at the
  // first failed step.
  bool build(size_t image_size);
  // Copies `bytes` at `offset` into a free input buffer (waiting for one) and marks it the end of
  // the stream. Result: the buffer, or null when there is none or the bytes do not fit.
  OMX_BUFFERHEADERTYPE* fill(const std::vector<uint8_t>& bytes, OMX_U32 offset = 0);
  // fill() and OMX_EmptyThisBuffer. Result: its result, or OMX_ErrorInsufficientResources.
  OMX_ERRORTYPE submit(const std::vector<uint8_t>& bytes, OMX_U32 offset = 0);
  // Port settings, tunnel, display region, renderer Executing. Result: the port-settings wait's.
  int show(OMX_S32 layer, OMX_U32 alpha, int timeout_ms = 10000);
  // The renderer's opacity. Result: OMX_SetConfig's.
  OMX_ERRORTYPE set_alpha(OMX_U32 alpha);
  // build(), submit() and show(), then waits up to 20 s for the renderer's next frame on screen.
  // Result: "" once it is there, else the step that failed.
  std::string present(const std::vector<uint8_t>& bytes, OMX_S32 layer, OMX_U32 alpha);
};

// video_decode -> video_scheduler -> video_render, clock -> video_scheduler, as the video player
// builds and feeds it.
class VideoPipeline : public Pipeline {
 public:
  COMPONENT_T* decode = nullptr;
  COMPONENT_T* render = nullptr;
  COMPONENT_T* clock = nullptr;
  COMPONENT_T* sched = nullptr;
  TUNNEL_T* to_sched = nullptr;   // decode -> scheduler
  TUNNEL_T* to_render = nullptr;  // scheduler -> render
  TUNNEL_T* clock_tunnel = nullptr;
  std::atomic<bool> port_settings{false};  // the first format has arrived; read while feeding
  bool tunnel_failed = false;
  int layer = 5;
  OMX_U32 alpha = 255;

  // Set-up up to a decoder ready for input, also after a teardown. Result: false at the first
  // failed step.
  bool build();
  // Feeds `bytes` `loops` times as the player does (start-time flag on the first buffer, an empty
  // unknown-time buffer at each end of file, the first format looked for on every buffer), then
  // the end of the stream. When `stop` becomes true it leaves as the player does on its exit flag:
  // both decoder ports flushed, the clock stopped, then the end of the stream if it holds a
  // buffer. Result: false on a failure.
  bool feed(const std::vector<uint8_t>& bytes, int loops, const std::atomic<bool>* stop = nullptr);
  // The renderer's end of stream (its last frame on screen). Result as ilclient_wait_for_event.
  int wait_eos(int timeout_ms);
  // The renderer's opacity. Result: OMX_SetConfig's.
  OMX_ERRORTYPE set_alpha(OMX_U32 alpha);

 private:
  void on_port_settings();
  void flush_and_stop();
};

// video_decode tunnelled to a sink component registered under `sink_name`, both Executing, the
// tunnel connected by the caller once the first format is announced.
class DecoderToSink : public Pipeline {
 public:
  COMPONENT_T* decode = nullptr;
  COMPONENT_T* sink = nullptr;
  TUNNEL_T* tunnel = nullptr;
  bool port_settings = false;  // the tunnel is connected

  // `avc` sets the input's coding to H.264 first, as the player does. Result: false at the first
  // failed step.
  bool build(const char* sink_name, OMX_U32 sink_port, bool avc = false);
  // A free input buffer, waiting for one. Result: null when the port has none.
  OMX_BUFFERHEADERTYPE* buffer();
  // Copies `n` bytes of `data` into `b` with `flags` and hands it to the decoder. Result:
  // OMX_EmptyThisBuffer's.
  OMX_ERRORTYPE submit(OMX_BUFFERHEADERTYPE* b, const uint8_t* data, size_t n, OMX_U32 flags);
  // Connects the tunnel once the first format has been announced: looked for without waiting, or
  // waited for up to `timeout_ms` when positive (`event_flags` as ilclient_wait_for_event's).
  // Result: 0 once connected (now or before), 1 while no format has come, negative when the
  // tunnel failed (ilclient_setup_tunnel's result).
  int connect_on_format(int timeout_ms = 0, int event_flags = 0);
};

}  // namespace vt::test
