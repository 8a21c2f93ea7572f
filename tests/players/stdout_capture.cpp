#include "stdout_capture.h"

#include <unistd.h>

#include <cstdio>

namespace players_test {

namespace {
// stdout has been written to by now: glibc 2.41 then keeps it fully buffered when setvbuf gets no
// buffer of its own, so lines would wait in it. Static storage: stdout outlives the capture.
char stdout_buffer[BUFSIZ];
}  // namespace

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  int fds[2];
  if (pipe(fds) != 0) return;
  saved_fd_ = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  read_fd_ = fds[0];
  thread_ = std::thread([this] { reader(); });
}

StdoutCapture::~StdoutCapture() {
  if (read_fd_ < 0) return;
  fflush(stdout);
  dup2(saved_fd_, 1);  // closes the pipe's last write end: the reader sees end of file
  thread_.join();
  close(read_fd_);
  close(saved_fd_);
}

void StdoutCapture::reader() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(saved_fd_, buf + off, n - off);
      if (w <= 0) break;
      off += w;
    }
    std::lock_guard<std::mutex> lock(m_);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // Text without its newline stays in partial_ across reads: "ab" followed by "c\n" gives
        // one line, "abc".
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_ += buf[i];
      }
    }
    cv_.notify_all();
  }
}

int StdoutCapture::wait_line(const std::string& line, size_t from, std::chrono::milliseconds timeout) {
  fflush(stdout);
  std::unique_lock<std::mutex> lock(m_);
  int found = -1;
  // The predicate runs before the first sleep, so a line that is already captured returns at once.
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i] == line) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

int StdoutCapture::count(const std::string& line, size_t from) {
  fflush(stdout);
  std::lock_guard<std::mutex> lock(m_);
  int n = 0;
  for (size_t i = from; i < lines_.size(); ++i) n += lines_[i] == line;
  return n;
}

std::vector<std::string> StdoutCapture::lines() {
  std::lock_guard<std::mutex> lock(m_);
  return lines_;
}

size_t StdoutCapture::size() {
  std::lock_guard<std::mutex> lock(m_);
  return lines_.size();
}

StdoutCapture& out() {
  static StdoutCapture capture;
  return capture;
}

}  // namespace players_test
