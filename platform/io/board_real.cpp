// The real board: the kernel's sysfs GPIO (numbered from the chip's base) or its GPIO character
// device, the SPI device, the SoC's system timer through /dev/mem and the USB stick, all under
// Config::tree_root.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "io/board_backend.h"
#include "io/board_map.h"
#include "io/gpio_path.h"
#include "io/stick.h"
#include "timer_page.h"

namespace io {

namespace {

int fail(int err) {
  errno = err;
  return -1;
}

// The lines the player reads or drives; 26 is on the setting connector but never read.
constexpr int kUsedLines[] = {7, 17, 22, 23, 24, 25, 27};

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `text` to an existing sysfs file (truncated, for the plain files of fake trees). Result: 0,
// or -1 with errno set.
int write_sysfs(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n == static_cast<ssize_t>(text.size())) return 0;
  errno = n < 0 ? err : EIO;
  return -1;
}

// A player sysfs file standing for a line of the GPIO character device.
struct ChipFile {
  enum class Kind { Export, Value, Direction } kind;
  int line = -1;
  int flags = 0;
  off_t offset = 0;
};

class RealBoard final : public BoardBackend {
 public:
  bool reset(const Config& config, int* exit_status) override {
    std::lock_guard lock(mutex_);
    config_ = config;
    chip_.reset();
    chip_outputs_.clear();
    chip_files_.clear();
    real_export_.clear();
    real_mem_.clear();
    clock_mem_.clear();
    stats_.reset();
    if (config.board != Board::Real) {
      map_ = BoardMap{};
      return true;
    }
    map_ = probe_board(config.tree_root);
    if (map_.timer == BoardMap::Timer::Clock)
      fprintf(stderr, "io: system timer: monotonic clock page (%s)\n", map_.timer_why.c_str());
    std::string error;
    bool ok = map_.gpio == BoardMap::Gpio::CharDev ? claim_chip_lines(&error)
              : map_.gpio == BoardMap::Gpio::Sysfs ? export_sysfs_lines(&error)
                                                   : true;  // the player names the missing line itself
    if (!ok) {
      fprintf(stderr, "%s\n", error.c_str());
      if (exit_status) *exit_status = kExitBoardSetup;
    }
    return ok;
  }

  int open(const std::string& p, int flags, mode_t mode) override {
    std::lock_guard lock(mutex_);
    if (p.rfind(kGpioDir, 0) == 0 && map_.gpio == BoardMap::Gpio::CharDev) return open_chip_file(p, flags);
    if (p == kDevMem && map_.timer == BoardMap::Timer::Clock) return open_clock_page();
    const std::string host = under_root(map_gpio_path(map_, p));
    int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0 && p == kDevMem && (errno == EACCES || errno == EPERM)) {
      // No access to physical memory (not root, or a locked-down kernel): keep time from the clock.
      fprintf(stderr, "io: %s: %s; system timer: monotonic clock page\n", host.c_str(), strerror(errno));
      map_.timer = BoardMap::Timer::Clock;
      map_.timer_why = "no access to /dev/mem";
      return open_clock_page();
    }
    if (fd < 0) return -1;
    if (p == kGpioExport) real_export_.insert(fd);
    if (p == kDevMem) real_mem_.insert(fd);
    return fd;
  }

  ssize_t read(int fd, void* buf, size_t count) override {
    std::unique_lock lock(mutex_);
    ChipFile* f = chip_file(fd);
    if (!f) {
      lock.unlock();
      return ::read(fd, buf, count);
    }
    if ((f->flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
    if (f->kind == ChipFile::Kind::Export) return fail(EINVAL);
    if (f->kind == ChipFile::Kind::Value && f->line == 7) chip_->drain(7);  // reading acknowledges the edge
    std::string text = chip_text(*f);
    if (f->offset >= static_cast<off_t>(text.size())) return 0;
    size_t n = std::min(count, text.size() - static_cast<size_t>(f->offset));
    memcpy(buf, text.data() + f->offset, n);
    f->offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(int fd, const void* buf, size_t count) override {
    std::unique_lock lock(mutex_);
    std::string text(static_cast<const char*>(buf), std::min<size_t>(count, 16));
    ChipFile* f = chip_file(fd);
    if (!f) {
      std::optional<int> line = real_export_.count(fd) ? parse_export_text(text) : std::nullopt;
      // The player writes its own line number; the kernel numbers lines from the chip's base.
      const std::string mapped = line ? std::to_string(map_.gpio_base + *line) : std::string();
      lock.unlock();
      if (!line) return ::write(fd, buf, count);
      ssize_t n = ::write(fd, mapped.data(), mapped.size());
      return n < 0 ? n : static_cast<ssize_t>(count);
    }
    if ((f->flags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return write_chip_file(*f, text, count);
  }

  off_t lseek(int fd, off_t offset, int whence) override {
    std::unique_lock lock(mutex_);
    ChipFile* f = chip_file(fd);
    if (!f) {
      lock.unlock();
      return ::lseek(fd, offset, whence);
    }
    off_t size = static_cast<off_t>(chip_text(*f).size());
    off_t pos = whence == SEEK_SET   ? offset
                : whence == SEEK_CUR ? f->offset + offset
                : whence == SEEK_END ? size + offset
                                     : -1;
    if (pos < 0) return fail(EINVAL);
    f->offset = pos;
    return pos;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc = ::ioctl(fd, request, arg);
    auto* t = static_cast<struct spi_ioc_transfer*>(arg);
    if (request == SPI_IOC_MESSAGE(1) && rc >= static_cast<int>(kFrameSize) && t && t->rx_buf)
      stats_.count(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t->rx_buf)));
    return rc;
  }

  void ioctl_refused(int, unsigned long) override {}

  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      chip_files_.erase(fd);
      real_export_.erase(fd);
      real_mem_.erase(fd);
      clock_mem_.erase(fd);
    }
    return ::close(fd);
  }

  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    uint64_t phys = 0;
    {
      std::lock_guard lock(mutex_);
      if (clock_mem_.count(fd)) return timer_page_map(length, prot, offset);
      if (chip_files_.count(fd)) {
        errno = ENODEV;
        return MAP_FAILED;
      }
      if (real_mem_.count(fd) && offset == kTimerBlock && map_.timer == BoardMap::Timer::Soc) phys = map_.timer_phys;
    }
    if (phys == 0) return ::mmap(addr, length, prot, flags, fd, offset);
    // The SoC's timer block, wherever this SoC has it: a page-aligned mapping, plus the remainder
    // (pages may be 16K).
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t aligned = phys & ~(page - 1);
    size_t rem = static_cast<size_t>(phys - aligned);
    size_t len = (rem + length + page - 1) & ~(page - 1);
    void* p = ::mmap(addr, len, prot, flags, fd, static_cast<off_t>(aligned));
    return p == MAP_FAILED ? p : static_cast<uint8_t*>(p) + rem;
  }

  void poll_target(struct pollfd* p, bool* edge) override {
    std::lock_guard lock(mutex_);
    *edge = false;
    ChipFile* f = chip_file(p->fd);
    if (!f) {
      if (clock_mem_.count(p->fd)) p->events = 0;
      return;  // the kernel's own sysfs file signals its edges
    }
    if (f->kind == ChipFile::Kind::Value && f->line == 7 && chip_) {
      *edge = true;
      p->fd = chip_->edge_fd(7);
      p->events = POLLIN;
    } else {
      p->events = 0;
    }
  }

  int mount(const char* source, const char* target, const std::string& host_target, const char* fstype,
            unsigned long flags, const void* data) override {
    // The target is the player's own folder: made here, so the first mount has somewhere to go.
    if (!host_target.empty() && !is_dir(host_target)) ::mkdir(host_target.c_str(), 0755);
    const bool stick = std::string(source) == "/dev/sda1" && std::string(target) == "/vistrane";
    std::string root;
    {
      std::lock_guard lock(mutex_);
      root = config_.tree_root;
    }
    // A Pi booted from a USB disk has its boot partition there: never shown as the show's stick.
    const bool system_disk = stick && on_system_disk(root, source);
    int rc = system_disk ? fail(ENOENT) : ::mount(source, host_target.c_str(), fstype, flags, data);
    if (rc == 0 || !stick) return rc;
    const int err = errno;
    // Not the stick the player names: look for the removable disk it is.
    Stick found = find_stick(root);
    if (found.device.empty()) {
      errno = err;
      return -1;
    }
    vt::Status mounted = mount_stick(root, found, host_target, flags);
    if (mounted) return 0;
    std::lock_guard lock(mutex_);
    if (mounted.error() != last_stick_error_) {  // once per cause, not on every retry
      fprintf(stderr, "%s\n", mounted.error().c_str());
      last_stick_error_ = mounted.error();
    }
    errno = err;
    return -1;
  }

  bool stick_mounted() override { return false; }
  SpiStats spi_stats() override { return stats_.get(); }

  const BoardMap& map() { return map_; }

 private:
  std::string under_root(const std::string& path) const {
    const std::string& root = config_.tree_root;
    return root.empty() || root == "/" ? path : root + path;
  }

  // Line 7 with its rising edges, the LED as an output, the setting lines pulled up: all claimed
  // before the player starts, so a line another driver holds is named once, here.
  bool claim_chip_lines(std::string* error) {
    chip_ = gpio_chip_backend().open(map_.gpio_chip);
    if (!chip_) {
      *error = "io: " + map_.gpio_chip + ": " + strerror(errno) + "; check the service user's rights to it";
      return false;
    }
    map_.pull_ups = true;
    for (int line : kUsedLines) {
      int rc = line == 7 ? chip_->edge_fd(7) : line == 17 ? chip_->set(17, 0) : chip_->input(line, true);
      if (line == 17 && rc == 0) chip_outputs_.insert(17);
      if (rc == 0 && line != 7 && line != 17) map_.pull_ups = false;
      if (rc >= 0) continue;
      const int err = errno;
      if (err == EBUSY) {
        *error = held_line_message({line, chip_->consumer(line)});
      } else {
        *error = "io: " + map_.gpio_chip + " line " + std::to_string(line) + ": " + strerror(err);
      }
      chip_.reset();
      return false;
    }
    return true;
  }

  // Sysfs GPIO: every line the player uses is exported and configured here (nothing else on the
  // system does it): line 7 as an input with rising edges, the LED as an output, the setting lines
  // as inputs. Sysfs cannot set a pull-up; --board-check names the config.txt line for that.
  bool export_sysfs_lines(std::string* error) {
    map_.pull_ups = false;
    const std::string dir = under_root("/sys/class/gpio/");
    for (int line : kUsedLines) {
      const std::string gpio = dir + "gpio" + std::to_string(map_.gpio_base + line);
      if (!is_dir(gpio) && write_sysfs(dir + "export", std::to_string(map_.gpio_base + line)) != 0) {
        const int err = errno;
        if (!is_dir(gpio)) {
          *error = err == EBUSY ? held_line_message({line, sysfs_consumer(line)})
                                : "io: cannot export GPIO line " + std::to_string(line) + " (" + gpio +
                                      "): " + strerror(err) + "; run as root or a user in group gpio";
          return false;
        }
      }
      // In fake trees only the files a test made exist; a kernel always has all three.
      if (line == 7 && write_sysfs(gpio + "/edge", "rising") != 0 && errno != ENOENT) {
        *error = "io: cannot set rising edges on GPIO line 7 (" + gpio + "/edge): " + strerror(errno);
        return false;
      }
      if (write_sysfs(gpio + "/direction", line == 17 ? "low" : "in") != 0 && errno != ENOENT) {
        *error = "io: cannot set the direction of GPIO line " + std::to_string(line) + " (" + gpio +
                 "/direction): " + strerror(errno);
        return false;
      }
    }
    return true;
  }

  std::string sysfs_consumer(int line) const {
    for (const HeldLine& h : held_lines(map_, config_.tree_root))
      if (h.line == line) return h.consumer;
    return {};
  }

  int open_clock_page() {
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd >= 0) clock_mem_.insert(efd);
    return efd;
  }

  // The player's sysfs files on top of the GPIO character device: the same numbers (the chip's
  // own offsets), no exports needed, line 7's edges as poll readiness.
  int open_chip_file(const std::string& p, int flags) {
    if (!chip_) return fail(ENODEV);
    ChipFile f{};
    f.flags = flags;
    if (p == kGpioExport) {
      f.kind = ChipFile::Kind::Export;
    } else {
      auto g = parse_gpio_path(p);
      if (!g || !board_line(g->line)) return fail(ENOENT);
      if (g->file == "value")
        f.kind = ChipFile::Kind::Value;
      else if (g->file == "direction")
        f.kind = ChipFile::Kind::Direction;
      else
        return fail(ENOENT);
      f.line = g->line;
      // Edges count from the moment the ready line is opened, as with sysfs.
      if (f.kind == ChipFile::Kind::Value && f.line == 7 && chip_->edge_fd(7) < 0) return -1;
    }
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return -1;
    chip_files_[efd] = f;
    return efd;
  }

  ChipFile* chip_file(int fd) {
    auto it = chip_files_.find(fd);
    return it == chip_files_.end() ? nullptr : &it->second;
  }

  std::string chip_text(const ChipFile& f) {
    if (f.kind == ChipFile::Kind::Direction) return chip_outputs_.count(f.line) ? "out\n" : "in\n";
    if (f.kind != ChipFile::Kind::Value || !chip_) return {};
    int level = chip_->get(f.line);
    return level < 0 ? std::string() : level ? "1\n" : "0\n";
  }

  ssize_t write_chip_file(const ChipFile& f, const std::string& text, size_t count) {
    const auto done = static_cast<ssize_t>(count);
    auto drive = [&](int level) -> ssize_t {
      if (chip_->set(f.line, level) != 0) return -1;
      chip_outputs_.insert(f.line);
      return done;
    };
    switch (f.kind) {
      case ChipFile::Kind::Export: {  // lines need no export on the character device
        auto line = parse_export_text(text);
        return line && board_line(*line) ? done : fail(EINVAL);
      }
      case ChipFile::Kind::Direction:
        if (text == "in") return done;
        if (text == "high") return drive(1);
        if (text == "low" || text == "out") return drive(0);
        return fail(EINVAL);
      case ChipFile::Kind::Value:
        if (!chip_outputs_.count(f.line)) return fail(EPERM);
        if (text == "0" || text == "1") return drive(text == "1");
        return fail(EINVAL);
    }
    return fail(EINVAL);
  }

  std::mutex mutex_;
  Config config_;
  BoardMap map_;
  std::unique_ptr<GpioChip> chip_;  // the GPIO character device (BoardMap::Gpio::CharDev)
  std::set<int> chip_outputs_;      // its lines driven as outputs
  std::map<int, ChipFile> chip_files_;
  std::set<int> real_export_;  // "/sys/class/gpio/export": line numbers get the chip base
  std::set<int> real_mem_;     // "/dev/mem": the timer block's fixed address becomes the SoC's
  std::set<int> clock_mem_;    // "/dev/mem" standing for the clock page
  std::string last_stick_error_;
  SpiCounter stats_;
};

RealBoard& real() {
  static RealBoard* board = new RealBoard;
  return *board;
}

}  // namespace

BoardBackend& real_board() { return real(); }
const BoardMap& real_board_map() { return real().map(); }

}  // namespace io
