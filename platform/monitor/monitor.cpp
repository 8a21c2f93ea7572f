#include "monitor/monitor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cli.h"
#include "monitor/http.h"
#include "monitor/preview.h"
#include "monitor/state.h"
#include "monitor/status.h"
#include "settings/settings.h"

namespace vt::monitor {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kEventsKept = 256;
constexpr auto kStatePeriod = 100ms;  // state and log are looked at this often while watched
constexpr auto kKeepAlive = 2s;       // comment line on a quiet event stream: a closed page frees its stream

FrameView view(const dispmanx::ComposedFrame& f) { return {f.pixels, f.width, f.height, f.stride}; }

// The seq of each line travels with it so that a client can drop lines it already has; the page
// relies on this after a reconnect.
json log_json(const std::vector<LogLine>& lines) {
  json a = json::array();
  for (const auto& l : lines) a.push_back({{"seq", l.seq}, {"t", l.unix_ms}, {"text", l.text}});
  return a;
}

// Named so the monitor's share of the CPU shows per thread (top -H, benches), and below every
// show thread: batch scheduling at the lowest nice level, so under load the show goes first.
void lower_this_thread(const char* name, bool below_the_show) {
  pthread_setname_np(pthread_self(), name);
  if (!below_the_show) return;
  sched_param p{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &p);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

// One image of the screen shared by every request: made at most once per interval and by one
// request at a time; the others wait for it and take the newest made.
class SharedImage {
 public:
  struct Image {
    std::shared_ptr<const std::string> bytes;
    uint64_t frame = 0;
  };
  Image get(const dispmanx::ComposedFrame* f, Clock::duration interval,
            const std::function<std::string(const FrameView&)>& encode) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (latest_.bytes && (!f || f->number <= latest_.frame || Clock::now() - made_ < interval)) return latest_;
      if (!f) return {};
      if (!busy_) break;
      cv_.wait(lock, [&] { return !busy_; });
    }
    busy_ = true;
    made_ = Clock::now();  // the interval runs from the start of an encoding, as the broadcaster's does
    lock.unlock();
    std::string bytes = encode(view(*f));
    lock.lock();
    busy_ = false;
    if (!bytes.empty() && f->number > latest_.frame)
      latest_ = {std::make_shared<const std::string>(std::move(bytes)), f->number};
    cv_.notify_all();
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
  Image latest_;
  Clock::time_point made_{};
};

// File names and player lines may hold any bytes: what is not UTF-8 is replaced, never thrown.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The blank line ends the event, and `data` must be a single line. Compact JSON from dump() meets
// this, because line breaks inside strings are escaped.
std::string sse(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

}  // namespace

struct Monitor::Impl {
  explicit Impl(const Config& c) : config(c), reader(config) {}

  Config config;
  std::unique_ptr<http::Server> server;
  std::thread broadcaster;
  // Streams now open. It decides both whether a further stream is admitted and whether the
  // broadcaster has work.
  std::atomic<int> streams{0};

  // The monitor's own lock: published previews, the event ring, the stop flag.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  SharedImage preview;
  SharedImage snapshot;
  // Snapshot answers allowed now (a bucket refilled at Config::snapshots_per_second): each costs
  // a full-size copy through the network stack on the show's CPUs.
  double snapshot_tokens = 0;
  Clock::time_point snapshot_refill{};

  bool take_snapshot_token() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    const double rate = std::max(config.snapshots_per_second, 1);
    snapshot_tokens =
        std::min(rate, snapshot_tokens + rate * std::chrono::duration<double>(now - snapshot_refill).count());
    snapshot_refill = now;
    if (snapshot_tokens < 1) return false;
    snapshot_tokens -= 1;
    return true;
  }
  struct Event {
    uint64_t seq;
    std::string text;
  };
  std::deque<Event> events;
  uint64_t event_seq = 0;

  // The state reader keeps the frame-rate history; its lock is held only while reading.
  std::mutex reader_mutex;
  StateReader reader;

  std::shared_ptr<const dispmanx::ComposedFrame> frame() const {
    return config.inputs.last_frame ? config.inputs.last_frame() : nullptr;
  }

  std::string state_text(const dispmanx::ComposedFrame* f) {
    std::lock_guard lock(reader_mutex);
    return dump(reader.read(f, Clock::now()));
  }

  void publish(std::string text) {
    {
      std::lock_guard lock(mutex);
      events.push_back({++event_seq, std::move(text)});
      // The oldest event is dropped whether or not each stream has read it, so a stalled client
      // cannot make memory grow. After event 257 the ring holds 2 to 257.
      if (events.size() > kEventsKept) events.pop_front();
    }
    cv.notify_all();
  }

  // The newest preview; encodes one when the cached one is older than the screen and its interval.
  std::pair<std::shared_ptr<const std::string>, uint64_t> current_preview() {
    auto f = frame();
    auto img = preview.get(f.get(), config.preview_interval, [](const FrameView& v) { return encode_preview(v); });
    return {img.bytes, img.frame};
  }

  void broadcast_loop();
  void route(const http::Request& req, http::Response& res);
  void serve_events(http::Response& res);
};

void Monitor::Impl::broadcast_loop() {
  lower_this_thread("vt-monitor", config.below_the_show);
  uint64_t encoded = 0, newest = 0;
  std::shared_ptr<const dispmanx::ComposedFrame> shown;  // the screen last looked at
  Clock::time_point last_preview{};
  std::string last_state;
  uint64_t last_log = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return stop || streams.load() > 0; });
      if (stop) return;
    }
    const auto now = Clock::now();
    const auto next_preview = last_preview + config.preview_interval;
    if (newest > encoded && now < next_preview) {
      // A newer screen waits for its turn: previews stay within their rate.
      std::unique_lock lock(mutex);
      if (cv.wait_until(lock, next_preview, [&] { return stop; })) return;
    } else if (config.inputs.wait_frame) {
      newest = config.inputs.wait_frame(encoded, now + kStatePeriod);
    } else {
      std::unique_lock lock(mutex);
      if (cv.wait_until(lock, now + kStatePeriod, [&] { return stop; })) return;
    }

    // The screen itself only when a preview is due: on the GPU renderer each look reads it back.
    const bool due = Clock::now() >= last_preview + config.preview_interval;
    if (due && (newest > encoded || !config.inputs.wait_frame)) {
      if (auto f = frame()) {
        newest = std::max(newest, f->number);
        shown = std::move(f);
      }
    }
    if (due && shown && shown->number > encoded) {
      last_preview = Clock::now();
      // A request may have encoded this screen already, or one just before it (then this one
      // waits for the next interval).
      auto img =
          preview.get(shown.get(), config.preview_interval, [](const FrameView& v) { return encode_preview(v); });
      if (img.bytes && img.frame > encoded) publish(sse("preview", dump(json{{"n", img.frame}})));
      encoded = std::max(encoded, img.frame);
    }
    std::string state = state_text(shown.get());
    if (state != last_state) {
      publish(sse("state", state));
      last_state = std::move(state);
    }
    auto lines = log_since(last_log);
    if (!lines.empty()) {
      last_log = lines.back().seq;
      publish(sse("log", dump(log_json(lines))));
    }
  }
}

void Monitor::Impl::serve_events(http::Response& res) {
  if (streams.fetch_add(1) >= config.max_streams) {
    streams.fetch_sub(1);
    res.status = 503;
    res.body = "too many event streams\n";
    return;
  }
  // Gives the stream's place back however the answer ends (also when never streamed: HEAD).
  struct Place {
    explicit Place(Impl* impl) : m(impl) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Impl* m;
    ~Place() {
      m->streams.fetch_sub(1);
      m->cv.notify_all();
    }
  };
  auto place = std::make_shared<Place>(this);
  cv.notify_all();  // the broadcaster starts once someone watches
  res.content_type = "text/event-stream";
  res.headers.emplace_back("Cache-Control", "no-store");
  res.stream = [this, place](const std::function<bool(std::string_view)>& send) {
    uint64_t cursor;
    {
      std::lock_guard lock(mutex);
      cursor = event_seq;
    }
    auto f = frame();
    std::string out = "retry: 1000\n\n" + sse("state", state_text(f.get())) + sse("log", dump(log_json(log_since(0))));
    auto [jpeg, n] = current_preview();
    if (jpeg) out += sse("preview", dump(json{{"n", n}}));
    while (send(out)) {
      std::unique_lock lock(mutex);
      bool news = cv.wait_for(lock, kKeepAlive, [&] { return stop || event_seq > cursor; });
      if (stop) return;
      out.clear();
      if (!news) {
        out = ": keep-alive\n\n";
      } else {
        // A client too slow to keep up gets the newest events only; each state is complete.
        for (const auto& e : events)
          if (e.seq > cursor) out += e.text;
        cursor = event_seq;
      }
    }
  };
}

void Monitor::Impl::route(const http::Request& req, http::Response& res) {
  const std::string& path = req.path;
  if (path == "/") {
    res.headers.emplace_back("Cache-Control", "no-store");
    res.content_type = "text/html; charset=utf-8";
    res.body = kPage;
  } else if (path == "/api/state") {
    res.headers.emplace_back("Cache-Control", "no-store");
    auto f = frame();
    res.content_type = "application/json";
    res.body = state_text(f.get());
  } else if (path == "/api/log") {
    uint64_t after = 0;
    if (auto v = req.param("after")) {
      if (v->empty() || v->size() > 19 || v->find_first_not_of("0123456789") != std::string::npos) {
        res.status = 400;
        res.body = "after: expected a line number\n";
        return;
      }
      after = std::stoull(*v);
    }
    res.headers.emplace_back("Cache-Control", "no-store");
    res.content_type = "application/json";
    res.body = dump(json{{"last", log_last_seq()}, {"lines", log_json(log_since(after))}});
  } else if (path == "/api/events") {
    serve_events(res);
  } else if (path == "/preview.jpg" || path == "/snapshot.png") {
    // Images are shared among requests and made at most a few times a second; ranges are not
    // offered (a request for some gets the whole image once).
    const bool small = path == "/preview.jpg";
    SharedImage::Image img;
    if (small) {
      auto [jpeg, n] = current_preview();
      img = {jpeg, n};
    } else {
      if (!take_snapshot_token()) {
        res.status = 503;
        res.headers.emplace_back("Retry-After", "1");
        res.body = "at most " + std::to_string(config.snapshots_per_second) + " snapshots a second; try again\n";
        return;
      }
      auto f = frame();
      img = snapshot.get(f.get(), config.snapshot_interval, [](const FrameView& v) { return encode_png(v); });
    }
    if (!img.bytes) {
      res.status = 503;
      res.body = "nothing composed yet\n";
      return;
    }
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("Accept-Ranges", "none");
    res.headers.emplace_back("X-Frame", std::to_string(img.frame));
    res.content_type = small ? "image/jpeg" : "image/png";
    res.body = *img.bytes;
  } else {
    res.status = 404;
    res.body = "404 Not Found\n";
  }
}

std::unique_ptr<Monitor> Monitor::start(const Config& config, std::string* error) {
  auto impl = std::make_unique<Impl>(config);
  Impl& m = *impl;
  http::ServerConfig sc;
  sc.address = config.address;
  sc.port = config.port;
  sc.workers = std::max(config.threads, config.max_streams + 2);  // streams never hold every worker
  sc.on_thread_start = [below = config.below_the_show] { lower_this_thread("vt-monitor-http", below); };
  auto server = http::Server::start(sc, [&m](const http::Request& req, http::Response& res) { m.route(req, res); });
  if (!server) {
    if (error) *error = server.error();
    return nullptr;
  }
  m.server = std::move(*server);
  m.broadcaster = std::thread([&m] { m.broadcast_loop(); });
  return std::unique_ptr<Monitor>(new Monitor(std::move(impl)));
}

Monitor::Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Monitor::~Monitor() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->server.reset();
  if (impl_->broadcaster.joinable()) impl_->broadcaster.join();
}

int Monitor::port() const { return impl_->server->port(); }

Inputs player_inputs(const dmxnet::Receiver* receiver) {
  Inputs in;
  in.last_frame = [] { return dispmanx::last_frame(); };
  in.wait_frame = [](uint64_t after, Clock::time_point deadline) { return dispmanx::wait_frame(after, deadline); };
  if (receiver) {
    in.sources = [receiver] { return receiver->sources(); };
    in.counts = [receiver] { return receiver->counts(); };
  }
  return in;
}

void start_for_player(const host::Options& options, const dmxnet::Receiver* receiver) {
  if (!options.http) return;
  Config c;
  c.address = !options.http_address.empty() ? options.http_address : !options.bind.empty() ? options.bind : "0.0.0.0";
  c.port = options.http_port;
  c.dmx_address = options.address;
  c.resolution_setting = options.resolution;
  switch (options.dmx) {
    case host::Options::Dmx::Raw: c.dmx_input = "raw"; break;
    case host::Options::Dmx::ArtNet: c.dmx_input = "artnet"; break;
    case host::Options::Dmx::Sacn: c.dmx_input = "sacn"; break;
    case host::Options::Dmx::Ola: c.dmx_input = "ola"; break;
    default: c.dmx_input = "spi"; break;
  }
  c.inputs = player_inputs(receiver);
  using settings::to_string;
  c.origins = {
      {"start address", std::to_string(options.address), to_string(options.origins.address)},
      {"universe", options.universe < 0 ? "protocol default" : std::to_string(options.universe),
       to_string(options.origins.universe)},
      {"name", options.name.empty() ? "Vistrane" : options.name, to_string(options.origins.name)},
      {"label", options.label, to_string(options.origins.label)},
      {"personality", std::to_string(options.personality), to_string(options.origins.personality)},
  };
  std::string error;
  auto monitor = Monitor::start(c, &error);
  if (!monitor) {
    fprintf(stderr, "vistrane: show monitor off: %s\n", error.c_str());
    return;
  }
  tee_stdout();
  fprintf(stderr, "vistrane: show monitor at http://%s:%d/\n", c.address.c_str(), monitor->port());
  monitor.release();  // serves until the process ends
}

}  // namespace vt::monitor
