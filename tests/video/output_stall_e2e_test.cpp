// A reader of the player's standard output that stops reading (a full pipe) does not stop the
// show: cues are still taken and shown; once reading resumes, the lines come in order with one
// line counting those dropped meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "show.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;

// The test's end of the FIFO that is the player's standard output. Opened read-write, so the
// player's end opens at once and the pipe never loses its reader; it is simply not read.
class StalledOutput {
 public:
  explicit StalledOutput(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~StalledOutput() { close(fd_); }
  const std::string& path() const { return path_; }

  // Reads until `done()` (generous time-out). Result: whether it got there.
  bool read_until(const std::function<bool()>& done, test::Duration timeout = test::kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) got_.append(buf, size_t(n));
    }
    return true;
  }
  // Reads until `text` came after what an earlier call found.
  bool read_until(const std::string& text, test::Duration timeout = test::kDefaultTimeout) {
    if (!read_until([&] { return got_.find(text, scanned_) != std::string::npos; }, timeout)) return false;
    scanned_ = got_.find(text, scanned_) + text.size();
    return true;
  }
  // Fills the pipe with newline-ended filler: from now on the player's writes would block.
  void fill() {
    const std::string filler = std::string(4095, '#') + "\n";
    while (write(fd_, filler.data(), filler.size()) > 0) {
    }
  }
  // The player's lines read so far, filler left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = got_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string l = got_.substr(start, nl - start);
      if (l.find('#') == std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string got_;
  size_t scanned_ = 0;
};

TEST(StalledStandardOutput, CuesGoOnAndTheDropIsCountedWhenReadingResumes) {
  Show show;
  for (int n = 1; n <= 3; ++n) show.still("/image/00" + std::to_string(n) + ".jpg", colour_of(n));
  test::TempDir dir;
  StalledOutput out(dir.path() + "/stdout.fifo");
  std::vector<std::string> args = {"-c",
                                   "exec \"$0\" \"$@\" > " + out.path(),
                                   test::vistrane_binary(),
                                   "--dmx",
                                   "raw:" + dir.path() + "/dmx.sock",
                                   "--root",
                                   show.root(),
                                   "--snapshot",
                                   dir.path() + "/screen.png",
                                   "--display",
                                   "headless",
                                   "--mode",
                                   std::to_string(show.width()) + "x" + std::to_string(show.height()),
                                   "--http",
                                   "off"};
  // A small queue, so a few cues' lines overflow it.
  test::Player p(test::Player::Options{args, {{"VISTRANE_OUTPUT_LINES", "4"}}, "/bin/sh"});
  NoSanitizerReport clean(p);
  ASSERT_TRUE(out.read_until("All threads created...  entering sleep loop", 60s)) << p.transcript();

  out.fill();
  Console c;
  std::string seen;
  for (int n : {1, 2, 3, 1, 2}) {
    c.file = uint8_t(n);
    ASSERT_TRUE(send(p, c));
    ASSERT_TRUE(wait_screen(p, colour_of(n), &seen)) << "cue " << n << " not shown while stdout was full: " << seen;
  }

  // Reading resumes: the filler, then the four lines the queue held.
  const size_t before = out.lines().size();
  ASSERT_TRUE(out.read_until([&] { return out.lines().size() >= before + 4; })) << p.transcript();
  // The next cue's lines follow the count of those dropped.
  c.file = 3;
  ASSERT_TRUE(send(p, c));
  ASSERT_TRUE(wait_screen(p, colour_of(3), &seen)) << seen;
  ASSERT_TRUE(out.read_until("lines dropped")) << p.transcript();
  ASSERT_TRUE(out.read_until("/image/003.jpg")) << p.transcript();
  const std::vector<std::string> lines = out.lines();
  ASSERT_GT(lines.size(), before + 4);
  EXPECT_NE(lines[before + 4].find(" lines dropped"), std::string::npos) << "the count stands where the gap is";
  int notes = 0;
  for (const std::string& l : lines) notes += l.find(" lines dropped") != std::string::npos;
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(p.count("lines dropped"), 0) << "the count goes with the lines, not to standard error";
}

}  // namespace
}  // namespace vt::e2e
