// The show monitor's own HTTP/1.1 server: GET and HEAD of small read-only resources and event
// streams, for a hostile network.
//
// Every peer is bounded: the request head (line, header count, total size) and the time to send
// it, connections in all and per address (the idlest waiting one gives way to a new one, so a new
// page always gets in), requests per connection. Waiting connections hold no thread: one poller
// thread reads every head; a fixed pool of workers runs the handler and writes the answer.
// Pipelined requests are answered in order. Accepted sockets get TCP_NODELAY; the listening
// socket is exclusive (no SO_REUSEPORT).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vt::monitor::http {

struct Limits {
  size_t request_line = 4096;  // 414 beyond
  size_t header_count = 64;    // 431 beyond
  size_t head_bytes = 16384;   // request line and headers; 431 beyond
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?'
  std::string query;   // after '?', "" without one
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed

  // The first header named `lower_name`, null without one. The pointer lives as long as the request.
  const std::string* header(std::string_view lower_name) const;
  // The value of query parameter `name` (not decoded), nullopt without one.
  std::optional<std::string> param(std::string_view name) const;
  // Whether the client asked to keep the connection (HTTP/1.1 unless "close", 1.0 with "keep-alive").
  bool keep_alive() const;
};

// One parse of the bytes received so far on a connection.
struct Head {
  enum class State { more, done, error } state = State::more;
  int status = 0;   // error: the status to answer with (400, 414, 431)
  size_t size = 0;  // done: bytes of the head, including its blank line
  Request request;  // done: the request
};

// Parses the request head at the start of `data` (a few empty lines before it are skipped). Pure;
// any thread. Costs O(size of data); reads at most limits.head_bytes + 1 bytes of it.
Head parse_head(std::string_view data, const Limits& limits);

// What a handler answers.
struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;  // close the connection after this answer
  // An endless body (an event stream), sent chunked instead of `body`. Runs on the worker until it
  // returns; `send` sends one piece and returns false when the client is gone or has not taken it
  // within ServerConfig::stream_stall (its queue is full): the stream then ends.
  std::function<void(const std::function<bool(std::string_view)>& send)> stream;
};

// Runs on a worker thread per request; may be called on several workers at once. An exception
// from it (or from a stream) ends that request with 500 (a cut stream), never the process.
using Handler = std::function<void(const Request&, Response&)>;

struct ServerConfig {
  std::string address = "0.0.0.0";
  int port = 8080;  // 0: any free port
  Limits limits;
  int workers = 16;
  int max_connections = 256;
  int max_per_address = 64;
  int max_requests_per_connection = 1000;
  std::chrono::milliseconds head_time{5000};     // from a head's first byte to its end
  std::chrono::milliseconds idle_time{5000};     // a connection waiting for its next request
  std::chrono::milliseconds write_time{5000};    // an answer that cannot be written for this long ends
  int stream_send_buffer = 128 * 1024;           // bytes the kernel queues for an event stream
  std::chrono::milliseconds stream_stall{1000};  // a stream piece not taken within this ends the stream
  std::function<void()> on_thread_start;         // on each of the server's threads, first
};

class Server {
 public:
  // Binds `config.address:port` exclusively and starts the threads. Error: one line naming the
  // address and the cause ("address in use" when another process has the port).
  static Result<std::unique_ptr<Server>> start(ServerConfig config, Handler handler);
  // Stops: ends streams, closes every connection, joins the threads. Not from a handler.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;  // the bound port
  // Whether stop has begun (streams poll it between pieces). Any thread.
  bool stopping() const;
  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of `status` ("Not Found"); "" for one we never send.
const char* reason(int status);

}  // namespace vt::monitor::http
