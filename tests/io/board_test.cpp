// The emulated board: sysfs GPIO, spidev, the timer page, the USB mount, path mapping, failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "harness.h"
#include "io/board.h"

namespace {

using namespace std::chrono_literals;

// Rewinds before reading, so one descriptor can be read again and again, as the LED and ready-line
// tests do. A single read of at most 15 bytes is enough for answers such as "0\n" or "out\n"; a
// failed read becomes "<error>", which matches no expected value.
std::string read_all(int fd) {
  char buf[16] = {};
  io::lseek(fd, 0, SEEK_SET);
  ssize_t n = io::read(fd, buf, sizeof buf - 1);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// Waits for POLLPRI alone, the event sysfs raises for a GPIO edge. A result of 0 means the time
// ran out; when the descriptor is ready the caller gets its revents mask to test.
int poll_ready(int fd, int timeout_ms) {
  struct pollfd p {
    fd, POLLPRI, 0
  };
  int n = io::poll(&p, 1, timeout_ms);
  return n <= 0 ? n : p.revents;
}

class Board : public testing::Test {
 protected:
  // Puts the board back to default settings before each test. Tests that need other levels,
  // failures or folders apply their own Config on top.
  void SetUp() override { io::reset_for_test(io::Config{}); }
};

TEST_F(Board, SysfsLinesExportAndSettingLevels) {
  io::Config c;
  c.gpio22 = 0;
  c.gpio27 = 0;
  io::reset_for_test(c);
  // Opens the file afresh on each call, so a line that gets exported later is noticed. Nothing is
  // closed when the open fails, which lets the caller check the errno that open left behind.
  auto value = [](int line) {
    int fd = io::open(("/sys/class/gpio/gpio" + std::to_string(line) + "/value").c_str(), O_RDONLY);
    std::string v = fd < 0 ? "<missing>" : read_all(fd);
    if (fd >= 0) io::close(fd);
    return v;
  };
  EXPECT_EQ(value(22), "0\n");
  EXPECT_EQ(value(23), "1\n");
  EXPECT_EQ(value(7), "0\n");
  // 25 and 27 appear once exported; exporting twice is refused, as sysfs does.
  EXPECT_EQ(value(27), "<missing>");
  EXPECT_EQ(errno, ENOENT);
  int ex = io::open("/sys/class/gpio/export", O_WRONLY);
  ASSERT_GE(ex, 0);
  EXPECT_EQ(io::write(ex, "27", 2), 2);
  EXPECT_EQ(io::write(ex, "27", 2), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(io::write(ex, "99", 2), -1);
  io::close(ex);
  // The level configured before the export shows up as soon as the line exists.
  EXPECT_EQ(value(27), "0\n");
  EXPECT_EQ(value(3), "<missing>");
  // Setting lines are inputs.
  int v22 = io::open("/sys/class/gpio/gpio22/value", O_RDWR);
  // The descriptor is open for writing, so the refusal comes from the line being an input and not
  // from the open mode.
  EXPECT_EQ(io::write(v22, "1", 1), -1);
  io::close(v22);
  // A read-only descriptor cannot be written.
  int v7 = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  EXPECT_EQ(io::write(v7, "1", 1), -1);
  EXPECT_EQ(errno, EBADF);
  io::close(v7);
}

TEST_F(Board, LedKeepsTheLevelWrittenToItsDirection) {
  int fd = io::open("/sys/class/gpio/gpio17/direction", O_RDWR);
  ASSERT_GE(fd, 0);
  // -1 stands for no level written yet, distinct from the levels 0 and 1.
  EXPECT_EQ(io::emu_led_level(), -1);
  EXPECT_EQ(io::write(fd, "high", 4), 4);
  EXPECT_EQ(io::emu_led_level(), 1);
  // The file reads back the direction, not the word written; the level is visible only through
  // emu_led_level.
  EXPECT_EQ(read_all(fd), "out\n");
  EXPECT_EQ(io::write(fd, "low", 3), 3);
  EXPECT_EQ(io::emu_led_level(), 0);
  EXPECT_EQ(io::write(fd, "sideways", 8), -1);
  // The refused "sideways" is not counted: only "high" and "low" are.
  EXPECT_EQ(io::emu_led_writes(), 2);
  io::close(fd);
}

TEST_F(Board, ReadyLineSignalsPriorityDataUntilRead) {
  int fd = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(poll_ready(fd, 0), 0) << "no pulse yet";
  io::emu_pulse();
  io::emu_pulse();  // pulses before the read merge
  int rev = poll_ready(fd, 1000);
  EXPECT_TRUE(rev & POLLPRI) << rev;
  EXPECT_EQ(read_all(fd), "0\n");
  EXPECT_EQ(poll_ready(fd, 0), 0) << "reading acknowledges the edge";
  // A poll that is already waiting wakes on the pulse.
  std::thread pulser([] { io::emu_pulse(); });
  // The thread may pulse before or after this poll starts. Both orders must end the wait, because
  // an edge stays pending until the value is read; the 20 seconds are only an upper limit.
  rev = poll_ready(fd, 20000);
  pulser.join();
  EXPECT_TRUE(rev & POLLPRI);
  io::close(fd);
}

TEST_F(Board, PollTimesOutAndMixesWithRealDescriptors) {
  int fd = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The byte is in the pipe before the poll, so the real descriptor is ready at once while the
  // emulated line has no edge.
  ASSERT_EQ(::write(pipefd[1], "x", 1), 1);
  struct pollfd p[2] = {{fd, POLLPRI, 0}, {pipefd[0], POLLIN, 0}};
  // The result counts ready entries, not events: one of the two here.
  EXPECT_EQ(io::poll(p, 2, 1000), 1);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_TRUE(p[1].revents & POLLIN);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  EXPECT_EQ(poll_ready(fd, 10), 0);
  io::close(fd);
}

TEST_F(Board, SpidevReturnsTheOfferedFrame) {
  int fd = io::open("/dev/spidev0.0", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t mode = SPI_MODE_3, bits = 8;
  uint32_t speed = 100000;
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);

  std::array<uint8_t, 16> ch{};
  // Values wrap at 256: channel 12 is 247 and channel 13 is 267 - 256 = 11. This gives every
  // channel a different byte, so swapped channels would show.
  for (int i = 0; i < 16; ++i) ch[i] = static_cast<uint8_t>(20 * i + 7);
  io::emu_offer_channels(ch);
  uint8_t tx[17] = {}, rx[20];
  // The buffer is three bytes longer than a frame and filled with a marker, so a write past byte
  // 16 can be seen.
  memset(rx, 0xEE, sizeof rx);
  struct spi_ioc_transfer tr {};
  tr.tx_buf = reinterpret_cast<uintptr_t>(tx);
  tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
  tr.len = 17;
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_MESSAGE(1), &tr), 17);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(rx[i], ch[i]);
    sum = static_cast<uint8_t>(sum + ch[i]);
  }
  // The checksum is the channel sum modulo 256. The channels add up to 2512 before wrapping, which
  // leaves 208.
  EXPECT_EQ(rx[16], sum);
  EXPECT_EQ(rx[17], 0xEE) << "a 17-byte transfer writes 17 bytes";

  // A frame with a wrong checksum stays wrong.
  io::Frame bad{};
  // All channels are zero, so the matching checksum would be 0; a 1 must reach the reader
  // unrepaired.
  bad[16] = 1;
  io::emu_offer_frame(bad);
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_MESSAGE(1), &tr), 17);
  EXPECT_EQ(rx[16], 1);
  EXPECT_EQ(io::emu_spi_transfers(), 2);

  // An empty transfer is refused, and so is reading the mode back, although setting it was
  // accepted above.
  tr.len = 0;
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_MESSAGE(1), &tr), -1);
  EXPECT_EQ(io::ioctl(fd, SPI_IOC_RD_MODE, &mode), -1);
  io::close(fd);
}

// A source may send once, before the player watches line 7: from the spidev's opening until the
// first transfer, the offered frame is signalled again; after it each pulse is an offer's own.
TEST_F(Board, UnfetchedOfferIsSignalledAgainUntilTheFirstTransfer) {
  int line7 = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  ASSERT_GE(line7, 0);
  auto acknowledge = [&] { return read_all(line7); };
  io::emu_offer_channels({});
  ASSERT_TRUE(poll_ready(line7, 20000) & POLLPRI);
  acknowledge();
  // The first edge has been acknowledged, so anything seen in these 400 ms would be a new signal.
  EXPECT_EQ(poll_ready(line7, 400), 0) << "no spidev open: nobody to fetch it yet";

  int spi = io::open("/dev/spidev0.0", O_RDWR);
  ASSERT_GE(spi, 0);
  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_TRUE(poll_ready(line7, 20000) & POLLPRI) << "repeat " << repeat;
    // Each round must clear its edge; otherwise one pending edge would satisfy both rounds without
    // any repeat.
    acknowledge();
  }
  uint8_t rx[17] = {};
  struct spi_ioc_transfer tr {};
  // tx_buf stays null, which spidev allows for a transfer that only receives.
  tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
  tr.len = 17;
  ASSERT_EQ(io::ioctl(spi, SPI_IOC_MESSAGE(1), &tr), 17);
  // A repeat may have been raised just before the transfer. Clearing it here keeps it from being
  // taken for a signal sent afterwards.
  acknowledge();
  EXPECT_EQ(poll_ready(line7, 400), 0) << "fetched: no more repeats";
  io::emu_offer_channels({});
  EXPECT_TRUE(poll_ready(line7, 20000) & POLLPRI);
  acknowledge();
  // This second offer is never fetched either, yet it is not repeated: the first transfer ended
  // the repeats for good.
  EXPECT_EQ(poll_ready(line7, 400), 0) << "after the first transfer an offer pulses once";
  io::close(spi);
  io::close(line7);
}

TEST_F(Board, MissingAndFailingDevices) {
  io::Config c;
  c.missing = {"/dev/spidev0.0", "/image/x.txt"};
  // Unlike a missing path, a failing one still opens; the error appears on use, as EIO from the
  // read and MAP_FAILED from the mapping.
  c.failing = {"/sys/class/gpio/gpio7/value", "/dev/mem"};
  io::reset_for_test(c);
  EXPECT_EQ(io::open("/dev/spidev0.0", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(io::fopen("/image/x.txt", "r"), nullptr);
  int fd = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  char b[4];
  EXPECT_EQ(io::read(fd, b, 4), -1);
  EXPECT_EQ(errno, EIO);
  io::close(fd);
  int mem = io::open("/dev/mem", O_RDWR);
  ASSERT_GE(mem, 0);
  EXPECT_EQ(io::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, io::kTimerBlock), MAP_FAILED);
  io::close(mem);
}

TEST_F(Board, TimerPageCountsMonotonicMicroseconds) {
  int mem = io::open("/dev/mem", O_RDWR | O_SYNC);
  ASSERT_GE(mem, 0);
  // A writable mapping is refused, and so is a read-only one at offset 0. The read-only mapping at
  // the timer's address is the one that succeeds.
  EXPECT_EQ(io::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0x3F003000), MAP_FAILED);
  EXPECT_EQ(io::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, 0), MAP_FAILED);
  void* page = io::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, 0x3F003000);
  // The mapping outlives its descriptor, so the counter is read below with /dev/mem already
  // closed.
  io::close(mem);
  ASSERT_NE(page, MAP_FAILED);
  // The counter starts 4 bytes into the page, low word first. It is volatile because the page
  // changes behind the compiler's back, and each call must load it again.
  auto* words = reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(page) + 4);
  // With a high word of 1 and a low word of 5 this gives 4294967296 + 5 = 4294967301.
  auto counter = [&] { return (static_cast<uint64_t>(words[1]) << 32) | words[0]; };
  auto mono = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  };
  // The counter is read before the clock, so it can lag behind the clock but must not be ahead of
  // it.
  uint64_t first = counter();
  uint64_t now = mono();
  EXPECT_LE(first, now);
  EXPECT_LT(now - first, 500000u) << "within a refresh period, allowing for a loaded machine";
  // Shows that the page keeps being refreshed, not filled once when mapped.
  EXPECT_TRUE(vt::test::wait_until([&] { return counter() >= first + 3 * io::kTimerPeriodUs; }, 20s));
  EXPECT_EQ(io::munmap(page, 4096), 0);
}

TEST_F(Board, UsbMountAndPathMapping) {
  vt::test::TempDir dir;
  io::Config c;
  c.root = dir.path();
  // This folder does not exist yet. Configuring still succeeds, and its absence plays the part of
  // an unplugged stick.
  c.usb = dir / "stick";
  ASSERT_TRUE(io::configure(c));
  dir.write_file("image/001_a.jpg", "x");
  dir.write_file("mnt/BOOT/v.png", "x");
  EXPECT_EQ(io::host_path("/image/001_a.jpg"), dir / "image/001_a.jpg");
  EXPECT_EQ(io::host_path("/mnt/BOOT/v.png"), dir / "mnt/BOOT/v.png");
  EXPECT_EQ(io::host_path("/imagery"), "/imagery") << "only whole path components map";
  FILE* f = io::fopen("/image/001_a.jpg", "r");
  EXPECT_NE(f, nullptr);
  if (f) fclose(f);

  constexpr unsigned long flags = MS_NOATIME | MS_NOSUID | MS_NODEV | MS_NOEXEC;
  EXPECT_EQ(io::opendir("/vistrane/001"), nullptr) << "nothing there before the mount";
  EXPECT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", flags, ""), -1) << "no stick yet";
  EXPECT_FALSE(io::emu_mounted());
  // Writing the file creates the folder too, which plugs the stick in. It still has to be mounted,
  // and only under the name /dev/sda1.
  dir.write_file("stick/001/001_clip.h264", "x");
  EXPECT_EQ(io::mount("/dev/sda2", "/vistrane", "vfat", flags, ""), -1);
  EXPECT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", flags, ""), 0);
  EXPECT_TRUE(io::emu_mounted());
  EXPECT_EQ(io::emu_mount_flags(), flags);
  EXPECT_EQ(io::mount("/dev/sda1", "/vistrane", "vfat", flags, ""), -1);
  EXPECT_EQ(errno, EBUSY);
  DIR* d = io::opendir("/vistrane/001");
  ASSERT_NE(d, nullptr);
  int files = 0;
  // Skipping names that start with a dot leaves out "." and "..", so only the clip is counted.
  while (struct dirent* e = io::readdir(d))
    if (e->d_name[0] != '.') ++files;
  io::closedir(d);
  EXPECT_EQ(files, 1);
  // Mapping only translates the path; this file was never created.
  EXPECT_EQ(io::host_path("/vistrane/percent_console.txt"), dir / "stick/percent_console.txt");
  // Mapped paths never climb out of their folder.
  EXPECT_EQ(io::host_path("/vistrane/../secret"), "");
  // Refused although it would resolve to /image itself: a ".." component is enough, and the empty
  // string is the refusal.
  EXPECT_EQ(io::host_path("/image/png/.."), "");
  EXPECT_EQ(io::opendir("/vistrane/001/../.."), nullptr);
  // A name that merely begins with two dots is an ordinary file name.
  EXPECT_EQ(io::host_path("/image/..x"), dir / "image/..x");
}

TEST_F(Board, ConfigureRefusesUnusableSettings) {
  io::Config c;
  c.root = "/nonexistent/vistrane-root";
  EXPECT_FALSE(io::configure(c));
  io::Config lines;
  // A line's level is 0 or 1, so 2 is refused.
  lines.gpio23 = 2;
  EXPECT_FALSE(io::configure(lines));
}

// ---- raw: frame source

struct RawClient {
  // A datagram socket keeps message boundaries, so each send arrives as one candidate frame with
  // its own length.
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string path;
  ~RawClient() { ::close(sock); }
  ssize_t send(const void* data, size_t n) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    return ::sendto(sock, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

TEST_F(Board, RawSourceOffersFramesAsTheyCome) {
  vt::test::TempDir dir;
  std::string path = dir / "dmx.sock";
  dir.write_file("dmx.sock", "");  // not a socket: refused
  std::string error;
  EXPECT_EQ(io::start_raw_source(path, &error), nullptr);
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  unlink(path.c_str());

  auto first = io::start_raw_source(path, &error);
  ASSERT_NE(first, nullptr) << error;
  // Destroying the source must free the path, or the second start on it would fail.
  first.reset();
  auto source = io::start_raw_source(path, &error);  // the same path again
  ASSERT_NE(source, nullptr) << error;

  int line7 = io::open("/sys/class/gpio/gpio7/value", O_RDONLY);
  int spi = io::open("/dev/spidev0.0", O_RDWR);
  RawClient client{.path = path};
  testing::internal::CaptureStderr();
  uint8_t wrong[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(client.send(wrong, sizeof wrong), 5);
  io::Frame frame{};
  // The bytes run from 1 to 17. Channels 1 to 16 add up to 136, so the last byte, 17, is not their
  // checksum.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 1);  // bad checksum, kept
  ASSERT_EQ(client.send(frame.data(), frame.size()), 17);
  EXPECT_TRUE(poll_ready(line7, 20000) & POLLPRI);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("raw: refused a datagram of 5 bytes"), std::string::npos) << err;

  uint8_t rx[17] = {};
  struct spi_ioc_transfer tr {};
  tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
  tr.len = 17;
  ASSERT_EQ(io::ioctl(spi, SPI_IOC_MESSAGE(1), &tr), 17);
  EXPECT_EQ(0, memcmp(rx, frame.data(), 17));
  io::close(line7);
  io::close(spi);
  source.reset();
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket goes with its source";
}

}  // namespace
