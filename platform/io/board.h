// Board I/O boundary: every call the player makes on the board's fixed paths and devices.
//
// The calls have the shape of the Linux calls they stand for and the same results (-1 and errno
// on failure, null pointers for the stream calls). On the real board they pass straight to Linux;
// on the emulated board they reach an in-process model of the board (sysfs GPIO, spidev, the
// system timer page, the USB mount) and `--root` maps the player's absolute paths.
//
// Threads: all calls are thread-safe. configure() is called once, on the main thread, before any
// other call; tests may call reset_for_test() between cases while no player thread runs.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace io {

enum class Board { Real, Emulated };

struct Config {
  Board board = Board::Emulated;
  std::string root;  // "" : paths are used as they are
  std::string usb;   // folder that appears as the stick's contents once mounted ("" : no stick)
  // Setting lines as read (active low: 0 sets the bit). Index by GPIO number.
  int gpio22 = 1, gpio23 = 1, gpio24 = 1, gpio25 = 1, gpio27 = 1;
  // Emulated paths or devices that are missing (open fails with ENOENT), e.g.
  // "/sys/class/gpio/gpio23/value", "/dev/spidev0.0", "/dev/mem".
  std::set<std::string> missing;
  // Emulated paths or devices whose reads, writes or ioctls fail with EIO.
  std::set<std::string> failing;
  // Real board: the folder the kernel's files (/sys, /proc/device-tree, /dev) are read under; "" is
  // the running system. Tests point it at fake trees.
  std::string tree_root;
  // Emulated board (network DMX) on a Pi without --usb: the stick is the machine's own removable
  // disk, mounted as the real board mounts it.
  bool real_stick = false;
  // Test hook: each mount the emulated board accepts is described on stderr as
  // "trace: mount SOURCE on TARGET (FSTYPE) flags NAME ..." (flags in a fixed order).
  bool trace = false;
};

// The exit status for a board that cannot be set up as configured (a line another driver holds,
// a GPIO device the user may not open): EX_CONFIG, which the service lists in
// RestartPreventExitStatus= so that systemd does not restart into the same failure.
constexpr int kExitBoardSetup = 78;

// Result: false with a line on stderr for a configuration that cannot be used; `*exit_status`
// (when given) is then the status to exit with: 2 for bad settings, kExitBoardSetup for a real
// board whose lines cannot be claimed.
bool configure(const Config& config, int* exit_status = nullptr);
const Config& config();
void reset_for_test(const Config& config);

// Real board: what the running kernel offers and how the player's board paths map onto it (read at
// configure()). Meaningless on the emulated board.
struct BoardMap;
const BoardMap& board_map();

// Maps a player path to the host path it stands for (the --root and USB mapping).
std::string host_path(const std::string& player_path);

int open(const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
off_t lseek(int fd, off_t offset, int whence);
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
int ioctl(int fd, unsigned long request, void* arg);
int close(int fd);
int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
DIR* opendir(const char* path);
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);
// In read mode ("r", "rb"; no "+"), only a regular file is opened: a FIFO, device, socket or
// folder is refused (EINVAL, EISDIR) without blocking. Symlinks are followed anywhere in trees the
// operator made (--usb, --root); in the board's own folders (the stick the real board mounts for
// /vistrane/..., /image/... and /mnt/BOOT/... without --root) a file they take out of that folder
// is refused (EACCES). An entry that exists but is refused (and a loop or dangling link) gets one
// line on stderr saying why. The stream blocks as usual for reads. Other modes open as fopen
// does. Result: null with errno set on failure.
FILE* fopen(const char* path, const char* mode);

// ---- The emulated interface board (frame sources feed it).

constexpr size_t kFrameSize = 17;
using Frame = std::array<uint8_t, kFrameSize>;

// Makes `frame` the block the next SPI transfer returns (checksum as given) and pulses line 7.
// Until the first transfer after configure() (or reset_for_test), the board pulses line 7 again
// every 100 ms while the spidev is open, from a thread of its own: a pulse that comes before the
// player watches the line or clears its ready flag would otherwise leave a source that sends once
// unheard. After that first transfer each pulse is an offer's own.
void emu_offer_frame(const Frame& frame);
// Builds the frame for 16 channel values (checksum computed) and offers it.
void emu_offer_channels(const std::array<uint8_t, 16>& channels);
// Level last written to the LED line (GPIO 17): 1 high, 0 low, -1 never written.
int emu_led_level();
// Number of LED writes so far.
int emu_led_writes();
// True once the emulated stick is mounted.
bool emu_mounted();
// Flags of the last mount(2) call the emulated board accepted (0 before any).
unsigned long emu_mount_flags();
// Pulses line 7 without changing the offered frame (pulses before a fetch merge, as on the board).
void emu_pulse();
// Number of SPI_IOC_MESSAGE transfers the emulated spidev has served.
int emu_spi_transfers();

// What the SPI device handed to the player so far (emulated or real board), for the show monitor.
// Any thread; a copy.
struct SpiStats {
  uint64_t transfers = 0;                             // 17-byte frames fetched
  uint64_t bad_checksums = 0;                         // of those, frames whose byte 16 is not the sum of bytes 0-15
  Frame last{};                                       // the frame fetched last
  std::chrono::steady_clock::time_point last_time{};  // when (epoch: none yet)
};
SpiStats spi_stats();

// Where the player maps the board's system timer block through /dev/mem (its physical address on
// the board), and the byte offset of the free-running microsecond counter in it (low word, then
// high word).
inline constexpr off_t kTimerBlock = 0x3F003000;
inline constexpr size_t kTimerCounterOffset = 4;

// The emulated system timer page is refreshed by a platform thread every kTimerPeriodUs
// microseconds (absolute deadlines); the counter is exact at each refresh.
constexpr int kTimerPeriodUs = 1000;

// ---- Frame sources of the emulated board.

// A running frame source; destroying it stops its thread and releases its socket.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
};

// `raw:PATH`: creates a Unix datagram socket at `path` (a stale socket there is replaced); each
// 17-byte datagram is offered as it is (emu_offer_frame), other sizes are refused with a line on
// stderr. Its thread waits in poll. Result: null with `error` set when the socket cannot be made.
std::unique_ptr<FrameSource> start_raw_source(const std::string& path, std::string* error);

}  // namespace io
