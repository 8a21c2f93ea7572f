// The still player's JPEG path: the image_decode component, built as the player builds it, fed one
// hostile file in one end-of-stream buffer; the decode is done once the buffer comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "omx/component.h"
#include "omx/ilclient.h"

namespace {

using namespace vt::omx;

constexpr OMX_U32 kBufferSize = 1u << 20;  // inputs are capped below this (-max_len in fuzz/run.sh)
// One client serves the whole process. Each input builds and removes only its own component on it.
ILCLIENT_T* g_client = nullptr;

// Trapping makes a failed setup show up as a crash, where returning would let the fuzzer run on
// without decoding anything.
[[noreturn]] void setup_failed() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_client = ilclient_init();
  if (!g_client || OMX_Init() != OMX_ErrorNone) setup_failed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The largest input taken is 1048575 bytes, one less than the buffer holds.
  if (size + 1 > kBufferSize) return 0;
  COMPONENT_T* decoder = nullptr;
  if (ilclient_create_component(g_client, &decoder, "image_decode",
                                ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS) != 0)
    setup_failed();
  COMPONENT_T* list[2] = {decoder, nullptr};
  OMX_HANDLETYPE h = ilclient_get_handle(decoder);
  OMX_IMAGE_PARAM_PORTFORMATTYPE fmt;
  init_struct(fmt);
  fmt.nPortIndex = kImageDecodeIn;
  fmt.eCompressionFormat = OMX_IMAGE_CodingJPEG;
  if (OMX_SetParameter(h, OMX_IndexParamImagePortFormat, &fmt) != OMX_ErrorNone) setup_failed();
  if (ilclient_change_component_state(decoder, OMX_StateIdle) != 0) setup_failed();
  OMX_PARAM_PORTDEFINITIONTYPE def;
  init_struct(def);
  def.nPortIndex = kImageDecodeIn;
  // The definition is read first so that only the two fields below change and the rest goes back
  // as the component reported it.
  OMX_GetParameter(h, OMX_IndexParamPortDefinition, &def);
  def.nBufferSize = kBufferSize;
  // With a single buffer, the second blocking get below can only be answered by the component
  // handing this one back, which is how the end of the decode is noticed.
  def.nBufferCountActual = 1;
  OMX_SetParameter(h, OMX_IndexParamPortDefinition, &def);
  if (ilclient_enable_port_buffers(decoder, kImageDecodeIn, nullptr, nullptr, nullptr) != 0) setup_failed();
  if (ilclient_change_component_state(decoder, OMX_StateExecuting) != 0) setup_failed();

  OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(decoder, kImageDecodeIn, 1);
  if (!b) setup_failed();
  // An empty input may come with a null pointer, so the copy is skipped, but the empty
  // end-of-stream buffer is still sent.
  if (size) std::memcpy(b->pBuffer, data, size);
  b->nOffset = 0;
  b->nFilledLen = OMX_U32(size);
  b->nFlags = OMX_BUFFERFLAG_EOS;
  if (OMX_EmptyThisBuffer(h, b) != OMX_ErrorNone) setup_failed();
  // Back once decoded (or refused).
  if (!ilclient_get_input_buffer(decoder, kImageDecodeIn, 1)) setup_failed();

  // The buffers go first, then the component steps down through Idle to Loaded before it is
  // destroyed, so nothing is left on the shared client for the next input.
  ilclient_disable_port_buffers(decoder, kImageDecodeIn, nullptr, nullptr, nullptr);
  ilclient_state_transition(list, OMX_StateIdle);
  ilclient_state_transition(list, OMX_StateLoaded);
  ilclient_cleanup_components(list);
  return 0;
}
