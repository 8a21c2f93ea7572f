// The board I/O boundary: fault injection and path mapping in front of the two board backends
// (board_emulated.cpp, board_real.cpp), which see only the board's own paths.
#include "io/board.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "io/board_backend.h"
#include "io/board_map.h"
#include "io/gpio_path.h"

namespace io {

void SpiCounter::count(const uint8_t* rx) {
  Frame f{};
  memcpy(f.data(), rx, kFrameSize);
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  std::lock_guard lock(mutex_);
  ++stats_.transfers;
  if (sum != f[16]) ++stats_.bad_checksums;
  stats_.last = f;
  stats_.last_time = std::chrono::steady_clock::now();
}

SpiStats SpiCounter::get() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void SpiCounter::reset() {
  std::lock_guard lock(mutex_);
  stats_ = {};
}

namespace {

// What sits in front of the backends. Never destroyed: player threads may still use it while the
// process exits.
struct Front {
  std::mutex mutex;
  Config config;
  std::atomic<Board> board{Board::Emulated};  // read on every call without the lock
  // Descriptors a backend opened, with that backend: a descriptor kept across a reset (tests)
  // still reaches the board that made it.
  std::map<int, BoardBackend*> board_fds;
  std::set<int> failing_fds;  // opened from a Config::failing path
};

Front& front() {
  static Front* f = new Front;
  return *f;
}

bool emulated() { return front().board.load(std::memory_order_relaxed) == Board::Emulated; }

BoardBackend& backend() { return emulated() ? emulated_board() : real_board(); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool board_path(const std::string& p) { return starts_with(p, kGpioDir) || p == kSpiDev || p == kDevMem; }

int fail(int err) {
  errno = err;
  return -1;
}

// What a descriptor is: the board's (and which backend's) or a host file, and whether fault
// injection fails its calls.
struct Fd {
  BoardBackend* board = nullptr;  // null: a host file
  bool failing = false;
};

Fd classify(int fd) {
  Front& f = front();
  std::lock_guard lock(f.mutex);
  auto it = f.board_fds.find(fd);
  return {it == f.board_fds.end() ? nullptr : it->second, f.failing_fds.count(fd) > 0};
}

}  // namespace

namespace {
bool reset_all(const Config& config, int* exit_status) {
  Front& f = front();
  {
    std::lock_guard lock(f.mutex);
    f.config = config;
    f.board.store(config.board, std::memory_order_relaxed);
  }
  emulated_board().reset(config, exit_status);
  return real_board().reset(config, exit_status);  // releases the real board's lines when emulated
}
}  // namespace

bool configure(const Config& config, int* exit_status) {
  if (exit_status) *exit_status = 2;
  if (!config.root.empty()) {
    struct stat st;
    if (::stat(config.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "io: --root %s is not a directory\n", config.root.c_str());
      return false;
    }
  }
  for (int v : {config.gpio22, config.gpio23, config.gpio24, config.gpio25, config.gpio27}) {
    if (v != 0 && v != 1) {
      fprintf(stderr, "io: setting lines read 0 or 1\n");
      return false;
    }
  }
  return reset_all(config, exit_status);
}

const Config& config() { return front().config; }

void reset_for_test(const Config& config) { reset_all(config, nullptr); }

const BoardMap& board_map() { return real_board_map(); }

std::string host_path(const std::string& player_path) {
  Front& f = front();
  std::string root, usb;
  {
    std::lock_guard lock(f.mutex);
    root = f.config.root;
    usb = f.config.usb;
  }
  const bool mounted = backend().stick_mounted();
  auto under = [&](const std::string& prefix) {
    return player_path == prefix || starts_with(player_path, prefix + "/");
  };
  // A mapped path stays inside its folder: a ".." component could climb out of the stick or root.
  auto climbs = [&] {
    return player_path.find("/../") != std::string::npos ||
           (player_path.size() >= 3 && player_path.compare(player_path.size() - 3, 3, "/..") == 0);
  };
  if ((under("/vistrane") || under("/image") || under("/mnt/BOOT")) && climbs() && (!root.empty() || mounted))
    return {};
  if (under("/vistrane")) {
    if (mounted && !usb.empty()) return usb + player_path.substr(strlen("/vistrane"));
    if (emulated() && root.empty()) return {};  // no stick: nothing is reachable there
    return root + player_path;
  }
  if (!root.empty() && (under("/image") || under("/mnt/BOOT"))) return root + player_path;
  return player_path;
}

int open(const char* path, int flags, mode_t mode) {
  if (!path) return fail(EFAULT);
  Front& f = front();
  const std::string p = path;
  bool failing_path;
  {
    std::lock_guard lock(f.mutex);
    if (f.config.missing.count(p)) return fail(ENOENT);
    failing_path = f.config.failing.count(p) > 0;
  }
  BoardBackend* board = board_path(p) ? &backend() : nullptr;
  int fd;
  if (board) {
    fd = board->open(p, flags, mode);
  } else {
    const std::string host = host_path(p);
    if (host.empty()) return fail(ENOENT);
    fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
  }
  if (fd < 0) return fd;
  std::lock_guard lock(f.mutex);
  if (board) f.board_fds[fd] = board;
  if (failing_path) f.failing_fds.insert(fd);
  return fd;
}

ssize_t read(int fd, void* buf, size_t count) {
  const Fd k = classify(fd);
  if (k.failing) return fail(EIO);
  return k.board ? k.board->read(fd, buf, count) : ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  const Fd k = classify(fd);
  if (k.failing) return fail(EIO);
  return k.board ? k.board->write(fd, buf, count) : ::write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
  const Fd k = classify(fd);
  return k.board ? k.board->lseek(fd, offset, whence) : ::lseek(fd, offset, whence);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  // A board descriptor may stand for another one (an edge source) or for a file that never
  // signals; the backend says which.
  std::vector<struct pollfd> real(fds, fds + nfds);
  std::vector<bool> edge(nfds, false);
  for (nfds_t i = 0; i < nfds; ++i) {
    const Fd k = classify(fds[i].fd);
    if (!k.board) continue;
    bool e = false;
    k.board->poll_target(&real[i], &e);
    edge[i] = e;
  }
  int n = ::poll(real.data(), nfds, timeout_ms);
  if (n < 0) return n;
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    short rev = real[i].revents;
    // An edge is priority data and an error, as sysfs reports it.
    if (edge[i]) rev = (rev & POLLIN) ? short(POLLPRI | POLLERR) : short(rev & ~POLLIN);
    fds[i].revents = rev;
    if (rev) ++ready;
  }
  return ready;
}

int ioctl(int fd, unsigned long request, void* arg) {
  const Fd k = classify(fd);
  if (k.failing) {
    if (k.board) k.board->ioctl_refused(fd, request);
    return fail(EIO);
  }
  return k.board ? k.board->ioctl(fd, request, arg) : ::ioctl(fd, request, arg);
}

int close(int fd) {
  Front& f = front();
  BoardBackend* board = nullptr;
  {
    std::lock_guard lock(f.mutex);
    auto it = f.board_fds.find(fd);
    if (it != f.board_fds.end()) {
      board = it->second;
      f.board_fds.erase(it);
    }
    f.failing_fds.erase(fd);
  }
  return board ? board->close(fd) : ::close(fd);
}

int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
  if (!source || !target) return fail(EFAULT);
  bool real_stick = false;
  {
    Front& f = front();
    std::lock_guard lock(f.mutex);
    if (f.config.missing.count(source)) return fail(ENOENT);
    real_stick = f.config.real_stick;
  }
  BoardBackend& b = emulated() && real_stick ? real_board() : backend();
  return b.mount(source, target, host_path(target), fstype, flags, data);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  const Fd k = classify(fd);
  if (k.failing) {
    errno = EIO;
    return MAP_FAILED;
  }
  return k.board ? k.board->mmap(addr, length, prot, flags, fd, offset) : ::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) { return ::munmap(addr, length); }

namespace {
// The host path a stream call opens, or "" with errno set (null, injected missing, unmapped).
std::string stream_path(const char* path) {
  if (!path) {
    errno = EFAULT;
    return {};
  }
  {
    Front& f = front();
    std::lock_guard lock(f.mutex);
    if (f.config.missing.count(path)) {
      errno = ENOENT;
      return {};
    }
  }
  std::string host = host_path(path);
  if (host.empty()) errno = ENOENT;
  return host;
}
}  // namespace

DIR* opendir(const char* path) {
  std::string host = stream_path(path);
  return host.empty() ? nullptr : ::opendir(host.c_str());
}

struct dirent* readdir(DIR* dir) {
  return ::readdir(dir);
}

int closedir(DIR* dir) { return ::closedir(dir); }

namespace {

bool read_mode(const char* mode) { return mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr; }

// The folder whose files a player path may reach through symlinks, or "" when links may lead
// anywhere. Only the board's own folders are contained: the stick the real board mounts at
// /vistrane, and /image and /mnt/BOOT without --root. Trees the operator made (--usb, --root)
// follow their links, so a media library can be linked in.
std::string containing_folder(const std::string& player_path) {
  auto under = [&](const char* prefix) { return starts_with(player_path, std::string(prefix) + "/"); };
  if (under("/vistrane")) return emulated() ? std::string() : host_path("/vistrane");
  for (const char* internal : {"/image", "/mnt/BOOT"}) {
    if (!under(internal)) continue;
    return config().root.empty() ? std::string(internal) : std::string();
  }
  return {};
}

// 0 when the open `fd` may be read as a media file, else the errno to refuse it with: anything
// but a regular file (a FIFO or device would block or stream for ever, a folder reads nothing),
// and a file that symlinks took out of its containing folder.
int refusal(int fd, const std::string& player_path, const std::string& host, std::string* why) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    *why = "is a folder";
    return EISDIR;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISFIFO(st.st_mode)  ? "is a FIFO, not a regular file"
           : S_ISCHR(st.st_mode) ? "leads to a character device, not a regular file"
           : S_ISBLK(st.st_mode) ? "leads to a block device, not a regular file"
                                 : "is a socket, not a regular file";
    return EINVAL;
  }
  const std::string folder = containing_folder(player_path);
  if (folder.empty()) return 0;
  char base[PATH_MAX], target[PATH_MAX];
  if (::realpath(folder.c_str(), base) == nullptr) return EACCES;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
  } else if (::realpath(host.c_str(), target) == nullptr) {
    return EACCES;
  }
  const std::string inside = std::string(base) == "/" ? "/" : std::string(base) + "/";
  if (starts_with(target, inside)) return 0;
  *why = "is a link out of " + folder + ", which the board does not follow for its own folders";
  return EACCES;
}

// The path as one printable line: control bytes become '?'.
std::string one_line(const char* path) {
  std::string s = path;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// Says on stderr why an entry that exists was refused, as the player's own line only says
// "not found": `why` as refusal() gives it, or the cause of a failed open.
void say_refused(const char* path, const std::string& host, int err, std::string why) {
  if (why.empty()) {
    struct stat st;
    if (err == ELOOP)
      why = "is a loop of links";
    else if (err == ENOENT && ::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      why = "is a link to something that does not exist";
    else if (err == EACCES)
      why = "may not be read by this user";
    else
      return;
  }
  fprintf(stderr, "io: %s %s; put a regular file (or a link to one) there\n", one_line(path).c_str(), why.c_str());
}

}  // namespace

FILE* fopen(const char* path, const char* mode) {
  std::string host = stream_path(path);
  if (host.empty()) return nullptr;
  if (!read_mode(mode)) return ::fopen(host.c_str(), mode);
  // Non-blocking, so a FIFO cannot stop the caller in the open itself; blocking again for reads.
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    say_refused(path, host, err, {});
    errno = err;
    return nullptr;
  }
  std::string why;
  int err = refusal(fd, path, host, &why);
  if (err != 0) say_refused(path, host, err, why);
  if (err == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) err = errno;
  }
  FILE* f = err == 0 ? ::fdopen(fd, mode) : nullptr;
  if (f == nullptr) {
    if (err == 0) err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

SpiStats spi_stats() { return backend().spi_stats(); }

}  // namespace io
