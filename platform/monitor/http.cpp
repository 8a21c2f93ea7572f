/*
 * Parses HTTP/1.x request heads and answers them over TCP with one poller thread and a pool of
 * workers. A connection enters through accept_all, waits in poll_loop until its head can be
 * judged, and moves through `ready` to a worker, where serve parses it, runs the handler and
 * writes with answer. It comes back through `returned`, either to wait for more input or to be
 * drained and closed. One thread or queue owns a connection at a time, so its fields need no lock;
 * the mutex covers the queues and counts. The sockets exist before the threads start, and the
 * threads are joined before the sockets close.
 */
#include "monitor/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace vt::monitor::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDrainBytes = 256 * 1024;  // read and dropped after a last answer, so it is not reset away
// Ends the drain by time as kDrainBytes does by amount, so a peer that keeps sending cannot hold
// its slot.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr uint64_t kBodyLimit = 4096;  // a body we would refuse unread anyway (413 beyond, else 405)

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Head error(int status) {
  Head h;
  h.state = Head::State::error;
  h.status = status;
  return h;
}

// The request line "METHOD SP TARGET SP HTTP/1.x" (without its line end).
bool parse_request_line(std::string_view line, Request& r) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  // Two spaces in a row would leave an empty target, on which target.front() below must not be
  // called.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  // A third space ends up in `version`, so "GET /a b HTTP/1.1" fails the exact comparison below.
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  for (char c : method)
    if (!is_tchar(c)) return false;
  if (target.front() != '/') return false;
  // Read as unsigned so that bytes from 0x80 up pass; as signed char they would be negative and
  // count as control characters.
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f) return false;
  if (version == "HTTP/1.1") {
    r.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    r.minor_version = 0;
  } else {
    return false;
  }
  r.method.assign(method);
  r.target.assign(target);
  // "/a?b=1" gives the path "/a" and the query "b=1"; without a '?', `q` is npos and substr takes
  // the whole target.
  const size_t q = target.find('?');
  r.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) r.query.assign(target.substr(q + 1));
  return true;
}

}  // namespace

// The comparison is exact and works because parse_head stores names in lower case; a mixed-case
// argument would find nothing.
const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

// Walks the '&'-separated pairs and takes the first match: in "a=1&b&a=2", `a` gives "1", and `b`,
// which has no '=', gives an empty string, not nullopt.
std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool Request::keep_alive() const {
  const std::string* c = header("connection");
  if (c && iequals(*c, "close")) return false;
  if (minor_version == 0) return c && iequals(*c, "keep-alive");
  return true;
}

// Keeps no state between calls: after "more" the caller appends to its buffer and the parse starts
// again from the first byte. The first line must be the request line; header lines follow until an
// empty one.
Head parse_head(std::string_view data, const Limits& limits) {
  // One byte beyond the limit is enough to tell a head that is too long from one that just fits.
  data = data.substr(0, limits.head_bytes + 1);
  size_t pos = 0;
  // Empty lines before a request are ignored (some clients send one after a body).
  for (int i = 0; i < 4 && pos < data.size() && (data[pos] == '\r' || data[pos] == '\n'); ++i) ++pos;
  if (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) return error(400);

  Head h;
  bool first = true;
  size_t count = 0;
  for (;;) {
    const size_t nl = data.find('\n', pos);
    const size_t line_limit = first ? limits.request_line : limits.head_bytes;
    // Without a line end the head is incomplete, but it may already be too long: by default 5000
    // bytes of request line give 414 at once, while 3000 give "more".
    if (nl == std::string_view::npos) {
      if (data.size() - pos > line_limit) return error(first ? 414 : 431);
      if (data.size() > limits.head_bytes) return error(431);
      return h;  // more
    }
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first && line.size() > limits.request_line) return error(414);
    // Measured from the start of `data`, so skipped empty lines count towards the limit too.
    if (nl + 1 > limits.head_bytes) return error(431);
    pos = nl + 1;
    if (first) {
      if (!parse_request_line(line, h.request)) return error(400);
      first = false;
      continue;
    }
    if (line.empty()) break;
    // By default the 64th header still passes and the 65th gives 431.
    if (++count > limits.header_count) return error(431);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return error(400);  // also a folded line
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      // A space before the colon fails here, and so does a folded line that happens to contain a
      // colon, since it starts with a space or tab.
      if (!is_tchar(c)) return error(400);
      c = lower(c);
    }
    std::string_view value = trim(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < ' ' && c != '\t') || c == 0x7f) return error(400);
    h.request.headers.emplace_back(std::move(name), std::string(value));
  }
  h.state = Head::State::done;
  // Includes any skipped empty lines, so erasing this many bytes leaves the buffer at the body or
  // the next request.
  h.size = pos;
  return h;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

namespace {

// Owns the socket: destroying the object closes it. It travels as a unique_ptr between the
// poller's list, the two queues and a worker, and the mutex taken at each handover makes one
// thread's writes visible to the next.
struct Conn {
  int fd = -1;
  std::string peer;
  std::string in;                // received, not yet answered
  Clock::time_point head_start;  // first byte of the head being received
  Clock::time_point idle_since;  // last answer (or the connection's start)
  int served = 0;
  bool closing = false;  // answered for the last time: input is drained, then closed
  size_t drained = 0;
  Clock::time_point drain_end;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// The result is the key for per_address. It leaves out the port, so all connections from one
// address share a count; families other than IPv4 and IPv6 share "?".
std::string peer_of(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

// Whether a parse could now give something other than "more" (so the head is parsed once per
// event, not once per byte of a slow sender).
bool worth_parsing(const std::string& in, size_t new_from, const Limits& l) {
  if (in.size() > l.head_bytes) return true;
  if (in.find('\n') == std::string::npos) return in.size() > l.request_line;
  // The blank line may be split across two reads, so the search starts a little before the new
  // bytes: when "\n\r" is already there, a single new "\n" completes it.
  const size_t from = new_from >= 3 ? new_from - 3 : 0;
  return in.find("\n\n", from) != std::string::npos || in.find("\n\r\n", from) != std::string::npos;
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  Handler handler;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};

  std::mutex mutex;  // ready, returned, per_address, total
  std::condition_variable work_cv;
  std::deque<std::unique_ptr<Conn>> ready;     // a whole head (or an error) to answer
  std::deque<std::unique_ptr<Conn>> returned;  // back to the poller
  std::map<std::string, int> per_address;
  // Equals the sum of per_address. A connection counts from its acceptance until forget, including
  // the time it spends with a worker.
  int total = 0;

  std::thread poller;
  std::vector<std::thread> workers;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Makes the poller's poll return. The eventfd stays readable until it is read, so a wake sent
  // while the poller is busy is not lost.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Undoes the counting in accept_all, once for each counted connection and before it is
  // destroyed. It takes the mutex itself, so the caller must not hold it. Erasing empty entries
  // keeps the map from growing with every address seen.
  void forget(const Conn& c) {
    std::lock_guard lock(mutex);
    --total;
    if (--per_address[c.peer] <= 0) per_address.erase(c.peer);
  }

  void poll_loop();
  void accept_all(std::vector<std::unique_ptr<Conn>>& waiting);
  void work_loop();
  void serve(std::unique_ptr<Conn> c);
  bool answer(Conn& c, const Request& req, Response& res, bool head_only);
  bool send_all(Conn& c, std::string_view data);
  // The push must come before the wake: the other way round the poller could wake, find the queue
  // empty and sleep again with the connection stuck in it.
  void hand_back(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(mutex);
      returned.push_back(std::move(c));
    }
    wake();
  }
  // Closing a TCP socket with unread input can send a reset, which may cost the client the answer.
  // So only the sending side is shut here, and the poller reads off the remaining input before it
  // closes the socket.
  void finish(std::unique_ptr<Conn> c) {
    ::shutdown(c->fd, SHUT_WR);
    c->closing = true;
    c->drain_end = Clock::now() + kDrainTime;
    hand_back(std::move(c));
  }
};

void Server::Impl::accept_all(std::vector<std::unique_ptr<Conn>>& waiting) {
  // The bound stops a flood of new connections from starving the waiting ones. Those left over
  // stay in the listen queue, and the next poll reports them again.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->peer = peer_of(addr);
    c->idle_since = Clock::now();
    bool full_total, full_peer;
    {
      std::lock_guard lock(mutex);
      full_total = total >= config.max_connections;
      auto it = per_address.find(c->peer);
      full_peer = it != per_address.end() && it->second >= config.max_per_address;
    }
    if (full_total || full_peer) {
      // The idlest waiting connection (of that address when it is the address that is full) gives way.
      auto victim = waiting.end();
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        // Closing connections may still have an answer on its way, so they are passed over. The
        // search keeps to the newcomer's address only when that address is full and the total is
        // not. Connections held by workers are not in `waiting` and cannot be chosen.
        if ((*it)->closing || (full_peer && !full_total && (*it)->peer != c->peer)) continue;
        if (victim == waiting.end() || (*it)->idle_since < (*victim)->idle_since) victim = it;
      }
      if (victim == waiting.end()) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
            "Connection: close\r\n\r\ntoo many connections\n";
        // A single try without blocking, because the poller must not wait for a client it turns
        // away. The newcomer has not been counted yet, so it needs no forget.
        [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;  // closed by ~Conn
      }
      forget(**victim);
      waiting.erase(victim);
    }
    {
      std::lock_guard lock(mutex);
      ++total;
      ++per_address[c->peer];
    }
    waiting.push_back(std::move(c));
  }
}

// Each round collects returned connections, sleeps until input or the nearest deadline, then reads
// or drops. Only this thread touches `waiting`. Polling is level-triggered, so bytes left unread
// are reported again in the next round.
void Server::Impl::poll_loop() {
  if (config.on_thread_start) config.on_thread_start();
  std::vector<std::unique_ptr<Conn>> waiting;
  std::vector<pollfd> fds;
  char buf[16384];
  while (!stop.load()) {
    {
      // The wake_fd read below comes before the next pass through here, so a connection pushed
      // after this block leaves wake_fd readable and the poll returns at once.
      std::lock_guard lock(mutex);
      for (auto& c : returned) waiting.push_back(std::move(c));
      returned.clear();
    }
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(60);
    fds.assign({{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}});
    for (auto& c : waiting) {
      fds.push_back({c->fd, POLLIN, 0});
      // Three states, three deadlines: draining, idle with nothing received, or partway through a
      // head.
      next = std::min(next, c->closing      ? c->drain_end
                            : c->in.empty() ? c->idle_since + config.idle_time
                                            : c->head_start + config.head_time);
    }
    // Rounded up, since rounding down would wake the loop just before the deadline and make it
    // spin with a zero timeout. A deadline already past gives 0.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration{}));
    if (::poll(fds.data(), fds.size(), int(wait_ms.count())) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
    }
    now = Clock::now();
    std::vector<std::unique_ptr<Conn>> keep;
    keep.reserve(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& c = waiting[i];
      bool drop = false;
      if (fds[i + 2].revents) {
        // Reading stops at one byte over the head limit, enough for parse_head to report 431. A
        // buffer that full always goes to a worker, so the subtraction does not wrap for a waiting
        // connection.
        const size_t room = c->closing ? sizeof buf : std::min(sizeof buf, config.limits.head_bytes + 1 - c->in.size());
        ssize_t n = room > 0 ? ::recv(c->fd, buf, room, 0) : 0;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          drop = true;
        } else if (n > 0 && c->closing) {
          c->drained += size_t(n);
          drop = c->drained > kDrainBytes;
        } else if (n > 0) {
          // Set by the first byte only; later bytes do not move the deadline.
          if (c->in.empty()) c->head_start = now;
          const size_t from = c->in.size();
          c->in.append(buf, size_t(n));
          if (worth_parsing(c->in, from, config.limits)) {
            {
              std::lock_guard lock(mutex);
              ready.push_back(std::move(c));
            }
            work_cv.notify_one();
            // A worker may already own the connection, so it is neither touched again nor kept for
            // polling until it comes back through `returned`.
            continue;
          }
        }
      }
      // Checked even when bytes have just arrived: with a head_time of 5 s, a head begun at 0 s
      // and still incomplete at 5 s is dropped however steadily it trickles in.
      if (!drop) {
        drop = c->closing      ? now >= c->drain_end
               : c->in.empty() ? now >= c->idle_since + config.idle_time
                               : now >= c->head_start + config.head_time;
      }
      if (drop) {
        forget(*c);
        continue;
      }
      keep.push_back(std::move(c));
    }
    waiting.swap(keep);
    // Comes last because it adds to and erases from `waiting`, whose positions must match `fds`
    // (offset by 2) throughout the loop above.
    if (fds[0].revents & POLLIN) accept_all(waiting);
  }
  for (auto& c : waiting) forget(*c);
}

void Server::Impl::work_loop() {
  if (config.on_thread_start) config.on_thread_start();
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::unique_lock lock(mutex);
      work_cv.wait(lock, [&] { return stop.load() || !ready.empty(); });
      // Stopping takes precedence over queued work; connections still in `ready` are closed when
      // Impl is destroyed.
      if (stop.load()) return;
      c = std::move(ready.front());
      ready.pop_front();
    }
    serve(std::move(c));
  }
}

// Sends first and polls only when the socket takes no more. The deadline covers all of `data` and
// progress does not extend it. Waiting in slices of at most 200 ms lets a stop be noticed soon.
bool Server::Impl::send_all(Conn& c, std::string_view data) {
  const auto end = Clock::now() + config.write_time;
  while (!data.empty()) {
    ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || stop.load()) return false;
    pollfd p{c.fd, POLLOUT, 0};
    ::poll(&p, 1, int(std::min<int64_t>(left, 200)));
  }
  return true;
}

// Writes one answer and returns whether the connection may serve another request. False also
// covers a failed write, after which the client can no longer tell where a next answer would
// begin.
bool Server::Impl::answer(Conn& c, const Request& req, Response& res, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  out += "Content-Type: " + res.content_type + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  const bool stream = static_cast<bool>(res.stream);
  // `served` does not include this answer yet: with a limit of 1000, the 1000th sees 999 + 1 and
  // announces the close.
  const bool close = res.close || stream || !req.keep_alive() || c.served + 1 >= config.max_requests_per_connection;
  if (stream)
    out += "Transfer-Encoding: chunked\r\n";
  else
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  // Content-Length is already in `out`, so emptying the body here only stops the second send below
  // from repeating it. HEAD skips both sends but still reports the length of the body.
  if (!head_only && !stream && res.body.size() < 65536) {
    out += res.body;  // one write for the usual small answer
    res.body.clear();
  }
  if (!send_all(c, out)) return false;
  if (!head_only && !stream && !res.body.empty() && !send_all(c, res.body)) return false;
  if (!head_only && stream) {
    // A small kernel queue lets a client that has stopped reading show up soon, instead of after a
    // long backlog.
    int size = config.stream_send_buffer;
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    bool healthy = true;
    auto send = [&](std::string_view piece) {
      // `healthy` stays false once set: a piece may have been cut mid-chunk, and anything sent
      // after it would be read as part of that chunk.
      if (!healthy || stop.load()) return healthy = false;
      // A chunk of size zero marks the end of a chunked body, so an empty piece must not be sent
      // as one.
      if (piece.empty()) return true;
      char size_line[24];
      // The size is in hexadecimal: a piece of 26 bytes is preceded by "1a".
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      std::string chunk(size_line, size_t(n));
      chunk.append(piece);
      chunk += "\r\n";
      // A client that has not taken what it was sent gets a short grace, then is dropped.
      ssize_t sent = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) return healthy = false;
      // A full queue returns -1, which counts as nothing sent, so the whole chunk remains for the
      // loop below.
      std::string_view rest(chunk);
      rest.remove_prefix(size_t(std::max<ssize_t>(sent, 0)));
      const auto end = Clock::now() + config.stream_stall;
      while (!rest.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{c.fd, POLLOUT, 0};
        if (left <= 0 || stop.load() || ::poll(&p, 1, int(std::min<int64_t>(left, 200))) < 0) return healthy = false;
        ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return healthy = false;
        if (n > 0) rest.remove_prefix(size_t(n));
      }
      return healthy;
    };
    try {
      res.stream(send);
    } catch (const std::exception&) {
      healthy = false;  // the stream ends without its last chunk: the client sees it cut
    }
    // The zero-size chunk tells the client that the stream ended normally, so it is sent only when
    // every piece went out whole.
    if (healthy) send_all(c, "0\r\n\r\n");
  }
  return !close;
}

// Answers every complete request in the buffer, in order, before giving the connection back. It
// leaves in one of two ways: hand_back when the next head is incomplete, or finish after the last
// answer.
void Server::Impl::serve(std::unique_ptr<Conn> c) {
  for (;;) {
    Head h = parse_head(c->in, config.limits);
    if (h.state == Head::State::more) {
      c->idle_since = Clock::now();
      c->head_start = Clock::now();  // the rest of a pipelined head counts from now
      hand_back(std::move(c));
      return;
    }
    Response res;
    Request& req = h.request;
    bool head_only = false;
    if (h.state == Head::State::error) {
      res.status = h.status;
      res.body = std::to_string(h.status) + " " + reason(h.status) + "\n";
      res.close = true;
      // After a bad head there is no telling where the next request would start, so the rest is
      // discarded.
      c->in.clear();
    } else {
      // Must come before the handler runs, so that the next turn of the loop starts at the
      // following request. `req` holds its own copies and stays valid.
      c->in.erase(0, h.size);
      const std::string* length = req.header("content-length");
      const bool chunked = req.header("transfer-encoding") != nullptr;
      // Any Transfer-Encoding counts as a body, whatever its value; a Content-Length counts unless
      // it is exactly "0".
      const bool body = chunked || (length && *length != "0");
      static const char* const kKnown[] = {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
      if (req.method == "GET" || req.method == "HEAD") {
        head_only = req.method == "HEAD";
        if (body) {
          // Our reads take no body; its bytes would otherwise be taken for the next request.
          res.status = 413;
          res.body = "request body too large: GET and HEAD take none\n";
          res.close = true;
        } else {
          try {
            handler(req, res);
          } catch (const std::exception&) {
            // A handler's failure costs its request only, never the process.
            res = Response{};
            res.status = 500;
            res.body = "500 Internal Server Error\n";
            res.close = true;
          }
        }
      } else if (std::find(std::begin(kKnown), std::end(kKnown), req.method) != std::end(kKnown)) {
        // Refused before any body is read; the connection closes, so the body is never parsed.
        uint64_t declared = 0;
        bool big = chunked;
        if (length) {
          // Nineteen digits always fit in 64 bits, so stoull cannot throw. The || chain reaches it
          // only after the digits check: "4096" leads to 405, "4097" or "12x" to 413.
          const bool digits =
              !length->empty() && length->size() <= 19 && length->find_first_not_of("0123456789") == std::string::npos;
          big = big || !digits || (declared = std::stoull(*length)) > kBodyLimit;
        }
        res.status = big ? 413 : 405;
        res.body = big ? "request body too large\n" : "read-only: GET and HEAD only\n";
        res.headers.emplace_back("Allow", "GET, HEAD");
        res.close = true;
      } else {
        // Methods are compared with their case, so "get" ends here too.
        res.status = 400;
        res.body = "unknown method\n";
        res.close = true;
      }
    }
    const bool keep = answer(*c, req, res, head_only);
    ++c->served;
    if (!keep) {
      finish(std::move(c));
      return;
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag must be set before the wake-ups, or a thread could wake, see no stop and sleep again.
// Running streams end at their next `send`, but a handler that does not return holds up the join.
Server::~Server() {
  impl_->stop.store(true);
  impl_->wake();
  {
    std::lock_guard lock(impl_->mutex);  // a worker between its check and its wait sees the flag
  }
  impl_->work_cv.notify_all();
  if (impl_->poller.joinable()) impl_->poller.join();
  for (auto& w : impl_->workers) w.join();
}

int Server::port() const { return impl_->port; }
bool Server::stopping() const { return impl_->stop.load(); }

Result<std::unique_ptr<Server>> Server::start(ServerConfig config, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->handler = std::move(handler);
  const ServerConfig& c = impl->config;
  const std::string where = c.address + ":" + std::to_string(c.port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only, so starting never waits for a name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(c.address.c_str(), std::to_string(c.port).c_str(), &hints, &found) != 0 || !found)
    return fail("cannot listen on " + where + ": not a numeric address (give one such as 0.0.0.0)");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> ai(found, freeaddrinfo);
  impl->listen_fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail("cannot listen on " + where + ": " + strerror(errno));
  // SO_REUSEADDR only: a restart may take the port from closing connections, while a second
  // listener (SO_REUSEPORT would let it share) is refused.
  int one = 1;
  setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->listen_fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // Saved at once, because building the message may change errno.
    const int e = errno;
    return fail("cannot listen on " + where + ": " + strerror(e) +
                (e == EADDRINUSE ? " (another program, perhaps a second player, has the port; give --http-port)" : ""));
  }
  if (::listen(impl->listen_fd, 128) != 0) return fail("cannot listen on " + where + ": " + strerror(errno));
  // Reads back the port actually bound, which differs from the configured one when that is 0.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail(std::string("monitor: eventfd: ") + strerror(errno));

  // The threads start last, so the error returns above have none to join. They refer to the Impl
  // on the heap, whose address stays the same when its unique_ptr moves into the Server.
  Impl& m = *impl;
  m.poller = std::thread([&m] { m.poll_loop(); });
  for (int i = 0; i < std::max(1, m.config.workers); ++i) m.workers.emplace_back([&m] { m.work_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vt::monitor::http
