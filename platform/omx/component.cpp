// Component base: ports, buffers, tunnels, events and the worker thread.
#include "omx/component.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vt::omx {

namespace {

// Ownership of one input buffer, changed under ports_mtx_. The usual round is Free, Caller
// (get_input_buffer), Queued (empty_this_buffer), Kept (deliver_data, just before the hook sees
// it) and back to Free through return_buffer_locked.
enum class Owner { Free, Caller, Queued, Kept };

constexpr OMX_U32 kMaxBufferCount = 64;
constexpr OMX_U32 kMaxBufferSize = 512u << 20;  // a hostile port definition must not take all memory

}  // namespace

// An input port is fed either by its own buffers or by a tunnel source, not by both:
// enable_port_buffers refuses a port with a live source, and link_input refuses a port that has
// buffers.
struct Component::Port {
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  // Set by announce_format and not cleared again, so wait_format returns at once after the first
  // announcement.
  bool format_known = false;

  struct Buf {
    OMX_BUFFERHEADERTYPE hdr{};
    std::unique_ptr<uint8_t[]> own;  // null when a caller allocator provided the memory
    Owner owner = Owner::Free;
  };
  // Held by pointer so that header addresses stay fixed when the vector grows or is moved;
  // callers, free_list and queued items all refer to &hdr.
  std::vector<std::unique_ptr<Buf>> buffers;
  std::deque<OMX_BUFFERHEADERTYPE*> free_list;
  // Fallback for disable_port_buffers when its caller passes no free function of its own.
  ILCLIENT_FREE_T free_fn = nullptr;
  void* free_userdata = nullptr;

  // Output side of a tunnel.
  bool linked = false;
  std::weak_ptr<Component> peer;
  OMX_U32 peer_port = 0;
  std::deque<FramePtr> waiting;
  // Counts frames from emit() until the peer lets go, waiting ones included. It also drops when
  // delivery fails or when a flush or stop discards waiting frames.
  int in_flight = 0;

  // Input side of a tunnel.
  std::weak_ptr<Component> source;
  OMX_U32 source_port = 0;
  int kept_frames = 0;  // worker only

  Buf* find(OMX_BUFFERHEADERTYPE* h) {
    for (auto& b : buffers)
      if (&b->hdr == h) return b.get();
    return nullptr;
  }
};

Component::Component(std::string name) : name_(std::move(name)) { ++live_component_counter(); }

Component::~Component() {
  // Harmless after an earlier stop(). That earlier call is needed for derived classes: by now
  // their part is destroyed, so the worker must no longer be running their hooks.
  stop();
  --live_component_counter();
}

// ---------------------------------------------------------------- ports

void Component::add_port(OMX_U32 index, OMX_DIRTYPE dir, OMX_PORTDOMAINTYPE domain, OMX_U32 buffer_count,
                         OMX_U32 buffer_size) {
  auto p = std::make_unique<Port>();
  init_struct(p->def);
  p->def.nPortIndex = index;
  p->def.eDir = dir;
  p->def.nBufferCountActual = buffer_count;
  // A port created with no buffers gets a minimum of 0; otherwise set_parameter refuses a count
  // below 1.
  p->def.nBufferCountMin = buffer_count ? 1 : 0;
  p->def.nBufferSize = buffer_size;
  p->def.bEnabled = OMX_TRUE;
  p->def.eDomain = domain;
  p->def.nBufferAlignment = 16;
  std::lock_guard lk(ports_mtx_);
  ports_[index] = std::move(p);
}

// The caller holds ports_mtx_. Entries are not erased from ports_, which lets handle_command go on
// using a Port pointer after it drops the lock.
Component::Port* Component::find_port(OMX_U32 port) {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second.get();
}
const Component::Port* Component::find_port(OMX_U32 port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second.get();
}

bool Component::has_port(OMX_U32 port) const {
  std::lock_guard lk(ports_mtx_);
  return find_port(port) != nullptr;
}

OMX_DIRTYPE Component::port_dir(OMX_U32 port) const {
  std::lock_guard lk(ports_mtx_);
  const Port* p = find_port(port);
  // An unknown port also reads as input; use has_port() to tell the two apart.
  return p ? p->def.eDir : OMX_DirInput;
}

void Component::disable_all_ports_now() {
  std::lock_guard lk(ports_mtx_);
  for (auto& [i, p] : ports_) p->def.bEnabled = OMX_FALSE;
}

bool Component::port_definition(OMX_U32 port, OMX_PARAM_PORTDEFINITIONTYPE* out) const {
  std::lock_guard lk(ports_mtx_);
  const Port* p = find_port(port);
  if (!p || !out) return false;
  *out = p->def;
  // Derived on each query from whether buffers exist, so the stored definition's own bPopulated is
  // not kept up to date.
  out->bPopulated = p->buffers.empty() ? OMX_FALSE : OMX_TRUE;
  return true;
}

bool Component::port_enabled(OMX_U32 port) const {
  std::lock_guard lk(ports_mtx_);
  const Port* p = find_port(port);
  return p && p->def.bEnabled;
}

// Works in two steps: the port is updated and copied under ports_mtx_, then the waiters, the sink
// and the event queue are told with the lock released.
void Component::announce_format(OMX_U32 port, const OMX_PARAM_PORTDEFINITIONTYPE& def, bool post) {
  std::shared_ptr<Component> sink;
  OMX_U32 sink_port = 0;
  OMX_PARAM_PORTDEFINITIONTYPE copy{};
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(port);
    if (!p) return;
    p->def.eDomain = def.eDomain;
    p->def.format = def.format;
    p->format_known = true;
    copy = p->def;
    if (p->linked) {
      sink = p->peer.lock();
      sink_port = p->peer_port;
    }
  }
  ports_cv_.notify_all();
  // The task goes through the sink's work queue, so a format announced before emit() on the same
  // thread arrives ahead of that frame. The capture is a raw pointer because a shared_ptr inside
  // the sink's own queue would make the sink keep itself alive.
  if (sink) sink->post([sink = sink.get(), sink_port, copy] { sink->on_input_format(sink_port, copy); });
  if (post) post_event(OMX_EventPortSettingsChanged, port, 0);
}

bool Component::format_known(OMX_U32 port) const {
  std::lock_guard lk(ports_mtx_);
  const Port* p = find_port(port);
  return p && p->format_known;
}

bool Component::wait_format(OMX_U32 port, int timeout_ms) {
  std::unique_lock lk(ports_mtx_);
  auto known = [&] {
    const Port* p = find_port(port);
    return p && p->format_known;
  };
  // A negative time-out waits without limit, so on a port that never announces a format this does
  // not return. Zero only checks.
  if (timeout_ms < 0) {
    ports_cv_.wait(lk, known);
    return true;
  }
  return ports_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), known);
}

// ---------------------------------------------------------------- parameters

OMX_ERRORTYPE Component::get_parameter(OMX_INDEXTYPE index, void* structure) {
  if (index != OMX_IndexParamPortDefinition) return OMX_ErrorUnsupportedIndex;
  // The structure is input and output at once: the caller fills nPortIndex to choose the port, and
  // the whole definition is then written over it. It must not be null.
  auto* def = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
  return port_definition(def->nPortIndex, def) ? OMX_ErrorNone : OMX_ErrorBadPortIndex;
}

OMX_ERRORTYPE Component::set_parameter(OMX_INDEXTYPE index, const void* structure) {
  if (index != OMX_IndexParamPortDefinition) return OMX_ErrorUnsupportedIndex;
  const auto* def = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
  std::lock_guard lk(ports_mtx_);
  Port* p = find_port(def->nPortIndex);
  if (!p) return OMX_ErrorBadPortIndex;
  // Count and size describe the allocated buffers, so they are frozen until disable_port_buffers
  // has removed them.
  if (!p->buffers.empty()) return OMX_ErrorIncorrectStateOperation;
  if (def->nBufferCountActual < p->def.nBufferCountMin || def->nBufferCountActual > kMaxBufferCount ||
      def->nBufferSize > kMaxBufferSize)
    return OMX_ErrorBadParameter;
  p->def.nBufferCountActual = def->nBufferCountActual;
  // The size can grow but not shrink. With 80 KiB set, a request for 4 KiB leaves 80 KiB and a
  // request for 1 MiB raises it; the call succeeds both times.
  p->def.nBufferSize = std::max(def->nBufferSize, p->def.nBufferSize);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE Component::get_config(OMX_INDEXTYPE, void*) { return OMX_ErrorUnsupportedIndex; }
OMX_ERRORTYPE Component::set_config(OMX_INDEXTYPE, const void*) { return OMX_ErrorUnsupportedIndex; }

// ---------------------------------------------------------------- events

void Component::post_event(OMX_EVENTTYPE type, OMX_U32 data1, OMX_U32 data2) {
  {
    std::lock_guard lk(events_mtx_);
    events_.push_back({type, data1, data2});
    if (events_.size() > kMaxEvents) {
      // Command completions are what the helper calls wait for: drop the oldest other event.
      auto victim =
          std::find_if(events_.begin(), events_.end(), [](const Event& e) { return e.type != OMX_EventCmdComplete; });
      // With 256 events queued, the 257th causes one removal. If the older 256 are all command
      // completions, the victim is the new event itself, unless it is a completion too; then the
      // oldest completion goes.
      events_.erase(victim != events_.end() ? victim : events_.begin());
    }
  }
  // Waiters look for different events, so all of them must wake and rescan.
  events_cv_.notify_all();
}

namespace {
bool matches(const Event& e, OMX_EVENTTYPE type, OMX_U32 d1, bool ign1, OMX_U32 d2, bool ign2) {
  return e.type == type && (ign1 || e.data1 == d1) && (ign2 || e.data2 == d2);
}
}  // namespace

// Takes out the oldest match without waiting: 0 when one was removed, -1 when none was queued.
int Component::remove_event(OMX_EVENTTYPE type, OMX_U32 data1, bool ignore1, OMX_U32 data2, bool ignore2) {
  std::lock_guard lk(events_mtx_);
  for (auto it = events_.begin(); it != events_.end(); ++it)
    if (matches(*it, type, data1, ignore1, data2, ignore2)) {
      events_.erase(it);
      return 0;
    }
  return -1;
}

// Scans the queue, then sleeps until something is posted, and repeats. A match is consumed and
// gives 0, an error under error_ends is consumed and gives -2, and running out of time gives -1.
int Component::wait_for_event(OMX_EVENTTYPE type, OMX_U32 data1, bool ignore1, OMX_U32 data2, bool ignore2,
                              bool error_ends, int timeout_ms) {
  // Fixed once, so wake-ups for unrelated events do not extend the wait. A negative time-out does
  // not use it.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  std::unique_lock lk(events_mtx_);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (matches(*it, type, data1, ignore1, data2, ignore2)) {
        events_.erase(it);
        return 0;
      }
    // Checked after the match, so a caller waiting for OMX_EventError itself gets 0 and not -2.
    if (error_ends)
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->type == OMX_EventError) {
          events_.erase(it);
          return -2;
        }
    if (timeout_ms < 0) {
      events_cv_.wait(lk);
    } else if (events_cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      // One last look: an event may have come with the time-out.
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (matches(*it, type, data1, ignore1, data2, ignore2)) {
          events_.erase(it);
          return 0;
        }
      return -1;
    }
  }
}

void Component::wait_state(OMX_STATETYPE state) {
  // change_state() stores the state before posting its completion event, which notifies here.
  std::unique_lock lk(events_mtx_);
  // Consumes no event, so the completion stays queued for wait_for_event. Since post_event takes
  // events_mtx_ after the state is stored, a waiter either sees the new state here or is already
  // asleep when the notification comes.
  events_cv_.wait(lk, [&] { return this->state() == state; });
}

// ---------------------------------------------------------------- buffers

OMX_ERRORTYPE Component::enable_port_buffers(OMX_U32 port, ILCLIENT_MALLOC_T alloc, ILCLIENT_FREE_T free_fn,
                                             void* userdata) {
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(port);
    if (!p || p->def.eDir != OMX_DirInput) return OMX_ErrorBadPortIndex;
    if (!p->buffers.empty() || p->linked || p->source.lock()) return OMX_ErrorIncorrectStateOperation;
    const OMX_U32 count = p->def.nBufferCountActual, size = p->def.nBufferSize;
    if (count == 0 || count > kMaxBufferCount || size == 0 || size > kMaxBufferSize) return OMX_ErrorBadParameter;
    std::vector<std::unique_ptr<Port::Buf>> bufs;
    for (OMX_U32 i = 0; i < count; ++i) {
      auto b = std::make_unique<Port::Buf>();
      uint8_t* mem = nullptr;
      if (alloc) {
        // Called with ports_mtx_ held, so the allocator must not call back into this component's
        // port functions.
        mem = static_cast<uint8_t*>(alloc(userdata, size, p->def.nBufferAlignment, "vt input buffer"));
      } else {
        // The non-throwing form yields null, so both kinds of allocation share the failure check
        // below.
        b->own.reset(new (std::nothrow) uint8_t[size]);
        mem = b->own.get();
      }
      if (!mem) {
        // Memory from the caller's allocator goes back through free_fn; buffers with `own` set are
        // released when bufs is destroyed.
        if (free_fn)
          for (auto& done : bufs)
            if (!done->own) free_fn(userdata, done->hdr.pBuffer);
        return OMX_ErrorInsufficientResources;
      }
      b->hdr.nSize = sizeof(OMX_BUFFERHEADERTYPE);
      b->hdr.nVersion.nVersion = OMX_VERSION;
      b->hdr.pBuffer = mem;
      b->hdr.nAllocLen = size;
      b->hdr.nInputPortIndex = port;
      b->hdr.pPlatformPrivate = this;
      bufs.push_back(std::move(b));
    }
    p->buffers = std::move(bufs);
    p->free_fn = free_fn;
    p->free_userdata = userdata;
    for (auto& b : p->buffers) p->free_list.push_back(&b->hdr);
  }
  // Sent after the lock is released: send_command locks ports_mtx_ through has_port, and so does
  // the worker when it enables the port.
  if (send_command(OMX_CommandPortEnable, port) != OMX_ErrorNone) return OMX_ErrorInvalidState;
  wait_for_event(OMX_EventCmdComplete, OMX_CommandPortEnable, false, port, false, false, -1);
  return OMX_ErrorNone;
}

// Lets the worker flush and disable the port first, then detaches the buffers and frees them.
// Header pointers obtained earlier from get_input_buffer are invalid afterwards, and as with
// enabling, the worker itself must not call this.
void Component::disable_port_buffers(OMX_U32 port, ILCLIENT_FREE_T free_fn, void* userdata) {
  if (!has_port(port)) return;
  // Once the component is stopping the command is refused and no completion would come, so the
  // wait is skipped.
  if (send_command(OMX_CommandPortDisable, port) == OMX_ErrorNone)
    wait_for_event(OMX_EventCmdComplete, OMX_CommandPortDisable, false, port, false, false, -1);
  std::vector<std::unique_ptr<Port::Buf>> gone;
  ILCLIENT_FREE_T fn;
  void* ud;
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(port);
    if (!p) return;
    // Moved out under the lock and freed after it, so the caller's free function runs without
    // ports_mtx_ held.
    gone = std::move(p->buffers);
    p->buffers.clear();
    p->free_list.clear();
    // The function and its userdata are chosen as a pair: the arguments win, else the ones stored
    // by enable_port_buffers.
    fn = free_fn ? free_fn : p->free_fn;
    ud = free_fn ? userdata : p->free_userdata;
    p->free_fn = nullptr;
  }
  ports_cv_.notify_all();  // blocked ilclient_get_input_buffer callers see the port empty
  for (auto& b : gone)
    if (!b->own && fn) fn(ud, b->hdr.pBuffer);
}

OMX_BUFFERHEADERTYPE* Component::get_input_buffer(OMX_U32 port, bool block) {
  std::unique_lock lk(ports_mtx_);
  for (;;) {
    // Looked up again after each wait, because the lock was released meanwhile and
    // disable_port_buffers may have taken the buffers away. That case ends the wait with null.
    Port* p = find_port(port);
    if (!p || p->buffers.empty()) return nullptr;
    if (!p->free_list.empty()) {
      OMX_BUFFERHEADERTYPE* h = p->free_list.front();
      p->free_list.pop_front();
      p->find(h)->owner = Owner::Caller;
      return h;
    }
    if (!block) return nullptr;
    ports_cv_.wait(lk);
  }
}

// The caller holds ports_mtx_. A buffer that is already Free is ignored, as a second return would
// put it in free_list twice and hand it to two callers.
void Component::return_buffer_locked(Port& port, OMX_BUFFERHEADERTYPE* buffer) {
  Port::Buf* b = port.find(buffer);
  if (!b || b->owner == Owner::Free) return;
  b->owner = Owner::Free;
  buffer->nFilledLen = 0;
  buffer->nOffset = 0;
  port.free_list.push_back(buffer);
  // ports_cv_ also serves format waiters, so waking a single thread could pick one that has no use
  // for a buffer.
  ports_cv_.notify_all();
}

void Component::buffer_done(OMX_BUFFERHEADERTYPE* buffer) {
  if (!buffer) return;
  std::lock_guard lk(ports_mtx_);
  Port* p = find_port(buffer->nInputPortIndex);
  if (!p) return;
  Port::Buf* b = p->find(buffer);
  // Only a Kept buffer is returned. If a flush has already reclaimed it and the caller has
  // borrowed or queued it again, a late call changes nothing.
  if (b && b->owner == Owner::Kept) return_buffer_locked(*p, buffer);
}

// Checks and claims the buffer under ports_mtx_, then queues it for the worker. After success the
// header belongs to the component until it returns to the free list.
OMX_ERRORTYPE Component::empty_this_buffer(OMX_BUFFERHEADERTYPE* buffer) {
  if (!buffer) return OMX_ErrorBadParameter;
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(buffer->nInputPortIndex);
    if (!p || p->def.eDir != OMX_DirInput) return OMX_ErrorBadPortIndex;
    Port::Buf* b = p->find(buffer);
    if (!b) return OMX_ErrorBadParameter;
    if (b->owner == Owner::Queued || b->owner == Owner::Kept) return OMX_ErrorIncorrectStateOperation;
    // Testing the offset first keeps the subtraction from wrapping. With nAllocLen 100 and nOffset
    // 60, 40 bytes remain, so nFilledLen 50 is refused.
    if (buffer->nOffset > buffer->nAllocLen || buffer->nFilledLen > buffer->nAllocLen - buffer->nOffset)
      return OMX_ErrorBadParameter;
    // Data is accepted while still Loaded if a move to another state has been requested;
    // deliver_data holds it back should it reach the worker before that change.
    if (state() == OMX_StateLoaded && requested_state_.load() == OMX_StateLoaded)
      return OMX_ErrorIncorrectStateOperation;
    if (!p->def.bEnabled) return OMX_ErrorIncorrectStateOperation;
    // A buffer may be submitted without get_input_buffer. It must then leave free_list, or another
    // caller could be handed it while it is queued.
    if (b->owner == Owner::Free) p->free_list.erase(std::find(p->free_list.begin(), p->free_list.end(), buffer));
    b->owner = Owner::Queued;
  }
  Item it;
  it.kind = Item::Kind::Buffer;
  it.param = buffer->nInputPortIndex;
  it.buffer = buffer;
  if (!enqueue(std::move(it))) {
    // The queue is closed because the component is stopping, so the claim made above is undone.
    std::lock_guard lk(ports_mtx_);
    if (Port* p = find_port(buffer->nInputPortIndex)) return_buffer_locked(*p, buffer);
    return OMX_ErrorInvalidState;
  }
  return OMX_ErrorNone;
}

// ---------------------------------------------------------------- tunnels

bool Component::link_output(OMX_U32 port, const std::shared_ptr<Component>& sink, OMX_U32 sink_port) {
  std::lock_guard lk(ports_mtx_);
  Port* p = find_port(port);
  if (!p || p->def.eDir != OMX_DirOutput) return false;
  p->linked = sink != nullptr;
  p->peer = sink;
  p->peer_port = sink_port;
  return true;
}

bool Component::link_input(OMX_U32 port, const std::shared_ptr<Component>& source, OMX_U32 source_port) {
  std::lock_guard lk(ports_mtx_);
  Port* p = find_port(port);
  if (!p || p->def.eDir != OMX_DirInput || !p->buffers.empty()) return false;
  p->source = source;
  p->source_port = source_port;
  return true;
}

void Component::emit(OMX_U32 port, FramePtr frame) {
  if (!frame) return;
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(port);
    if (!p || p->def.eDir != OMX_DirOutput) return;
    // Goes through the waiting queue even when connected, so it cannot overtake older frames. It
    // is counted before delivery, since the peer may release it from its own thread at once.
    p->waiting.push_back(std::move(frame));
    ++p->in_flight;
  }
  pump_output(port);
}

void Component::pump_output(OMX_U32 port) {
  // Holding our port lock across delivery keeps the frame order; delivery only queues on the
  // sink's worker (its work lock), never on the sink's ports, so no lock cycle arises.
  std::lock_guard lk(ports_mtx_);
  Port* p = find_port(port);
  if (!p || p->def.eDir != OMX_DirOutput || !p->linked || !p->def.bEnabled) return;
  auto sink = p->peer.lock();
  // The peer no longer exists; the frames stay in waiting.
  if (!sink) return;
  while (!p->waiting.empty()) {
    FramePtr f = std::move(p->waiting.front());
    p->waiting.pop_front();
    // The sink refused the frame because it is stopping. The frame is dropped and no release will
    // come for it, so it is uncounted here, without an on_released call.
    if (!sink->deliver(p->peer_port, std::move(f), weak_from_this(), port))
      p->in_flight = std::max(0, p->in_flight - 1);
  }
}

bool Component::deliver(OMX_U32 port, FramePtr frame, std::weak_ptr<Component> source, OMX_U32 source_port) {
  Item it;
  it.kind = Item::Kind::Frame;
  it.param = port;
  it.frame = std::move(frame);
  it.source = std::move(source);
  it.source_port = source_port;
  return enqueue(std::move(it));
}

int Component::in_flight(OMX_U32 port) const {
  std::lock_guard lk(ports_mtx_);
  const Port* p = find_port(port);
  return p ? p->in_flight : 0;
}

// Called by the peer, often on its worker thread. The count drops at once, while the on_released
// hook is posted so that it runs on this component's own worker.
void Component::peer_released(OMX_U32 port) {
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(port);
    if (!p) return;
    p->in_flight = std::max(0, p->in_flight - 1);
  }
  post([this, port] { on_released(port); });
}

void Component::release_to_source(const std::weak_ptr<Component>& source, OMX_U32 source_port) {
  if (auto s = source.lock()) s->peer_released(source_port);
}

void Component::release_frame(OMX_U32 port) {
  std::weak_ptr<Component> src;
  OMX_U32 sp = 0;
  {
    std::lock_guard lk(ports_mtx_);
    Port* p = find_port(port);
    // Nothing is counted as kept, for instance because a flush has already released the frames; a
    // second release would lower the source's in_flight wrongly.
    if (!p || p->kept_frames == 0) return;
    --p->kept_frames;
    src = p->source;
    sp = p->source_port;
  }
  // Done after unlocking because it locks the source's ports_mtx_; two components' port locks are
  // not held together.
  release_to_source(src, sp);
}

// ---------------------------------------------------------------- worker

bool Component::enqueue(Item item) {
  {
    // Callers may hold another component's ports_mtx_ here, so no port lock may be taken while
    // work_mtx_ is held.
    std::lock_guard lk(work_mtx_);
    if (quit_) return false;
    work_.push_back(std::move(item));
  }
  work_cv_.notify_one();
  return true;
}

void Component::post(std::function<void()> task) {
  Item it;
  it.kind = Item::Kind::Task;
  it.task = std::move(task);
  // The result is ignored: a task posted once the component is stopping is dropped without
  // running.
  enqueue(std::move(it));
}

void Component::wake_at(SteadyClock::time_point deadline) {
  {
    std::lock_guard lk(work_mtx_);
    wake_ = deadline;
  }
  // The worker may be asleep until an older deadline, or with none, and must work out its wait
  // again.
  work_cv_.notify_one();
}

void Component::cancel_wake() {
  std::lock_guard lk(work_mtx_);
  // Needs no notification: at worst the worker wakes at the old deadline, finds none set and
  // sleeps again.
  wake_.reset();
}

void Component::start() {
  std::lock_guard lk(work_mtx_);
  // A second start does nothing, and a stopped component cannot be restarted because quit_ stays
  // set.
  if (worker_.joinable() || quit_) return;
  running_ = true;
  worker_ = std::thread([this] { run(); });
}

void Component::run() {
  std::unique_lock lk(work_mtx_);
  for (;;) {
    // Tested before each item, so at shutdown the remaining items stay in work_ for stop() to give
    // back.
    if (quit_) return;
    if (!work_.empty()) {
      Item it = std::move(work_.front());
      work_.pop_front();
      // Hooks run unlocked because they may call post() or wake_at(), which take this same
      // non-recursive mutex.
      lk.unlock();
      process(it);
      lk.lock();
      continue;
    }
    if (wake_) {
      if (SteadyClock::now() >= *wake_) {
        // Cleared before the hook, so a new deadline set inside on_wakeup() is not lost. Queued
        // work goes first, so a due deadline waits until the queue is empty.
        wake_.reset();
        lk.unlock();
        on_wakeup();
        lk.lock();
        continue;
      }
      work_cv_.wait_until(lk, *wake_);
    } else {
      work_cv_.wait(lk);
    }
  }
}

void Component::stop() {
  {
    std::lock_guard lk(work_mtx_);
    quit_ = true;
  }
  work_cv_.notify_all();
  // A thread cannot join itself, so a call from the worker skips this.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  running_ = false;
  // Whatever was still queued goes back: buffers to their free lists, frames to their sources.
  std::deque<Item> left;
  {
    std::lock_guard lk(work_mtx_);
    left.swap(work_);
  }
  // deferred_ has no lock of its own; with the worker joined, this thread may use it.
  for (auto& it : deferred_) left.push_back(std::move(it));
  deferred_.clear();
  std::vector<std::pair<std::weak_ptr<Component>, OMX_U32>> sources;
  {
    std::lock_guard lk(ports_mtx_);
    for (auto& it : left) {
      if (it.kind == Item::Kind::Buffer) {
        if (Port* p = find_port(it.param)) return_buffer_locked(*p, it.buffer);
      } else if (it.kind == Item::Kind::Frame) {
        sources.emplace_back(it.source, it.source_port);
      }
    }
    for (auto& [i, p] : ports_) {
      for (auto& b : p->buffers)
        if (b->owner == Owner::Kept) return_buffer_locked(*p, &b->hdr);
      for (; p->kept_frames > 0; --p->kept_frames) sources.emplace_back(p->source, p->source_port);
      // Waiting frames were counted by emit() but never reached the peer. With 5 in flight and 2
      // waiting, 3 remain for the peer to release.
      p->in_flight -= int(p->waiting.size());
      p->waiting.clear();
    }
  }
  for (auto& [s, sp] : sources) release_to_source(s, sp);
}

void Component::process(Item& item) {
  switch (item.kind) {
    case Item::Kind::Command: handle_command(item.cmd, item.param); break;
    case Item::Kind::Buffer:
    case Item::Kind::Frame: deliver_data(item); break;
    case Item::Kind::Task:
      if (item.task) item.task();
      break;
  }
}

void Component::deliver_data(Item& item) {
  if (state() == OMX_StateLoaded) {
    // The item keeps its place in arrival order until change_state leaves Loaded and calls
    // drain_deferred.
    deferred_.push_back(std::move(item));
    return;
  }
  const OMX_U32 port = item.param;
  if (item.kind == Item::Kind::Buffer) {
    OMX_BUFFERHEADERTYPE* b = item.buffer;
    bool enabled;
    {
      std::lock_guard lk(ports_mtx_);
      Port* p = find_port(port);
      enabled = p && p->def.bEnabled;
      if (p && !enabled) return_buffer_locked(*p, b);
      // Marked before the hook runs, so buffer_done() already works from inside on_buffer.
      if (p && enabled) p->find(b)->owner = Owner::Kept;
    }
    if (!enabled) return;
    // Read before the hook, which may return the buffer; the caller could then be refilling the
    // header already.
    const bool eos = b->nFlags & OMX_BUFFERFLAG_EOS;
    const Use use = on_buffer(b);
    if (eos) on_eos(port);
    if (use == Use::Done) buffer_done(b);  // after on_eos: a returned EOS buffer means EOS was seen
    return;
  }
  // A frame through the tunnel.
  if (!port_enabled(port)) {
    // A frame for a disabled port is dropped, but still released so that the source's in_flight
    // count comes down.
    release_to_source(item.source, item.source_port);
    return;
  }
  const bool eos = item.frame->flags & OMX_BUFFERFLAG_EOS;
  const Use use = on_frame(port, item.frame);
  if (eos) on_eos(port);
  if (use == Use::Done) {
    release_to_source(item.source, item.source_port);
  } else {
    std::lock_guard lk(ports_mtx_);
    // Counted only after on_frame and on_eos have returned, so release_frame() for this frame
    // belongs in a later call.
    if (Port* p = find_port(port)) ++p->kept_frames;
  }
}

void Component::drain_deferred() {
  std::deque<Item> items;
  // Swapped out first because deliver_data may append to deferred_ while the loop runs.
  items.swap(deferred_);
  for (auto& it : items) deliver_data(it);
}

OMX_ERRORTYPE Component::send_command(OMX_COMMANDTYPE cmd, OMX_U32 param) {
  switch (cmd) {
    case OMX_CommandStateSet: {
      const auto to = static_cast<OMX_STATETYPE>(param);
      if (to != OMX_StateLoaded && to != OMX_StateIdle && to != OMX_StateExecuting)
        return OMX_ErrorIncorrectStateTransition;
      // Compares with the last requested state, not the reached one: a second request for Idle
      // fails while the first is still queued. The atomic exchange lets just one of two racing
      // callers through.
      if (requested_state_.exchange(to) == to) return OMX_ErrorSameState;
      break;
    }
    case OMX_CommandFlush:
    case OMX_CommandPortDisable:
    case OMX_CommandPortEnable:
      if (param != kAllPorts && !has_port(param)) return OMX_ErrorBadPortIndex;
      break;
    default: return OMX_ErrorNotImplemented;
  }
  Item it;
  it.kind = Item::Kind::Command;
  it.cmd = cmd;
  it.param = param;
  return enqueue(std::move(it)) ? OMX_ErrorNone : OMX_ErrorInvalidState;
}

void Component::change_state(OMX_STATETYPE to) {
  const OMX_STATETYPE from = state();
  if (from != to) {
    if ((from == OMX_StateLoaded && to == OMX_StateExecuting) ||
        (from == OMX_StateExecuting && to == OMX_StateLoaded)) {
      // Stored before the hook, so state() inside on_state gives the new value. Loaded to
      // Executing calls the hook twice but posts one completion, for Executing.
      state_ = OMX_StateIdle;
      on_state(from, OMX_StateIdle);
      state_ = to;
      on_state(OMX_StateIdle, to);
    } else {
      state_ = to;
      on_state(from, to);
    }
    // After on_state, so the component is prepared, and before the completion event. The held
    // items are older than those in work_, so arrival order is kept.
    if (to != OMX_StateLoaded) drain_deferred();
  }
  post_event(OMX_EventCmdComplete, OMX_CommandStateSet, to);
}

// Runs on the worker. Data queued before the flush command has already been processed or deferred,
// so work_ needs no search, and items queued after the command survive.
void Component::flush_port(Port& port) {
  const OMX_U32 index = port.def.nPortIndex;
  std::vector<std::pair<std::weak_ptr<Component>, OMX_U32>> sources;
  // Queued-but-held items of the port (deferred while Loaded) are dropped.
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (it->param != index) {
      ++it;
      continue;
    }
    if (it->kind == Item::Kind::Buffer) {
      std::lock_guard lk(ports_mtx_);
      return_buffer_locked(port, it->buffer);
    } else {
      sources.emplace_back(it->source, it->source_port);
    }
    it = deferred_.erase(it);
  }
  // Called without a lock, so the component can use buffer_done() and release_frame() here.
  on_flush(index);
  {
    std::lock_guard lk(ports_mtx_);
    for (auto& b : port.buffers)
      if (b->owner == Owner::Kept) return_buffer_locked(port, &b->hdr);
    // Releases what on_flush left: with 3 frames kept and 1 released by the hook, the source gets
    // 2 more releases.
    for (; port.kept_frames > 0; --port.kept_frames) sources.emplace_back(port.source, port.source_port);
    port.in_flight = std::max(0, port.in_flight - int(port.waiting.size()));
    port.waiting.clear();
  }
  for (auto& [s, sp] : sources) release_to_source(s, sp);
}

void Component::handle_command(OMX_COMMANDTYPE cmd, OMX_U32 param) {
  if (cmd == OMX_CommandStateSet) {
    change_state(static_cast<OMX_STATETYPE>(param));
    return;
  }
  std::vector<Port*> targets;
  {
    std::lock_guard lk(ports_mtx_);
    for (auto& [i, p] : ports_)
      if (param == kAllPorts || i == param) targets.push_back(p.get());
  }
  for (Port* p : targets) {
    const OMX_U32 index = p->def.nPortIndex;
    if (cmd == OMX_CommandFlush) {
      flush_port(*p);
    } else if (cmd == OMX_CommandPortDisable) {
      // Flushed while still enabled; on_port_enabled then finds the port already emptied and
      // marked disabled.
      flush_port(*p);
      {
        std::lock_guard lk(ports_mtx_);
        p->def.bEnabled = OMX_FALSE;
      }
      on_port_enabled(index, false);
    } else if (cmd == OMX_CommandPortEnable) {
      {
        std::lock_guard lk(ports_mtx_);
        p->def.bEnabled = OMX_TRUE;
      }
      on_port_enabled(index, true);
      // Sends the frames that emit() stored while the port was disabled; on an input port this
      // does nothing.
      pump_output(index);
    }
    // One completion per port, carrying its index: kAllPorts on a component with 3 ports gives 3
    // events.
    post_event(OMX_EventCmdComplete, cmd, index);
  }
}

}  // namespace vt::omx
