// Captures the process's standard output (fd 1) line by line so tests can wait for the players'
// diagnostic lines. Everything captured is echoed to the original output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace players_test {

class StdoutCapture {
 public:
  // Redirects fd 1 to a pipe read by a thread of its own; stdout becomes line buffered.
  StdoutCapture();
  // Restores fd 1 and joins the reader.
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Index (into lines()) of the first line at or after `from` equal to `line`, waiting up to
  // `timeout`; -1 on time-out.
  int wait_line(const std::string& line, size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Number of lines equal to `line` so far, from index `from` on.
  int count(const std::string& line, size_t from = 0);
  std::vector<std::string> lines();
  size_t size();

 private:
  void reader();

  int saved_fd_ = -1;
  int read_fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
};

// The one capture of the test program, created on first use.
StdoutCapture& out();

}  // namespace players_test
