// DMX frame reception: fetches the interface board's frame over spidev and decodes it.
#include "spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "defines.h"
#include "io/board.h"

// Waits for SPI_flag, fetches one frame from the board for each request it sees and turns it into
// the shared show controls. SPI_thread sets up the device and receives into spiresp; SPI_update
// then checks the sum and publishes the fields under dmx_mutex. A frame with a wrong sum changes
// no control. spi_mutex covers the flag alone, so decoding follows the transfer on the same
// thread.
uint8_t spiresp[20];

namespace {

const char* const kDevice = "/dev/spidev0.0";
constexpr uint8_t kMode = SPI_MODE_3;
constexpr uint8_t kBits = 8;
constexpr uint32_t kSpeed = 100000;

uint8_t spitx[FRAMESIZE];  // what we clock out; the board ignores it
struct spi_ioc_transfer tr;
// Stays -1 until the device is open; fail() closes it only from then on.
int spi_fd = -1;

uint32_t goodsum = 0;
uint32_t badsum = 0;
uint8_t sumchk = 0;

// DMX level 0..255 as a console percentage 0..100, rounded to nearest.
struct ConvertTable {
  uint8_t v[256];
  constexpr ConvertTable() : v() {
    // Adding half the divisor rounds to nearest: 128 gives 25855 / 510 = 50, and 254 gives 51055 /
    // 510 = 100.
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>((i * 200 + 255) / 510);
  }
};
constexpr ConvertTable convert_table;
// SPI_update compares with exactly 99 and 100, so the top of the table must keep these steps.
static_assert(convert_table.v[252] == 99 && convert_table.v[253] == 99 && convert_table.v[254] == 100 &&
              convert_table.v[255] == 100 && convert_table.v[128] == 50 && convert_table.v[13] == 5);

// Ends the whole process, not just this thread. `format` must take exactly one string.
[[noreturn]] void fail(const char* format, const char* detail) {
  fprintf(stderr, format, detail);
  if (spi_fd >= 0) io::close(spi_fd);
  exit(0);
}

}  // namespace

void* SPI_thread(void* arg) {
  spi_fd = io::open(kDevice, O_RDWR);
  if (spi_fd < 0) {
    fprintf(stderr, "ERROR: open() for %s failed, %s\n", kDevice, strerror(errno));
    exit(0);
  }
  uint8_t mode = kMode;
  if (io::ioctl(spi_fd, SPI_IOC_WR_MODE, &mode) < 0)
    fail("ERROR: ioctl() for SPI_IOC_WR_MODE failed, %s\n", strerror(errno));
  uint8_t bits = kBits;
  if (io::ioctl(spi_fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0)
    fail("ERROR: ioctl() for SPI_IOC_WR_BITS_PER_WORD failed, %s\n", strerror(errno));
  uint32_t speed = kSpeed;
  if (io::ioctl(spi_fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0)
    fail("ERROR: ioctl() for SPI_IOC_WR_MAX_SPEED_HZ failed, %s\n", strerror(errno));

  // Zeroed speed and word size make spidev use the device settings made above.
  memset(&tr, 0, sizeof tr);
  tr.tx_buf = reinterpret_cast<uintptr_t>(spitx);
  tr.rx_buf = reinterpret_cast<uintptr_t>(spiresp);
  // The driver writes this many bytes to spiresp, so FRAMESIZE must not exceed its 20.
  tr.len = FRAMESIZE;
  tr.delay_usecs = 0;

  // Drops a request raised before the device was ready.
  pthread_mutex_lock(&spi_mutex);
  SPI_flag = 0;
  pthread_mutex_unlock(&spi_mutex);

  for (;;) {
    pthread_mutex_lock(&spi_mutex);
    int flag = SPI_flag;
    pthread_mutex_unlock(&spi_mutex);
    if (flag == 1) {
      // Cleared before the transfer, so a request raised while it runs is kept for the next pass.
      pthread_mutex_lock(&spi_mutex);
      SPI_flag = 0;
      pthread_mutex_unlock(&spi_mutex);
      if (io::ioctl(spi_fd, SPI_IOC_MESSAGE(1), &tr) < 1)
        fail("ERROR:  ioctl() for SPI_IOC_MESSAGE failed, %s\n", strerror(errno));
      SPI_update();
    }
    usleep(5000);
  }
}

void SPI_update() {
  constexpr auto r = std::memory_order_relaxed;  // published by dmx_mutex
  sumchk = 0;
  // The sum of bytes 0 to 15 wraps at 256: 200 + 100 counts as 44.
  for (int i = 0; i < 16; ++i) sumchk = static_cast<uint8_t>(sumchk + spiresp[i]);
  if (spiresp[16] != sumchk) {
    ++badsum;
    printf("Bad check sum on SPI.  Total bad = %d  Total good = %d\n", badsum, goodsum);
    return;
  }
  ++goodsum;
  // Held until the last store, so a reader that takes the mutex sees one whole frame.
  pthread_mutex_lock(&dmx_mutex);
  // Inverted: level 0 stores 255, level 255 stores 0.
  dimmer.store(static_cast<uint8_t>(~spiresp[0]), r);
  // Converts in place, which is why the sum is checked first.
  if (DMXconvert_flag.load(r) == 1) {
    spiresp[1] = convert_table.v[spiresp[1]];
    spiresp[2] = convert_table.v[spiresp[2]];
    spiresp[10] = convert_table.v[spiresp[10]];
    // A source of 99 or 100 percent shifts the selection and becomes source 0: levels 252 and 25
    // convert to 99 and 10, giving selection 110; with 255 it is 210.
    if (spiresp[1] == 99 && spiresp[2] != 0) {
      spiresp[2] = static_cast<uint8_t>(spiresp[2] + 100);
      spiresp[1] = 0;
    } else if (spiresp[1] == 100 && spiresp[2] != 0) {
      spiresp[2] = static_cast<uint8_t>(spiresp[2] + 200);
      spiresp[1] = 0;
    }
  }
  image_source.store(spiresp[1], r);
  image_select.store(spiresp[2], r);
  // High byte first: 1 and 44 make 300.
  time_val.store(spiresp[3] * 256u + spiresp[4], r);
  color_r.store(spiresp[5], r);
  color_g.store(spiresp[6], r);
  color_b.store(spiresp[7], r);
  color_a.store(spiresp[8], r);

  // All start at 0, so an unlisted code clears them.
  uint8_t sn = 0, color = 0, play = 0, freeze = 0, devamp = 0;
  switch (spiresp[9]) {
    case 64: color = 1; break;
    case 128: play = 1; break;
    case 129:
      play = 1;
      freeze = 1;
      break;
    case 130: devamp = 1; break;
    case 140:
      play = 1;
      freeze = 1;
      break;
    case 153: devamp = 1; break;
    case 191:
      color = 1;
      play = 1;
      break;
    case 192:
      color = 1;
      play = 1;
      break;
    case 193:
      color = 1;
      play = 1;
      freeze = 1;
      break;
    case 194:
      color = 1;
      devamp = 1;
      break;
    case 204:
      play = 1;
      freeze = 1;
      break;
    case 217: devamp = 1; break;
    case 255: sn = 1; break;
    default: break;
  }
  sn_flag.store(sn, r);
  color_flag.store(color, r);
  play_flag.store(play, r);
  freeze_flag.store(freeze, r);
  // Unless ORV_flag is 1, devamp_flag keeps its earlier value.
  if (ORV_flag.load(r) == 1) devamp_flag.store(devamp, r);

  png_select.store(spiresp[10], r);
  png_alpha.store(spiresp[11], r);
  led_flag.store(spiresp[15], r);
  pthread_mutex_unlock(&dmx_mutex);
}
