// The show monitor: a read-only web page, JSON and images of what the player shows and why,
// served by the monitor's own bounded HTTP server (http.h) on threads of its own, which run below
// the show's (batch scheduling, lowest nice level).
//
// It reads what the player already publishes: the shared control state (atomics), the slot and
// overlay hooks and the output ring (status.h), the board's SPI statistics, the network sources
// and the compositor's last composed frame. It never takes a lock the player's threads wait on,
// and it encodes nothing unless someone watches or asks.
//
// URLs: "/" the page; "/api/state", "/api/log" JSON; "/api/events" the event stream the page
// uses (server-sent events "state", "log", "preview"); "/preview.jpg" (about 480x270);
// "/snapshot.png" (full size). GET and HEAD only. Images are shared among requests: at most one
// preview per Config::preview_interval and one snapshot per Config::snapshot_interval are made,
// and snapshot answers beyond Config::snapshots_per_second get 503 with Retry-After.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "dmxnet/dmxnet.h"

namespace vt::host {
struct Options;
}

namespace vt::monitor {

// Where the monitor looks. Empty functions: nothing of that kind (no frames, no network sources).
struct Inputs {
  std::function<std::shared_ptr<const dispmanx::ComposedFrame>()> last_frame;
  std::function<uint64_t(uint64_t after, std::chrono::steady_clock::time_point deadline)> wait_frame;
  std::function<std::vector<dmxnet::SourceInfo>()> sources;
  // The network receiver's counters (source table limit, refusals, RDM requests); empty: none.
  std::function<dmxnet::Counts()> counts;
};

// A setting a desk can change, with where its start value came from ("option", "file", "default").
struct SettingOrigin {
  std::string name, value, from;
};

struct Config {
  std::string address = "0.0.0.0";
  int port = 8080;             // 0: any free port
  int dmx_address = 1;         // first channel of network sources
  int resolution_setting = 0;  // as set on the setting lines (0..7)
  std::string dmx_input;       // "raw", "artnet", "sacn", "ola", "spi"
  std::vector<SettingOrigin> origins;
  Inputs inputs;
  // Limits.
  int threads = 16;                                  // requests served at once
  int max_streams = 8;                               // event streams at once (each holds a thread)
  std::chrono::milliseconds preview_interval{120};   // at most one preview per interval
  std::chrono::milliseconds snapshot_interval{500};  // at most one full-size snapshot per interval
  int snapshots_per_second = 8;                      // snapshot answers beyond this rate get 503
  // The monitor's threads below every show thread (batch scheduling, nice 19), so a loaded board
  // shows first. Tests of the protocol on a machine loaded by other tests turn it off.
  bool below_the_show = true;
};

class Monitor {
 public:
  // Binds and starts serving. Result: null with `error` set when the address cannot be bound.
  static std::unique_ptr<Monitor> start(const Config& config, std::string* error);
  // Stops serving and joins the monitor's threads.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  int port() const;  // the bound port
  struct Impl;

 private:
  explicit Monitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The compositor's frame tap and `receiver`'s sources (may be null). Any thread.
Inputs player_inputs(const dmxnet::Receiver* receiver);

// Start-up: the player's monitor as the command line asks (nothing for --http off), on the
// compositor's frame tap and `receiver`'s sources (may be null). Prints "vistrane: show monitor at
// http://ADDR:PORT/" on stderr, or one line saying why it cannot listen; the show plays on either
// way. The monitor lives until the process ends. Main thread.
void start_for_player(const host::Options& options, const dmxnet::Receiver* receiver);

// The page, "/" (embedded in the binary).
extern const char* const kPage;

}  // namespace vt::monitor
