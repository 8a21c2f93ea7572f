#include "time.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "defines.h"
#include "io/board.h"

void TIMER_Init() {
  int fd = io::open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    printf("can't open /dev/mem - need root ?\n");
    exit(-1);
  }
  void* map = io::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, ST_BASE);
  io::close(fd);
  if (map == MAP_FAILED) {
    printf("mmap error %ld\n", reinterpret_cast<long>(map));
    exit(-1);
  }
  TIMER_registers = reinterpret_cast<volatile int64_t*>(static_cast<uint8_t*>(map) + TIMER_OFFSET);
}

int64_t TIMER_GetSysTick() {
  // The two words are read separately; read the high word again to catch a wrap of the low word.
  auto* words = reinterpret_cast<volatile uint32_t*>(TIMER_registers);
  uint32_t hi = words[1];
  uint32_t lo = words[0];
  uint32_t hi2 = words[1];
  if (hi2 != hi) {
    lo = words[0];
    hi = hi2;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

// ---- Fades (do_fade_in, do_fade_out) follow below.
