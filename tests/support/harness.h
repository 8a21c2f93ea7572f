// Test support: drives the real `vistrane` binary on the emulated board.
//
// A test makes a TempDir, starts a Player with the command line it wants (usually
// "--dmx raw:<dir>/dmx.sock" and "--snapshot <dir>/screen.png"), waits for printed lines, sends
// frames on the raw socket and looks at the screen through snapshots. Every wait has a time-out
// and returns as soon as its event happens; nothing sleeps a fixed time.
//
// Threads: a Player may be used from the test's thread only; its reader thread is internal.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::test {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Generous default: sanitizer builds on a loaded 2-core machine are slow.
constexpr Duration kDefaultTimeout = 20s;

// Waits, in process, until `pred` is true (checked about every millisecond). Result: true once it
// held, false after `timeout`.
bool wait_until(const std::function<bool()>& pred, Duration timeout = kDefaultTimeout);

// Moves the calling thread (and what it starts later) into a new network namespace with its lo
// up, so fixed ports (Art-Net's 6454, olad's 9010) are this test's alone. Needs root. Result: ""
// on success, else why not (for GTEST_SKIP).
std::string enter_private_network();

// The emulator the player (and any other program of the build) runs under in a cross build, as
// argv words ("qemu-aarch64 -L SYSROOT"); empty for a native build.
std::vector<std::string> emulator_prefix();
// The argv words that run `program`, one of the build's own programs (tool, console, player):
// emulator_prefix() and the program.
std::vector<std::string> build_program_argv(const std::string& program);
// The same as a shell command line (build paths hold no shell specials); "" gives the emulator
// prefix alone.
std::string build_program_command(const std::string& program);

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Creates directory path()/name (and its parents). Result: the full path.
  std::string mkdir(const std::string& name) const;
  // Writes `content` to path()/name (parents created). Result: the full path.
  std::string write_file(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// An RGB picture (a snapshot of the screen).
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, rows without padding
  uint8_t r(int x, int y) const { return rgb[(size_t(y) * width + x) * 3]; }
  uint8_t g(int x, int y) const { return rgb[(size_t(y) * width + x) * 3 + 1]; }
  uint8_t b(int x, int y) const { return rgb[(size_t(y) * width + x) * 3 + 2]; }
  std::array<uint8_t, 3> at(int x, int y) const { return {r(x, y), g(x, y), b(x, y)}; }
};

// Loads a PNG file (any colour type) as RGB. Result: nullopt with `error` set on failure.
std::optional<Screen> load_png(const std::string& path, std::string* error = nullptr);

// The 17-byte frame for 16 channel values: the channels and their 8-bit additive checksum.
std::array<uint8_t, 17> make_frame(const std::array<uint8_t, 16>& channels);

// Path of the vistrane binary: $VT_BINARY when set, else the one this build made (empty if none).
std::string vistrane_binary();

enum class Stream { Out, Err };

struct Line {
  Stream stream;
  std::string text;                              // without the line end
  std::chrono::steady_clock::time_point when{};  // when the reader got it
};

// The real vistrane binary as a child process. Destruction stops it (stop()).
class Player {
 public:
  struct Options {
    std::vector<std::string> args;                         // command-line arguments
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the environment
    std::string binary;                                    // "" : vistrane_binary()
    // >= 0: the harness stops reading standard output and closes its pipe once it has read that
    // many lines (a reader of the player's lines that went away); later lines are not captured.
    int stdout_lines = -1;
  };

  // Starts the binary. The raw socket and the snapshot file are taken from "--dmx raw:PATH" and
  // "--snapshot FILE" in the arguments. A binary that cannot be started shows as a process that
  // exited with status 127 (see wait_exit).
  explicit Player(Options options);
  explicit Player(std::vector<std::string> args) : Player(Options{std::move(args), {}, {}}) {}
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  pid_t pid() const { return pid_; }

  // Number of lines (both streams) captured so far: a mark for the "after" arguments below.
  size_t mark() const;
  // Waits for the `nth` (1-based) line at index >= `after` that contains `substring`, on either
  // stream. Result: the line's text, or nullopt after `timeout` or once the process has ended and
  // all its output has been read without a match.
  std::optional<std::string> wait_line(const std::string& substring, Duration timeout = kDefaultTimeout,
                                       size_t after = 0, int nth = 1);
  // The same with a regular expression (std::regex_search).
  std::optional<std::string> wait_regex(const std::string& pattern, Duration timeout = kDefaultTimeout,
                                        size_t after = 0, int nth = 1);
  // Index (in lines()) of the first line at index >= `after` containing `substring`, or -1.
  long find(const std::string& substring, size_t after = 0) const;
  // Number of lines at index >= `after` that contain `substring`.
  int count(const std::string& substring, size_t after = 0) const;
  // Snapshot of every line captured so far, in arrival order (the order of the two streams
  // relative to each other is only as good as the pipes deliver it).
  std::vector<Line> lines() const;
  // Only the standard-output (or standard-error) lines, in order.
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // All captured text, one line per row, for failure messages.
  std::string transcript() const;
  // The first line a sanitizer printed (ThreadSanitizer, AddressSanitizer, LeakSanitizer, UBSan
  // runtime error), or "" when there is none. Tests check it after stop().
  std::string sanitizer_report() const;

  // Sends one datagram to the raw socket, waiting (up to `timeout`) for the socket to appear.
  // Result: false if there is no raw socket or it never accepted the datagram.
  bool send_datagram(const void* data, size_t size, Duration timeout = kDefaultTimeout);
  bool send_frame(const std::array<uint8_t, 17>& frame, Duration timeout = kDefaultTimeout);
  // Sends 16 channels with their checksum computed.
  bool send_channels(const std::array<uint8_t, 16>& channels, Duration timeout = kDefaultTimeout);
  // Sends `frame` again every `period`, as a console refreshes its universe, until a line at
  // index >= `after` contains `substring`. Frames sent before the player listens for the ready
  // line are lost, as on the board, so start-up tests use this. Result as for wait_line.
  std::optional<std::string> send_until_line(const std::array<uint8_t, 17>& frame, const std::string& substring,
                                             Duration timeout = kDefaultTimeout, size_t after = 0,
                                             Duration period = 20ms);
  // Time at which line `index` was read (index < mark()).
  std::chrono::steady_clock::time_point line_time(size_t index) const;

  // Sends SIGUSR1 and waits until the --snapshot file is (re)written, then loads it. The signal
  // is repeated every 2 s until the file changes. Result: nullopt on time-out or without --snapshot.
  std::optional<Screen> snapshot(Duration timeout = 30s);

  // Exit status once the process has ended: the exit code, or 128 + signal number if a signal
  // ended it (SIGABRT gives 134). nullopt after `timeout` while it still runs. Once it has
  // ended, also waits (up to 5 s more) until all its output has been read.
  std::optional<int> wait_exit(Duration timeout = kDefaultTimeout);
  // SIGTERM, then SIGKILL after `timeout`. Result: the exit status as for wait_exit.
  int stop(Duration timeout = 10s);
  bool running();

 private:
  void reader_main(int out_fd, int err_fd);
  std::optional<int> wait_process(Duration timeout);
  std::optional<std::string> wait_match(const std::function<bool(const std::string&)>& match, Duration timeout,
                                        size_t after, int nth);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string raw_path_;
  std::string snapshot_path_;
  int stdout_lines_ = -1;
  int sock_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace vt::test
