// The board I/O boundary: pass-through to Linux on the real board, the emulated board otherwise.
//
// Every emulated descriptor is backed by a real eventfd, so its number never collides with a real
// descriptor and poll() on it really waits: line 7's value descriptors are signalled on each
// ready pulse and drained when the value is read, as sysfs does on an edge.
#include "io/board.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/board_map.h"
#include "timer_page.h"

namespace io {

namespace {

constexpr const char* kGpioDir = "/sys/class/gpio/";
constexpr const char* kSpiDev = "/dev/spidev0.0";
constexpr const char* kDevMem = "/dev/mem";
constexpr off_t kTimerBlock = 0x3F003000;  // where the player maps the timer block (ST_BASE)
constexpr int kLines[] = {7, 17, 22, 23, 24, 25, 26, 27};

enum class Kind { GpioExport, GpioValue, GpioDirection, Spi, Mem };

struct EmuFile {
  Kind kind;
  int line = -1;
  int flags = 0;
  off_t offset = 0;
  bool failing = false;
  bool chip = false;  // real board: a sysfs file standing for a line of the GPIO character device
};

// Process-wide model. Never destroyed: player threads may still use it while the process exits.
struct Model {
  std::mutex mutex;
  Config config;
  std::atomic<Board> board{Board::Emulated};  // read on every call without the lock
  std::map<int, EmuFile> files;               // emulated descriptors, keyed by their eventfd
  std::set<int> failing_real;                 // real descriptors opened from a failing path
  bool exported[32] = {};
  Frame frame{};
  bool mounted = false;
  unsigned long mount_flags = 0;
  int led_level = -1;
  int led_writes = 0;
  int spi_transfers = 0;
  // A frame has been offered, and no transfer has been asked of the spidev since the last reset:
  // until the first one the board signals the frame again (repeat_unfetched).
  bool offered = false;
  bool fetched = false;
  bool repeater_started = false;
  std::condition_variable offer_wait;  // with `mutex`: an offer or an open spidev
  // Real board: the kernel's layout, and real descriptors whose calls are translated.
  BoardMap map;
  std::set<int> real_export;       // "/sys/class/gpio/export": line numbers get the chip base
  std::set<int> real_mem;          // "/dev/mem": the timer block's fixed address becomes the SoC's
  std::unique_ptr<GpioChip> chip;  // the GPIO character device (BoardMap::Gpio::CharDev)
  std::set<int> chip_outputs;      // its lines driven as outputs
  SpiStats stats;
};

void count_transfer(Model& m, const uint8_t* rx) {
  Frame f{};
  memcpy(f.data(), rx, kFrameSize);
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  ++m.stats.transfers;
  if (sum != f[16]) ++m.stats.bad_checksums;
  m.stats.last = f;
  m.stats.last_time = std::chrono::steady_clock::now();
}

Model& model() {
  static Model* m = new Model;
  return *m;
}

void reset_exports(Model& m) {
  std::fill(std::begin(m.exported), std::end(m.exported), false);
  // Exported by the board's start-up scripts; 25 and 27 are exported by the player itself.
  for (int l : {7, 17, 22, 23, 24}) m.exported[l] = true;
}

bool known_line(int line) { return std::find(std::begin(kLines), std::end(kLines), line) != std::end(kLines); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "/sys/class/gpio/gpioN/NAME" -> (N, NAME).
bool parse_gpio_path(const std::string& path, int* line, std::string* name) {
  std::string rest = path.substr(strlen(kGpioDir));
  if (!starts_with(rest, "gpio")) return false;
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash <= 4 || slash > 6) return false;
  int n = 0;
  for (size_t i = 4; i < slash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    n = n * 10 + (rest[i] - '0');
  }
  *line = n;
  *name = rest.substr(slash + 1);
  return true;
}

int setting_level(const Config& c, int line) {
  switch (line) {
    case 22: return c.gpio22;
    case 23: return c.gpio23;
    case 24: return c.gpio24;
    case 25: return c.gpio25;
    case 27: return c.gpio27;
    default: return 1;
  }
}

std::string file_text(Model& m, const EmuFile& f) {
  if (f.chip) {
    if (f.kind == Kind::GpioDirection) return m.chip_outputs.count(f.line) ? "out\n" : "in\n";
    if (f.kind != Kind::GpioValue || !m.chip) return {};
    int level = m.chip->get(f.line);
    return level < 0 ? std::string() : level ? "1\n" : "0\n";
  }
  switch (f.kind) {
    case Kind::GpioValue:
      if (f.line == 7) return "0\n";
      if (f.line == 17) return m.led_level == 1 ? "1\n" : "0\n";
      return setting_level(m.config, f.line) ? "1\n" : "0\n";
    case Kind::GpioDirection: return f.line == 17 && m.led_level >= 0 ? "out\n" : "in\n";
    default: return {};
  }
}

void drain(int efd) {
  uint64_t v;
  while (::read(efd, &v, sizeof v) > 0) {
  }
}

void signal_line7(Model& m) {
  uint64_t one = 1;
  for (auto& [fd, f] : m.files)
    if (f.kind == Kind::GpioValue && f.line == 7) (void)!::write(fd, &one, sizeof one);
}

// A pulse that comes before the player's GPIO thread watches line 7, or before its SPI thread has
// cleared the ready flag, is lost; on the board the console's next DMX frame follows within
// milliseconds, but a source here may send only once. So from the moment the spidev is open
// until the player's first transfer, an offered frame is signalled again every kRepeatUnfetched.
// After that first transfer every pulse is the source's own.
constexpr auto kRepeatUnfetched = std::chrono::milliseconds(100);

bool awaiting_first_fetch(const Model& m) {
  if (!m.offered || m.fetched) return false;
  for (const auto& [fd, f] : m.files)
    if (f.kind == Kind::Spi) return true;
  return false;
}

// The repeater's thread: waits for an offer with the spidev open, then for the deadline.
[[noreturn]] void repeat_unfetched(Model& m) {
  std::unique_lock lock(m.mutex);
  for (;;) {
    m.offer_wait.wait(lock, [&] { return awaiting_first_fetch(m); });
    if (!m.offer_wait.wait_for(lock, kRepeatUnfetched, [&] { return !awaiting_first_fetch(m); })) signal_line7(m);
  }
}

int fail(int err) {
  errno = err;
  return -1;
}

// " nosuid nodev ..." for mount flags; bits without a name in hex.
std::string flag_names(unsigned long flags) {
  static const std::pair<unsigned long, const char*> kNames[] = {
      {MS_RDONLY, "rdonly"},    {MS_NOSUID, "nosuid"},   {MS_NODEV, "nodev"},           {MS_NOEXEC, "noexec"},
      {MS_SYNCHRONOUS, "sync"}, {MS_NOATIME, "noatime"}, {MS_NODIRATIME, "nodiratime"}, {MS_RELATIME, "relatime"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    out += std::string(" ") + name;
    flags &= ~bit;
  }
  if (flags) {
    char hex[24];
    snprintf(hex, sizeof hex, " 0x%lx", flags);
    out += hex;
  }
  return out;
}

bool emulated() { return model().board.load(std::memory_order_relaxed) == Board::Emulated; }

// The emulated file behind `fd`, or null for a real descriptor. Caller holds m.mutex.
EmuFile* find_emu(Model& m, int fd) {
  auto it = m.files.find(fd);
  return it == m.files.end() ? nullptr : &it->second;
}

bool chip_gpio(Model& m) {
  std::lock_guard lock(m.mutex);
  return m.map.gpio == BoardMap::Gpio::CharDev;
}

// The player's sysfs files on top of the GPIO character device: the same numbers (the chip's own
// offsets), no exports needed, line 7's edges as poll readiness.
int open_chip_file(Model& m, const std::string& p, int flags, bool failing) {
  EmuFile f{};
  f.flags = flags;
  f.failing = failing;
  f.chip = true;
  std::lock_guard lock(m.mutex);
  if (!m.chip) return fail(ENODEV);
  if (p == std::string(kGpioDir) + "export") {
    f.kind = Kind::GpioExport;
  } else {
    int line;
    std::string name;
    if (!parse_gpio_path(p, &line, &name) || !known_line(line)) return fail(ENOENT);
    if (name == "value")
      f.kind = Kind::GpioValue;
    else if (name == "direction")
      f.kind = Kind::GpioDirection;
    else
      return fail(ENOENT);
    f.line = line;
    // Edges count from the moment the ready line is opened, as with sysfs.
    if (f.kind == Kind::GpioValue && line == 7 && m.chip->edge_fd(7) < 0) return -1;
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return -1;
  m.files[efd] = f;
  return efd;
}

// The timer is kept from the monotonic clock: /dev/mem then opens the emulated page.
bool clock_timer(Model& m) {
  std::lock_guard lock(m.mutex);
  return m.map.timer == BoardMap::Timer::Clock;
}

// Opens a board device or file of the real board, in the kernel's numbering and under tree_root.
int open_real_board(Model& m, const std::string& p, int flags, mode_t mode, bool failing) {
  std::string root, host;
  {
    std::lock_guard lock(m.mutex);
    root = m.config.tree_root == "/" ? "" : m.config.tree_root;
    host = root + map_gpio_path(m.map, p);
  }
  int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0 && p == kDevMem && (errno == EACCES || errno == EPERM)) {
    // No access to physical memory (not root, or a locked-down kernel): keep time from the clock.
    fprintf(stderr, "io: %s: %s; system timer: monotonic clock page\n", host.c_str(), strerror(errno));
    std::lock_guard lock(m.mutex);
    m.map.timer = BoardMap::Timer::Clock;
    m.map.timer_why = "no access to /dev/mem";
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return -1;
    EmuFile f{};
    f.kind = Kind::Mem;
    f.flags = flags;
    m.files[efd] = f;
    return efd;
  }
  if (fd < 0) return -1;
  std::lock_guard lock(m.mutex);
  if (failing) m.failing_real.insert(fd);
  if (p == std::string(kGpioDir) + "export") m.real_export.insert(fd);
  if (p == kDevMem) m.real_mem.insert(fd);
  return fd;
}

// A write to a sysfs file standing for a character-device line. Caller holds m.mutex.
ssize_t write_chip_file(Model& m, const EmuFile& e, const std::string& text, size_t count) {
  auto drive = [&](int level) -> ssize_t {
    if (m.chip->set(e.line, level) != 0) return -1;
    m.chip_outputs.insert(e.line);
    return static_cast<ssize_t>(count);
  };
  switch (e.kind) {
    case Kind::GpioExport:  // lines need no export on the character device
      if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) return fail(EINVAL);
      return known_line(std::stoi(text)) ? static_cast<ssize_t>(count) : fail(EINVAL);
    case Kind::GpioDirection:
      if (text == "in") return static_cast<ssize_t>(count);
      if (text == "high") return drive(1);
      if (text == "low" || text == "out") return drive(0);
      return fail(EINVAL);
    case Kind::GpioValue:
      if (!m.chip_outputs.count(e.line)) return fail(EPERM);
      if (text == "0" || text == "1") return drive(text == "1");
      return fail(EINVAL);
    default: return fail(EINVAL);
  }
}

}  // namespace

bool configure(const Config& config) {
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
  reset_for_test(config);
  return true;
}

const Config& config() { return model().config; }

void reset_for_test(const Config& config) {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  m.config = config;
  m.board.store(config.board, std::memory_order_relaxed);
  reset_exports(m);
  m.frame = Frame{};
  m.mounted = false;
  m.mount_flags = 0;
  m.led_level = -1;
  m.led_writes = 0;
  m.spi_transfers = 0;
  m.offered = false;
  m.fetched = false;
  m.map = config.board == Board::Real ? probe_board(config.tree_root) : BoardMap{};
  m.chip.reset();
  m.chip_outputs.clear();
  if (m.map.gpio == BoardMap::Gpio::CharDev) {
    m.chip = gpio_chip_backend().open(m.map.gpio_chip);
    if (!m.chip) fprintf(stderr, "io: %s: %s\n", m.map.gpio_chip.c_str(), strerror(errno));
  }
  if (config.board == Board::Real && m.map.timer == BoardMap::Timer::Clock)
    fprintf(stderr, "io: system timer: monotonic clock page (%s)\n", m.map.timer_why.c_str());
  m.stats = {};
}

const BoardMap& board_map() { return model().map; }

std::string host_path(const std::string& player_path) {
  Model& m = model();
  std::string root, usb;
  bool mounted;
  {
    std::lock_guard lock(m.mutex);
    root = m.config.root;
    usb = m.config.usb;
    mounted = m.mounted;
  }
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
  Model& m = model();
  std::string p = path;
  bool failing;
  {
    std::lock_guard lock(m.mutex);
    if (m.config.missing.count(p)) return fail(ENOENT);
    failing = m.config.failing.count(p) > 0;
  }
  bool board_path = starts_with(p, kGpioDir) || p == kSpiDev || p == kDevMem;
  // The real board's devices in the kernel's layout; its timer may be the emulated clock page.
  bool clock_page = p == kDevMem && clock_timer(m);
  if (!emulated() && starts_with(p, kGpioDir) && chip_gpio(m)) return open_chip_file(m, p, flags, failing);
  if (!emulated() && board_path && !clock_page) return open_real_board(m, p, flags, mode, failing);
  if (!board_path) {
    std::string host = host_path(p);
    if (host.empty()) return fail(ENOENT);
    int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 && failing) {
      std::lock_guard lock(m.mutex);
      m.failing_real.insert(fd);
    }
    return fd;
  }

  EmuFile f{};
  f.flags = flags;
  f.failing = failing;
  std::lock_guard lock(m.mutex);
  if (p == kSpiDev) {
    f.kind = Kind::Spi;
    m.offer_wait.notify_all();  // the repeater looks once this lock is released, after the insert
  } else if (p == kDevMem) {
    f.kind = Kind::Mem;
  } else if (p == std::string(kGpioDir) + "export") {
    f.kind = Kind::GpioExport;
  } else {
    int line;
    std::string name;
    if (!parse_gpio_path(p, &line, &name) || !known_line(line) || !m.exported[line]) return fail(ENOENT);
    if (name == "value")
      f.kind = Kind::GpioValue;
    else if (name == "direction")
      f.kind = Kind::GpioDirection;
    else
      return fail(ENOENT);
    f.line = line;
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return -1;
  m.files[efd] = f;
  return efd;
}

ssize_t read(int fd, void* buf, size_t count) {
  Model& m = model();
  std::unique_lock lock(m.mutex);
  auto f = find_emu(m, fd);
  if (!f) {
    bool failing = m.failing_real.count(fd) > 0;
    lock.unlock();
    if (failing) return fail(EIO);
    return ::read(fd, buf, count);
  }
  EmuFile& e = *f;
  if (e.failing) return fail(EIO);
  if ((e.flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
  if (e.kind != Kind::GpioValue && e.kind != Kind::GpioDirection) return fail(EINVAL);
  if (e.kind == Kind::GpioValue && e.line == 7) {
    // Reading the value acknowledges the edge.
    if (e.chip)
      m.chip->drain(7);
    else
      drain(fd);
  }
  std::string text = file_text(m, e);
  if (e.offset >= static_cast<off_t>(text.size())) return 0;
  size_t n = std::min(count, text.size() - static_cast<size_t>(e.offset));
  memcpy(buf, text.data() + e.offset, n);
  e.offset += static_cast<off_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t write(int fd, const void* buf, size_t count) {
  Model& m = model();
  std::unique_lock lock(m.mutex);
  auto f = find_emu(m, fd);
  if (!f) {
    bool failing = m.failing_real.count(fd) > 0;
    std::string mapped;
    bool line_number =
        m.real_export.count(fd) > 0 &&
        map_export_text(m.map, std::string(static_cast<const char*>(buf), std::min<size_t>(count, 16)), &mapped);
    lock.unlock();
    if (failing) return fail(EIO);
    if (line_number) {
      // The player writes its own line number; the kernel numbers lines from the chip's base.
      ssize_t n = ::write(fd, mapped.data(), mapped.size());
      return n < 0 ? n : static_cast<ssize_t>(count);
    }
    return ::write(fd, buf, count);
  }
  EmuFile& e = *f;
  if (e.failing) return fail(EIO);
  if ((e.flags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
  std::string text(static_cast<const char*>(buf), std::min<size_t>(count, 16));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  if (e.chip) return write_chip_file(m, e, text, count);
  switch (e.kind) {
    case Kind::GpioExport: {
      int line = 0;
      if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) return fail(EINVAL);
      line = std::stoi(text);
      if (!known_line(line)) return fail(EINVAL);
      if (m.exported[line]) return fail(EBUSY);
      m.exported[line] = true;
      return static_cast<ssize_t>(count);
    }
    case Kind::GpioDirection:
      if (text == "in" || text == "out" || text == "high" || text == "low") {
        if (e.line == 17) {
          if (text == "high")
            m.led_level = 1;
          else if (text == "low" || text == "out")
            m.led_level = 0;
          if (text != "in") ++m.led_writes;
        }
        return static_cast<ssize_t>(count);
      }
      return fail(EINVAL);
    case Kind::GpioValue:
      if (e.line != 17) return fail(EPERM);  // inputs
      if (text == "0" || text == "1") {
        m.led_level = text == "1";
        ++m.led_writes;
        return static_cast<ssize_t>(count);
      }
      return fail(EINVAL);
    default: return fail(EINVAL);
  }
}

off_t lseek(int fd, off_t offset, int whence) {
  Model& m = model();
  std::unique_lock lock(m.mutex);
  auto f = find_emu(m, fd);
  if (!f) {
    lock.unlock();
    return ::lseek(fd, offset, whence);
  }
  EmuFile& e = *f;
  off_t size = static_cast<off_t>(file_text(m, e).size());
  off_t pos = whence == SEEK_SET   ? offset
              : whence == SEEK_CUR ? e.offset + offset
              : whence == SEEK_END ? size + offset
                                   : -1;
  if (pos < 0) return fail(EINVAL);
  e.offset = pos;
  return pos;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  Model& m = model();
  // The eventfd behind a line 7 value descriptor is readable while an edge is pending; report it
  // as priority data and an error, as sysfs does.
  std::vector<struct pollfd> real(fds, fds + nfds);
  std::vector<bool> edge(nfds, false);
  {
    std::lock_guard lock(m.mutex);
    for (nfds_t i = 0; i < nfds; ++i) {
      auto f = find_emu(m, fds[i].fd);
      if (!f) continue;
      if (f->kind == Kind::GpioValue && f->line == 7) {
        edge[i] = true;
        real[i].events = POLLIN;
        if (f->chip) real[i].fd = m.chip->edge_fd(7);
      } else {
        real[i].events = 0;  // other emulated files never signal
      }
    }
  }
  int n = ::poll(real.data(), nfds, timeout_ms);
  if (n < 0) return n;
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    short rev = real[i].revents;
    if (edge[i]) rev = (rev & POLLIN) ? short(POLLPRI | POLLERR) : short(rev & ~POLLIN);
    fds[i].revents = rev;
    if (rev) ++ready;
  }
  return ready;
}

int ioctl(int fd, unsigned long request, void* arg) {
  Model& m = model();
  std::unique_lock lock(m.mutex);
  auto f = find_emu(m, fd);
  if (!f) {
    bool failing = m.failing_real.count(fd) > 0;
    lock.unlock();
    if (failing) return fail(EIO);
    int rc = ::ioctl(fd, request, arg);
    auto* t = static_cast<struct spi_ioc_transfer*>(arg);
    if (request == SPI_IOC_MESSAGE(1) && rc >= static_cast<int>(kFrameSize) && t && t->rx_buf) {
      std::lock_guard relock(m.mutex);
      count_transfer(m, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t->rx_buf)));
    }
    return rc;
  }
  EmuFile& e = *f;
  if (e.kind != Kind::Spi) return fail(ENOTTY);
  if (request == SPI_IOC_MESSAGE(1)) m.fetched = true;  // asked for, whether or not it fails
  if (e.failing) return fail(EIO);
  if (!arg) return fail(EFAULT);
  switch (request) {
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_BITS_PER_WORD:
    case SPI_IOC_WR_MAX_SPEED_HZ: return 0;
    case SPI_IOC_MESSAGE(1): {
      auto* t = static_cast<struct spi_ioc_transfer*>(arg);
      if (t->len == 0 || t->len > 4096) return fail(EINVAL);
      if (t->rx_buf) {
        auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t->rx_buf));
        size_t n = std::min<size_t>(t->len, kFrameSize);
        memcpy(rx, m.frame.data(), n);
        if (t->len > n) memset(rx + n, 0, t->len - n);
        if (n == kFrameSize) count_transfer(m, rx);
      }
      ++m.spi_transfers;
      return static_cast<int>(t->len);
    }
    default: return fail(EINVAL);
  }
}

int close(int fd) {
  Model& m = model();
  {
    std::lock_guard lock(m.mutex);
    m.files.erase(fd);
    m.failing_real.erase(fd);
    m.real_export.erase(fd);
    m.real_mem.erase(fd);
  }
  return ::close(fd);
}

int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
  if (!source || !target) return fail(EFAULT);
  Model& m = model();
  if (!emulated()) {
    std::string host = host_path(target);
    return ::mount(source, host.c_str(), fstype, flags, data);
  }
  std::lock_guard lock(m.mutex);
  if (m.config.missing.count(source)) return fail(ENOENT);
  if (std::string(source) != "/dev/sda1" || std::string(target) != "/vistrane") return fail(ENOENT);
  if (fstype && std::string(fstype) != "vfat") return fail(ENODEV);
  if (m.mounted) return fail(EBUSY);
  struct stat st;
  if (m.config.usb.empty() || ::stat(m.config.usb.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ENOENT);
  m.mounted = true;
  m.mount_flags = flags;
  if (m.config.trace)
    fprintf(stderr, "trace: mount %s on %s (%s) flags%s\n", source, target, fstype ? fstype : "",
            flag_names(flags).c_str());
  return 0;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  Model& m = model();
  {
    std::unique_lock lock(m.mutex);
    auto f = find_emu(m, fd);
    if (f) {
      EmuFile e = *f;
      lock.unlock();
      if (e.kind != Kind::Mem || e.failing) {
        errno = e.failing ? EIO : ENODEV;
        return MAP_FAILED;
      }
      return timer_page_map(length, prot, offset);
    }
  }
  uint64_t phys = 0;
  {
    std::lock_guard lock(m.mutex);
    if (m.real_mem.count(fd) && offset == kTimerBlock && m.map.timer == BoardMap::Timer::Soc) phys = m.map.timer_phys;
  }
  if (phys != 0) {
    // The SoC's timer block, wherever this SoC has it: a page-aligned mapping, plus the remainder
    // (pages may be 16K).
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t aligned = phys & ~(page - 1);
    size_t rem = static_cast<size_t>(phys - aligned);
    size_t len = (rem + length + page - 1) & ~(page - 1);
    void* p = ::mmap(addr, len, prot, flags, fd, static_cast<off_t>(aligned));
    return p == MAP_FAILED ? p : static_cast<uint8_t*>(p) + rem;
  }
  return ::mmap(addr, length, prot, flags, fd, offset);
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
    Model& m = model();
    std::lock_guard lock(m.mutex);
    if (m.config.missing.count(path)) {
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

// The folder whose files a player path may reach through symlinks: the stick (or its stand-in)
// for /vistrane, the root, or the folder itself without one, for the internal folders. "" for
// any other path, which is not contained.
std::string containing_folder(const std::string& player_path) {
  auto under = [&](const char* prefix) { return starts_with(player_path, std::string(prefix) + "/"); };
  if (under("/vistrane")) return host_path("/vistrane");
  for (const char* internal : {"/image", "/mnt/BOOT"}) {
    if (!under(internal)) continue;
    const std::string root = config().root;
    return root.empty() ? std::string(internal) : root;
  }
  return {};
}

// 0 when the open `fd` may be read as a media file, else the errno to refuse it with: anything
// but a regular file (a FIFO or device would block or stream for ever, a folder reads nothing),
// and a file that symlinks took out of its containing folder.
int refusal(int fd, const std::string& player_path, const std::string& host) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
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
  return starts_with(target, inside) ? 0 : EACCES;
}

}  // namespace

FILE* fopen(const char* path, const char* mode) {
  std::string host = stream_path(path);
  if (host.empty()) return nullptr;
  if (!read_mode(mode)) return ::fopen(host.c_str(), mode);
  // Non-blocking, so a FIFO cannot stop the caller in the open itself; blocking again for reads.
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int err = refusal(fd, path, host);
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

// ---- The emulated interface board.

void emu_offer_frame(const Frame& frame) {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  m.frame = frame;
  signal_line7(m);
  m.offered = true;
  if (!m.repeater_started) {
    // Lives as long as the process, as the model does.
    std::thread([&m] { repeat_unfetched(m); }).detach();
    m.repeater_started = true;
  }
  m.offer_wait.notify_all();
}

void emu_offer_channels(const std::array<uint8_t, 16>& channels) {
  Frame f{};
  uint8_t sum = 0;
  for (size_t i = 0; i < channels.size(); ++i) {
    f[i] = channels[i];
    sum = static_cast<uint8_t>(sum + channels[i]);
  }
  f[16] = sum;
  emu_offer_frame(f);
}

void emu_pulse() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  signal_line7(m);
}

int emu_led_level() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  return m.led_level;
}

int emu_led_writes() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  return m.led_writes;
}

bool emu_mounted() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  return m.mounted;
}

unsigned long emu_mount_flags() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  return m.mount_flags;
}

SpiStats spi_stats() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  return m.stats;
}

int emu_spi_transfers() {
  Model& m = model();
  std::lock_guard lock(m.mutex);
  return m.spi_transfers;
}

}  // namespace io
