// Component framework under the media core: the base every component (image_decode,
// video_render, video_decode, clock, video_scheduler) derives from, the decoded-picture type
// passed through tunnels, and the media clock the scheduler reads through the clock tunnel.
//
// Threads
// - Each component owns one worker thread, started by the core after construction (start()) and
//   joined before destruction (stop()). The thread waits on a condition variable for work: a
//   command, an input buffer, a tunnelled frame, a posted task or a wake-up deadline. It never
//   sleep-polls.
// - Hooks marked [worker] run on that thread, one at a time, in arrival order. Hooks marked
//   [caller] run on the thread of the core call (usually the player); the component guards the
//   state they share with its worker itself.
// - Derived destructors run after the worker has been joined; they may release everything.
//
// Results
// - OMX_ERRORTYPE results follow omx.h: OMX_ErrorNone on success. Asynchronous completion
//   (state set, flush, port enable/disable) is an OMX_EventCmdComplete event in the component's
//   event queue, consumed by ilclient_wait_for_event / ilclient_remove_event.
//
// Ownership
// - The core owns every component through a std::shared_ptr; components refer to their tunnel
//   peers by std::weak_ptr, so any teardown order is safe.
// - Input buffers (OMX_BUFFERHEADERTYPE and their memory) belong to the component's port. The
//   caller borrows one between ilclient_get_input_buffer and OMX_EmptyThisBuffer; the component
//   borrows it from then until it is emptied (on_buffer returns Use::Done, or buffer_done()).
// - Frames are immutable and shared (FramePtr): a tunnel passes the reference, never the pixels.
//   Frame::owner keeps the pixel memory alive for as long as any holder keeps the frame.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "omx/ilclient.h"
#include "omx/ports.h"

namespace vt::omx {

using SteadyClock = std::chrono::steady_clock;

// A decoded picture. Planes follow FFmpeg's layout for `format` (data/linesize as in AVFrame).
// A frame with OMX_BUFFERFLAG_EOS in `flags` may carry no picture (has_picture() false): it only
// marks the end of the stream, and the renderer keeps the picture it already shows.
struct Frame {
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  bool full_range = false;                          // JPEG: full range; H.264: usually limited
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;  // unspecified means BT.601
  int sar_num = 1, sar_den = 1;                     // sample aspect ratio (1:1 square pixels)
  std::array<const uint8_t*, 4> data{};
  std::array<int, 4> linesize{};
  std::shared_ptr<const void> owner;  // keeps `data` alive (e.g. an AVFrame, a vector)
  OMX_TICKS pts = 0;                  // presentation time, µs of media time
  OMX_U32 flags = 0;                  // OMX_BUFFERFLAG_* (EOS, STARTTIME, TIME_UNKNOWN, ...)

  bool has_picture() const { return width > 0 && height > 0 && data[0] != nullptr; }
};
using FramePtr = std::shared_ptr<const Frame>;

// The media clock of the clock component, handed to the scheduler through the clock tunnel
// (source port kClockOut, sink port kSchedulerClock). All members are thread-safe.
class MediaClock {
 public:
  virtual ~MediaClock() = default;
  // Media time now in µs, or nullopt while the clock is not running (waiting or stopped).
  virtual std::optional<OMX_TICKS> media_time() const = 0;
  // The steady-clock instant at which media time `pts` is reached, or nullopt while not running.
  virtual std::optional<SteadyClock::time_point> wall_time(OMX_TICKS pts) const = 0;
  // A start-time buffer with media time `pts` arrived for the clients of `port_mask`
  // (OMX_CLOCKPORT0...). A clock waiting for start time on those ports starts running.
  virtual void start_time(OMX_U32 port_mask, OMX_TICKS pts) = 0;
  // `fn` is called after every change of the clock's state (on the thread that changed it, with
  // no clock lock held). Result: a token for unsubscribe().
  virtual int subscribe(std::function<void()> fn) = 0;
  virtual void unsubscribe(int token) = 0;
};

struct Event {
  OMX_EVENTTYPE type;
  OMX_U32 data1;
  OMX_U32 data2;
};

class Component : public std::enable_shared_from_this<Component> {
 public:
  // What a component did with an input item handed to on_buffer / on_frame.
  enum class Use { Done, Kept };

  explicit Component(std::string name);
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const std::string& name() const { return name_; }
  OMX_STATETYPE state() const { return state_.load(); }

  // ---- Hooks for derived components.

  // [caller] Parameters. The base handles OMX_IndexParamPortDefinition (nBufferCountActual,
  // nBufferSize accepted while the port has no buffers) and reports OMX_ErrorUnsupportedIndex
  // for anything else; overrides handle their own indexes and call the base for the rest.
  virtual OMX_ERRORTYPE get_parameter(OMX_INDEXTYPE index, void* structure);
  virtual OMX_ERRORTYPE set_parameter(OMX_INDEXTYPE index, const void* structure);
  // [caller] Configuration; applies at once, in any state. Base: OMX_ErrorUnsupportedIndex.
  virtual OMX_ERRORTYPE get_config(OMX_INDEXTYPE index, void* structure);
  virtual OMX_ERRORTYPE set_config(OMX_INDEXTYPE index, const void* structure);

  // [worker] The state moved from `from` to `to` (Loaded <-> Idle <-> Executing; a request for
  // Executing from Loaded passes through Idle, calling this twice). Queued input items are handed
  // to on_buffer / on_frame in Idle and Executing (never in Loaded); a component that must not
  // work before Executing keeps them (Use::Kept) until then.
  virtual void on_state(OMX_STATETYPE from, OMX_STATETYPE to) {}
  // [worker] An input buffer from OMX_EmptyThisBuffer, nOffset/nFilledLen already checked to lie
  // within the buffer. Done: the base returns it to the caller's free list at once. Kept: the
  // component calls buffer_done() later (or lets on_flush / port disable reclaim it).
  virtual Use on_buffer(OMX_BUFFERHEADERTYPE* buffer) { return Use::Done; }
  // [worker] A frame arriving through the tunnel on input port `port`. Done: released at once.
  // Kept: the component calls release_frame(port) once per kept frame when it lets it go.
  virtual Use on_frame(OMX_U32 port, const FramePtr& frame) { return Use::Done; }
  // [worker] Called right after on_buffer / on_frame when the item carried OMX_BUFFERFLAG_EOS
  // (before a Done buffer goes back to the caller).
  virtual void on_eos(OMX_U32 port) {}
  // [worker] Flush of `port`: drop queued work and let go of kept buffers and frames of the port.
  // After it returns the base reclaims whatever is still held for that port (the component must
  // not touch those buffers again), then posts OMX_EventCmdComplete(OMX_CommandFlush, port).
  virtual void on_flush(OMX_U32 port) {}
  // [worker] The port was enabled (true) or disabled (false; after an implicit flush).
  virtual void on_port_enabled(OMX_U32 port, bool enabled) {}
  // [worker] The wake-up deadline set with wake_at() was reached.
  virtual void on_wakeup() {}
  // [worker] The tunnel peer of output port `port` let go of a frame (see in_flight()).
  virtual void on_released(OMX_U32 port) {}
  // [worker] Input port `port` was connected to a source whose port definition is `source_def`,
  // or that source announced a new format while connected.
  virtual void on_input_format(OMX_U32 port, const OMX_PARAM_PORTDEFINITIONTYPE& source_def) {}
  // [caller] A clock source: the clock of output port `port`, or null if it is not a clock port.
  virtual std::shared_ptr<MediaClock> clock_output(OMX_U32 port) { return nullptr; }
  // [worker] Input port `port` was tunnelled to a clock (null when the tunnel goes away).
  virtual void on_clock(OMX_U32 port, std::shared_ptr<MediaClock> clock) {}

  // ---- Services for derived components (any thread unless noted).

  // Adds a port (constructor only). The definition's nSize/nVersion are filled in.
  void add_port(OMX_U32 index, OMX_DIRTYPE dir, OMX_PORTDOMAINTYPE domain, OMX_U32 buffer_count, OMX_U32 buffer_size);
  // Copy of the port's definition; false for an unknown port.
  bool port_definition(OMX_U32 port, OMX_PARAM_PORTDEFINITIONTYPE* out) const;
  bool port_enabled(OMX_U32 port) const;
  // The output port's format is known: stores eDomain and the format union of `def` (direction,
  // enabled flag and buffer fields are kept), wakes ilclient_setup_tunnel waiters, tells a
  // connected sink (on_input_format) and, with `post`, queues
  // OMX_EventPortSettingsChanged(port, 0). A decoder announces once it knows the picture size;
  // a filter such as the scheduler announces its output when its input format becomes known;
  // a clock port announces at construction with `post` false.
  void announce_format(OMX_U32 port, const OMX_PARAM_PORTDEFINITIONTYPE& def, bool post = true);
  bool format_known(OMX_U32 port) const;
  // Queues an event for ilclient_wait_for_event / ilclient_remove_event (at most kMaxEvents are
  // kept; the oldest goes first).
  void post_event(OMX_EVENTTYPE type, OMX_U32 data1, OMX_U32 data2);
  static constexpr size_t kMaxEvents = 256;
  // Sends `frame` out of output port `port` to its tunnel peer. While the port is disabled or not
  // connected, frames wait in the port (flush drops them) and go out once it is connected and
  // enabled. Frames on an unknown or input port are dropped.
  void emit(OMX_U32 port, FramePtr frame);
  // Frames sent out of `port` that the peer has not let go of yet (including waiting ones).
  int in_flight(OMX_U32 port) const;
  // [worker] Lets go of one frame kept by on_frame on input port `port`.
  void release_frame(OMX_U32 port);
  // [worker] Returns a buffer kept by on_buffer to the caller's free list.
  void buffer_done(OMX_BUFFERHEADERTYPE* buffer);
  // Runs `task` on the worker thread (after the work queued before it).
  void post(std::function<void()> task);
  // Sets (replaces) the worker's wake-up deadline; on_wakeup() runs when it is reached.
  void wake_at(SteadyClock::time_point deadline);
  void cancel_wake();

  // ---- Core side (used by the OMX_* / ilclient_* implementation, not by components).

  void start();  // starts the worker (after construction)
  void stop();   // joins the worker; queued buffers go back to their free lists, frames drop
  // Validates and queues a command; completion is an OMX_EventCmdComplete event. StateSet to the
  // current state fails with OMX_ErrorSameState, an unknown port with OMX_ErrorBadPortIndex.
  OMX_ERRORTYPE send_command(OMX_COMMANDTYPE cmd, OMX_U32 param);
  OMX_ERRORTYPE empty_this_buffer(OMX_BUFFERHEADERTYPE* buffer);
  // Allocates the port's buffers (nBufferCountActual x nBufferSize), enables the port and waits
  // for that. `alloc`/`free_fn` may be null (own allocation). Result OMX_ErrorNone or an error.
  OMX_ERRORTYPE enable_port_buffers(OMX_U32 port, ILCLIENT_MALLOC_T alloc, ILCLIENT_FREE_T free_fn, void* userdata);
  // Disables the port (reclaiming every buffer) and releases its buffers.
  void disable_port_buffers(OMX_U32 port, ILCLIENT_FREE_T free_fn, void* userdata);
  // A free buffer of the port; with `block`, waits until one is free (or the port loses its buffers).
  OMX_BUFFERHEADERTYPE* get_input_buffer(OMX_U32 port, bool block);
  // Event queue (see ilclient_wait_for_event for the matching rules). Results 0 / -1 / -2.
  int remove_event(OMX_EVENTTYPE type, OMX_U32 data1, bool ignore1, OMX_U32 data2, bool ignore2);
  int wait_for_event(OMX_EVENTTYPE type, OMX_U32 data1, bool ignore1, OMX_U32 data2, bool ignore2, bool error_ends,
                     int timeout_ms);
  // Waits until the component is in `state` (a transition to it must be pending or done).
  void wait_state(OMX_STATETYPE state);
  // Waits up to `timeout_ms` for format_known(port). Result: whether it is known.
  bool wait_format(OMX_U32 port, int timeout_ms);
  // Tunnel links (both ends are set by the core). Null peer removes the link.
  bool link_output(OMX_U32 port, const std::shared_ptr<Component>& sink, OMX_U32 sink_port);
  bool link_input(OMX_U32 port, const std::shared_ptr<Component>& source, OMX_U32 source_port);
  bool has_port(OMX_U32 port) const;
  // Marks every port disabled without events (ILCLIENT_DISABLE_ALL_PORTS, before start()).
  void disable_all_ports_now();
  OMX_DIRTYPE port_dir(OMX_U32 port) const;

 private:
  struct Port;
  struct Item {
    enum class Kind { Command, Buffer, Frame, Task } kind = Kind::Task;
    OMX_COMMANDTYPE cmd = OMX_CommandStateSet;
    OMX_U32 param = 0;  // command parameter, or the port of a buffer / frame
    OMX_BUFFERHEADERTYPE* buffer = nullptr;
    FramePtr frame;
    std::weak_ptr<Component> source;  // sender of a frame
    OMX_U32 source_port = 0;
    std::function<void()> task;
  };
  Port* find_port(OMX_U32 port);
  const Port* find_port(OMX_U32 port) const;
  void run();
  void process(Item& item);
  void handle_command(OMX_COMMANDTYPE cmd, OMX_U32 param);
  void change_state(OMX_STATETYPE to);
  void flush_port(Port& port);
  void drain_deferred();
  void deliver_data(Item& item);
  bool deliver(OMX_U32 port, FramePtr frame, std::weak_ptr<Component> source, OMX_U32 source_port);
  void pump_output(OMX_U32 port);
  void peer_released(OMX_U32 port);
  void return_buffer_locked(Port& port, OMX_BUFFERHEADERTYPE* buffer);
  bool enqueue(Item item);  // false once stopping
  void release_to_source(const std::weak_ptr<Component>& source, OMX_U32 source_port);

  const std::string name_;
  std::atomic<OMX_STATETYPE> state_{OMX_StateLoaded};
  std::atomic<OMX_STATETYPE> requested_state_{OMX_StateLoaded};

  mutable std::mutex ports_mtx_;      // ports_, their buffers, links and waiting frames
  std::condition_variable ports_cv_;  // free buffers, formats
  std::map<OMX_U32, std::unique_ptr<Port>> ports_;

  std::mutex work_mtx_;
  std::condition_variable work_cv_;
  std::deque<Item> work_;
  std::deque<Item> deferred_;  // data items held while Loaded (worker only)
  std::optional<SteadyClock::time_point> wake_;
  bool quit_ = false;
  std::thread worker_;
  std::atomic<bool> running_{false};

  std::mutex events_mtx_;
  std::condition_variable events_cv_;
  std::deque<Event> events_;
};

// Factories the core maps "OMX.broadcom.<name>" to. Result: a new component in state Loaded
// (worker not started yet), or null when it cannot be made.
std::shared_ptr<Component> make_image_decode();
std::shared_ptr<Component> make_video_render();
std::shared_ptr<Component> make_video_decode();
std::shared_ptr<Component> make_clock();
std::shared_ptr<Component> make_video_scheduler();

// Tests: makes ilclient_create_component(..., `name`, ...) use `factory` (a null factory removes
// the entry). Registered names take precedence over the built-in ones. Thread-safe.
void register_factory(const std::string& name, std::function<std::shared_ptr<Component>()> factory);

// Components alive now: every Component's constructor and destructor count here (defined in
// core.cpp; live_components() reads it). Any thread.
std::atomic<int>& live_component_counter();

// init_struct (every structure's size and version word) is declared with the structures, in omx.h.

// ---- Renderer statistics for tests and benches: pictures that reached the screen (counted after
// the compositor update that shows them returned), across all renderers.
uint64_t frames_presented();
// Waits until frames_presented() >= `count` or `timeout` passes. Result: whether it got there.
bool wait_frames_presented(uint64_t count, std::chrono::milliseconds timeout);
// The instant the latest picture was handed to the compositor (when the renderer submits the
// update that shows it, before the compositor composes).
SteadyClock::time_point last_submit_time();

}  // namespace vt::omx
