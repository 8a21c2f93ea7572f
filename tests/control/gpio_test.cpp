// GPIO lines on the emulated board: setting lines, set-up failures, the ready line and the LED.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "defines.h"
#include "gpio.h"
#include "harness.h"
#include "io/board.h"

namespace {

using namespace std::chrono_literals;

struct InitCase {
  const char* name;
  int l22, l23, l24, l25, l27;
  std::set<std::string> missing;
  std::set<std::string> failing;
  int result;
  int resolution;  // -1: not checked
  int profile;
  std::string out;  // exact standard output
};

const std::vector<InitCase> kInit = {
    {"all lines high", 1, 1, 1, 1, 1, {}, {}, 0, 0, 1, ""},
    {"all lines low",
     0,
     0,
     0,
     0,
     0,
     {},
     {},
     0,
     7,
     4,
     "GPIO_22 = 0\nGPIO_23 = 0\nGPIO_24 = 0\nGPIO_25 = 0\nGPIO_27 = 0\n"},
    {"weights", 1, 0, 1, 0, 1, {}, {}, 0, 2, 2, "GPIO_23 = 0\nGPIO_25 = 0\n"},
    {"weights 2", 0, 1, 0, 1, 0, {}, {}, 0, 5, 3, "GPIO_22 = 0\nGPIO_24 = 0\nGPIO_27 = 0\n"},
    {"missing value file of line 23 leaves weight 2 out",
     0,
     0,
     0,
     1,
     1,
     {"/sys/class/gpio/gpio23/value"},
     {},
     0,
     5,
     1,
     "GPIO_22 = 0\nFailed to open gpio value for reading!\nGPIO_24 = 0\n"},
    {"unreadable setting line counts as high",
     0,
     1,
     1,
     0,
     1,
     {},
     {"/sys/class/gpio/gpio22/value"},
     0,
     0,
     2,
     "Failed to read value!\nGPIO_25 = 0\n"},
    {"missing ready line", 1, 1, 1, 1, 1, {"/sys/class/gpio/gpio7/value"}, {}, 2, -1, -1, ""},
    {"missing LED line", 1, 1, 1, 1, 1, {"/sys/class/gpio/gpio17/direction"}, {}, 2, -1, -1, ""},
    {"first read of the ready line fails", 1, 1, 1, 1, 1, {}, {"/sys/class/gpio/gpio7/value"}, 4, -1, -1, ""},
    {"line 25 cannot be made an input",
     1,
     1,
     1,
     1,
     1,
     {"/sys/class/gpio/gpio25/direction"},
     {},
     -1,
     -1,
     -1,
     "Failed to set in direction for GPIO 25\n"},
    {"line 27 cannot be made an input",
     1,
     1,
     1,
     1,
     1,
     {"/sys/class/gpio/gpio27/direction"},
     {},
     -1,
     -1,
     -1,
     "Failed to set in direction for GPIO 27\n"},
    // Without the export file lines 25 and 27 are never exported, so their direction files are absent.
    {"no export file",
     1,
     1,
     1,
     1,
     1,
     {"/sys/class/gpio/export"},
     {},
     -1,
     -1,
     -1,
     "Failed to open GPIO 25 for export\nFailed to set in direction for GPIO 25\n"},
};

TEST(GpioInit, SettingLinesAndFailures) {
  for (const auto& c : kInit) {
    SCOPED_TRACE(c.name);
    io::Config config;
    config.gpio22 = c.l22;
    config.gpio23 = c.l23;
    config.gpio24 = c.l24;
    config.gpio25 = c.l25;
    config.gpio27 = c.l27;
    config.missing = c.missing;
    config.failing = c.failing;
    io::reset_for_test(config);
    resolution_val = 99;
    profile_val = 99;
    testing::internal::CaptureStdout();
    int result = GPIO_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    if (c.resolution >= 0) {
      EXPECT_EQ(resolution_val, c.resolution);
    }
    if (c.profile >= 0) {
      EXPECT_EQ(profile_val, c.profile);
    }
  }
}

TEST(GpioRead, ValueAndFailures) {
  io::Config config;
  config.gpio24 = 0;
  config.missing = {"/sys/class/gpio/gpio22/value"};
  io::reset_for_test(config);
  testing::internal::CaptureStdout();
  EXPECT_EQ(GPIO_Read(24), 0);
  EXPECT_EQ(GPIO_Read(23), 1);
  EXPECT_EQ(GPIO_Read(22), -1);
  EXPECT_EQ(GPIO_Read(5), -1);  // not a line of the board
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to open gpio value for reading!\nFailed to open gpio value for reading!\n");
}

// The GPIO thread runs for the life of the process, so one test drives it through every step.
TEST(GpioThread, PulsesStepTheLedAndRaiseTheFlag) {
  io::reset_for_test(io::Config{});
  ASSERT_EQ(GPIO_init(), 0);
  pthread_t thread;  // never joined, and kept joinable so that signals can be aimed at it
  ASSERT_EQ(pthread_create(&thread, nullptr, GPIO_thread, nullptr), 0);

  auto pulse_and_wait = [](int writes_before) {
    pthread_mutex_lock(&spi_mutex);
    SPI_flag = 0;
    pthread_mutex_unlock(&spi_mutex);
    io::emu_pulse();
    EXPECT_TRUE(vt::test::wait_until([&] { return io::emu_led_writes() > writes_before; }, 20s));
    EXPECT_TRUE(vt::test::wait_until([] { return SPI_flag.load() == 1; }, 20s));
    EXPECT_EQ(io::emu_led_writes(), writes_before + 1) << "one pulse, one LED step";
    return io::emu_led_level();
  };

  EXPECT_EQ(io::emu_led_level(), -1) << "the LED first changes on the first pulse";
  // Toggling mode: high, low, high, ...
  led_flag = 5;
  EXPECT_EQ(pulse_and_wait(0), 1);
  EXPECT_EQ(pulse_and_wait(1), 0);
  EXPECT_EQ(pulse_and_wait(2), 1);
  EXPECT_EQ(pulse_and_wait(3), 0);
  // Steady mode: high on every pulse.
  led_flag = 0;
  EXPECT_EQ(pulse_and_wait(4), 1);
  EXPECT_EQ(pulse_and_wait(5), 1);
  EXPECT_EQ(pulse_and_wait(6), 1);
  // Back to toggling: it goes on from the phase steady mode left.
  led_flag = 1;
  EXPECT_EQ(pulse_and_wait(7), 0);
  EXPECT_EQ(pulse_and_wait(8), 1);

  // Signals with a handler that does not restart calls interrupt its poll: that is no failure of
  // the line, and pulses are still taken afterwards.
  static std::atomic<int> handled{0};
  struct sigaction sa {};
  sa.sa_handler = [](int) { handled.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(pthread_kill(thread, SIGUSR2), 0);
    ASSERT_TRUE(vt::test::wait_until([&] { return handled.load() >= i; }, 20s));
  }
  EXPECT_EQ(pulse_and_wait(9), 0);
  EXPECT_EQ(pulse_and_wait(10), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("poll()"), std::string::npos);
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
