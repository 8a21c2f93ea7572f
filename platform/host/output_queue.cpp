#include "host/output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/cmdline.h"

namespace vt::host {

namespace {

// A line this long without its end goes out as it is, so one endless line cannot grow memory.
constexpr size_t kMaxPartial = 64 * 1024;
// Lines up to this long go straight out from the printing thread when nothing waits and the
// descriptor takes them at once: they are out before the call returns, as without a queue (a
// line printed just before an abort is not lost), and no write that size blocks when poll says
// the descriptor is writable.
constexpr size_t kDirectMax = 512;

bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Writes all of `s` to `fd`. A failed descriptor (a reader gone for good; the signal thread then
// points it at /dev/null) loses the rest of this line only.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::atomic<OutputQueue*> g_queue{nullptr};

ssize_t stream_write(void*, const char* data, size_t size) {
  output_write(data, size);
  return ssize_t(size);
}

}  // namespace

OutputQueue::OutputQueue(const OutputQueueOptions& options) : options_(options) {
  writer_ = std::thread([this] { writer_main(); });
}

OutputQueue::~OutputQueue() {
  flush(std::chrono::seconds(1));
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void OutputQueue::queue_line(std::string line) {
  const bool full = lines_.size() + in_writer_lines_ >= options_.max_lines || bytes_ + line.size() > options_.max_bytes;
  if (full) {
    ++dropped_;
    ++unreported_;
    return;
  }
  if (unreported_ > 0) {
    // Room again: the gap is said where it was, before the first line after it.
    std::string note = "vistrane: " + std::to_string(unreported_) +
                       " lines dropped (standard output was not read in time; the show went on)\n";
    unreported_ = 0;
    bytes_ += note.size();
    lines_.push_back(std::move(note));
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
}

void OutputQueue::write(const char* data, size_t size) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < size; ++i) {
      partial_.push_back(data[i]);
      if (data[i] == '\n' || partial_.size() >= kMaxPartial) {
        if (lines_.empty() && in_writer_lines_ == 0 && unreported_ == 0 && partial_.size() <= kDirectMax &&
            writable_now(options_.fd)) {
          write_all(options_.fd, partial_);
        } else {
          queue_line(std::move(partial_));
          queued = true;
        }
        partial_.clear();
      }
    }
  }
  if (queued) wake_.notify_one();
}

bool OutputQueue::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!partial_.empty()) {
    queue_line(std::move(partial_));
    partial_.clear();
  } else if (unreported_ > 0) {
    queue_line(std::string());  // says the gap; the empty line itself writes nothing
  }
  wake_.notify_one();
  return done_.wait_for(lock, limit, [this] { return lines_.empty() && in_writer_lines_ == 0; });
}

uint64_t OutputQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

size_t OutputQueue::pending() const {
  std::lock_guard lock(mutex_);
  return lines_.size() + in_writer_lines_;
}

void OutputQueue::writer_main() {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stop_
    batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    in_writer_lines_ = batch.size();
    lock.unlock();
    std::string block;  // one write per batch where it fits
    size_t batch_bytes = 0;
    for (const std::string& l : batch) {
      block += l;
      batch_bytes += l.size();
    }
    write_all(options_.fd, block);
    batch.clear();
    lock.lock();
    in_writer_lines_ = 0;
    bytes_ -= batch_bytes;
    done_.notify_all();
  }
}

void start_output_queue() {
  if (g_queue.load()) return;
  OutputQueueOptions options;
  if (const char* env = std::getenv("VISTRANE_OUTPUT_LINES")) {
    if (auto n = cmdline::parse_integer(env, 1, 1000000)) options.max_lines = size_t(*n);
  }
  std::fflush(stdout);
  g_queue.store(new OutputQueue(options));  // never destroyed
  std::atexit([] { flush_output(std::chrono::seconds(1)); });
  cookie_io_functions_t io{};
  io.write = stream_write;
  FILE* f = fopencookie(nullptr, "w", io);
  if (!f) return;  // lines still reach descriptor 1 through the old stream
  setvbuf(f, nullptr, _IOLBF, 0);
  stdout = f;
}

void output_write(const char* data, size_t size) {
  if (OutputQueue* q = g_queue.load()) {
    q->write(data, size);
    return;
  }
  write_all(1, std::string(data, size));
}

bool flush_output(std::chrono::milliseconds limit) {
  OutputQueue* q = g_queue.load();
  return !q || q->flush(limit);
}

}  // namespace vt::host
