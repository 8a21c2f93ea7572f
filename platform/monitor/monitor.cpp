#include "monitor/monitor.h"

#include <httplib.h>

#include <pthread.h>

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
#include "monitor/preview.h"
#include "monitor/state.h"
#include "monitor/status.h"

namespace vt::monitor {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kEventsKept = 256;
constexpr auto kStatePeriod = 100ms;   // state and log are looked at this often while watched
constexpr auto kKeepAlive = 2s;        // comment line on a quiet event stream: a closed page frees its stream
constexpr uint64_t kBodyLimit = 4096;  // no request of ours has a body; this is what gets a 405

FrameView view(const dispmanx::ComposedFrame& f) { return {f.pixels, f.width, f.height, f.stride}; }

json log_json(const std::vector<LogLine>& lines) {
  json a = json::array();
  for (const auto& l : lines) a.push_back({{"seq", l.seq}, {"t", l.unix_ms}, {"text", l.text}});
  return a;
}

// Named so the monitor's share of the CPU shows per thread (top -H, benches).
void name_this_thread(const char* name) {
  thread_local bool named = false;
  if (!named) pthread_setname_np(pthread_self(), name);
  named = true;
}

std::string sse(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

}  // namespace

struct Monitor::Impl {
  explicit Impl(const Config& c) : config(c), reader(config) {}

  Config config;
  httplib::Server server;
  int port = 0;
  std::thread listener;
  std::thread broadcaster;
  std::atomic<int> streams{0};

  // The monitor's own lock: published previews, the event ring, the stop flag.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::shared_ptr<const std::string> preview;
  uint64_t preview_number = 0;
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
    return reader.read(f, Clock::now()).dump();
  }

  void publish(std::string text) {
    {
      std::lock_guard lock(mutex);
      events.push_back({++event_seq, std::move(text)});
      if (events.size() > kEventsKept) events.pop_front();
    }
    cv.notify_all();
  }

  // The newest preview; encodes one when the cached one is older than the screen.
  std::pair<std::shared_ptr<const std::string>, uint64_t> current_preview() {
    auto f = frame();
    {
      std::lock_guard lock(mutex);
      if (preview && (!f || f->number <= preview_number)) return {preview, preview_number};
    }
    if (!f) return {nullptr, 0};
    auto jpeg = std::make_shared<const std::string>(encode_preview(view(*f)));
    if (jpeg->empty()) return {nullptr, 0};
    std::lock_guard lock(mutex);
    if (f->number > preview_number) {
      preview = jpeg;
      preview_number = f->number;
    }
    return {jpeg, f->number};
  }

  void broadcast_loop();
  void routes();
  void serve_events(const httplib::Request& req, httplib::Response& res);
};

void Monitor::Impl::broadcast_loop() {
  name_this_thread("vt-monitor");
  uint64_t encoded = 0, newest = 0;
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

    auto f = frame();
    if (f) newest = std::max(newest, f->number);
    if (f && f->number > encoded && Clock::now() >= last_preview + config.preview_interval) {
      last_preview = Clock::now();
      auto [jpeg, n] = current_preview();  // a request may have encoded this screen already
      encoded = std::max(f->number, n);
      if (jpeg) publish(sse("preview", json{{"n", n}}.dump()));
    }
    std::string state = state_text(f.get());
    if (state != last_state) {
      publish(sse("state", state));
      last_state = std::move(state);
    }
    auto lines = log_since(last_log);
    if (!lines.empty()) {
      last_log = lines.back().seq;
      publish(sse("log", log_json(lines).dump()));
    }
  }
}

void Monitor::Impl::serve_events(const httplib::Request&, httplib::Response& res) {
  if (streams.fetch_add(1) >= config.max_streams) {
    streams.fetch_sub(1);
    res.status = 503;
    res.set_content("too many event streams\n", "text/plain");
    return;
  }
  cv.notify_all();  // the broadcaster starts once someone watches
  res.set_header("Cache-Control", "no-store");
  auto cursor = std::make_shared<uint64_t>(0);
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor, first](size_t, httplib::DataSink& sink) {
        std::string out;
        if (*first) {
          *first = false;
          {
            std::lock_guard lock(mutex);
            *cursor = event_seq;
          }
          auto f = frame();
          out = "retry: 1000\n\n" + sse("state", state_text(f.get())) + sse("log", log_json(log_since(0)).dump());
          auto [jpeg, n] = current_preview();
          if (jpeg) out += sse("preview", json{{"n", n}}.dump());
        } else {
          std::unique_lock lock(mutex);
          bool news = cv.wait_for(lock, kKeepAlive, [&] { return stop || event_seq > *cursor; });
          if (stop) return false;
          if (!news) {
            out = ": keep-alive\n\n";
          } else {
            // A client too slow to keep up gets the newest events only; each state is complete.
            for (const auto& e : events)
              if (e.seq > *cursor) out += e.text;
            *cursor = event_seq;
          }
        }
        return sink.write(out.data(), out.size());
      },
      [this](bool) {
        streams.fetch_sub(1);
        cv.notify_all();
      });
}

void Monitor::Impl::routes() {
  using httplib::Request;
  using httplib::Response;
  server.Get("/", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  server.Get("/api/state", [this](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto f = frame();
    res.set_content(state_text(f.get()), "application/json");
  });
  server.Get("/api/log", [this](const Request& req, Response& res) {
    uint64_t after = 0;
    if (req.has_param("after")) {
      const std::string v = req.get_param_value("after");
      if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
        res.status = 400;
        res.set_content("after: expected a line number\n", "text/plain");
        return;
      }
      after = std::stoull(v);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(json{{"last", log_last_seq()}, {"lines", log_json(log_since(after))}}.dump(), "application/json");
  });
  server.Get("/api/events", [this](const Request& req, Response& res) { serve_events(req, res); });
  server.Get("/preview.jpg", [this](const Request&, Response& res) {
    auto [jpeg, n] = current_preview();
    if (!jpeg) {
      res.status = 503;
      res.set_content("nothing composed yet\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame", std::to_string(n));
    res.set_content(*jpeg, "image/jpeg");
  });
  server.Get("/snapshot.png", [this](const Request&, Response& res) {
    auto f = frame();
    std::string png = f ? encode_png(view(*f)) : std::string();
    if (png.empty()) {
      res.status = 503;
      res.set_content("nothing composed yet\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame", std::to_string(f->number));
    res.set_content(std::move(png), "image/png");
  });
  // Read-only: every other method is refused before its body is read (a large one is not read
  // at all), and the connection closes so no unread body is taken for the next request.
  server.set_pre_routing_handler([](const Request& req, Response& res) {
    name_this_thread("vt-monitor-http");
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    // Parsed here: cpp-httplib's typed header getter differs between Debian 12 and 13.
    const std::string length = req.get_header_value("Content-Length");
    const bool huge = std::strtoull(length.c_str(), nullptr, 10) > kBodyLimit || req.has_header("Transfer-Encoding");
    res.status = huge ? 413 : 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_header("Connection", "close");
    res.set_content(huge ? "request body too large\n" : "read-only: GET and HEAD only\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
  });
}

std::unique_ptr<Monitor> Monitor::start(const Config& config, std::string* error) {
  auto impl = std::make_unique<Impl>(config);
  Impl& m = *impl;
  const int threads = std::max(config.threads, config.max_streams + 2);
  m.server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  m.server.set_read_timeout(5, 0);
  m.server.set_write_timeout(5, 0);
  m.server.set_keep_alive_timeout(2);
  m.server.set_keep_alive_max_count(100);
  m.server.set_payload_max_length(kBodyLimit);
  m.routes();
  errno = 0;
  if (config.port == 0) {
    m.port = m.server.bind_to_any_port(config.address);
  } else {
    m.port = m.server.bind_to_port(config.address, config.port) ? config.port : -1;
  }
  if (m.port <= 0) {
    int e = errno;
    if (error)
      *error = "cannot listen on " + config.address + ":" + std::to_string(config.port) +
               (e ? std::string(" (") + strerror(e) + ")" : std::string());
    return nullptr;
  }
  m.listener = std::thread([&m] { m.server.listen_after_bind(); });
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
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  if (impl_->broadcaster.joinable()) impl_->broadcaster.join();
}

int Monitor::port() const { return impl_->port; }

Inputs player_inputs(const dmxnet::Receiver* receiver) {
  Inputs in;
  in.last_frame = [] { return dispmanx::last_frame(); };
  in.wait_frame = [](uint64_t after, Clock::time_point deadline) { return dispmanx::wait_frame(after, deadline); };
  if (receiver) in.sources = [receiver] { return receiver->sources(); };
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
