// HTTP helpers for the monitor tests: raw requests (so a test controls every byte and can leave a
// request unfinished) and an event-stream reader. Each wait has a time-out and returns as soon as
// its event happens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt::monitor::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:`port` (fd -1 when it cannot connect).
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Reads until `until(buffer)` holds, the peer closes, or `timeout`. Result: whether it held.
  bool read_until(const std::function<bool(const std::string&)>& until, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!until(buf_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_ = true;
        return until(buf_);
      }
      buf_.append(tmp, size_t(n));
    }
    return true;
  }
  std::string& buffer() { return buf_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

struct Response {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// Sends `request` as it is and reads one response (Content-Length bodies).
inline Response raw_request(int port, const std::string& request, std::chrono::milliseconds timeout = 20s) {
  Conn c(port);
  Response r;
  if (!c.ok() || !c.send(request)) return r;
  auto complete = [&](const std::string& b) {
    auto end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = b.find("Content-Length: ");
    size_t len = cl != std::string::npos && cl < end ? std::strtoul(b.c_str() + cl + 16, nullptr, 10) : 0;
    return b.size() >= end + 4 + len;
  };
  c.read_until(complete, timeout);
  const std::string& b = c.buffer();
  if (b.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.status = std::atoi(b.c_str() + 9);
  auto end = b.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.headers = b.substr(0, end);
  r.body = b.substr(end + 4);
  return r;
}

inline Response get(int port, const std::string& path, std::chrono::milliseconds timeout = 20s) {
  return raw_request(port, "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n", timeout);
}

struct Event {
  std::string type;
  std::string data;
};

// An open event stream ("/api/events"), decoded from its chunked body.
class EventStream {
 public:
  explicit EventStream(int port) : conn_(port) {
    if (conn_.ok()) conn_.send("GET /api/events HTTP/1.1\r\nHost: test\r\n\r\n");
  }
  // Status of the response (0 before the headers arrived or without an answer).
  int status(std::chrono::milliseconds timeout = 20s) {
    if (!headers_done_) {
      conn_.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, timeout);
      auto& b = conn_.buffer();
      auto end = b.find("\r\n\r\n");
      if (end == std::string::npos || b.rfind("HTTP/1.1 ", 0) != 0) return 0;
      status_ = std::atoi(b.c_str() + 9);
      b.erase(0, end + 4);
      headers_done_ = true;
    }
    return status_;
  }
  // The next event (after those already returned) that satisfies `match`; events before it are
  // kept in seen(). nullopt after `timeout`.
  std::optional<Event> wait(const std::function<bool(const Event&)>& match, std::chrono::milliseconds timeout = 20s) {
    auto end = Clock::now() + timeout;
    if (status(timeout) != 200) return std::nullopt;
    for (;;) {
      while (next_ < events_.size()) {
        const Event& e = events_[next_++];
        if (match(e)) return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      size_t before = conn_.buffer().size();
      conn_.read_until([before](const std::string& b) { return b.size() > before; }, left);
      if (conn_.buffer().size() == before && Clock::now() < end) return std::nullopt;  // closed
      decode();
    }
  }
  std::optional<Event> wait_type(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    return wait([&](const Event& e) { return e.type == type; }, timeout);
  }
  const std::vector<Event>& seen() const { return events_; }

 private:
  void decode() {
    auto& b = conn_.buffer();
    for (;;) {  // chunks: hex size CRLF data CRLF
      auto eol = b.find("\r\n");
      if (eol == std::string::npos) break;
      size_t size = std::strtoul(b.substr(0, eol).c_str(), nullptr, 16);
      if (b.size() < eol + 2 + size + 2) break;
      text_ += b.substr(eol + 2, size);
      b.erase(0, eol + 2 + size + 2);
    }
    for (;;) {  // events end with a blank line
      auto end = text_.find("\n\n");
      if (end == std::string::npos) break;
      std::string block = text_.substr(0, end + 1);
      text_.erase(0, end + 2);
      Event e;
      size_t pos = 0;
      while (pos < block.size()) {
        auto nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("event: ", 0) == 0) e.type = line.substr(7);
        if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
      }
      if (!e.type.empty()) events_.push_back(std::move(e));
    }
  }

  Conn conn_;
  bool headers_done_ = false;
  int status_ = 0;
  std::string text_;
  std::vector<Event> events_;
  size_t next_ = 0;
};

}  // namespace vt::monitor::test
