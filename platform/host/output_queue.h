// The player's standard-output lines through a bounded queue that a thread of its own writes, so
// no show thread ever blocks on a reader that stopped reading (a stuck journald, a paused pager,
// Ctrl-S in a terminal). When the queue is full, whole lines are dropped and counted; once there
// is room again "vistrane: N lines dropped ..." goes out in their place. Otherwise every line goes
// out in order and unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vt::host {

struct OutputQueueOptions {
  int fd = 1;                     // where the lines go; not owned
  size_t max_lines = 2000;        // lines waiting (the one being written included)
  size_t max_bytes = 256 * 1024;  // their bytes
};

class OutputQueue {
 public:
  // Starts the writer thread.
  explicit OutputQueue(const OutputQueueOptions& options);
  // Writes what is queued (as flush() with one second), then stops the writer. If the writer is
  // still blocked in a write, this waits for that write to end.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Takes `size` bytes (copied). A complete line goes straight out when nothing waits and the
  // descriptor is writable at once (a short line then never blocks), else it is queued or dropped
  // whole; a partial line waits for its end (or for flush()). Any thread; never waits for the
  // writer or a reader, only for the queue's lock, held for a few copies or one short write.
  void write(const char* data, size_t size);
  // Queues a waiting partial line and waits until everything queued is written, at most `limit`.
  // Result: true when it all went out. Any thread.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped since construction. Any thread.
  uint64_t dropped() const;
  // Lines waiting or being written now: until the writer has finished a write, its lines still
  // take their places in the limit. Any thread.
  size_t pending() const;

 private:
  void queue_line(std::string line);  // with mutex_ held
  void writer_main();

  const OutputQueueOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the writer: lines queued, or stop
  std::condition_variable done_;  // flush(): the writer wrote what it had
  std::deque<std::string> lines_;
  std::string partial_;
  size_t bytes_ = 0;            // queued and in the writer's hands
  size_t in_writer_lines_ = 0;  // lines the writer has taken and not finished
  uint64_t dropped_ = 0;        // since construction
  uint64_t unreported_ = 0;     // dropped and not yet said
  bool stop_ = false;
  std::thread writer_;
};

// ---- The process's standard output.

// Main thread, once, before the player's threads print: makes `stdout` a line-buffered stream
// into a process-wide queue writing descriptor 1 (never destroyed: threads may print while the
// process exits). VISTRANE_OUTPUT_LINES=N (tests) sets the queue's line limit.
void start_output_queue();
// The bytes into the process's queue, or straight to descriptor 1 before start_output_queue().
// Any thread; for streams that stand in for stdout (the monitor's copy of the lines).
void output_write(const char* data, size_t size);
// flush() of the process's queue (true when there is none). Any thread, at exit.
bool flush_output(std::chrono::milliseconds limit);

}  // namespace vt::host
