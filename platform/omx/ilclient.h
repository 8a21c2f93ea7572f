// Helper calls over the media component core: contexts, components, states, buffers, tunnels
// and events, as the players use them.
//
// Threads: a context and its components are used by the thread that created them (the player);
// events are queued by the components' own threads and consumed by the waits below.
// Ownership: ilclient_create_component creates a component owned by the caller until
// ilclient_cleanup_components; ilclient_destroy releases the context.
#pragma once

#include "omx/omx.h"

struct ILCLIENT_T;   // a context
struct COMPONENT_T;  // a component and its event queue

struct TUNNEL_T {
  COMPONENT_T* source;
  int source_port;
  COMPONENT_T* sink;
  int sink_port;
};

inline void set_tunnel(TUNNEL_T* t, COMPONENT_T* source, int source_port, COMPONENT_T* sink, int sink_port) {
  t->source = source;
  t->source_port = source_port;
  t->sink = sink;
  t->sink_port = sink_port;
}

enum ILCLIENT_CREATE_FLAGS_T : int {
  ILCLIENT_FLAGS_NONE = 0x0,
  ILCLIENT_ENABLE_INPUT_BUFFERS = 0x1,  // emptied input buffers come back to the caller
  ILCLIENT_ENABLE_OUTPUT_BUFFERS = 0x2,
  ILCLIENT_DISABLE_ALL_PORTS = 0x4,
  ILCLIENT_HOST_COMPONENT = 0x8,
  ILCLIENT_OUTPUT_ZERO_BUFFERS = 0x10,
};
inline ILCLIENT_CREATE_FLAGS_T operator|(ILCLIENT_CREATE_FLAGS_T a, ILCLIENT_CREATE_FLAGS_T b) {
  return static_cast<ILCLIENT_CREATE_FLAGS_T>(static_cast<int>(a) | static_cast<int>(b));
}

// Event flags for ilclient_wait_for_event.
enum ILEVENT_MASK_T : int {
  ILCLIENT_EMPTY_BUFFER_DONE = 0x1,
  ILCLIENT_FILL_BUFFER_DONE = 0x2,
  ILCLIENT_PORT_DISABLED = 0x4,
  ILCLIENT_PORT_ENABLED = 0x8,
  ILCLIENT_STATE_CHANGED = 0x10,
  ILCLIENT_BUFFER_FLAG_EOS = 0x20,
  ILCLIENT_PARAMETER_CHANGED = 0x40,
  ILCLIENT_EVENT_ERROR = 0x80,  // return -2 on an error event
  ILCLIENT_PORT_FLUSH = 0x100,
  ILCLIENT_MARKED_BUFFER = 0x200,
  ILCLIENT_BUFFER_FLAG = 0x400,
  ILCLIENT_CONFIG_CHANGED = 0x800,
};

using ILCLIENT_MALLOC_T = void* (*)(void* userdata, unsigned int size, unsigned int align, const char* description);
using ILCLIENT_FREE_T = void (*)(void* userdata, void* pointer);

// Result: a new context, or null on failure.
ILCLIENT_T* ilclient_init();
void ilclient_destroy(ILCLIENT_T* handle);

// Creates "OMX.broadcom.<name>" in state Loaded. Result 0 and *comp set, or -1 (*comp null).
int ilclient_create_component(ILCLIENT_T* handle, COMPONENT_T** comp, const char* name, ILCLIENT_CREATE_FLAGS_T flags);
// Destroys every component of the null-terminated list and sets the entries... (list unchanged).
void ilclient_cleanup_components(COMPONENT_T* list[]);

// Result 0 once the state is reached, -1 on failure.
int ilclient_change_component_state(COMPONENT_T* comp, OMX_STATETYPE state);
// Moves every component of the null-terminated list to `state`, returning once all are there.
void ilclient_state_transition(COMPONENT_T* list[], OMX_STATETYPE state);

OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T* comp);

// Allocates the port's buffers as its definition says and enables it. Null allocators mean the
// default ones. Result 0 on success, -1 on failure.
int ilclient_enable_port_buffers(COMPONENT_T* comp, int portIndex, ILCLIENT_MALLOC_T ilclient_malloc,
                                 ILCLIENT_FREE_T ilclient_free, void* userdata);
// Disables the port and releases its buffers.
void ilclient_disable_port_buffers(COMPONENT_T* comp, int portIndex, OMX_BUFFERHEADERTYPE* bufferList,
                                   ILCLIENT_FREE_T ilclient_free, void* userdata);
// A free input buffer of the port; with block 0, null at once if none is free.
OMX_BUFFERHEADERTYPE* ilclient_get_input_buffer(COMPONENT_T* comp, int portIndex, int block);

// Consumes a pending matching event: 0 if there was one, -1 otherwise.
int ilclient_remove_event(COMPONENT_T* comp, OMX_EVENTTYPE event, OMX_U32 nData1, int ignore1, OMX_U32 nData2,
                          int ignore2);
// Waits for a matching event. `timeout` in ms, -1 waits without limit. Result 0 on the event
// (consumed), -1 on time-out, -2 on an error event when ILCLIENT_EVENT_ERROR is in `event_flag`.
int ilclient_wait_for_event(COMPONENT_T* comp, OMX_EVENTTYPE event, OMX_U32 nData1, int ignore1, OMX_U32 nData2,
                            int ignore2, int event_flag, int timeout);

// Waits up to `timeout` ms for the source port's format, then connects and enables both ends.
// Result 0 on success, negative on failure.
int ilclient_setup_tunnel(TUNNEL_T* tunnel, unsigned int portStream, int timeout);
void ilclient_disable_tunnel(TUNNEL_T* tunnel);
// Tears down every tunnel of the list ending with an empty entry.
void ilclient_teardown_tunnels(TUNNEL_T* tunnels);
// Flushes every tunnel of the list (max 0: all) and waits for the flushes to complete.
void ilclient_flush_tunnels(TUNNEL_T* tunnels, int max);

// ---- Platform side, for tests: live object counts (nothing left behind after a player ends).
namespace vt::omx {
int live_components();
int live_contexts();
int core_refcount();
}  // namespace vt::omx
