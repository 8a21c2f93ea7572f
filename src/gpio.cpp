// GPIO lines: the setting lines, the interface board's frame-ready line and the status LED.
#include "gpio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "defines.h"
#include "io/board.h"

namespace {

constexpr int GPIO_FN_MAXLEN = 64;
constexpr int RDBUF_LEN = 5;
// "high" with its terminator fills these 5 bytes exactly.
constexpr int WRBUF_LEN = 5;
constexpr int POLL_TIMEOUT = 1000;
constexpr int VALUE_MAX = 32;
constexpr int BUFFER_MAX = 3;

char fn[GPIO_FN_MAXLEN];
char fn2[GPIO_FN_MAXLEN];
// GPIO_init() opens both descriptors and GPIO_thread() uses them, so the thread may start only
// after a successful init.
int fd = -1;
int fd2 = -1;
struct pollfd pfd;
char rdbuf[RDBUF_LEN];
char wrbuf[WRBUF_LEN];
int len = 0;
int ret = 0;
int32_t ledstat = 0;

// Exports a setting line and makes it an input. Result 0, -1 when its direction file won't open.
int set_input(int pin, const char* path) {
  // The export result is not checked, because a line that is already exported will do; opening the
  // direction file decides.
  GPIO_Export(pin);
  int dfd = io::open(path, O_WRONLY);
  if (dfd == -1) {
    printf("Failed to set in direction for GPIO %d\n", pin);
    return -1;
  }
  io::write(dfd, "in", 2);
  io::close(dfd);
  return 0;
}

}  // namespace

int GPIO_Read(int pin) {
  char path[VALUE_MAX];
  // Room for the terminator: at most 2 bytes go into the 3-byte buffer.
  char value_str[3];
  snprintf(path, VALUE_MAX, "/sys/class/gpio/gpio%d/value", pin);
  int vfd = io::open(path, O_RDONLY);
  if (vfd == -1) {
    printf("Failed to open gpio value for reading!\n");
    return -1;
  }
  ssize_t n = io::read(vfd, value_str, sizeof value_str - 1);
  if (n == -1) {
    printf("Failed to read value!\n");
    io::close(vfd);
    return -1;
  }
  // n is at most 2, so the terminator stays inside the buffer; "1\n" becomes 1.
  value_str[n] = '\0';
  io::close(vfd);
  return atoi(value_str);
}

int GPIO_Export(int pin) {
  char buffer[BUFFER_MAX];
  int efd = io::open("/sys/class/gpio/export", O_WRONLY);
  if (efd == -1) {
    printf("Failed to open GPIO %d for export\n", pin);
    return -1;
  }
  int bytes_written = snprintf(buffer, BUFFER_MAX, "%d", pin);
  // snprintf returns the length it wanted to write, which can exceed what the buffer holds, so the
  // count is capped at the two characters stored.
  if (bytes_written > BUFFER_MAX - 1) bytes_written = BUFFER_MAX - 1;
  io::write(efd, buffer, bytes_written);  // already exported is fine
  io::close(efd);
  return 0;
}

int GPIO_init() {
  memset(rdbuf, 0, sizeof rdbuf);
  memset(fn, 0, sizeof fn);
  memset(fn2, 0, sizeof fn2);
  strcpy(wrbuf, "low");

  snprintf(fn, GPIO_FN_MAXLEN - 1, "/sys/class/gpio/gpio%d/value", 7);
  fd = io::open(fn, O_RDONLY);
  if (fd < 0) {
    perror(fn);
    return 2;
  }
  snprintf(fn2, GPIO_FN_MAXLEN - 1, "/sys/class/gpio/gpio%d/direction", 17);
  fd2 = io::open(fn2, O_RDWR);
  if (fd2 < 0) {
    perror(fn2);
    return 2;
  }
  pfd.fd = fd;
  pfd.events = POLLPRI;

  // Reading the value once consumes a change that is already pending, so the first poll waits for
  // a new one.
  ret = static_cast<int>(io::read(fd, rdbuf, RDBUF_LEN - 1));
  if (ret < 0) {
    perror("read()");
    return 4;
  }

  // The three lines are active low and form a binary code: 22 and 24 low with 23 high gives 1 + 4
  // = 5, RES_OPT1. A failed read returns -1 and adds nothing, like a high line.
  resolution_val = 0;
  if (GPIO_Read(22) == 0) {
    printf("GPIO_22 = 0\n");
    resolution_val += 1;
  }
  if (GPIO_Read(23) == 0) {
    printf("GPIO_23 = 0\n");
    resolution_val += 2;
  }
  if (GPIO_Read(24) == 0) {
    printf("GPIO_24 = 0\n");
    resolution_val += 4;
  }

  if (set_input(25, "/sys/class/gpio/gpio25/direction") != 0) return -1;
  if (set_input(27, "/sys/class/gpio/gpio27/direction") != 0) return -1;

  // Counts from 1 to 4: 25 high and 27 low gives 1 + 2 = 3.
  profile_val = 1;
  if (GPIO_Read(25) == 0) {
    printf("GPIO_25 = 0\n");
    profile_val += 1;
  }
  if (GPIO_Read(27) == 0) {
    printf("GPIO_27 = 0\n");
    profile_val += 2;
  }
  return 0;
}

void* GPIO_thread(void* threadid) {
  for (;;) {
    memset(rdbuf, 0, sizeof rdbuf);
    // The previous read moved the offset past the value; without the rewind the read after the
    // poll would find no data.
    io::lseek(fd, 0, SEEK_SET);
    ret = io::poll(&pfd, 1, POLL_TIMEOUT);
    if (ret < 0 && errno == EINTR) continue;  // a signal is not a failure of the line
    if (ret < 0) {
      printf("poll()");
      io::close(fd);
      return reinterpret_cast<void*>(3);
    }
    // No pulse within a second is not an error, so the wait starts again.
    if (ret == 0) {
      printf("timeout\n");
      continue;
    }
    do {
      ret = static_cast<int>(io::read(fd, rdbuf, RDBUF_LEN - 1));
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
      printf("read()");
      return reinterpret_cast<void*>(4);
    }
    // While led_flag is 0 each pulse writes "high", so the line stays high; otherwise the pulses
    // alternate between high and low.
    if (led_flag == 0) ledstat = 0;
    if (ledstat == 0) {
      strcpy(wrbuf, "high");
      len = 4;
      ledstat = 1;
    } else {
      strcpy(wrbuf, "low");
      len = 3;
      ledstat = 0;
    }
    // Writing a level to the direction file makes the line an output at that level; len leaves out
    // the terminator.
    ret = static_cast<int>(io::write(fd2, wrbuf, len));
    pthread_mutex_lock(&spi_mutex);
    // This is a flag and not a count, so pulses arriving before the SPI thread clears it merge
    // into one.
    SPI_flag = 1;
    pthread_mutex_unlock(&spi_mutex);
  }
}
