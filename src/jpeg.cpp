#include "jpeg.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "defines.h"
#include "io/board.h"
#include "media_resolve.h"
#include "monitor/status.h"
#include "names.h"
#include "omx/ilclient.h"
#include "omx/ports.h"
#include "player_common.h"
#include "player_lines.h"
#include "time.h"

namespace {

// What the three still-image slots differ in.
struct JpegSlot {
  uint8_t slot;
  const char* start_msg;
  const char* init_alpha_msg;  // null: slot A prints none
  const char* deinit_error_msg;
  const char* leave_msg;
};

constexpr JpegSlot kSlotA{JPEG_A, "...in jpeg_a thread...  layer = %d\n", nullptr, "Jpeg A OMX_Deinit error!!!",
                          "...leaving jpeg_decode_a thread"};
constexpr JpegSlot kSlotB{JPEG_B, "...in jpeg_b thread...  layer = %d\n", "jpeg b image init myalpha = %d\n",
                          "Jpeg B OMX_Deinit error", "...leaving jpeg_decode_b thread"};
constexpr JpegSlot kSlotC{JPEG_C, "...in jpeg_c thread...  layer = %d\n", "jpeg c image init myalpha = %d\n",
                          "Jpeg C OMX_Deinit error", "...leaving jpeg_decode_c thread"};

constexpr const char* kErrorPicture = "/image/file_error.jpg";
namespace omx = vt::omx;

using vt::omx::init_struct;
using vt::players::sleep_ms;

// One still player: what it acquired, in the order it acquired it. Whatever is still held when
// it goes out of scope is released the way the early ends release it (buffers, components as
// they stand, core, context, file block); the normal end goes through leave().
struct Still {
  const JpegSlot& me;
  IMAGE_DATA_TYPE_T* data;

  unsigned char* sourceImage = nullptr;
  uint32_t imageSize = 0;
  ILCLIENT_T* client = nullptr;
  bool core = false;  // OMX_Init succeeded
  COMPONENT_T* decoder = nullptr;
  COMPONENT_T* render = nullptr;
  bool buffers = false;  // the decoder's input buffers are enabled
  OMX_HANDLETYPE decoder_handle = nullptr;
  OMX_HANDLETYPE render_handle = nullptr;
  TUNNEL_T tunnel[2] = {};
  OMX_CONFIG_DISPLAYREGIONTYPE region{};
  uint32_t myalpha = 0;
  TIME_DATA_TYPE_T time_d{};
  pthread_t fade_thread{};
  int fade_in = 0;

  Still(const JpegSlot& slot, IMAGE_DATA_TYPE_T* rec) : me(slot), data(rec) {}
  Still(const Still&) = delete;
  Still& operator=(const Still&) = delete;

  ~Still() {
    if (buffers) ilclient_disable_port_buffers(decoder, omx::kImageDecodeIn, nullptr, nullptr, nullptr);
    if (core) {
      COMPONENT_T* list[3] = {};
      int n = 0;
      if (decoder) list[n++] = decoder;
      if (render) list[n++] = render;
      ilclient_cleanup_components(list);
      OMX_Deinit();
    }
    if (client) ilclient_destroy(client);
    free(sourceImage);
  }

  void run() {
    if (!load() || !build() || !decode()) return;
    show();
    hold();
    leave();
  }

  // Reads the whole file into one heap block. False (nothing allocated) when the memory cannot
  // be had or the file cannot be read in full; the file is closed either way.
  bool load_file(FILE* f) {
    long len = -1;
    if (fseek(f, 0, SEEK_END) == 0) len = ftell(f);
    // The decoder buffer is the file plus 1000 bytes, counted in 32 bits.
    if (len < 0 || static_cast<unsigned long>(len) > UINT32_MAX - 1000u || fseek(f, 0, SEEK_SET) != 0) {
      fclose(f);
      return false;
    }
    const auto size = static_cast<uint32_t>(len);
    // One byte at least, so an empty file still reaches the decoder (which then never reports a
    // format) instead of failing the allocation.
    auto* block = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (block == nullptr) {
      fclose(f);
      return false;
    }
    size_t s = fread(block, 1, size, f);
    fclose(f);
    if (s != size) {
      free(block);
      return false;
    }
    sourceImage = block;
    imageSize = size;
    return true;
  }

  // The start line, the file (or the error picture) in memory, the initial opacity.
  bool load() {
    printf(me.start_msg, data->layer);
    char file_name[PATH_SIZE];
    vt::players::copy_file_name(*data, file_name);

    FILE* f = io::fopen(file_name, "rb");
    struct stat st;
    if (f == nullptr) {
      printf("%s\n", player_lines::line(player_lines::kNotFound, vt::names::printable(file_name).c_str()).c_str());
    } else if (fstat(fileno(f), &st) == 0 && st.st_size > media_resolve::kMaxStillBytes) {
      // Read whole, such a file would cost its size in memory before any decoding.
      char line[2 * PATH_SIZE];
      snprintf(line, sizeof line, player_lines::kStillTooLarge, vt::names::printable(file_name).c_str(),
               media_resolve::kMaxStillBytes >> 20);
      printf("%s\n", line);
      fclose(f);
      f = nullptr;
    }
    if (f == nullptr) {
      f = io::fopen(kErrorPicture, "rb");
      if (f == nullptr) return false;
    }
    if (!load_file(f)) return false;

    data->alpha = data->time == 0 ? 255 : 0;
    pthread_mutex_lock(&dmx_mutex);
    alpha_val[me.slot] = data->alpha;
    pthread_mutex_unlock(&dmx_mutex);
    return true;
  }

  // Context, core, decoder and renderer, up to the decoder executing with its input buffers.
  bool build() {
    client = ilclient_init();
    if (client == nullptr) {
      printf("failed to initialize ilclient...\n");
      return false;
    }
    if (OMX_Init() != OMX_ErrorNone) {
      printf("failure to initialize OMX... \n");
      return false;
    }
    core = true;
    if (ilclient_create_component(client, &decoder, "image_decode",
                                  ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS) != 0) {
      printf("failure to create image_decode component...\n");
      return false;
    }
    if (ilclient_create_component(client, &render, "video_render", ILCLIENT_DISABLE_ALL_PORTS) != 0) {
      printf("failure to create video_render component...\n");
      return false;
    }
    decoder_handle = ilclient_get_handle(decoder);
    render_handle = ilclient_get_handle(render);

    OMX_IMAGE_PARAM_PORTFORMATTYPE format;
    init_struct(format);
    format.nPortIndex = omx::kImageDecodeIn;
    format.eCompressionFormat = OMX_IMAGE_CodingJPEG;
    if (OMX_SetParameter(decoder_handle, OMX_IndexParamImagePortFormat, &format) != OMX_ErrorNone)
      printf("failure to set input parameters for image_decode...\n");

    set_tunnel(&tunnel[0], decoder, omx::kImageDecodeOut, render, omx::kRenderIn);

    if (ilclient_change_component_state(decoder, OMX_StateIdle) != 0)
      printf("image_decode failure to change state to StateIdle\n");
    if (ilclient_change_component_state(render, OMX_StateIdle) != 0)
      printf("video_render failure to change state to StateIdle\n");

    OMX_PARAM_PORTDEFINITIONTYPE portdef;
    init_struct(portdef);
    portdef.nPortIndex = omx::kImageDecodeIn;
    OMX_GetParameter(decoder_handle, OMX_IndexParamPortDefinition, &portdef);
    if (imageSize + 1000u > portdef.nBufferSize) {
      portdef.nBufferSize = imageSize + 1000u;
      OMX_SetParameter(decoder_handle, OMX_IndexParamPortDefinition, &portdef);
      OMX_GetParameter(decoder_handle, OMX_IndexParamPortDefinition, &portdef);
    }

    if (ilclient_enable_port_buffers(decoder, omx::kImageDecodeIn, nullptr, nullptr, nullptr) != 0) {
      printf("error enabling the image_decode input buffers...\n");
      return false;
    }
    buffers = true;

    if (ilclient_change_component_state(decoder, OMX_StateExecuting) != 0)
      printf("image_decode failure to change state to StateExecuting\n");
    return true;
  }

  // The whole file in one buffer, the wait for its format, the tunnel.
  bool decode() {
    OMX_BUFFERHEADERTYPE* buf = ilclient_get_input_buffer(decoder, omx::kImageDecodeIn, 1);
    if (buf == nullptr) {
      printf("Nope.  We got NULL back...\n");
      return false;
    }
    // Never copy past the buffer the decoder gave us.
    if (buf->pBuffer == nullptr || buf->nAllocLen < imageSize) {
      printf("EmptyThisBuffer ERROR...\n");
    } else {
      memcpy(buf->pBuffer, sourceImage, imageSize);
      buf->nFilledLen = imageSize;
      buf->nOffset = 0;
      buf->nFlags = OMX_BUFFERFLAG_EOS;
      if (OMX_EmptyThisBuffer(decoder_handle, buf) != OMX_ErrorNone) printf("EmptyThisBuffer ERROR...\n");
    }

    int ret = ilclient_wait_for_event(decoder, OMX_EventPortSettingsChanged, omx::kImageDecodeOut, 0, 0, 1,
                                      ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 1000);
    if (ret != 0) printf("Port settings did not change. ret=%d\n", ret);

    ret = ilclient_setup_tunnel(&tunnel[0], 0, 0);
    if (ret != 0) printf("Tunnel setup failure.  ret=%d\n", ret);
    return true;
  }

  // The renderer on its layer at the initial opacity, then fade or cut.
  void show() {
    myalpha = data->alpha;
    init_struct(region);
    region.nPortIndex = omx::kRenderIn;
    region.set =
        static_cast<OMX_DISPLAYSETTYPE>(OMX_DISPLAY_SET_FULLSCREEN | OMX_DISPLAY_SET_LAYER | OMX_DISPLAY_SET_ALPHA);
    region.fullscreen = OMX_TRUE;
    region.layer = data->layer;
    region.alpha = myalpha;
    if (me.init_alpha_msg) printf(me.init_alpha_msg, myalpha);
    OMX_ERRORTYPE err = OMX_SetConfig(render_handle, OMX_IndexConfigDisplayRegion, &region);
    if (err != OMX_ErrorNone) printf("failure to set render layer... error=%d\n", static_cast<int>(err));

    if (ilclient_change_component_state(render, OMX_StateExecuting) != 0)
      printf("video_render failed to change state to StateExecuting...\n");

    fade_in = vt::players::start_fade_or_cut(me.slot, *data, time_d, fade_thread);
  }

  // Until the exit flag: every change of the slot's alpha goes to the renderer, the one sampled
  // with the exit flag too, so a picture taken off before it is told to leave is off at once.
  void hold() {
    for (;;) {
      pthread_mutex_lock(&flag_mutex);
      uint8_t quit = exit_flag[me.slot];
      uint8_t alpha = alpha_val[me.slot];
      pthread_mutex_unlock(&flag_mutex);
      const bool changed = alpha != myalpha;
      if (changed) {
        myalpha = alpha;
        region.nPortIndex = omx::kRenderIn;
        region.set = OMX_DISPLAY_SET_ALPHA;
        region.alpha = myalpha;
        OMX_SetConfig(render_handle, OMX_IndexConfigDisplayRegion, &region);
      }
      if (quit != 0) return;
      if (!changed) sleep_ms(2);
    }
  }

  // Stops the fade, pauses, and takes everything down in order.
  void leave() {
    pthread_mutex_lock(&dmx_mutex);
    time_quit[me.slot] = 1;
    pthread_mutex_unlock(&dmx_mutex);
    if (fade_in == 1) pthread_join(fade_thread, nullptr);

    sleep_ms(150);

    COMPONENT_T* list[3] = {decoder, render, nullptr};
    ilclient_flush_tunnels(tunnel, 0);
    ilclient_disable_port_buffers(decoder, omx::kImageDecodeIn, nullptr, nullptr, nullptr);
    ilclient_disable_tunnel(&tunnel[0]);
    ilclient_teardown_tunnels(tunnel);
    ilclient_state_transition(list, OMX_StateIdle);
    ilclient_state_transition(list, OMX_StateLoaded);
    ilclient_cleanup_components(list);
    if (OMX_Deinit() != OMX_ErrorNone) printf("%s\n", me.deinit_error_msg);
    ilclient_destroy(client);
    free(sourceImage);
    buffers = core = false;
    client = nullptr;
    sourceImage = nullptr;
    printf("%s\n", me.leave_msg);
  }
};

void jpeg_decode(const JpegSlot& me, IMAGE_DATA_TYPE_T* data) {
  vt::monitor::SlotScope monitor_slot(me.slot, data->file_name, data->layer);
  Still still(me, data);
  still.run();
}

}  // namespace

void* jpeg_decode_a(void* ptr) {
  jpeg_decode(kSlotA, static_cast<IMAGE_DATA_TYPE_T*>(ptr));
  return nullptr;
}

void* jpeg_decode_b(void* ptr) {
  jpeg_decode(kSlotB, static_cast<IMAGE_DATA_TYPE_T*>(ptr));
  return nullptr;
}

void* jpeg_decode_c(void* ptr) {
  jpeg_decode(kSlotC, static_cast<IMAGE_DATA_TYPE_T*>(ptr));
  return nullptr;
}
