#include "newnewvideo.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "defines.h"
#include "io/board.h"
#include "monitor/status.h"
#include "omx/ilclient.h"
#include "player_common.h"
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
                       "video a file open failure",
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
                       "video b file open failure",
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
                       "video c file open failure",
                       "video c ilclient init failure",
                       "video c OMX init failure",
                       "video C - pointer is NULL",
                       "video_c test for EOF. play_flag=%d vampit_flag_c=%d  \n",
                       "entering wait for event EOS (C)...",
                       "breaking out of EOS (C) wait!!",
                       "...leaving video_decode_c thread "};

constexpr int kDecodeIn = 130;
constexpr int kDecodeOut = 131;
constexpr int kSchedIn = 10;
constexpr int kSchedOut = 11;
constexpr int kSchedClock = 12;
constexpr int kClockOut = 80;
constexpr int kRenderIn = 90;

using vt::players::init_struct;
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

struct Player {
  const VideoSlot& me;
  IMAGE_DATA_TYPE_T* data;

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

  void apply_alpha(uint8_t alpha) {
    myalpha = alpha;
    region.nPortIndex = kRenderIn;
    region.set = OMX_DISPLAY_SET_ALPHA;
    region.alpha = myalpha;
    OMX_SetConfig(render_handle, OMX_IndexConfigDisplayRegion, &region);
  }

  void stop_clock() {
    OMX_TIME_CONFIG_CLOCKSTATETYPE cstate;
    init_struct(cstate);
    cstate.eState = OMX_TIME_ClockStateStopped;
    cstate.nWaitMask = OMX_CLOCKPORT0;
    OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cstate);
  }

  void send_flushes() {
    OMX_SendCommand(decode_handle, OMX_CommandFlush, kDecodeIn, nullptr);
    OMX_SendCommand(decode_handle, OMX_CommandFlush, kDecodeOut, nullptr);
  }

  int wait_flush(int port) {
    return ilclient_wait_for_event(video_decode, OMX_EventCmdComplete, OMX_CommandFlush, 0, port, 0,
                                   ILCLIENT_PORT_FLUSH, -1);
  }

  // Told to leave during the vamp-out wait: nothing was opened; only the own flags are left
  // as a leaving player leaves them.
  void leave_unstarted() {
    pthread_mutex_lock(&flag_mutex);
    time_quit[me.slot] = 1;
    *me.vampdone = 1;
    *me.vampit = 0;
    pthread_mutex_unlock(&flag_mutex);
  }

  void run();
};

void Player::run() {
  const uint8_t slot = me.slot;

  // Vamp-out handshake.
  pthread_mutex_lock(&dmx_mutex);
  uint8_t devamp = devamp_flag;
  pthread_mutex_unlock(&dmx_mutex);
  if (devamp == 1 && data->previous_screen == me.prev_slot) {
    // A vamp-out the predecessor itself is still waiting for finishes first.
    if (!wait_vampdone(me.prev2_vampdone, me.prev2_slot, slot)) {
      leave_unstarted();
      return;
    }
    pthread_mutex_lock(&dmx_mutex);
    *me.prev_vampdone = 0;
    *me.prev_vampit = 1;
    pthread_mutex_unlock(&dmx_mutex);
    if (!wait_vampdone(me.prev_vampdone, me.prev_slot, slot)) {
      // This clip will not start: the predecessor may go on looping.
      pthread_mutex_lock(&dmx_mutex);
      *me.prev_vampdone = 1;
      *me.prev_vampit = 0;
      pthread_mutex_unlock(&dmx_mutex);
      leave_unstarted();
      return;
    }
  } else {
    pthread_mutex_lock(&dmx_mutex);
    *me.prev_vampdone = 1;
    *me.prev_vampit = 0;
    pthread_mutex_unlock(&dmx_mutex);
  }

  // Opening and set-up.
  printf(me.start_msg, data->layer);
  char file_name[255];
  memcpy(file_name, data->file_name, sizeof(file_name));
  file_name[sizeof(file_name) - 1] = '\0';
  FILE* in = io::fopen(file_name, "rb");
  if (in == nullptr) {
    printf("%s\n", me.open_fail_msg);
    return;
  }
  ILCLIENT_T* client = ilclient_init();
  if (client == nullptr) {
    fclose(in);
    printf("%s\n", me.client_fail_msg);
    return;
  }
  if (OMX_Init() != OMX_ErrorNone) {
    ilclient_destroy(client);
    fclose(in);
    printf("%s\n", me.omx_fail_msg);
    return;
  }

  bool failed = false;
  if (ilclient_create_component(client, &video_decode, "video_decode",
                                ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS) != 0)
    failed = true;
  if (!failed && ilclient_create_component(client, &video_render, "video_render", ILCLIENT_DISABLE_ALL_PORTS) != 0)
    failed = true;
  if (!failed && ilclient_create_component(client, &clock, "clock", ILCLIENT_DISABLE_ALL_PORTS) != 0) failed = true;
  if (video_decode) decode_handle = ilclient_get_handle(video_decode);
  if (video_render) render_handle = ilclient_get_handle(video_render);

  if (clock != nullptr) {
    OMX_TIME_CONFIG_CLOCKSTATETYPE cstate;
    init_struct(cstate);
    cstate.eState = OMX_TIME_ClockStateWaitingForStartTime;
    cstate.nWaitMask = OMX_CLOCKPORT0;
    if (OMX_SetConfig(ilclient_get_handle(clock), OMX_IndexConfigTimeClockState, &cstate) != OMX_ErrorNone)
      failed = true;
  }

  if (!failed && ilclient_create_component(client, &video_scheduler, "video_scheduler", ILCLIENT_DISABLE_ALL_PORTS) != 0)
    failed = true;

  set_tunnel(&tunnel[0], video_decode, kDecodeOut, video_scheduler, kSchedIn);
  set_tunnel(&tunnel[1], video_scheduler, kSchedOut, video_render, kRenderIn);
  set_tunnel(&tunnel[2], clock, kClockOut, video_scheduler, kSchedClock);

  if (!failed) {
    if (ilclient_setup_tunnel(&tunnel[2], 0, 0) != 0)
      failed = true;
    else
      ilclient_change_component_state(clock, OMX_StateExecuting);
  }
  if (!failed) ilclient_change_component_state(video_decode, OMX_StateIdle);

  bool left_on_exit = false;
  uint8_t s_exit = 0, s_play = 0, s_freeze = 0, s_alpha = 0, s_vampit = 0;
  TIME_DATA_TYPE_T time_d{};
  pthread_t fade_thread{};
  int fade_in = 0;

  if (!failed) {
    OMX_VIDEO_PARAM_PORTFORMATTYPE format;
    init_struct(format);
    format.nPortIndex = kDecodeIn;
    format.eCompressionFormat = OMX_VIDEO_CodingAVC;
    if (OMX_SetParameter(decode_handle, OMX_IndexParamVideoPortFormat, &format) != OMX_ErrorNone ||
        ilclient_enable_port_buffers(video_decode, kDecodeIn, nullptr, nullptr, nullptr) != 0)
      failed = true;
  }

  if (!failed) {
    int port_settings_changed = 0;
    int first_packet = 1;
    int first_alpha = 0;
    data->alpha = data->time == 0 ? 255 : 0;
    pthread_mutex_lock(&dmx_mutex);
    alpha_val[slot] = data->alpha;
    pthread_mutex_unlock(&dmx_mutex);

    ilclient_change_component_state(video_decode, OMX_StateExecuting);

    OMX_BUFFERHEADERTYPE* buf = nullptr;
    uint32_t data_len = 0;
    for (;;) {
      // A free input buffer; in between, carry alpha changes to the screen. Waits 1 ms per poll
      // instead of spinning, and gives up when the slot is told to leave.
      buf = ilclient_get_input_buffer(video_decode, kDecodeIn, 0);
      while (buf == nullptr) {
        pthread_mutex_lock(&dmx_mutex);
        uint8_t a = alpha_val[slot];
        pthread_mutex_unlock(&dmx_mutex);
        if (first_alpha == 1 && a != myalpha) apply_alpha(a);
        if (exit_requested(slot)) break;
        sleep_ms(1);
        buf = ilclient_get_input_buffer(video_decode, kDecodeIn, 0);
      }
      if (buf == nullptr) {
        // Told to leave while every buffer was with the decoder: leave as at the exit check.
        sleep_ms(100);
        send_flushes();
        wait_flush(kDecodeIn);
        wait_flush(kDecodeOut);
        stop_clock();
        left_on_exit = true;
        break;
      }

      if (buf->pBuffer == nullptr) {
        // Nothing can be read into it; hand it back empty and take the next one.
        printf("%s\n", me.null_msg);
        buf->nFilledLen = 0;
        buf->nOffset = 0;
        buf->nFlags = OMX_BUFFERFLAG_TIME_UNKNOWN;
        OMX_EmptyThisBuffer(decode_handle, buf);
        buf = nullptr;
        continue;
      }

      data_len = static_cast<uint32_t>(fread(buf->pBuffer, 1, buf->nAllocLen, in));

      if (port_settings_changed == 0 &&
          ((data_len > 0 && ilclient_remove_event(video_decode, OMX_EventPortSettingsChanged, kDecodeOut, 0, 0, 1) == 0) ||
           (data_len == 0 &&
            ilclient_wait_for_event(video_decode, OMX_EventPortSettingsChanged, kDecodeOut, 0, 0, 1,
                                    ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 10000) == 0))) {
        port_settings_changed = 1;
        if (ilclient_setup_tunnel(&tunnel[0], 0, 0) != 0) {
          failed = true;
          break;
        }
        ilclient_change_component_state(video_scheduler, OMX_StateExecuting);
        if (ilclient_setup_tunnel(&tunnel[1], 0, 1000) != 0) {
          failed = true;
          break;
        }
        myalpha = data->alpha;
        mylayer = data->layer;
        init_struct(region);
        region.nPortIndex = kRenderIn;
        region.set = static_cast<OMX_DISPLAYSETTYPE>(OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA);
        region.layer = mylayer;
        region.alpha = myalpha;
        OMX_ERRORTYPE err = OMX_SetConfig(render_handle, OMX_IndexConfigDisplayRegion, &region);
        if (err != OMX_ErrorNone) printf("failure to set render layer... error=%d\n", static_cast<int>(err));
        first_alpha = 1;
        ilclient_change_component_state(video_render, OMX_StateExecuting);

        fade_in = vt::players::start_fade_or_cut(slot, *data, time_d, fade_thread);
      }

      pthread_mutex_lock(&flag_mutex);
      s_exit = exit_flag[slot];
      s_play = play_flag;
      s_freeze = freeze_flag;
      s_alpha = alpha_val[slot];
      s_vampit = *me.vampit;
      pthread_mutex_unlock(&flag_mutex);

      if (s_exit == 1) {
        sleep_ms(100);
        send_flushes();
        wait_flush(kDecodeIn);
        wait_flush(kDecodeOut);
        stop_clock();
        left_on_exit = true;
        break;
      }

      // Before the first format the renderer has no region yet; the alpha goes with it.
      if (first_alpha == 1 && s_alpha != myalpha) apply_alpha(s_alpha);

      if (data_len == 0) {
        printf(me.eof_msg, s_play, s_vampit);
        if (s_play == 1 || s_vampit == 1) break;
        fseek(in, 0, SEEK_SET);
      }

      buf->nFilledLen = data_len;
      buf->nOffset = 0;
      if (first_packet) {
        buf->nFlags = OMX_BUFFERFLAG_STARTTIME;
        first_packet = 0;
      } else {
        buf->nFlags = OMX_BUFFERFLAG_TIME_UNKNOWN;
      }
      data_len = 0;

      if (OMX_EmptyThisBuffer(decode_handle, buf) != OMX_ErrorNone) {
        failed = true;
        break;
      }
      buf = nullptr;
    }

    // End of stream.
    if (buf != nullptr) {
      buf->nFilledLen = 0;
      buf->nOffset = 0;
      buf->nFlags = OMX_BUFFERFLAG_TIME_UNKNOWN | OMX_BUFFERFLAG_EOS;
      if (OMX_EmptyThisBuffer(decode_handle, buf) != OMX_ErrorNone) printf("OMX_EmptyThisBuffer ERROR\n");
    }

    if (!left_on_exit) {
      printf("%s\n", me.eos_wait_msg);
      for (;;) {
        if (ilclient_wait_for_event(video_render, OMX_EventBufferFlag, kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                                    ILCLIENT_BUFFER_FLAG_EOS, 250) == 0)
          break;
        if (exit_requested(slot) == 1) {
          printf("%s\n", me.eos_break_msg);
          send_flushes();
          printf("video_decode flush command port 130 result = %d\n", wait_flush(kDecodeIn));
          printf("video_decode flush command port 131 result = %d\n", wait_flush(kDecodeOut));
          stop_clock();
          s_exit = 1;
          break;
        }
      }

      // Holding: the renderer keeps the last frame. Polls every 1 ms instead of spinning.
      if (s_freeze == 1 || s_vampit == 1) {
        vt::monitor::slot_holding(slot);
        while (s_exit != 1) {
          pthread_mutex_lock(&flag_mutex);
          s_exit = exit_flag[slot];
          s_alpha = alpha_val[slot];
          *me.vampdone = 1;
          *me.vampit = 0;
          pthread_mutex_unlock(&flag_mutex);
          if (s_alpha != myalpha)
            apply_alpha(s_alpha);
          else if (s_exit != 1)
            sleep_ms(1);
        }
      }
    }

    ilclient_flush_tunnels(tunnel, 0);
    ilclient_disable_port_buffers(video_decode, kDecodeIn, nullptr, nullptr, nullptr);
  }

  // Leaving.
  fclose(in);
  pthread_mutex_lock(&flag_mutex);
  time_quit[slot] = 1;
  *me.vampdone = 1;
  *me.vampit = 0;
  pthread_mutex_unlock(&flag_mutex);
  if (fade_in == 1) pthread_join(fade_thread, nullptr);

  // Only what exists is taken down.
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
