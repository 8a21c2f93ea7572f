// The emulated board: an in-process model of the interface board's sysfs GPIO lines, spidev,
// system timer page and USB stick.
//
// Every emulated descriptor is backed by a real eventfd, so its number never collides with a real
// descriptor and poll() on it really waits: line 7's value descriptors are signalled on each
// ready pulse and drained when the value is read, as sysfs does on an edge.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "io/board_backend.h"
#include "io/gpio_path.h"
#include "timer_page.h"

namespace io {

namespace {

enum class Kind { GpioExport, GpioValue, GpioDirection, Spi, Mem };

struct EmuFile {
  Kind kind;
  int line = -1;
  int flags = 0;
  off_t offset = 0;
};

int fail(int err) {
  errno = err;
  return -1;
}

void drain(int efd) {
  uint64_t v;
  while (::read(efd, &v, sizeof v) > 0) {
  }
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

// A pulse that comes before the player's GPIO thread watches line 7, or before its SPI thread has
// cleared the ready flag, is lost; on the board the console's next DMX frame follows within
// milliseconds, but a source here may send only once. So from the moment the spidev is open
// until the player's first transfer, an offered frame is signalled again every kRepeatUnfetched.
// After that first transfer every pulse is the source's own.
constexpr auto kRepeatUnfetched = std::chrono::milliseconds(100);

class EmulatedBoard final : public BoardBackend {
 public:
  bool reset(const Config& config, int*) override {
    std::lock_guard lock(mutex_);
    config_ = config;
    std::fill(std::begin(exported_), std::end(exported_), false);
    // Exported by the board's start-up scripts; 25 and 27 are exported by the player itself.
    for (int l : {7, 17, 22, 23, 24}) exported_[l] = true;
    frame_ = Frame{};
    mounted_ = false;
    mount_flags_ = 0;
    led_level_ = -1;
    led_writes_ = 0;
    spi_transfers_ = 0;
    offered_ = false;
    fetched_ = false;
    stats_.reset();
    return true;
  }

  int open(const std::string& p, int flags, mode_t) override {
    EmuFile f{};
    f.flags = flags;
    std::lock_guard lock(mutex_);
    if (p == kSpiDev) {
      f.kind = Kind::Spi;
      offer_wait_.notify_all();  // the repeater looks once this lock is released, after the insert
    } else if (p == kDevMem) {
      f.kind = Kind::Mem;
    } else if (p == kGpioExport) {
      f.kind = Kind::GpioExport;
    } else {
      auto g = parse_gpio_path(p);
      if (!g || !board_line(g->line) || !exported_[g->line]) return fail(ENOENT);
      if (g->file == "value")
        f.kind = Kind::GpioValue;
      else if (g->file == "direction")
        f.kind = Kind::GpioDirection;
      else
        return fail(ENOENT);
      f.line = g->line;
    }
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return -1;
    files_[efd] = f;
    return efd;
  }

  ssize_t read(int fd, void* buf, size_t count) override {
    std::lock_guard lock(mutex_);
    EmuFile* e = find(fd);
    if (!e) return fail(EBADF);
    if ((e->flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
    if (e->kind != Kind::GpioValue && e->kind != Kind::GpioDirection) return fail(EINVAL);
    if (e->kind == Kind::GpioValue && e->line == 7) drain(fd);  // reading the value acknowledges the edge
    std::string text = file_text(*e);
    if (e->offset >= static_cast<off_t>(text.size())) return 0;
    size_t n = std::min(count, text.size() - static_cast<size_t>(e->offset));
    memcpy(buf, text.data() + e->offset, n);
    e->offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(int fd, const void* buf, size_t count) override {
    std::lock_guard lock(mutex_);
    EmuFile* e = find(fd);
    if (!e) return fail(EBADF);
    if ((e->flags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
    std::string text(static_cast<const char*>(buf), std::min<size_t>(count, 16));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    const auto done = static_cast<ssize_t>(count);
    switch (e->kind) {
      case Kind::GpioExport: {
        auto line = parse_export_text(text);
        if (!line || !board_line(*line)) return fail(EINVAL);
        if (exported_[*line]) return fail(EBUSY);
        exported_[*line] = true;
        return done;
      }
      case Kind::GpioDirection:
        if (text != "in" && text != "out" && text != "high" && text != "low") return fail(EINVAL);
        if (e->line == 17 && text != "in") {
          led_level_ = text == "high" ? 1 : 0;
          ++led_writes_;
        }
        return done;
      case Kind::GpioValue:
        if (e->line != 17) return fail(EPERM);  // inputs
        if (text != "0" && text != "1") return fail(EINVAL);
        led_level_ = text == "1";
        ++led_writes_;
        return done;
      default: return fail(EINVAL);
    }
  }

  off_t lseek(int fd, off_t offset, int whence) override {
    std::lock_guard lock(mutex_);
    EmuFile* e = find(fd);
    if (!e) return fail(EBADF);
    off_t size = static_cast<off_t>(file_text(*e).size());
    off_t pos = whence == SEEK_SET   ? offset
                : whence == SEEK_CUR ? e->offset + offset
                : whence == SEEK_END ? size + offset
                                     : -1;
    if (pos < 0) return fail(EINVAL);
    e->offset = pos;
    return pos;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mutex_);
    EmuFile* e = find(fd);
    if (!e || e->kind != Kind::Spi) return fail(ENOTTY);
    if (request == SPI_IOC_MESSAGE(1)) fetched_ = true;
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
          memcpy(rx, frame_.data(), n);
          if (t->len > n) memset(rx + n, 0, t->len - n);
          if (n == kFrameSize) stats_.count(rx);
        }
        ++spi_transfers_;
        return static_cast<int>(t->len);
      }
      default: return fail(EINVAL);
    }
  }

  // A transfer asked for counts as the first fetch whether or not it fails.
  void ioctl_refused(int fd, unsigned long request) override {
    std::lock_guard lock(mutex_);
    EmuFile* e = find(fd);
    if (e && e->kind == Kind::Spi && request == SPI_IOC_MESSAGE(1)) fetched_ = true;
  }

  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      files_.erase(fd);
    }
    return ::close(fd);
  }

  void* mmap(void*, size_t length, int prot, int, int fd, off_t offset) override {
    Kind kind;
    {
      std::lock_guard lock(mutex_);
      EmuFile* e = find(fd);
      if (!e) {
        errno = EBADF;
        return MAP_FAILED;
      }
      kind = e->kind;
    }
    if (kind != Kind::Mem) {
      errno = ENODEV;
      return MAP_FAILED;
    }
    return timer_page_map(length, prot, offset);
  }

  void poll_target(struct pollfd* p, bool* edge) override {
    std::lock_guard lock(mutex_);
    EmuFile* e = find(p->fd);
    *edge = e && e->kind == Kind::GpioValue && e->line == 7;
    p->events = *edge ? POLLIN : 0;  // other emulated files never signal
  }

  int mount(const char* source, const char* target, const std::string&, const char* fstype, unsigned long flags,
            const void*) override {
    std::lock_guard lock(mutex_);
    if (std::string(source) != "/dev/sda1" || std::string(target) != "/vistrane") return fail(ENOENT);
    if (fstype && std::string(fstype) != "vfat") return fail(ENODEV);
    if (mounted_) return fail(EBUSY);
    struct stat st;
    if (config_.usb.empty() || ::stat(config_.usb.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ENOENT);
    mounted_ = true;
    mount_flags_ = flags;
    if (config_.trace)
      fprintf(stderr, "trace: mount %s on %s (%s) flags%s\n", source, target, fstype ? fstype : "",
              flag_names(flags).c_str());
    return 0;
  }

  bool stick_mounted() override {
    std::lock_guard lock(mutex_);
    return mounted_;
  }

  SpiStats spi_stats() override { return stats_.get(); }

  // ---- The interface board's side (frame sources, tests).

  void offer(const Frame& frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
    signal_line7();
    offered_ = true;
    if (!repeater_started_) {
      // Lives as long as the process, as the board does.
      std::thread([this] { repeat_unfetched(); }).detach();
      repeater_started_ = true;
    }
    offer_wait_.notify_all();
  }

  void pulse() {
    std::lock_guard lock(mutex_);
    signal_line7();
  }

  // What the player did to the board so far.
  struct Observed {
    int led_level, led_writes, spi_transfers;
    bool mounted;
    unsigned long mount_flags;
  };
  Observed observed() {
    std::lock_guard lock(mutex_);
    return {led_level_, led_writes_, spi_transfers_, mounted_, mount_flags_};
  }

 private:
  EmuFile* find(int fd) {
    auto it = files_.find(fd);
    return it == files_.end() ? nullptr : &it->second;
  }

  int setting_level(int line) const {
    switch (line) {
      case 22: return config_.gpio22;
      case 23: return config_.gpio23;
      case 24: return config_.gpio24;
      case 25: return config_.gpio25;
      case 27: return config_.gpio27;
      default: return 1;
    }
  }

  std::string file_text(const EmuFile& f) const {
    switch (f.kind) {
      case Kind::GpioValue:
        if (f.line == 7) return "0\n";
        if (f.line == 17) return led_level_ == 1 ? "1\n" : "0\n";
        return setting_level(f.line) ? "1\n" : "0\n";
      case Kind::GpioDirection: return f.line == 17 && led_level_ >= 0 ? "out\n" : "in\n";
      default: return {};
    }
  }

  void signal_line7() {
    uint64_t one = 1;
    for (auto& [fd, f] : files_)
      if (f.kind == Kind::GpioValue && f.line == 7) (void)!::write(fd, &one, sizeof one);
  }

  bool awaiting_first_fetch() const {
    if (!offered_ || fetched_) return false;
    for (const auto& [fd, f] : files_)
      if (f.kind == Kind::Spi) return true;
    return false;
  }

  // The repeater's thread: waits for an offer with the spidev open, then for the deadline.
  [[noreturn]] void repeat_unfetched() {
    std::unique_lock lock(mutex_);
    for (;;) {
      offer_wait_.wait(lock, [&] { return awaiting_first_fetch(); });
      if (!offer_wait_.wait_for(lock, kRepeatUnfetched, [&] { return !awaiting_first_fetch(); })) signal_line7();
    }
  }

  std::mutex mutex_;
  Config config_;
  std::map<int, EmuFile> files_;  // keyed by their eventfd
  bool exported_[32] = {};
  Frame frame_{};
  int led_level_ = -1;
  int led_writes_ = 0;
  int spi_transfers_ = 0;
  bool mounted_ = false;
  unsigned long mount_flags_ = 0;
  // A frame has been offered, and no transfer has been asked of the spidev since the last reset:
  // until the first one the board signals the frame again (repeat_unfetched).
  bool offered_ = false;
  bool fetched_ = false;
  bool repeater_started_ = false;
  std::condition_variable offer_wait_;  // with `mutex_`: an offer or an open spidev
  SpiCounter stats_;
};

EmulatedBoard& emu() {
  static EmulatedBoard* board = new EmulatedBoard;
  return *board;
}

}  // namespace

BoardBackend& emulated_board() { return emu(); }

void emu_offer_frame(const Frame& frame) { emu().offer(frame); }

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

void emu_pulse() { emu().pulse(); }
int emu_led_level() { return emu().observed().led_level; }
int emu_led_writes() { return emu().observed().led_writes; }
bool emu_mounted() { return emu().observed().mounted; }
unsigned long emu_mount_flags() { return emu().observed().mount_flags; }
int emu_spi_transfers() { return emu().observed().spi_transfers; }

}  // namespace io
