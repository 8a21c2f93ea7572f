// Shared control state: every value the player's threads hand to one another, the slot numbers,
// the layer constants and the records passed to player and fade threads.
//
// Every variable that more than one thread touches is an atomic of its own width; the locks that
// group them are the three mutexes below (see the comments at each group).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dispmanx/dispmanx.h"
#include "io/board.h"
#include "omx/omx.h"

// Player slots (screen numbers).
constexpr uint8_t NO_IMAGE = 0;
constexpr uint8_t JPEG_A = 1;
constexpr uint8_t JPEG_B = 2;
constexpr uint8_t JPEG_C = 3;
constexpr uint8_t VIDEO_A = 4;
constexpr uint8_t VIDEO_B = 5;
constexpr uint8_t VIDEO_C = 6;

constexpr int SLOT_COUNT = 10;  // per-slot arrays; only 0..6 are used

// Display layers.
constexpr int32_t COLOR_BEHIND = 0;
constexpr int32_t COLOR_FRONT = 65530;
constexpr int32_t PNG_LAYER = 65532;
constexpr int32_t DIM_LAYER = 65535;

constexpr uint32_t ELEMENT_CHANGE_LAYER = 1;
constexpr uint32_t ELEMENT_CHANGE_OPACITY = 2;

constexpr int FRAMESIZE = 17;

constexpr uint32_t ST_BASE = io::kTimerBlock;
constexpr uint32_t TIMER_OFFSET = io::kTimerCounterOffset;

// Resolution codes.
constexpr uint8_t RES1920X1080 = 0;
constexpr uint8_t RES1280X720 = 1;
constexpr uint8_t RES1280X800 = 2;
constexpr uint8_t RES1280X1024 = 3;
constexpr uint8_t RES800X600 = 4;
constexpr uint8_t RES_OPT1 = 5;
constexpr uint8_t RES_OPT2 = 6;
constexpr uint8_t RES_OPT3 = 7;

// Player start record, owned by the cue engine and lent to the player for its life.
struct IMAGE_DATA_TYPE_T {
  char file_name[255];  // NUL-terminated full path
  int32_t layer;
  uint8_t alpha;
  uint8_t source;
  uint8_t select;
  uint32_t time;
  uint8_t previous_screen;
  uint32_t previous_start;  // slot_starts[previous_screen] when this cue was taken
};

// Every path buffer has the size of the start record's file name: a path holds at most 254
// characters.
constexpr size_t PATH_SIZE = sizeof(IMAGE_DATA_TYPE_T::file_name);

// Fade thread record.
struct TIME_DATA_TYPE_T {
  OMX_HANDLETYPE handle;
  OMX_CONFIG_DISPLAYREGIONTYPE region;
  uint32_t time;
  uint8_t source;
  uint8_t select;
  uint8_t prev_screen;
  uint8_t current_screen;
  uint32_t prev_start;  // slot_starts[prev_screen] when the fade's cue was taken
};

#pragma pack(push, 1)
struct RGB_PIXEL_TYPE_T {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};
#pragma pack(pop)
static_assert(sizeof(RGB_PIXEL_TYPE_T) == 3);

using u8a = std::atomic<uint8_t>;
using u32a = std::atomic<uint32_t>;
using i32a = std::atomic<int32_t>;

// Each group below names its writers and the lock each holds; readers are named where they read
// without the writer's lock. Every single load and store is indivisible (atomics), so a read under
// another lock or none sees a whole value; the locks keep the values of one group together.

// DMX-derived values. Writer: the SPI thread, all of one frame in one dmx_mutex section. Readers
// copy what they need under dmx_mutex, except: the video players read play_flag and freeze_flag
// under flag_mutex (with their exit flag); the cue thread reads sn_flag without a lock; the GPIO
// thread reads led_flag without a lock. The cue thread also stores 0 into sn_flag and devamp_flag
// once when it starts (no lock, before any player runs).
extern u8a dimmer;
extern u8a image_source;
extern u8a image_select;
extern u32a time_val;
extern u8a color_r;
extern u8a color_g;
extern u8a color_b;
extern u8a color_a;
extern u8a color_flag;
extern u8a play_flag;
extern u8a freeze_flag;
extern u8a devamp_flag;
extern u8a sn_flag;
extern u8a png_select;
extern u8a png_alpha;
extern u8a led_flag;

// Per-slot arrays, indexed by slot number.
// alpha_val: writers hold dmx_mutex (the slot's player once at its start, then the fade threads,
//   one at a time, or the player itself when its fade cannot start; the cue thread sets 0 for a
//   picture whose blackout fade the next cue cut short, after that fade ended). The slot's player reads it under
//   flag_mutex with its exit flag, or under dmx_mutex while a video player waits for an input buffer.
extern u8a alpha_val[SLOT_COUNT];
// exit_flag: every writer holds flag_mutex (slot rotation, players on a cut, fade threads at
//   their end); the slot's player reads it under flag_mutex.
extern u8a exit_flag[SLOT_COUNT];
// slot_starts: pictures each slot has been handed so far; the slot rotation advances it under
//   flag_mutex as it clears the slot's exit flag for a new picture. A player's late retire of the
//   picture it replaced (after its fade-in) names the start it meant, so it never reaches a newer
//   picture that the rotation put in the same slot meanwhile.
extern std::atomic<uint32_t> slot_starts[SLOT_COUNT];
// Raises `screen`'s exit flag unless the slot has been handed a newer picture since `start`.
// Takes flag_mutex; any thread.
void retire_start(uint8_t screen, uint32_t start);
// time_quit: one rule, dmx_mutex for every read and write, since its reader (a fade-in) reads it
//   together with the console's values. Writers: the slot's player (0 before its fade-in starts,
//   1 when it leaves) and a starting fade-in (1 for its previous slot).
extern u8a time_quit[SLOT_COUNT];
// fade_time_val: written by the slot rotation on the cue thread (no lock) before it creates the
//   fade-out thread that reads it; the thread start orders the two.
extern TIME_DATA_TYPE_T fade_time_val[SLOT_COUNT];

// Video vamp flags, one pair per video slot (suffix _a, _b, _c for VIDEO_A, VIDEO_B, VIDEO_C).
// Writers: the following video player when it starts (dmx_mutex); the slot's own player while it
// holds and when it ends (flag_mutex); the slot rotation's blackout sets every vampdone flag to 1
// (no lock). Readers: the slot's player reads its vampit flag under flag_mutex; the two following
// players wait on vampdone under dmx_mutex.
extern u8a vampit_flag_a, vampit_flag_b, vampit_flag_c;
extern u8a vampdone_flag_a, vampdone_flag_b, vampdone_flag_c;

// Frame-ready handshake. Writers: the GPIO thread (1 per ready event) and the SPI thread (0 when
// it starts and before each transfer), both under spi_mutex; the SPI thread reads it likewise.
extern i32a SPI_flag;

// PNG overlay hand-over. gotpng_flag: written under flag_mutex (the PNG loader sets 1, the
// overlay update thread sets 0); its stores release and its loads acquire, so it passes the
// image buffers and cur_pngres, which no lock guards, between those two threads. The handles are
// written by the overlay initialiser before the threads start, then only by the overlay update
// thread (the swap after showing a picture).
extern i32a gotpng_flag;
extern std::atomic<DISPMANX_RESOURCE_HANDLE_T> pngresource1;
extern std::atomic<DISPMANX_RESOURCE_HANDLE_T> pngresource2;
extern std::atomic<DISPMANX_RESOURCE_HANDLE_T> cur_pngres;
extern std::atomic<DISPMANX_RESOURCE_HANDLE_T> prev_pngres;
extern std::atomic<DISPMANX_RESOURCE_HANDLE_T> tmp_pngres;

// Settings. Writer: the main thread (and GPIO_init on it), before it starts the threads that read
// them; no lock. Except DMXconvert_flag: written once by check_percent_file after the first mount
// (flag_mutex), read by the SPI thread under dmx_mutex.
extern u8a resolution_val;
extern u8a profile_val;
extern u8a xfade_flag;
extern u8a ORV_flag;
extern u8a DMXconvert_flag;

// Display and timer handles: set before any worker starts, read-only afterwards.
extern DISPMANX_DISPLAY_HANDLE_T display;
extern DISPMANX_MODEINFO_T info;
extern volatile int64_t* TIMER_registers;

// The three locks; no thread holds two at once, and none is held across a media, compositor or
// sleep call.
extern pthread_mutex_t dmx_mutex;
extern pthread_mutex_t flag_mutex;
extern pthread_mutex_t spi_mutex;
