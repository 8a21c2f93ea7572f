#include "defines.h"

u8a dimmer{0};
u8a image_source{0};
u8a image_select{0};
u32a time_val{0};
u8a color_r{0};
u8a color_g{0};
u8a color_b{0};
u8a color_a{0};
u8a color_flag{0};
u8a play_flag{0};
u8a freeze_flag{0};
u8a devamp_flag{0};
u8a sn_flag{0};
u8a png_select{0};
u8a png_alpha{0};
u8a led_flag{0};

u8a alpha_val[SLOT_COUNT]{};
u8a exit_flag[SLOT_COUNT]{};
std::atomic<uint32_t> slot_starts[SLOT_COUNT]{};
u8a time_quit[SLOT_COUNT]{};
TIME_DATA_TYPE_T fade_time_val[SLOT_COUNT]{};

u8a vampit_flag_a{0}, vampit_flag_b{0}, vampit_flag_c{0};
u8a vampdone_flag_a{0}, vampdone_flag_b{0}, vampdone_flag_c{0};

i32a SPI_flag{0};

i32a gotpng_flag{0};
std::atomic<DISPMANX_RESOURCE_HANDLE_T> pngresource1{0};
std::atomic<DISPMANX_RESOURCE_HANDLE_T> pngresource2{0};
std::atomic<DISPMANX_RESOURCE_HANDLE_T> cur_pngres{0};
std::atomic<DISPMANX_RESOURCE_HANDLE_T> prev_pngres{0};
std::atomic<DISPMANX_RESOURCE_HANDLE_T> tmp_pngres{0};

u8a resolution_val{0};
u8a profile_val{0};
u8a xfade_flag{0};
u8a ORV_flag{0};
u8a DMXconvert_flag{0};

DISPMANX_DISPLAY_HANDLE_T display = 0;
DISPMANX_MODEINFO_T info{};
// Null until start-up sets it, so it must not be read through earlier; volatile makes each access
// a real register read.
volatile int64_t* TIMER_registers = nullptr;

// Statically initialised too, so that modules tested on their own find usable locks; start-up
// creates them again before any worker starts.
pthread_mutex_t dmx_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t spi_mutex = PTHREAD_MUTEX_INITIALIZER;

void retire_start(uint8_t screen, uint32_t start) {
  pthread_mutex_lock(&flag_mutex);
  if (slot_starts[screen].load() == start) exit_flag[screen].store(1);
  pthread_mutex_unlock(&flag_mutex);
}
