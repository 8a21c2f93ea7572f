#include "newnewvideo.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "defines.h"
#include "io/board.h"
#include "monitor/status.h"
#include "omx/ilclient.h"
#include "omx/ports.h"
#include "player_common.h"
#include "player_lines.h"
#include "time.h"

namespace {

std::atomic<uint8_t> running[SLOT_COUNT]{};

// What the three video slots differ in. `prev` is the video slot before this one in the
// rotation (the one it vamps out), `prev2` the one before that.
struct VideoSlot {
  uint8_t slot;
  uint8_t prev_slot;
  u8a* vampit;
  u8a* vampdone;
  u8a* prev_vampit;
  u8a* prev_vampdone;
  uint8_t prev2_slot;
  u8a* prev2_vampdone;
  const char* start_msg;
  const char* open_fail_msg;
  const char* client_fail_msg;
  const char* omx_fail_msg;
  const char* null_msg;
  const char* eof_msg;
  const char* eos_wait_msg;
  const char* eos_break_msg;
  const char* leave_msg;
};

const VideoSlot kSlotA{VIDEO_A,
                       VIDEO_C,
                       &vampit_flag_a,
                       &vampdone_flag_a,
                       &vampit_flag_c,
                       &vampdone_flag_c,
                       VIDEO_B,
                       &vampdone_flag_b,
                       "In video thread A...  layer = %d\n",
                       player_lines::kVideoOpenFailure[0],
                       "video a ilclient init failure",
                       "video a OMX init failure",
                       "video A - pointer is NULL",
                       "video_a test for EOF. play_flag=%d vampit_flag_a=%d  \n",
                       "entering wait for event EOS (A)...",
                       "breaking out of EOS (A) wait!!",
                       "...leaving video_decode_a thread "};
const VideoSlot kSlotB{VIDEO_B,
                       VIDEO_A,
                       &vampit_flag_b,
                       &vampdone_flag_b,
                       &vampit_flag_a,
                       &vampdone_flag_a,
                       VIDEO_C,
                       &vampdone_flag_c,
                       "In video thread B...  layer = %d\n",
                       player_lines::kVideoOpenFailure[1],
                       "video b ilclient init failure",
                       "video b OMX init failure",
                       "video B - pointer is NULL",
                       "video_b test for EOF. play_flag=%d vampit_flag_b=%d  \n",
                       "entering wait for event EOS (B)...",
                       "breaking out of EOS (B) wait!!",
                       "...leaving video_decode_b thread "};
const VideoSlot kSlotC{VIDEO_C,
                       VIDEO_B,
                       &vampit_flag_c,
                       &vampdone_flag_c,
                       &vampit_flag_b,
                       &vampdone_flag_b,
                       VIDEO_A,
                       &vampdone_flag_a,
                       "In video thread C...   layer = %d\n",
                       player_lines::kVideoOpenFailure[2],
                       "video c ilclient init failure",
                       "video c OMX init failure",
                       "video C - pointer is NULL",
                       "video_c test for EOF. play_flag=%d vampit_flag_c=%d  \n",
                       "entering wait for event EOS (C)...",
                       "breaking out of EOS (C) wait!!",
                       "...leaving video_decode_c thread "};

namespace omx = vt::omx;

// The decoder's first format is waited for at most this long at an end of file.
constexpr int kFormatWaitMs = 10000;
// Waits that the exit flag must cut short look at it this often: about a frame.
constexpr int kWaitSliceMs = 20;

using vt::omx::init_struct;
using vt::players::sleep_ms;

uint8_t exit_requested(uint8_t slot) {
  pthread_mutex_lock(&flag_mutex);
  uint8_t v = exit_flag[slot];
  pthread_mutex_unlock(&flag_mutex);
  return v;
}

// Waits, polling every 1 ms, until `done` is non-zero. Gives up when the player it waits for
// (`owner`) no longer runs, or when this slot is told to leave. Result false on the latter.
bool wait_vampdone(u8a* done, uint8_t owner, uint8_t self) {
  for (;;) {
    pthread_mutex_lock(&dmx_mutex);
    uint8_t v = *done;
    pthread_mutex_unlock(&dmx_mutex);
    if (v != 0) return true;
    if (!running[owner].load()) return true;
    if (exit_requested(self)) return false;
    sleep_ms(1);
  }
}

void set_vamp(u8a* done, u8a* it, uint8_t done_value, uint8_t it_value) {
  pthread_mutex_lock(&dmx_mutex);
  *done = done_value;
  *it = it_value;
  pthread_mutex_unlock(&dmx_mutex);
}

// One video player thread: its phases in the order they run, and the state they hand on.
struct Player {
  const VideoSlot& me;
  IMAGE_DATA_TYPE_T* data;

  FILE* in = nullptr;
  uint64_t clip_size = 0;  // for the show monitor's clip position
  ILCLIENT_T* client = nullptr;
  COMPONENT_T* video_decode = nullptr;
  COMPONENT_T* video_render = nullptr;
  COMPONENT_T* clock = nullptr;
  COMPONENT_T* video_scheduler = nullptr;
  TUNNEL_T tunnel[4] = {};
  OMX_HANDLETYPE decode_handle = nullptr;
  OMX_HANDLETYPE render_handle = nullptr;
  OMX_CONFIG_DISPLAYREGIONTYPE region{};
  uint32_t myalpha = 0;
  int32_t mylayer = 0;

  bool failed = false;     // set-up status: the first failure skips the remaining steps
  bool executing = false;  // the decoder was moved to Executing: its buffers are to be released
  bool left_on_exit = false;
  bool port_settings_changed = false;
  bool first_packet = true;
  bool first_alpha = false;             // the renderer has its region: alpha changes may be applied
  OMX_BUFFERHEADERTYPE* buf = nullptr;  // the buffer in hand when feeding stops
  uint32_t data_len = 0;

  // Copies of the last sample.
  uint8_t s_exit = 0, s_play = 0, s_freeze = 0, s_alpha = 0, s_vampit = 0;

  TIME_DATA_TYPE_T time_d{};
  pthread_t fade_thread{};
  int fade_in = 0;

  void run() {
    if (!handshake()) {
      leave_flags();
      return;
    }
    if (!open()) return;
    build();
    if (!failed) {
      start_decoding();
      feed();
      end_of_stream();
      if (!left_on_exit) {
        wait_end_of_stream();
        hold();
      }
    }
    leave();
  }

  // Vamp-out handshake. Result false when the slot is told to leave while it waits.
  bool handshake() {
    pthread_mutex_lock(&dmx_mutex);
    uint8_t devamp = devamp_flag;
    pthread_mutex_unlock(&dmx_mutex);
    if (devamp != 1 || data->previous_screen != me.prev_slot) {
      set_vamp(me.prev_vampdone, me.prev_vampit, 1, 0);
      return true;
    }
    // A vamp-out the predecessor itself is still waiting for finishes first.
    if (!wait_vampdone(me.prev2_vampdone, me.prev2_slot, me.slot)) return false;
    set_vamp(me.prev_vampdone, me.prev_vampit, 0, 1);
    if (!wait_vampdone(me.prev_vampdone, me.prev_slot, me.slot)) {
      // This clip will not start: the predecessor may go on looping.
      set_vamp(me.prev_vampdone, me.prev_vampit, 1, 0);
      return false;
    }
    return true;
  }

  // The start line, the file, the context and the core. Result false when the thread ends here
  // (its line printed, nothing left open).
  bool open() {
    printf(me.start_msg, data->layer);
    char file_name[PATH_SIZE];
    vt::players::copy_file_name(*data, file_name);
    in = io::fopen(file_name, "rb");
    if (in == nullptr) {
      printf("%s\n", me.open_fail_msg);
      return false;
    }
    struct stat st {};
    if (fstat(fileno(in), &st) == 0) clip_size = uint64_t(st.st_size);
    client = ilclient_init();
    if (client == nullptr) {
      fclose(in);
      printf("%s\n", me.client_fail_msg);
      return false;
    }
    if (OMX_Init() != OMX_ErrorNone) {
      ilclient_destroy(client);
      fclose(in);
      printf("%s\n", me.omx_fail_msg);
      return false;
    }
    return true;
  }

  void create(COMPONENT_T** comp, const char* name, ILCLIENT_CREATE_FLAGS_T flags) {
    if (!failed && ilclient_create_component(client, comp, name, flags) != 0) failed = true;
  }

  bool set_clock(OMX_TIME_CLOCKSTATE state) {
    OMX_TIME_CONFIG_CLOCKSTATETYPE cstate;
    init_struct(cstate);
    cstate.eState = state;
    cstate.nWaitMask = OMX_CLOCKPORT0;
    return OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cstate) == OMX_ErrorNone;
  }

  // Components, clock, clock tunnel, decoder format and input buffers; any failure sets `failed`.
  void build() {
    create(&video_decode, "video_decode", ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS);
    create(&video_render, "video_render", ILCLIENT_DISABLE_ALL_PORTS);
    create(&clock, "clock", ILCLIENT_DISABLE_ALL_PORTS);
    if (video_decode) decode_handle = ilclient_get_handle(video_decode);
    if (video_render) render_handle = ilclient_get_handle(video_render);
    if (clock != nullptr && !set_clock(OMX_TIME_ClockStateWaitingForStartTime)) failed = true;
    create(&video_scheduler, "video_scheduler", ILCLIENT_DISABLE_ALL_PORTS);

    set_tunnel(&tunnel[0], video_decode, omx::kVideoDecodeOut, video_scheduler, omx::kSchedulerIn);
    set_tunnel(&tunnel[1], video_scheduler, omx::kSchedulerOut, video_render, omx::kRenderIn);
    set_tunnel(&tunnel[2], clock, omx::kClockOut, video_scheduler, omx::kSchedulerClock);

    if (!failed) {
      if (ilclient_setup_tunnel(&tunnel[2], 0, 0) != 0)
        failed = true;
      else
        ilclient_change_component_state(clock, OMX_StateExecuting);
    }
    if (failed) return;
    ilclient_change_component_state(video_decode, OMX_StateIdle);

    OMX_VIDEO_PARAM_PORTFORMATTYPE format;
    init_struct(format);
    format.nPortIndex = omx::kVideoDecodeIn;
    format.eCompressionFormat = OMX_VIDEO_CodingAVC;
    if (OMX_SetParameter(decode_handle, OMX_IndexParamVideoPortFormat, &format) != OMX_ErrorNone ||
        ilclient_enable_port_buffers(video_decode, omx::kVideoDecodeIn, nullptr, nullptr, nullptr) != 0)
      failed = true;
  }

  // Initial opacity, then the decoder to Executing.
  void start_decoding() {
    data->alpha = data->time == 0 ? 255 : 0;
    pthread_mutex_lock(&dmx_mutex);
    alpha_val[me.slot] = data->alpha;
    pthread_mutex_unlock(&dmx_mutex);
    ilclient_change_component_state(video_decode, OMX_StateExecuting);
    executing = true;
  }

  void apply_alpha(uint8_t alpha) {
    myalpha = alpha;
    region.nPortIndex = omx::kRenderIn;
    region.set = OMX_DISPLAY_SET_ALPHA;
    region.alpha = myalpha;
    OMX_SetConfig(render_handle, OMX_IndexConfigDisplayRegion, &region);
  }

  void send_flushes() {
    OMX_SendCommand(decode_handle, OMX_CommandFlush, omx::kVideoDecodeIn, nullptr);
    OMX_SendCommand(decode_handle, OMX_CommandFlush, omx::kVideoDecodeOut, nullptr);
  }

  int wait_flush(int port) {
    return ilclient_wait_for_event(video_decode, OMX_EventCmdComplete, OMX_CommandFlush, 0, port, 0,
                                   ILCLIENT_PORT_FLUSH, -1);
  }

  // Leaving now: both decoder ports flushed, the clock stopped. Feeding pauses 100 ms first; the
  // end-of-stream wait reports the two flush results instead.
  void leave_now(bool from_eos_wait) {
    if (!from_eos_wait) sleep_ms(100);
    send_flushes();
    const int r130 = wait_flush(omx::kVideoDecodeIn);
    if (from_eos_wait) printf("video_decode flush command port 130 result = %d\n", r130);
    const int r131 = wait_flush(omx::kVideoDecodeOut);
    if (from_eos_wait) printf("video_decode flush command port 131 result = %d\n", r131);
    set_clock(OMX_TIME_ClockStateStopped);
    left_on_exit = !from_eos_wait;
    s_exit = 1;
  }

  // A free input buffer; in between, alpha changes go to the screen. Polls every 1 ms instead of
  // spinning. Result null when the slot is told to leave first.
  OMX_BUFFERHEADERTYPE* next_buffer() {
    OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(video_decode, omx::kVideoDecodeIn, 0);
    while (b == nullptr) {
      pthread_mutex_lock(&dmx_mutex);
      uint8_t a = alpha_val[me.slot];
      pthread_mutex_unlock(&dmx_mutex);
      if (first_alpha && a != myalpha) apply_alpha(a);
      if (exit_requested(me.slot)) return nullptr;
      sleep_ms(1);
      b = ilclient_get_input_buffer(video_decode, omx::kVideoDecodeIn, 0);
    }
    return b;
  }

  // Whether the decoder has announced its output format: looked up while data flows, waited for
  // at the end of the file (up to 10 s, in slices that see the exit flag, so a stream that never
  // yields a picture does not keep the slot rotation waiting in its join).
  bool format_announced() {
    if (data_len > 0)
      return ilclient_remove_event(video_decode, OMX_EventPortSettingsChanged, omx::kVideoDecodeOut, 0, 0, 1) == 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFormatWaitMs);
    for (;;) {
      const int r = ilclient_wait_for_event(video_decode, OMX_EventPortSettingsChanged, omx::kVideoDecodeOut, 0, 0, 1,
                                            ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, kWaitSliceMs);
      if (r != -1) return r == 0;  // the event, or an error event
      if (exit_requested(me.slot) || std::chrono::steady_clock::now() >= end) return false;
    }
  }

  // The first output format: tunnels, renderer region and state, then fade or cut. Result false
  // on a tunnel failure.
  bool show() {
    port_settings_changed = true;
    if (ilclient_setup_tunnel(&tunnel[0], 0, 0) != 0) return false;
    ilclient_change_component_state(video_scheduler, OMX_StateExecuting);
    if (ilclient_setup_tunnel(&tunnel[1], 0, 1000) != 0) return false;
    myalpha = data->alpha;
    mylayer = data->layer;
    init_struct(region);
    region.nPortIndex = omx::kRenderIn;
    region.set = static_cast<OMX_DISPLAYSETTYPE>(OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA);
    region.layer = mylayer;
    region.alpha = myalpha;
    OMX_ERRORTYPE err = OMX_SetConfig(render_handle, OMX_IndexConfigDisplayRegion, &region);
    if (err != OMX_ErrorNone) printf("failure to set render layer... error=%d\n", static_cast<int>(err));
    first_alpha = true;
    ilclient_change_component_state(video_render, OMX_StateExecuting);
    fade_in = vt::players::start_fade_or_cut(me.slot, *data, time_d, fade_thread);
    return true;
  }

  void sample() {
    pthread_mutex_lock(&flag_mutex);
    s_exit = exit_flag[me.slot];
    s_play = play_flag;
    s_freeze = freeze_flag;
    s_alpha = alpha_val[me.slot];
    s_vampit = *me.vampit;
    pthread_mutex_unlock(&flag_mutex);
  }

  // Feeds the file buffer by buffer until the end of the file (playing once or vamping out), the
  // exit flag or a failure. `buf` is the buffer in hand afterwards, if any.
  void feed() {
    for (;;) {
      buf = next_buffer();
      if (buf == nullptr) {
        leave_now(false);  // told to leave while every buffer was with the decoder
        return;
      }
      if (buf->pBuffer == nullptr) {
        // Nothing can be read into it; hand it back empty and take the next one.
        printf("%s\n", me.null_msg);
        submit(0, OMX_BUFFERFLAG_TIME_UNKNOWN);
        continue;
      }
      data_len = static_cast<uint32_t>(fread(buf->pBuffer, 1, buf->nAllocLen, in));
      vt::monitor::slot_progress(me.slot, uint64_t(ftell(in)), clip_size);
      if (!port_settings_changed && format_announced() && !show()) {
        failed = true;
        return;
      }
      sample();
      // Before the first format the renderer has no region yet; the alpha goes with it. The alpha
      // sampled with the exit flag is applied too: a picture taken off is off before it leaves.
      if (first_alpha && s_alpha != myalpha) apply_alpha(s_alpha);
      if (s_exit == 1) {
        leave_now(false);
        return;
      }
      if (data_len == 0) {
        printf(me.eof_msg, s_play, s_vampit);
        if (s_play == 1 || s_vampit == 1) return;
        fseek(in, 0, SEEK_SET);
      }
      const OMX_U32 flags = first_packet ? OMX_BUFFERFLAG_STARTTIME : OMX_BUFFERFLAG_TIME_UNKNOWN;
      first_packet = false;
      if (!submit(data_len, flags)) {
        failed = true;
        return;
      }
    }
  }

  // Hands the buffer in hand to the decoder; once it took it, the buffer is no longer in hand.
  bool submit(uint32_t len, OMX_U32 flags) {
    buf->nFilledLen = len;
    buf->nOffset = 0;
    buf->nFlags = flags;
    data_len = 0;
    if (OMX_EmptyThisBuffer(decode_handle, buf) != OMX_ErrorNone) return false;
    buf = nullptr;
    return true;
  }

  void end_of_stream() {
    if (buf != nullptr && !submit(0, OMX_BUFFERFLAG_TIME_UNKNOWN | OMX_BUFFERFLAG_EOS))
      printf("OMX_EmptyThisBuffer ERROR\n");
  }

  // Until the renderer shows the last frame, or the exit flag is seen.
  void wait_end_of_stream() {
    printf("%s\n", me.eos_wait_msg);
    for (;;) {
      if (ilclient_wait_for_event(video_render, OMX_EventBufferFlag, omx::kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                                  ILCLIENT_BUFFER_FLAG_EOS, kWaitSliceMs) == 0)
        return;
      if (exit_requested(me.slot) == 1) {
        printf("%s\n", me.eos_break_msg);
        leave_now(true);
        return;
      }
    }
  }

  // The renderer keeps the last frame. Polls every 1 ms instead of spinning.
  void hold() {
    if (s_freeze != 1 && s_vampit != 1) return;
    vt::monitor::slot_holding(me.slot);
    while (s_exit != 1) {
      pthread_mutex_lock(&flag_mutex);
      s_exit = exit_flag[me.slot];
      s_alpha = alpha_val[me.slot];
      *me.vampdone = 1;
      *me.vampit = 0;
      pthread_mutex_unlock(&flag_mutex);
      if (s_alpha != myalpha)
        apply_alpha(s_alpha);
      else if (s_exit != 1)
        sleep_ms(1);
    }
  }

  // The own flags as a leaving player leaves them.
  void leave_flags() {
    pthread_mutex_lock(&dmx_mutex);
    time_quit[me.slot] = 1;
    pthread_mutex_unlock(&dmx_mutex);
    pthread_mutex_lock(&flag_mutex);
    *me.vampdone = 1;
    *me.vampit = 0;
    pthread_mutex_unlock(&flag_mutex);
  }

  // Releases everything in the order of the set-up, reversed; only what exists is taken down.
  void leave() {
    if (executing) {
      ilclient_flush_tunnels(tunnel, 0);
      ilclient_disable_port_buffers(video_decode, omx::kVideoDecodeIn, nullptr, nullptr, nullptr);
    }
    fclose(in);
    leave_flags();
    if (fade_in == 1) pthread_join(fade_thread, nullptr);

    TUNNEL_T live_tunnels[4] = {};
    int nt = 0;
    for (int i = 0; i < 3; ++i) {
      if (tunnel[i].source != nullptr && tunnel[i].sink != nullptr) {
        ilclient_disable_tunnel(&tunnel[i]);
        live_tunnels[nt++] = tunnel[i];
      }
    }
    ilclient_teardown_tunnels(live_tunnels);

    COMPONENT_T* list[5] = {};
    int nc = 0;
    for (COMPONENT_T* c : {video_decode, video_render, clock, video_scheduler})
      if (c != nullptr) list[nc++] = c;
    ilclient_state_transition(list, OMX_StateIdle);
    ilclient_state_transition(list, OMX_StateLoaded);
    ilclient_cleanup_components(list);
    OMX_Deinit();
    ilclient_destroy(client);

    printf("%s\n", me.leave_msg);
  }
};

void video_decode(const VideoSlot& me, void* ptr) {
  running[me.slot] = 1;
  Player p{me, static_cast<IMAGE_DATA_TYPE_T*>(ptr)};
  vt::monitor::SlotScope monitor_slot(me.slot, p.data->file_name, p.data->layer);
  p.run();
  running[me.slot] = 0;
}

}  // namespace

namespace vt::players {
bool video_running(uint8_t slot) { return slot < SLOT_COUNT && running[slot].load(); }
}  // namespace vt::players

void* video_decode_a(void* ptr) {
  video_decode(kSlotA, ptr);
  return nullptr;
}

void* video_decode_b(void* ptr) {
  video_decode(kSlotB, ptr);
  return nullptr;
}

void* video_decode_c(void* ptr) {
  video_decode(kSlotC, ptr);
  return nullptr;
}
