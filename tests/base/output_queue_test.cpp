// The output queue: a writer that cannot write (a full pipe nobody reads) never holds up the
// printing thread; lines past the limit are dropped whole and said once the reader is back; the
// rest keep their order and text.
#include "host/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close(read);
    close(write);
  }
  // Fills the pipe, so the queue's writer blocks in its next write.
  void fill() {
    fcntl(write, F_SETFL, O_NONBLOCK);
    const std::string junk = std::string(4095, 'j') + "\n";
    while (::write(write, junk.data(), junk.size()) > 0) {
    }
    fcntl(write, F_SETFL, 0);
  }
  // Reads until `text` has arrived (generous time-out), keeping what came.
  bool read_until(const std::string& text, std::string* got) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got->find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{read, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(read, buf, sizeof buf);
      if (n <= 0) return false;
      got->append(buf, size_t(n));
    }
    return true;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find('j') == std::string::npos) out.push_back(l);  // the filler is not ours
  return out;
}

TEST(OutputQueue, FullReaderDropsWholeLinesAndSaysSoWhenBack) {
  Pipe pipe;
  pipe.fill();
  vt::host::OutputQueue q({pipe.write, 5, 1 << 20});
  // The writer is stuck on the full pipe; these return anyway (a blocked write would hang here).
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    q.write(line.data(), line.size());
  }
  const uint64_t dropped = q.dropped();
  EXPECT_EQ(dropped, 95u);
  std::string got;
  // Five lines fit: the one the writer holds and four waiting.
  ASSERT_TRUE(pipe.read_until("line 4\n", &got)) << got;
  // The reader is back. Once the writer has finished its write (its lines hold their places
  // until then), the next line brings the count with it, before itself.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (q.pending() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(q.pending(), 0u);
  q.write("after\n", 6);
  ASSERT_TRUE(pipe.read_until("after\n", &got)) << got;
  const std::vector<std::string> lines = lines_of(got);
  ASSERT_GE(lines.size(), 2u);
  const std::string note = "vistrane: " + std::to_string(dropped) + " lines dropped";
  EXPECT_EQ(lines[lines.size() - 2].rfind(note, 0), 0u) << got;
  EXPECT_EQ(lines.back(), "after");
  // What was kept is the first lines, unchanged and in order.
  const size_t kept = lines.size() - 2;
  EXPECT_EQ(kept + dropped, 100u) << got;
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
  EXPECT_EQ(q.dropped(), dropped) << "the note itself is not counted";
}

TEST(OutputQueue, PartialLinesWaitForTheirEndAndFlushWritesThem) {
  Pipe pipe;
  vt::host::OutputQueue q({pipe.write, 100, 1 << 20});
  for (const char* part : {"one ", "line\nand a ", "half"}) q.write(part, strlen(part));
  std::string got;
  ASSERT_TRUE(pipe.read_until("one line\n", &got));
  ASSERT_TRUE(q.flush(30s));
  ASSERT_TRUE(pipe.read_until("and a half", &got)) << got;
  EXPECT_EQ(got, "one line\nand a half");
  EXPECT_EQ(q.dropped(), 0u);
}

// The byte limit drops as the line limit does, and a flush with nobody reading ends in time.
TEST(OutputQueue, ByteLimitAndBoundedFlush) {
  Pipe pipe;
  pipe.fill();
  vt::host::OutputQueue q({pipe.write, 1000, 64});
  const std::string line(40, 'x');
  for (int i = 0; i < 10; ++i) q.write((line + "\n").data(), line.size() + 1);
  EXPECT_GE(q.dropped(), 8u);
  EXPECT_FALSE(q.flush(50ms)) << "nobody reads: the flush gives up at its limit";
  // The flush queued the count; it goes out once the reader is back.
  std::string got;
  ASSERT_TRUE(pipe.read_until(" lines dropped", &got));
  EXPECT_NE(got.find(line + "\nvistrane: 9 lines dropped"), std::string::npos) << got;
}

}  // namespace
