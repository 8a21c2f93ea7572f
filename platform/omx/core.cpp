// The OMX_* and ilclient_* calls over the component framework.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "omx/component.h"
#include "omx/ilclient.h"
#include "omx/omx.h"

namespace vt::omx {

// Puts the C entry points on top of Component objects. OMX calls that name a component resolve its
// raw handle through a mutex-guarded registry, while ilclient calls reach it through a COMPONENT_T
// wrapper that holds its own reference. A component can be created only after OMX_Init and inside
// a context from ilclient_init; creation starts it, registers it and records its wrapper in the
// context, and destruction undoes this. Tunnels link an output port to an input port on both sides
// first and enable the two ports afterwards.
std::atomic<int>& live_component_counter() {
  static std::atomic<int> n{0};
  return n;
}

namespace {

std::atomic<int> g_contexts{0};
// Checked when a component is created; dropping to zero does not touch components that already
// exist.
std::atomic<int> g_core_refs{0};

// Handles are checked against the live components, so a stale or foreign handle fails cleanly.
std::mutex g_registry_mtx;
// The key is the component's own address, the same value ilclient_get_handle returns. Hold
// g_registry_mtx for every access.
std::map<OMX_HANDLETYPE, std::shared_ptr<Component>>& registry() {
  static std::map<OMX_HANDLETYPE, std::shared_ptr<Component>> r;
  return r;
}

// Returns a counted reference taken under the lock, so the component outlives the caller's use of
// it even if another thread destroys its wrapper meanwhile. The lock is released before the
// component is called.
std::shared_ptr<Component> lookup(OMX_HANDLETYPE h) {
  if (!h) return nullptr;
  std::lock_guard lk(g_registry_mtx);
  auto it = registry().find(h);
  return it == registry().end() ? nullptr : it->second;
}

std::mutex g_factories_mtx;
// The transparent std::less<> lets make() search with a string_view without building a string.
// Guarded by g_factories_mtx.
std::map<std::string, std::function<std::shared_ptr<Component>()>, std::less<>>& factories() {
  static std::map<std::string, std::function<std::shared_ptr<Component>()>, std::less<>> f;
  return f;
}

// "OMX.broadcom.clock" and "clock" give the same component. The prefix is stripped before the
// factory search, so factories have to be registered under the short name. A registered factory
// wins over the built-in of that name, and an unknown name gives null.
std::shared_ptr<Component> make(std::string_view name) {
  constexpr std::string_view prefix = "OMX.broadcom.";
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  // The factory is copied out and called after the lock is released; one that itself called
  // register_factory would otherwise deadlock on this mutex.
  std::function<std::shared_ptr<Component>()> custom;
  {
    std::lock_guard lk(g_factories_mtx);
    auto it = factories().find(name);
    if (it != factories().end()) custom = it->second;
  }
  if (custom) return custom();
  if (name == "image_decode") return make_image_decode();
  if (name == "video_render") return make_video_render();
  if (name == "video_decode") return make_video_decode();
  if (name == "clock") return make_clock();
  if (name == "video_scheduler") return make_video_scheduler();
  return nullptr;
}

// Size each known index's structure must at least have.
size_t required_size(OMX_INDEXTYPE index) {
  switch (index) {
    case OMX_IndexParamPortDefinition: return sizeof(OMX_PARAM_PORTDEFINITIONTYPE);
    case OMX_IndexParamImagePortFormat: return sizeof(OMX_IMAGE_PARAM_PORTFORMATTYPE);
    case OMX_IndexParamVideoPortFormat: return sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE);
    case OMX_IndexConfigTimeClockState: return sizeof(OMX_TIME_CONFIG_CLOCKSTATETYPE);
    case OMX_IndexConfigDisplayRegion: return sizeof(OMX_CONFIG_DISPLAYREGIONTYPE);
    // For an index not listed here only the leading size word is vouched for, not the fields
    // behind it.
    default: return sizeof(OMX_U32);
  }
}

// Reads the structure's first word as its size, so callers must fill that in before any get or set
// call. A larger size than required passes; a zeroed one fails.
bool structure_ok(OMX_INDEXTYPE index, const void* s) {
  return s && *static_cast<const OMX_U32*>(s) >= required_size(index);
}

}  // namespace

// Registering a name again replaces its factory; an empty function removes it, which brings back
// the built-in of that name, if there is one.
void register_factory(const std::string& name, std::function<std::shared_ptr<Component>()> factory) {
  std::lock_guard lk(g_factories_mtx);
  if (factory)
    factories()[name] = std::move(factory);
  else
    factories().erase(name);
}

int live_components() { return live_component_counter().load(); }
int live_contexts() { return g_contexts.load(); }
int core_refcount() { return g_core_refs.load(); }

}  // namespace vt::omx

using vt::omx::Component;

// Owns the wrappers created in it: those still in the set are freed by ilclient_destroy. The mutex
// guards only the set.
struct ILCLIENT_T {
  std::mutex mtx;
  std::set<COMPONENT_T*> components;
};

struct COMPONENT_T {
  std::shared_ptr<Component> comp;
  // Set to null by ilclient_destroy, which tells destroy_component that the set needs no update.
  ILCLIENT_T* context = nullptr;
  ILCLIENT_CREATE_FLAGS_T flags = ILCLIENT_FLAGS_NONE;
};

namespace {

// The registry entry goes first, so no new OMX call can find the component while it stops; a call
// that already looked it up keeps its own reference. The wrapper is freed here, so the caller's
// pointer is dead afterwards.
void destroy_component(COMPONENT_T* c) {
  {
    std::lock_guard lk(vt::omx::g_registry_mtx);
    vt::omx::registry().erase(c->comp.get());
  }
  c->comp->stop();
  if (c->context) {
    std::lock_guard lk(c->context->mtx);
    c->context->components.erase(c);
  }
  delete c;
}

}  // namespace

// ---------------------------------------------------------------- OMX core

OMX_ERRORTYPE OMX_Init() {
  ++vt::omx::g_core_refs;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE OMX_Deinit() {
  int n = vt::omx::g_core_refs.load();
  // A failed exchange reloads n, so the count cannot fall below zero. With a count of 1 and two
  // threads here, one takes it to 0 and the other then sees 0 and gets OMX_ErrorNotReady.
  while (n > 0)
    if (vt::omx::g_core_refs.compare_exchange_weak(n, n - 1)) return OMX_ErrorNone;
  return OMX_ErrorNotReady;
}

OMX_ERRORTYPE OMX_SendCommand(OMX_HANDLETYPE component, OMX_COMMANDTYPE cmd, OMX_U32 param, OMX_PTR) {
  auto c = vt::omx::lookup(component);
  return c ? c->send_command(cmd, param) : OMX_ErrorBadParameter;
}

OMX_ERRORTYPE OMX_GetParameter(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure) {
  auto c = vt::omx::lookup(component);
  // An unknown handle, a null structure and one that is too small all give the same error, before
  // the component sees the call.
  if (!c || !vt::omx::structure_ok(index, structure)) return OMX_ErrorBadParameter;
  return c->get_parameter(index, structure);
}

OMX_ERRORTYPE OMX_SetParameter(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure) {
  auto c = vt::omx::lookup(component);
  if (!c || !vt::omx::structure_ok(index, structure)) return OMX_ErrorBadParameter;
  return c->set_parameter(index, structure);
}

OMX_ERRORTYPE OMX_GetConfig(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure) {
  auto c = vt::omx::lookup(component);
  if (!c || !vt::omx::structure_ok(index, structure)) return OMX_ErrorBadParameter;
  return c->get_config(index, structure);
}

OMX_ERRORTYPE OMX_SetConfig(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure) {
  auto c = vt::omx::lookup(component);
  if (!c || !vt::omx::structure_ok(index, structure)) return OMX_ErrorBadParameter;
  return c->set_config(index, structure);
}

OMX_ERRORTYPE OMX_EmptyThisBuffer(OMX_HANDLETYPE component, OMX_BUFFERHEADERTYPE* buffer) {
  auto c = vt::omx::lookup(component);
  return c ? c->empty_this_buffer(buffer) : OMX_ErrorBadParameter;
}

// ---------------------------------------------------------------- ilclient

ILCLIENT_T* ilclient_init() {
  auto* ctx = new (std::nothrow) ILCLIENT_T;
  // Counts only contexts that were really allocated, to match the decrement in ilclient_destroy.
  if (ctx) ++vt::omx::g_contexts;
  return ctx;
}

void ilclient_destroy(ILCLIENT_T* handle) {
  if (!handle) return;
  std::vector<COMPONENT_T*> left;
  {
    // The set is emptied under the lock but the components are destroyed after it, because
    // stopping one may take time and the lock need not be held for it.
    std::lock_guard lk(handle->mtx);
    left.assign(handle->components.begin(), handle->components.end());
    handle->components.clear();
  }
  for (COMPONENT_T* c : left) {
    c->context = nullptr;
    destroy_component(c);
  }
  delete handle;
  --vt::omx::g_contexts;
}

int ilclient_create_component(ILCLIENT_T* handle, COMPONENT_T** comp, const char* name, ILCLIENT_CREATE_FLAGS_T flags) {
  // Cleared first, so every failure return leaves the caller with null.
  if (comp) *comp = nullptr;
  if (!handle || !comp || !name || vt::omx::core_refcount() <= 0) return -1;
  auto c = vt::omx::make(name);
  if (!c) return -1;
  // Done before the component starts and before its handle is published, so no caller finds the
  // ports still enabled.
  if (flags & ILCLIENT_DISABLE_ALL_PORTS) c->disable_all_ports_now();
  c->start();
  auto* wrap = new COMPONENT_T;
  wrap->comp = c;
  wrap->context = handle;
  wrap->flags = flags;
  {
    // Registered before the wrapper is handed out, so a handle taken from it resolves at once.
    std::lock_guard lk(vt::omx::g_registry_mtx);
    vt::omx::registry()[c.get()] = c;
  }
  {
    std::lock_guard lk(handle->mtx);
    handle->components.insert(wrap);
  }
  *comp = wrap;
  return 0;
}

// The list ends at the first null entry. Each component may appear only once, as its wrapper is
// freed on the way, and the pointers left in the list must not be used again.
void ilclient_cleanup_components(COMPONENT_T* list[]) {
  if (!list) return;
  for (int i = 0; list[i]; ++i) destroy_component(list[i]);
}

// Gives -1 only for a null component or a refused command; a component already in the state counts
// as success.
int ilclient_change_component_state(COMPONENT_T* comp, OMX_STATETYPE state) {
  if (!comp) return -1;
  const OMX_ERRORTYPE r = comp->comp->send_command(OMX_CommandStateSet, state);
  if (r == OMX_ErrorSameState) {
    // Already there, or already on the way.
    comp->comp->wait_state(state);
    return 0;
  }
  if (r != OMX_ErrorNone) return -1;
  comp->comp->wait_for_event(OMX_EventCmdComplete, OMX_CommandStateSet, false, state, false, false, -1);
  return 0;
}

void ilclient_state_transition(COMPONENT_T* list[], OMX_STATETYPE state) {
  if (!list) return;
  // All commands go out before the first wait, so the components change state side by side and one
  // whose change depends on another is not held up. Those that refused the command are left out,
  // since no completion is due from them.
  std::vector<COMPONENT_T*> sent;
  for (int i = 0; list[i]; ++i)
    if (list[i]->comp->send_command(OMX_CommandStateSet, state) == OMX_ErrorNone) sent.push_back(list[i]);
  for (COMPONENT_T* c : sent)
    c->comp->wait_for_event(OMX_EventCmdComplete, OMX_CommandStateSet, false, state, false, false, -1);
}

// The handle does not keep the component alive; it is good only while the wrapper exists.
OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T* comp) { return comp ? comp->comp.get() : nullptr; }

int ilclient_enable_port_buffers(COMPONENT_T* comp, int portIndex, ILCLIENT_MALLOC_T ilclient_malloc,
                                 ILCLIENT_FREE_T ilclient_free, void* userdata) {
  if (!comp) return -1;
  return comp->comp->enable_port_buffers(OMX_U32(portIndex), ilclient_malloc, ilclient_free, userdata) == OMX_ErrorNone
             ? 0
             : -1;
}

// The buffer list argument is ignored; the component gets only the port and the free callback.
void ilclient_disable_port_buffers(COMPONENT_T* comp, int portIndex, OMX_BUFFERHEADERTYPE*,
                                   ILCLIENT_FREE_T ilclient_free, void* userdata) {
  if (!comp) return;
  comp->comp->disable_port_buffers(OMX_U32(portIndex), ilclient_free, userdata);
}

OMX_BUFFERHEADERTYPE* ilclient_get_input_buffer(COMPONENT_T* comp, int portIndex, int block) {
  if (!comp) return nullptr;
  return comp->comp->get_input_buffer(OMX_U32(portIndex), block != 0);
}

int ilclient_remove_event(COMPONENT_T* comp, OMX_EVENTTYPE event, OMX_U32 nData1, int ignore1, OMX_U32 nData2,
                          int ignore2) {
  if (!comp) return -1;
  return comp->comp->remove_event(event, nData1, ignore1 != 0, nData2, ignore2 != 0);
}

int ilclient_wait_for_event(COMPONENT_T* comp, OMX_EVENTTYPE event, OMX_U32 nData1, int ignore1, OMX_U32 nData2,
                            int ignore2, int event_flag, int timeout) {
  if (!comp) return -1;
  // Of event_flag only the ILCLIENT_EVENT_ERROR bit is passed on; other bits have no effect.
  return comp->comp->wait_for_event(event, nData1, ignore1 != 0, nData2, ignore2 != 0,
                                    (event_flag & ILCLIENT_EVENT_ERROR) != 0, timeout);
}

namespace {

// Waits only if the command was accepted, as a refused one has no completion to match. The event
// must carry both this command and this port.
void port_command_and_wait(Component& c, OMX_COMMANDTYPE cmd, OMX_U32 port) {
  if (c.send_command(cmd, port) == OMX_ErrorNone)
    c.wait_for_event(OMX_EventCmdComplete, cmd, false, port, false, false, -1);
}

// Marks the end of a tunnel list. An entry with just one side set is not the end, and its one side
// is still handled.
bool tunnel_empty(const TUNNEL_T& t) { return !t.source && !t.sink; }

}  // namespace

// Returns -2 for unusable ends or a refused link, -1 if the source's format does not come in time,
// and -3 if a port refuses to be enabled.
int ilclient_setup_tunnel(TUNNEL_T* tunnel, unsigned int, int timeout) {
  if (!tunnel || !tunnel->source || !tunnel->sink) return -2;
  auto& src = tunnel->source->comp;
  auto& sink = tunnel->sink->comp;
  const OMX_U32 sp = OMX_U32(tunnel->source_port), dp = OMX_U32(tunnel->sink_port);
  if (!src->has_port(sp) || src->port_dir(sp) != OMX_DirOutput || !sink->has_port(dp) ||
      sink->port_dir(dp) != OMX_DirInput)
    return -2;
  // A positive time-out waits for the source's format; 0 connects at once.
  if (timeout > 0 && !src->wait_format(sp, timeout)) return -1;
  if (!src->link_output(sp, sink, dp)) return -2;
  // If the sink refuses, the source's half is undone so that it does not stay linked to a sink
  // that knows nothing of it.
  if (!sink->link_input(dp, src, sp)) {
    src->link_output(sp, nullptr, 0);
    return -2;
  }
  // The lambda holds a plain pointer to the sink, so the sink must outlive its posted work.
  if (auto clock = src->clock_output(sp)) sink->post([s = sink.get(), dp, clock] { s->on_clock(dp, clock); });
  OMX_PARAM_PORTDEFINITIONTYPE def;
  // With a zero time-out the format may still be unknown, and then nothing is posted here. The
  // definition is captured by value because the local one is gone once this function returns.
  if (src->format_known(sp) && src->port_definition(sp, &def))
    sink->post([s = sink.get(), dp, def] { s->on_input_format(dp, def); });
  // If the sink refuses, the source is never asked. Both commands are sent before either is waited
  // for, so neither port's completion has to come before the other is told.
  if (sink->send_command(OMX_CommandPortEnable, dp) != OMX_ErrorNone ||
      src->send_command(OMX_CommandPortEnable, sp) != OMX_ErrorNone)
    return -3;
  sink->wait_for_event(OMX_EventCmdComplete, OMX_CommandPortEnable, false, dp, false, false, -1);
  src->wait_for_event(OMX_EventCmdComplete, OMX_CommandPortEnable, false, sp, false, false, -1);
  return 0;
}

// The source port is finished before the sink is told, so the feeding side stops first. The link
// itself stays until ilclient_teardown_tunnels.
void ilclient_disable_tunnel(TUNNEL_T* tunnel) {
  if (!tunnel) return;
  if (tunnel->source)
    port_command_and_wait(*tunnel->source->comp, OMX_CommandPortDisable, OMX_U32(tunnel->source_port));
  if (tunnel->sink) port_command_and_wait(*tunnel->sink->comp, OMX_CommandPortDisable, OMX_U32(tunnel->sink_port));
}

void ilclient_teardown_tunnels(TUNNEL_T* tunnels) {
  if (!tunnels) return;
  for (TUNNEL_T* t = tunnels; !tunnel_empty(*t); ++t) {
    if (t->source) t->source->comp->link_output(OMX_U32(t->source_port), nullptr, 0);
    if (t->sink) {
      auto& sink = t->sink->comp;
      const OMX_U32 dp = OMX_U32(t->sink_port);
      sink->link_input(dp, nullptr, 0);
      // Setup gave the sink a clock only if the source port had one, so only then is it taken back
      // with a null.
      if (t->source && t->source->comp->clock_output(OMX_U32(t->source_port)))
        sink->post([s = sink.get(), dp] { s->on_clock(dp, nullptr); });
    }
  }
}

void ilclient_flush_tunnels(TUNNEL_T* tunnels, int max) {
  if (!tunnels) return;
  int n = 0;
  // A max of zero or less flushes the whole list; with max 2 and three tunnels the third is left
  // alone. Within each tunnel the source's flush completes before the sink's begins.
  for (TUNNEL_T* t = tunnels; !tunnel_empty(*t) && (max <= 0 || n < max); ++t, ++n) {
    if (t->source) port_command_and_wait(*t->source->comp, OMX_CommandFlush, OMX_U32(t->source_port));
    if (t->sink) port_command_and_wait(*t->sink->comp, OMX_CommandFlush, OMX_U32(t->sink_port));
  }
}
