/*
 * Runs a player as a child process for tests, feeds it datagrams over a Unix socket and watches
 * its output, snapshots and exit. The Player constructor spawns it with stdout and stderr on
 * pipes; a reader thread cuts them into lines, appends these to lines_ under mutex_ and signals
 * cv_, on which the wait methods sleep. Lines are only appended here, so a test can take mark(),
 * act, then wait for what follows that index. The exit status is collected once into status_,
 * which running(), wait_process() and stop() share. Helpers make temporary folders, decode PNG
 * files and build checksummed frames.
 */
#include "harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <png.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

namespace vt::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns an empty string on success, otherwise the reason. unshare() moves only the calling
// thread, and threads or processes it creates later inherit the namespace, so this has to come
// before they are started.
std::string enter_private_network() {
  if (geteuid() != 0) return "needs root to run inside a private network namespace (unshare --net)";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with its loopback interface down. The present flags are read
  // first so that setting IFF_UP and IFF_MULTICAST keeps the others.
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? "" : std::string("cannot bring lo up: ") + strerror(errno);
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout.
// Between tests the thread sleeps 1 ms.
bool wait_until(const std::function<bool()>& pred, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// ---- TempDir

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vistrane-test-XXXXXX";
  // mkdtemp() replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    fprintf(stderr, "TempDir: mkdtemp(%s) failed: %s\n", tmpl.c_str(), strerror(errno));
    abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing a filesystem error, which must not leave
  // a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::mkdir(const std::string& name) const {
  std::string p = *this / name;
  fs::create_directories(p);
  return p;
}

std::string TempDir::write_file(const std::string& name, const std::string& content) const {
  std::string p = *this / name;
  // The name may hold subfolders: "a/b.txt" creates "a" first. An existing file is replaced, not
  // appended to.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

// ---- PNG and frames

std::optional<Screen> load_png(const std::string& path, std::string* error) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    if (error) *error = std::string("cannot read ") + path + ": " + image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  // The format has to be set between the two read calls: it makes libpng convert whatever the file
  // holds to three bytes per pixel. A 320 by 180 picture then needs 320 * 180 * 3 = 172800 bytes.
  image.format = PNG_FORMAT_RGB;
  Screen screen;
  screen.width = static_cast<int>(image.width);
  screen.height = static_cast<int>(image.height);
  screen.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, screen.rgb.data(), 0, nullptr)) {
    if (error) *error = std::string("cannot decode ") + path + ": " + image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return screen;
}

// The 17th byte is the sum of the 16 channels modulo 256: channels 200 and 100 with the rest zero
// give 300, stored as 44.
std::array<uint8_t, 17> make_frame(const std::array<uint8_t, 16>& channels) {
  std::array<uint8_t, 17> frame{};
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i) {
    frame[i] = channels[i];
    sum = static_cast<uint8_t>(sum + channels[i]);
  }
  frame[16] = sum;
  return frame;
}

std::string vistrane_binary() {
  // The environment wins over the path compiled in. With neither, the result is empty, and the
  // Player constructor turns that into a failed start.
  if (const char* env = getenv("VT_BINARY"); env && *env) return env;
#ifdef VT_BINARY
  return VT_BINARY;
#else
  return {};
#endif
}

// ---- Player

namespace {

// Folds both ways of ending into one number, as shells do: exit code 3 stays 3, death by SIGTERM
// (15) becomes 143 and by SIGKILL (9) 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> emulator_prefix() {
  // Cross builds run the player under the same emulator as the tests (no binfmt needed); the
  // build passes it as a list, VT_EMULATOR overrides it.
  std::string list;
#ifdef VT_TEST_EMULATOR
  list = VT_TEST_EMULATOR;
#endif
  // A variable that is set but empty also overrides the build's list, so the prefix comes out
  // empty and the player runs directly.
  if (const char* e = getenv("VT_EMULATOR")) list = e;
  std::vector<std::string> words;
  std::string word;
  // The extra ";" ends the last word, so no separate flush is needed after the loop. "a;b  c"
  // gives a, b and c; repeated separators add no empty words.
  for (char c : list + ";") {
    if (c == ';' || c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

std::vector<std::string> build_program_argv(const std::string& program) {
  std::vector<std::string> argv = emulator_prefix();
  argv.push_back(program);
  return argv;
}

std::string build_program_command(const std::string& program) {
  std::string cmd;
  for (const std::string& w : emulator_prefix()) cmd += w + " ";
  // With no program the trailing space is dropped: prefix words a and b give "a b", and with
  // program p "a b p".
  return program.empty() && !cmd.empty() ? cmd.substr(0, cmd.size() - 1) : cmd + program;
}

namespace {

// Looks for "--opt value" through the whole list before trying "--opt=value", so the separate form
// wins if both occur. An option standing last without a value gives an empty string.
std::string arg_after(const std::vector<std::string>& args, const std::string& option) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  for (const auto& a : args)
    if (a.rfind(option + "=", 0) == 0) return a.substr(option.size() + 1);
  return {};
}

// Identifies one state of a file. Comparing the inode as well as size and time to the nanosecond
// also detects a file replaced by another of the same size.
struct FileStamp {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stamp(const std::string& path) {
  struct stat st;
  FileStamp s;
  if (::stat(path.c_str(), &st) == 0) {
    s.exists = true;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

}  // namespace

Player::Player(Options options) {
  std::string binary = options.binary.empty() ? vistrane_binary() : options.binary;
  std::string dmx = arg_after(options.args, "--dmx");
  if (dmx.rfind("raw:", 0) == 0) raw_path_ = dmx.substr(4);
  snapshot_path_ = arg_after(options.args, "--snapshot");
  stdout_lines_ = options.stdout_lines;

  // Environment: ours, with the given variables added or replaced.
  std::map<std::string, std::string> env;
  // Splitting at the first "=" keeps later ones in the value. The map holds one entry per name, so
  // the test's variables replace inherited ones instead of adding duplicates.
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  // Only the build's own player runs under the emulator; a binary a test names is the host's.
  std::vector<std::string> argv_strings = options.binary.empty() ? emulator_prefix() : std::vector<std::string>{};
  std::string program = argv_strings.empty() ? binary : argv_strings.front();
  argv_strings.push_back(binary);
  // Every player would claim the show monitor's port 8080: it is off unless the test asks for it.
  bool asks_http = false;
  for (const auto& a : options.args) asks_http = asks_http || a == "--http" || a.rfind("--http=", 0) == 0;
  if (!asks_http && binary.size() >= 8 && binary.compare(binary.size() - 8, 8, "vistrane") == 0)
    argv_strings.insert(argv_strings.end(), {"--http", "off"});
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  // These arrays point into argv_strings and env_strings, which must not be changed from here
  // until the spawn is done.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies made by adddup2. Another child started
  // meanwhile cannot inherit a write end, which would hold back end of file for the reader.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    fprintf(stderr, "Player: pipe failed: %s\n", strerror(errno));
    abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with default signal dispositions and an empty mask, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the signal set and mask stored in attr.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = binary.empty() ? ENOENT : posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // A failed start is reported like a process that has ended: status 127, as in shells, and a line
  // on the error stream. The parent's write ends are closed by now, so the reader meets end of
  // file at once.
  if (rc != 0) {
    pid_ = -1;
    status_ = 127;
    std::lock_guard lock(mutex_);
    lines_.push_back({Stream::Err, "Player: cannot start '" + binary + "': " + strerror(rc), Clock::now()});
  }
  reader_ = std::thread([this, o = out[0], e = err[0]] { reader_main(o, e); });
}

Player::~Player() {
  if (pid_ > 0 && !status_) stop();
  // The process is stopped first, because the reader returns only when its pipes are finished;
  // joining before that could wait forever.
  if (reader_.joinable()) reader_.join();
  if (sock_ >= 0) ::close(sock_);
}

void Player::reader_main(int out_fd, int err_fd) {
  std::string partial[2];
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  int out_lines = 0;
  char buf[4096];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a pipe whose writers have gone may report it without
      // POLLIN; the read then returns 0. A finished stream has fd -1, which poll() skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::vector<std::string> complete;
      if (got <= 0) {
        // Text without a final newline still becomes a line when the stream ends.
        if (!partial[i].empty()) complete.push_back(std::move(partial[i]));
        partial[i].clear();
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        partial[i].append(buf, static_cast<size_t>(got));
        size_t pos;
        // A read may end in mid-line: "ab\ncd" yields "ab" and keeps "cd" until more arrives.
        while ((pos = partial[i].find('\n')) != std::string::npos) {
          complete.push_back(partial[i].substr(0, pos));
          partial[i].erase(0, pos + 1);
        }
      }
      // A negative limit keeps stdout open. Otherwise the pipe closes once the limit is reached,
      // though further lines from the same read are still recorded: limit 2 and a read of three
      // lines records three.
      if (i == 0 && fds[0].fd >= 0 && stdout_lines_ >= 0 &&
          (out_lines += static_cast<int>(complete.size())) >= stdout_lines_) {
        ::close(fds[0].fd);  // the reader goes away
        fds[0].fd = -1;
        --open_count;
      }
      if (!complete.empty()) {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (auto& l : complete) lines_.push_back({i == 0 ? Stream::Out : Stream::Err, std::move(l), now});
        cv_.notify_all();
      }
    }
  }
  // Setting eof_ under the mutex keeps a waiter from missing the change between its check and its
  // sleep.
  std::lock_guard lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

size_t Player::mark() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// next and seen survive each wake-up, so a line is tested once and nth counts matches across the
// whole wait. match runs with mutex_ held, so the reader cannot add lines meanwhile.
std::optional<std::string> Player::wait_match(const std::function<bool(const std::string&)>& match, Duration timeout,
                                              size_t after, int nth) {
  std::unique_lock lock(mutex_);
  auto deadline = Clock::now() + timeout;
  size_t next = after;
  int seen = 0;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next].text) && ++seen >= nth) return lines_[next].text;
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may arrive just as the wait times out, so the new ones get a last look.
      for (; next < lines_.size(); ++next)
        if (match(lines_[next].text) && ++seen >= nth) return lines_[next].text;
      return std::nullopt;
    }
  }
}

std::optional<std::string> Player::wait_line(const std::string& substring, Duration timeout, size_t after, int nth) {
  return wait_match([&](const std::string& l) { return l.find(substring) != std::string::npos; }, timeout, after, nth);
}

std::optional<std::string> Player::wait_regex(const std::string& pattern, Duration timeout, size_t after, int nth) {
  std::regex re(pattern);
  return wait_match([&](const std::string& l) { return std::regex_search(l, re); }, timeout, after, nth);
}

// The index returned counts from the start of lines_, not from after, so it can go straight to
// line_time().
long Player::find(const std::string& substring, size_t after) const {
  std::lock_guard lock(mutex_);
  for (size_t i = after; i < lines_.size(); ++i)
    if (lines_[i].text.find(substring) != std::string::npos) return static_cast<long>(i);
  return -1;
}

int Player::count(const std::string& substring, size_t after) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (size_t i = after; i < lines_.size(); ++i)
    if (lines_[i].text.find(substring) != std::string::npos) ++n;
  return n;
}

std::vector<Line> Player::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> Player::out_lines() const {
  std::vector<std::string> r;
  for (auto& l : lines())
    if (l.stream == Stream::Out) r.push_back(l.text);
  return r;
}

std::vector<std::string> Player::err_lines() const {
  std::vector<std::string> r;
  for (auto& l : lines())
    if (l.stream == Stream::Err) r.push_back(l.text);
  return r;
}

std::string Player::transcript() const {
  std::string t;
  for (auto& l : lines()) t += (l.stream == Stream::Out ? "out| " : "err| ") + l.text + "\n";
  return t;
}

std::string Player::sanitizer_report() const {
  static const char* const kMarks[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       ": runtime error: "};
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    for (const char* m : kMarks)
      if (l.text.find(m) != std::string::npos) return l.text;
  return {};
}

bool Player::send_datagram(const void* data, size_t size, Duration timeout) {
  if (raw_path_.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating null, hence >= rather than >.
  if (raw_path_.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, raw_path_.c_str(), raw_path_.size() + 1);
  if (sock_ < 0) sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) return false;
  bool sent = false;
  // The wait ends on success or on the player's exit, so sent, not the result of wait_until(),
  // tells which it was.
  wait_until(
      [&] {
        ssize_t n = ::sendto(sock_, data, size, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (n == static_cast<ssize_t>(size)) {
          sent = true;
          return true;
        }
        // The socket may not exist yet; give up early if the player has gone.
        return !running();
      },
      timeout);
  return sent;
}

bool Player::send_frame(const std::array<uint8_t, 17>& frame, Duration timeout) {
  return send_datagram(frame.data(), frame.size(), timeout);
}

bool Player::send_channels(const std::array<uint8_t, 16>& channels, Duration timeout) {
  return send_frame(make_frame(channels), timeout);
}

std::optional<std::string> Player::send_until_line(const std::array<uint8_t, 17>& frame, const std::string& substring,
                                                   Duration timeout, size_t after, Duration period) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) return std::nullopt;
    // If sending fails, output already recorded may still hold the line, so it is searched once
    // without waiting.
    if (!send_frame(frame, left)) return wait_line(substring, 0ms, after);
    auto line = wait_line(substring, std::min(period, left), after);
    if (line) return line;
    if (!running()) return wait_line(substring, 0ms, after);
  }
}

std::chrono::steady_clock::time_point Player::line_time(size_t index) const {
  std::lock_guard lock(mutex_);
  // An index past the end gives the zero time point. That includes find()'s -1, which becomes the
  // largest size_t.
  return index < lines_.size() ? lines_[index].when : std::chrono::steady_clock::time_point{};
}

std::optional<Screen> Player::snapshot(Duration timeout) {
  if (snapshot_path_.empty() || pid_ <= 0) return std::nullopt;
  // The stamp is taken before the first signal, so a snapshot left from an earlier call is not
  // mistaken for the new one.
  FileStamp before = stamp(snapshot_path_);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!running()) return std::nullopt;
    ::kill(pid_, SIGUSR1);
    // The request is repeated every 2 s until the file changes: with a 5 s timeout, signals go out
    // at about 0, 2 and 4 s.
    auto resend = std::min(deadline, Clock::now() + 2s);
    bool changed = wait_until(
        [&] {
          FileStamp now = stamp(snapshot_path_);
          return now.exists && !(now == before);
        },
        std::chrono::duration_cast<Duration>(resend - Clock::now()));
    if (changed) {
      std::string error;
      auto screen = load_png(snapshot_path_, &error);
      if (screen) return screen;
      fprintf(stderr, "Player::snapshot: %s\n", error.c_str());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// More than a query: it reaps an ended child and stores its status. Later calls return early on
// status_, since the pid may by then belong to another process.
bool Player::running() {
  if (pid_ <= 0 || status_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return true;
}

std::optional<int> Player::wait_exit(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto result = wait_process(timeout);
  if (result) {
    // The output of an ended process is complete once the reader saw both pipes close.
    std::unique_lock lock(mutex_);
    // The reader gets at least 5 s to finish even if the timeout is used up. The exit status is
    // returned whether or not it does.
    cv_.wait_until(lock, std::max(deadline, Clock::now() + 5s), [&] { return eof_; });
  }
  return result;
}

std::optional<int> Player::wait_process(Duration timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return status_;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process ends, which avoids polling every millisecond. It
  // does not reap the child, so running() is called afterwards to collect the status. If no pidfd
  // can be had, the loop at the end does the waiting.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pidfd);
    running();
    return status_;
  }
#endif
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

// Asks with SIGTERM and, once the timeout has passed, forces the end with SIGKILL and a blocking
// waitpid(). A player that already ended returns its stored status.
int Player::stop(Duration timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_process(timeout)) {
      ::kill(pid_, SIGKILL);
      int st;
      if (::waitpid(pid_, &st, 0) == pid_) status_ = decode_status(st);
    }
  }
  return status_.value_or(-1);
}

}  // namespace vt::test
