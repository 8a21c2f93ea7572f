/*
 * Builds OpenMAX IL component chains through ilclient, feeds them compressed data and takes them
 * down again. The base class records each component, tunnel and enabled input port as it is made,
 * so one teardown can undo a build that stopped at any step. Tunnels are only recorded while
 * building; the picture tunnels are set up later, once the decoder has announced its output
 * format. The derived pipelines therefore run in a fixed order: build, submit input, see the
 * port-settings event, connect, then let the renderer run.
 */
#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vt::test {

using namespace vt::omx;  // init_struct and the port names

// `set` is the mask of fields the renderer is to apply, so a caller may pass a dummy for the
// others: both set_alpha() methods pass layer 0 with only the alpha bit set, and the layer on
// screen stays as it is. Likewise `fullscreen` is filled in each time but counts only when its bit
// is in `set`.
OMX_CONFIG_DISPLAYREGIONTYPE display_region(OMX_U32 set, OMX_S32 layer, OMX_U32 alpha) {
  OMX_CONFIG_DISPLAYREGIONTYPE r;
  init_struct(r);
  r.nPortIndex = kRenderIn;
  r.set = static_cast<OMX_DISPLAYSETTYPE>(set);
  r.fullscreen = OMX_TRUE;
  r.layer = layer;
  r.alpha = alpha;
  return r;
}

// Both flush commands are sent before either completion is waited for. `ok` stands last in each
// expression so that the call still runs after an earlier failure; putting it first would skip the
// second port.
bool flush_video_decoder(COMPONENT_T* decode, int timeout_ms) {
  bool ok = true;
  for (OMX_U32 port : {kVideoDecodeIn, kVideoDecodeOut})
    ok = OMX_SendCommand(ilclient_get_handle(decode), OMX_CommandFlush, port, nullptr) == OMX_ErrorNone && ok;
  for (OMX_U32 port : {kVideoDecodeIn, kVideoDecodeOut})
    ok = ilclient_wait_for_event(decode, OMX_EventCmdComplete, OMX_CommandFlush, 0, port, 0, ILCLIENT_PORT_FLUSH,
                                 timeout_ms) == 0 &&
         ok;
  return ok;
}

// ---- Pipeline

bool Pipeline::open() {
  client_ = ilclient_init();
  if (!client_ || OMX_Init() != OMX_ErrorNone) return false;
  inited_ = true;
  return true;
}

COMPONENT_T* Pipeline::create(const char* name, ILCLIENT_CREATE_FLAGS_T flags) {
  COMPONENT_T* c = nullptr;
  // The capacity test comes first, so no component is created that the list could not hold and
  // teardown would then miss.
  if (components_ == kMaxComponents || ilclient_create_component(client_, &c, name, flags) != 0) return nullptr;
  // The array has one slot more than kMaxComponents and starts zeroed, so a null still ends the
  // list when all 8 places are taken.
  list_[components_++] = c;
  return c;
}

TUNNEL_T* Pipeline::tunnel(COMPONENT_T* source, OMX_U32 source_port, COMPONENT_T* sink, OMX_U32 sink_port) {
  if (tunnel_count_ == kMaxTunnels) return nullptr;
  // The entry lives in the pipeline's own array, so the returned pointer does not move as more
  // tunnels are added; cleanup_components() empties the entry it points to.
  TUNNEL_T* t = &tunnels_[tunnel_count_++];
  set_tunnel(t, source, int(source_port), sink, int(sink_port));
  return t;
}

bool Pipeline::enable_input(COMPONENT_T* comp, OMX_U32 port) {
  if (ilclient_enable_port_buffers(comp, int(port), nullptr, nullptr, nullptr) != 0) return false;
  // Recorded only after the enable succeeded, so teardown disables just the ports that really have
  // buffers.
  inputs_.push_back({comp, port});
  return true;
}

// Resetting the counts is what makes a later teardown() skip its tunnel and state steps. Component
// pointers that a derived class or caller kept are not cleared here and must not be used
// afterwards.
void Pipeline::cleanup_components() {
  if (components_ > 0) ilclient_cleanup_components(list_);
  std::fill(std::begin(list_), std::end(list_), nullptr);
  std::fill(std::begin(tunnels_), std::end(tunnels_), TUNNEL_T{});
  components_ = tunnel_count_ = 0;
  inputs_.clear();
}

void Pipeline::teardown() {
  if (components_ > 0) {
    ilclient_flush_tunnels(tunnels_, 0);
    for (const Input& in : inputs_) ilclient_disable_port_buffers(in.comp, int(in.port), nullptr, nullptr, nullptr);
    for (size_t i = 0; i < tunnel_count_; ++i) ilclient_disable_tunnel(&tunnels_[i]);
    ilclient_teardown_tunnels(tunnels_);
    ilclient_state_transition(list_, OMX_StateIdle);
    ilclient_state_transition(list_, OMX_StateLoaded);
  }
  cleanup_components();
  // Each release depends on what open() achieved: OMX_Deinit only pairs with a successful
  // OMX_Init, while the context may exist without it. Clearing both members makes a second call do
  // nothing and lets open() start afresh.
  if (inited_) OMX_Deinit();
  if (client_) ilclient_destroy(client_);
  inited_ = false;
  client_ = nullptr;
}

// ---- StillPipeline

bool StillPipeline::build(size_t image_size) {
  if (!open()) return false;
  decoder = create("image_decode", ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS);
  if (!decoder) return false;
  render = create("video_render", ILCLIENT_DISABLE_ALL_PORTS);
  if (!render) return false;
  OMX_IMAGE_PARAM_PORTFORMATTYPE fmt;
  init_struct(fmt);
  fmt.nPortIndex = kImageDecodeIn;
  fmt.eCompressionFormat = OMX_IMAGE_CodingJPEG;
  if (OMX_SetParameter(ilclient_get_handle(decoder), OMX_IndexParamImagePortFormat, &fmt) != OMX_ErrorNone)
    return false;
  // The qualified name is needed because this class's data member `tunnel` hides the base method.
  tunnel = Pipeline::tunnel(decoder, kImageDecodeOut, render, kRenderIn);
  if (ilclient_change_component_state(decoder, OMX_StateIdle) != 0) return false;
  if (ilclient_change_component_state(render, OMX_StateIdle) != 0) return false;
  OMX_PARAM_PORTDEFINITIONTYPE def;
  init_struct(def);
  def.nPortIndex = kImageDecodeIn;
  OMX_GetParameter(ilclient_get_handle(decoder), OMX_IndexParamPortDefinition, &def);
  // The whole picture has to fit in one buffer, with 1000 bytes to spare: a 100000-byte file needs
  // nBufferSize of at least 101000, and a port already offering more is left alone. This must
  // precede enable_input(), which allocates buffers of the size set here.
  if (image_size + 1000 > def.nBufferSize) {
    def.nBufferSize = OMX_U32(image_size + 1000);
    OMX_SetParameter(ilclient_get_handle(decoder), OMX_IndexParamPortDefinition, &def);
  }
  if (!enable_input(decoder, kImageDecodeIn)) return false;
  return ilclient_change_component_state(decoder, OMX_StateExecuting) == 0;
}

OMX_BUFFERHEADERTYPE* StillPipeline::fill(const std::vector<uint8_t>& bytes, OMX_U32 offset) {
  OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(decoder, kImageDecodeIn, 1);
  // `offset` counts against the capacity too: 900 bytes at offset 200 need an nAllocLen of at
  // least 1100.
  if (!b || bytes.size() + offset > b->nAllocLen) return nullptr;
  if (!bytes.empty()) std::memcpy(b->pBuffer + offset, bytes.data(), bytes.size());
  b->nFilledLen = OMX_U32(bytes.size());
  b->nOffset = offset;
  b->nFlags = OMX_BUFFERFLAG_EOS;
  return b;
}

OMX_ERRORTYPE StillPipeline::submit(const std::vector<uint8_t>& bytes, OMX_U32 offset) {
  OMX_BUFFERHEADERTYPE* b = fill(bytes, offset);
  return b ? OMX_EmptyThisBuffer(ilclient_get_handle(decoder), b) : OMX_ErrorInsufficientResources;
}

int StillPipeline::show(OMX_S32 layer, OMX_U32 alpha, int timeout_ms) {
  // The 1 after the second data value tells ilclient to ignore that value, so the event matches on
  // the port alone. Only this wait's result is returned; the steps below run whatever it was.
  const int ps = ilclient_wait_for_event(decoder, OMX_EventPortSettingsChanged, kImageDecodeOut, 0, 0, 1,
                                         ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, timeout_ms);
  ilclient_setup_tunnel(tunnel, 0, 0);
  auto r = display_region(OMX_DISPLAY_SET_FULLSCREEN | OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA, layer, alpha);
  OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
  ilclient_change_component_state(render, OMX_StateExecuting);
  return ps;
}

OMX_ERRORTYPE StillPipeline::set_alpha(OMX_U32 alpha) {
  auto r = display_region(OMX_DISPLAY_SET_ALPHA, 0, alpha);
  return OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
}

std::string StillPipeline::present(const std::vector<uint8_t>& bytes, OMX_S32 layer, OMX_U32 alpha) {
  if (!build(bytes.size())) return "build";
  // Read before submitting, so the picture cannot already be in the count. Read later, it might
  // include the frame, and the wait for shown + 1 would be for one that never comes.
  const uint64_t shown = frames_presented();
  if (submit(bytes) != OMX_ErrorNone) return "submit";
  if (show(layer, alpha) != 0) return "port settings";
  if (!wait_frames_presented(shown + 1, std::chrono::seconds(20))) return "frame on screen";
  return "";
}

// ---- VideoPipeline

namespace {

OMX_TIME_CONFIG_CLOCKSTATETYPE clock_config(OMX_TIME_CLOCKSTATE s) {
  OMX_TIME_CONFIG_CLOCKSTATETYPE c;
  init_struct(c);
  c.eState = s;
  // The clock takes its start time from its port 0, the one tunnelled to the scheduler.
  c.nWaitMask = OMX_CLOCKPORT0;
  return c;
}

// The decoder's input coding set to H.264, as the video player sets it.
bool set_avc_input(COMPONENT_T* decode) {
  OMX_VIDEO_PARAM_PORTFORMATTYPE fmt;
  init_struct(fmt);
  fmt.nPortIndex = kVideoDecodeIn;
  fmt.eCompressionFormat = OMX_VIDEO_CodingAVC;
  return OMX_SetParameter(ilclient_get_handle(decode), OMX_IndexParamVideoPortFormat, &fmt) == OMX_ErrorNone;
}

}  // namespace

bool VideoPipeline::build() {
  port_settings = false;  // a pipeline torn down is built again from the start
  tunnel_failed = false;
  if (!open()) return false;
  decode = create("video_decode", ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS);
  if (!decode) return false;
  render = create("video_render", ILCLIENT_DISABLE_ALL_PORTS);
  if (!render) return false;
  clock = create("clock", ILCLIENT_DISABLE_ALL_PORTS);
  if (!clock) return false;
  // The clock is left waiting for a start time, which the STARTTIME flag on feed()'s first buffer
  // supplies.
  auto cs = clock_config(OMX_TIME_ClockStateWaitingForStartTime);
  if (OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cs) != OMX_ErrorNone) return false;
  sched = create("video_scheduler", ILCLIENT_DISABLE_ALL_PORTS);
  if (!sched) return false;
  to_sched = tunnel(decode, kVideoDecodeOut, sched, kSchedulerIn);
  to_render = tunnel(sched, kSchedulerOut, render, kRenderIn);
  clock_tunnel = tunnel(clock, kClockOut, sched, kSchedulerClock);
  if (ilclient_setup_tunnel(clock_tunnel, 0, 0) != 0) return false;
  ilclient_change_component_state(clock, OMX_StateExecuting);
  if (ilclient_change_component_state(decode, OMX_StateIdle) != 0) return false;
  // The coding is chosen while the decoder is Idle, before its input buffers are allocated and it
  // starts Executing.
  if (!set_avc_input(decode)) return false;
  if (!enable_input(decode, kVideoDecodeIn)) return false;
  return ilclient_change_component_state(decode, OMX_StateExecuting) == 0;
}

void VideoPipeline::on_port_settings() {
  // Set before connecting, so feed() handles the first format once even if a tunnel fails; the
  // failure is carried by tunnel_failed instead.
  port_settings = true;
  if (ilclient_setup_tunnel(to_sched, 0, 0) != 0) {
    tunnel_failed = true;
    return;
  }
  ilclient_change_component_state(sched, OMX_StateExecuting);
  // The scheduler is already Executing here, and setup may wait up to 1000 ms on its output; the
  // decoder's format was known beforehand, so its tunnel was given 0.
  if (ilclient_setup_tunnel(to_render, 0, 1000) != 0) {
    tunnel_failed = true;
    return;
  }
  auto r = display_region(OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA, layer, alpha);
  OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
  ilclient_change_component_state(render, OMX_StateExecuting);
}

// Each pass fills one buffer. With 200 bytes and 80-byte buffers the passes copy 80, 80, 40 and
// then 0, and that 0 marks the end of the file. With `loops` 2 the first such end rewinds and the
// second sends the end of the stream; a `loops` below 1 acts as 1.
bool VideoPipeline::feed(const std::vector<uint8_t>& bytes, int loops, const std::atomic<bool>* stop) {
  size_t pos = 0;
  bool first = true;
  int loop = 0;
  for (;;) {
    // As the player: polls for a free buffer, and leaves if told to while the decoder has all.
    OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(decode, kVideoDecodeIn, stop ? 0 : 1);
    while (!b && stop && !stop->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      b = ilclient_get_input_buffer(decode, kVideoDecodeIn, 0);
    }
    if (!b && !stop) return false;
    // Without a buffer here, `stop` must have become true, so there is nothing to carry an end of
    // stream and leaving counts as success.
    if (!b) {
      flush_and_stop();
      return true;
    }
    const size_t n = std::min<size_t>(b->nAllocLen, bytes.size() - pos);
    if (n) std::memcpy(b->pBuffer, bytes.data() + pos, n);
    pos += n;
    if (!port_settings) {
      // While data flows the event is only polled for, so feeding is not held up. At the end of
      // the file the decoder has been given everything, so it is worth waiting up to 10 s for the
      // format.
      const bool found = n ? ilclient_remove_event(decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1) == 0
                           : ilclient_wait_for_event(decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1,
                                                     ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 10000) == 0;
      if (found) on_port_settings();
    }
    // Sampled once, so the flush and the end-of-stream choice below agree even if `stop` changes
    // in between. The flush comes before the final buffer is submitted; the other way round it
    // could discard the end of stream.
    const bool leave = stop && stop->load();
    if (leave) flush_and_stop();
    const bool halt = tunnel_failed || leave;
    if (n == 0 || halt) {
      // A halt drops the data just copied by sending the buffer with length 0. After a tunnel
      // failure the end of stream is still sent, but the result is false.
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

int VideoPipeline::wait_eos(int timeout_ms) {
  // Both data values must match, the input port and the EOS flag, so other buffer flags do not end
  // the wait.
  return ilclient_wait_for_event(render, OMX_EventBufferFlag, kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                                 ILCLIENT_BUFFER_FLAG_EOS, timeout_ms);
}

OMX_ERRORTYPE VideoPipeline::set_alpha(OMX_U32 value) {
  auto r = display_region(OMX_DISPLAY_SET_ALPHA, 0, value);
  return OMX_SetConfig(ilclient_get_handle(render), OMX_IndexConfigDisplayRegion, &r);
}

void VideoPipeline::flush_and_stop() {
  flush_video_decoder(decode, -1);
  auto cs = clock_config(OMX_TIME_ClockStateStopped);
  OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cs);
}

// ---- DecoderToSink

bool DecoderToSink::build(const char* sink_name, OMX_U32 sink_port, bool avc) {
  // Cleared so that a pipeline built again after a teardown connects its new tunnel.
  port_settings = false;
  if (!open()) return false;
  decode = create("video_decode", ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS);
  if (!decode) return false;
  sink = create(sink_name, ILCLIENT_DISABLE_ALL_PORTS);
  if (!sink) return false;
  tunnel = Pipeline::tunnel(decode, kVideoDecodeOut, sink, sink_port);
  if (ilclient_change_component_state(decode, OMX_StateIdle) != 0) return false;
  if (avc && !set_avc_input(decode)) return false;
  if (!enable_input(decode, kVideoDecodeIn)) return false;
  if (ilclient_change_component_state(decode, OMX_StateExecuting) != 0) return false;
  return ilclient_change_component_state(sink, OMX_StateExecuting) == 0;
}

OMX_BUFFERHEADERTYPE* DecoderToSink::buffer() { return ilclient_get_input_buffer(decode, kVideoDecodeIn, 1); }

// `n` must not exceed b->nAllocLen, which the caller has to ensure; `data` may be null when `n` is
// 0, as for a bare end-of-stream buffer.
OMX_ERRORTYPE DecoderToSink::submit(OMX_BUFFERHEADERTYPE* b, const uint8_t* data, size_t n, OMX_U32 flags) {
  if (n) std::memcpy(b->pBuffer, data, n);
  b->nFilledLen = OMX_U32(n);
  b->nOffset = 0;
  b->nFlags = flags;
  return OMX_EmptyThisBuffer(ilclient_get_handle(decode), b);
}

int DecoderToSink::connect_on_format(int timeout_ms, int event_flags) {
  if (port_settings) return 0;
  // Finding the event also takes it off the decoder's list. If the tunnel setup then fails,
  // port_settings stays false and a later call looks for another event.
  const int found = timeout_ms > 0
                        ? ilclient_wait_for_event(decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1,
                                                  event_flags, timeout_ms)
                        : ilclient_remove_event(decode, OMX_EventPortSettingsChanged, kVideoDecodeOut, 0, 0, 1);
  if (found != 0) return 1;
  const int r = ilclient_setup_tunnel(tunnel, 0, 0);
  port_settings = r == 0;
  return r;
}

}  // namespace vt::test
