// Shared set-up of the player tests: an emulated board whose /image folder is a temporary
// directory of generated fixtures, a headless display, start records, player threads and waits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "defines.h"
#include "dispmanx/dispmanx.h"
#include "media_picture.h"
#include "omx/ilclient.h"
#include "stdout_capture.h"

namespace players_test {

using namespace std::chrono_literals;

// Display size used by the player tests (small, so that sanitizer builds compose quickly).
constexpr int kScreenW = 320;
constexpr int kScreenH = 180;

// Creates (once per process) the board, the fixture root and the headless display.
void init_environment();
// The host directory that stands for the player's /image.
std::string image_dir();
// Points the board at a root whose /image folder is empty (true) or the fixture root (false).
void use_empty_root(bool empty);

// Writes a plain-coloured JPEG into /image under `name`; result the player path.
std::string jpeg_fixture(const std::string& name, vt::media::Rgba colour, int w = 320, int h = 180);
// Writes raw bytes into /image under `name`; result the player path.
std::string raw_fixture(const std::string& name, const std::string& bytes);

// Puts the shared control state back to zero (no player may run).
void reset_shared_state();
// Sets the console's folder, file and fade time as one DMX frame would.
void set_console(uint8_t source, uint8_t select, uint32_t time);

IMAGE_DATA_TYPE_T make_record(const std::string& path, int32_t layer, uint32_t time, uint8_t previous,
                              uint8_t source = 1, uint8_t select = 1);

// A player thread started on `routine` with `rec`; `ended` becomes true when the routine returns.
struct PlayerThread {
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> ended{false};
  void* (*routine)(void*) = nullptr;
  void* arg = nullptr;

  void start(void* (*r)(void*), IMAGE_DATA_TYPE_T* rec);
  // Joins the thread if it was started. Result: true when it ended within `timeout`.
  bool join(std::chrono::milliseconds timeout = 30s);
};

// Raises a slot's exit flag as the slot rotation does.
void raise_exit(uint8_t slot);
uint8_t read_exit(uint8_t slot);

// Polls `pred` (every 2 ms) until it holds; false after `timeout`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s);

// Threads of the process now.
int thread_count();

// Colour at the centre of the composed screen.
vt::media::Rgba centre_colour();
// True when `c` is within `tol` of (r, g, b).
bool near(vt::media::Rgba c, int r, int g, int b, int tol = 40);

// A player test: the emulated board on the fixture root, the shared state at zero, and at the end
// the check that nothing is left behind (components, contexts, the core, elements, threads).
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_environment();
    use_empty_root(false);
    reset_shared_state();
    base_elements_ = vt::dispmanx::element_count();
    base_threads_ = thread_count();
    from_ = out().size();
  }
  void TearDown() override {
    EXPECT_EQ(vt::omx::live_components(), 0);
    EXPECT_EQ(vt::omx::live_contexts(), 0);
    EXPECT_EQ(vt::omx::core_refcount(), 0);
    EXPECT_TRUE(wait_until([&] { return vt::dispmanx::element_count() == base_elements_; }, 10s));
    EXPECT_TRUE(wait_until([&] { return thread_count() == base_threads_; }, 10s)) << thread_count();
  }
  // Index of the first line `text` printed since the test started, or -1 after `timeout`.
  int line(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return out().wait_line(text, from_, timeout);
  }

  int base_elements_ = 0;
  int base_threads_ = 0;
  size_t from_ = 0;
};

}  // namespace players_test
