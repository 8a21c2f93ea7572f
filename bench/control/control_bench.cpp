// Control core figures: raw-socket frame to shared control state, and the decode of one frame.
//
// Targets: median latency within the 5 ms poll period plus 1 ms (<= 6 ms); decode well under 1 us.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "defines.h"
#include "gpio.h"
#include "io/board.h"
#include "spi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The SPI and GPIO threads run for the life of the process, as in the player.
struct Pipeline {
  std::string dir;
  std::string path;
  std::unique_ptr<io::FrameSource> source;
  int sock = -1;
  sockaddr_un addr{};

  Pipeline() {
    char tmpl[] = "/tmp/vistrane-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/dmx.sock";
    io::configure(io::Config{});
    if (GPIO_init() != 0) abort();
    std::string error;
    source = io::start_raw_source(path, &error);
    if (!source) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
    pthread_t t;
    pthread_create(&t, nullptr, SPI_thread, nullptr);
    pthread_create(&t, nullptr, GPIO_thread, nullptr);
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
  }

  void send(uint8_t select) {
    std::array<uint8_t, 17> f{};
    f[0] = 255;
    f[2] = select;
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f[16] = sum;
    sendto(sock, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
};

// Runs before the pipeline bench starts the SPI thread, which would decode into the same frame.
void BM_Decode(benchmark::State& state) {
  DMXconvert_flag = static_cast<uint8_t>(state.range(0));
  ORV_flag = 1;
  uint8_t frame[17] = {200, 255, 13, 1, 44, 10, 20, 30, 40, 193, 128, 99, 0, 0, 0, 5, 0};
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame[16] = sum;
  for (auto _ : state) {
    // Percent mode rewrites the frame in place, so every pass starts from the received bytes.
    memcpy(spiresp, frame, sizeof frame);
    SPI_update();
    benchmark::ClobberMemory();
  }
  DMXconvert_flag = 0;
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->ArgName("percent");

// Arg 0: each frame right after the previous one was decoded, which lands just after the SPI
// thread's poll and so waits almost the whole period (the worst phase). Arg 1: frames at a phase
// unrelated to the poll, as a console sends them.
void BM_FrameToControlState(benchmark::State& state) {
  static Pipeline pipeline;
  std::vector<double> ms;
  ms.reserve(1000);
  uint8_t value = 0;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> phase_us(0, 4999);
  for (auto _ : state) {
    value = static_cast<uint8_t>(value % 250 + 1);
    if (state.range(0) == 1) {
      timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += phase_us(rng) * 1000L;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    auto t0 = Clock::now();
    pipeline.send(value);
    while (image_select.load(std::memory_order_acquire) != value) std::this_thread::yield();
    auto t1 = Clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    ms.push_back(s * 1e3);
    state.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_FrameToControlState)
    ->ArgName("console_phase")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
