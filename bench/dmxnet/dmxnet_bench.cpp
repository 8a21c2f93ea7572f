// Network DMX figures, in process with the player's SPI and GPIO threads on the emulated board.
//
// Targets: an Art-Net or sACN packet reaches the shared control state within 6 ms (the SPI
// thread's 5 ms poll plus 1 ms), median over 1000 packets; 10,000 foreign packets per second on
// the port cost under 5 % of one core (counter cpu_percent); while a controller sends 1,000 RDM
// requests a second, a cue still reaches the control state within the same 6 ms
// (BM_CueDuringRdmBurst, median); an update sent to olad by a
// streaming client reaches the control state within 2 ms of the Art-Net path's median, measured
// in the same run (BM_OlaToControlState; needs root, the ola package and its olad user).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ola/DmxBuffer.h>
#include <ola/client/StreamingClient.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "defines.h"
#include "dmxnet/dmxnet.h"
#include "dmxnet/ports.h"
#include "gpio.h"
#include "io/board.h"
#include "net_support.h"
#include "packets.h"
#include "rdm/rdm.h"
#include "spi.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vt::dmxnet::testpkt;
using vt::dmxnet::testnet::loopback;
using vt::dmxnet::testnet::Udp;

void start_board_once() {
  static bool started = [] {
    io::configure(io::Config{});
    if (GPIO_init() != 0) abort();
    pthread_t t;
    pthread_create(&t, nullptr, SPI_thread, nullptr);
    pthread_create(&t, nullptr, GPIO_thread, nullptr);
    return true;
  }();
  (void)started;
}

std::unique_ptr<vt::dmxnet::Receiver> start_receiver(bool sacn, const std::string& ip) {
  vt::dmxnet::Options o;
  o.protocol = sacn ? vt::dmxnet::Protocol::Sacn : vt::dmxnet::Protocol::ArtNet;
  o.bind = ip;
  std::string error;
  auto r = vt::dmxnet::start(o, &error);
  if (!r) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  return r;
}

double cpu_seconds(int who) {
  timespec t;
  clock_gettime(who, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Waits 0-5 ms at random, so the next packet falls at a phase unrelated to the SPI poll.
void wait_random_phase(std::mt19937& rng) {
  std::uniform_int_distribution<int> phase_us(0, 4999);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += phase_us(rng) * 1000L;
  if (until.tv_nsec >= 1000000000L) until.tv_nsec -= 1000000000L, ++until.tv_sec;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

// Arg: 0 Art-Net, 1 sACN. Packets at a phase unrelated to the SPI poll, as a console sends them.
void BM_PacketToControlState(benchmark::State& state) {
  const bool sacn = state.range(0) == 1;
  start_board_once();
  const std::string ip = loopback(sacn ? 2 : 1);
  auto receiver = start_receiver(sacn, ip);
  Udp udp(loopback(5));
  SacnFields f;
  std::vector<double> ms;
  ms.reserve(1000);
  std::mt19937 rng(7);
  uint8_t value = image_select.load();
  for (auto _ : state) {
    value = uint8_t(value % 250 + 1);
    Bytes ch(16, 0);
    ch[0] = 255, ch[2] = value;
    Bytes pkt = sacn ? e131(f, ch) : artdmx(0, ch);
    f.sequence++;
    wait_random_phase(rng);
    auto t0 = Clock::now();
    udp.send(pkt, ip, sacn ? vt::dmxnet::kSacnPort : vt::dmxnet::kArtNetPort);
    while (image_select.load(std::memory_order_acquire) != value) std::this_thread::yield();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1e3);
    state.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_PacketToControlState)
    ->ArgName("sacn")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Foreign traffic, 10,000 packets per second for 3 s. Mix 0: data for other universes (ArtDmx
// and sACN), the bulk of a busy show network, dropped by the receiver's socket filter but for
// the samples it passes for the other-universe hint (the node has no data of its own). Mix 1:
// noise, unknown OpCodes and truncated packets, which reach the parser and are counted. The cost
// is the receiver thread's CPU time (thread_cpu_percent) and, as a cross-check, the process CPU
// time minus the sender thread's minus an interval without traffic (cpu_percent).
void BM_ForeignTraffic(benchmark::State& state) {
  const bool sacn = state.range(0) == 1;
  const bool noise = state.range(1) == 1;
  start_board_once();
  const std::string ip = loopback(noise ? (sacn ? 8 : 7) : (sacn ? 4 : 3));
  auto receiver = start_receiver(sacn, ip);
  Udp udp(loopback(6));
  const uint16_t port = sacn ? vt::dmxnet::kSacnPort : vt::dmxnet::kArtNetPort;
  std::vector<Bytes> packets;
  std::mt19937 rng(3);
  for (int i = 0; i < 64; ++i) {
    SacnFields f;
    f.universe = 2 + i;
    if (!noise) {
      packets.push_back(sacn ? e131(f, pattern(i)) : artdmx(1 + i, pattern(i)));
      continue;
    }
    switch (i % 3) {
      case 0: {
        Bytes b = artpoll();
        b[9] = 0x80;  // ArtTodRequest
        packets.push_back(b);
        break;
      }
      case 1: {
        Bytes b = sacn ? e131({}, pattern(i)) : artdmx(0, pattern(i));
        b.resize(rng() % b.size());  // truncated
        packets.push_back(b);
        break;
      }
      default: {
        Bytes b(rng() % 600 + 1);
        for (auto& x : b) x = uint8_t(rng());
        packets.push_back(b);
      }
    }
  }
  auto run = [&](bool traffic, double seconds) {
    double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), self0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int ticks = int(seconds * 1000);
    size_t k = 0;
    for (int t = 0; t < ticks; ++t) {
      if (traffic)
        for (int j = 0; j < 10; ++j) udp.send(packets[k++ % packets.size()], ip, port);
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self0);
  };
  double busy = 0, idle = 0;
  for (auto _ : state) {
    idle = run(false, 3.0);
    auto before = receiver->counts();
    busy = run(true, 3.0);
    auto after = receiver->counts();
    state.counters["ignored"] = double(after.ignored - before.ignored);
    state.counters["accepted"] = double(after.accepted - before.accepted);
    state.counters["thread_cpu_percent"] = (after.cpu_seconds - before.cpu_seconds) / 3.0 * 100;
  }
  state.counters["cpu_percent"] = std::max(0.0, busy - idle) / 3.0 * 100;
}
BENCHMARK(BM_ForeignTraffic)
    ->ArgNames({"sacn", "noise"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Cues at a random phase, as in BM_PacketToControlState, while another controller sends 1,000
// ArtRdm requests a second (GET DEVICE_INFO and SET IDENTIFY to the device the node's ArtTodData
// names) and reads the answers. Counters: the cue's median and p90, and the RDM answers received.
void BM_CueDuringRdmBurst(benchmark::State& state) {
  start_board_once();
  const std::string ip = loopback(9);
  auto receiver = start_receiver(false, ip);
  Udp desk(loopback(10), vt::dmxnet::kArtNetPort);
  Udp cues(loopback(11));
  // The device's UID, from the table of devices.
  Bytes tod(24 + 32);
  memcpy(&tod[0], "Art-Net", 8);
  tod[9] = 0x80, tod[11] = 14, tod[23] = 1, tod[24] = 0;  // ArtTodRequest, one address: 0
  vt::rdm::Uid uid{};
  for (int i = 0; i < 50 && uid.manufacturer == 0; ++i) {
    desk.send(tod, ip, vt::dmxnet::kArtNetPort);
    for (auto r = desk.receive(std::chrono::milliseconds(200)); r; r = desk.receive(std::chrono::milliseconds(50)))
      if (r->size() >= 34 && (*r)[9] == 0x81) uid = vt::rdm::read_uid(&(*r)[28]);
  }
  if (uid.manufacturer == 0) {
    state.SkipWithError("no ArtTodData from the node");
    return;
  }
  auto art_rdm = [&](uint8_t cc, uint16_t pid, Bytes data) {
    Bytes m = vt::rdm::build(uid, {0x4F4C, 1}, 0, 1, 0, cc, pid, data.data(), data.size());
    Bytes b(24 + m.size() - 1);  // the RDM message goes without its start code
    memcpy(&b[0], "Art-Net", 8);
    b[9] = 0x83, b[11] = 14, b[12] = 1;
    std::copy(m.begin() + 1, m.end(), b.begin() + 24);
    return b;
  };
  const Bytes requests[] = {art_rdm(vt::rdm::kGet, vt::rdm::pid::kDeviceInfo, {}),
                            art_rdm(vt::rdm::kSet, vt::rdm::pid::kIdentifyDevice, {1}),
                            art_rdm(vt::rdm::kGet, vt::rdm::pid::kSlotInfo, {})};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answers{0};
  std::thread burst([&] {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t k = 0; !stop.load(); ++k) {
      desk.send(requests[k % 3], ip, vt::dmxnet::kArtNetPort);
      while (desk.receive(std::chrono::milliseconds(0))) answers.fetch_add(1);
      next.tv_nsec += 1000000;  // 1,000 a second
      if (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  });
  std::vector<double> ms;
  std::mt19937 rng(11);
  uint8_t value = image_select.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    value = uint8_t(value % 250 + 1);
    Bytes ch(16, 0);
    ch[0] = 255, ch[2] = value;
    wait_random_phase(rng);
    auto t0 = Clock::now();
    cues.send(artdmx(0, ch), ip, vt::dmxnet::kArtNetPort);
    while (image_select.load(std::memory_order_acquire) != value) std::this_thread::yield();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1e3);
    state.SetIterationTime(s);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  burst.join();
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["rdm_answers_per_s"] = double(answers.load()) / seconds;
  state.counters["rdm_handled"] = double(receiver->counts().rdm);
}
BENCHMARK(BM_CueDuringRdmBurst)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// olad as the olad user in this process's private network namespace, every plugin off (it only
// relays between its clients). Result: its pid, or -1 with `why` set.
pid_t start_olad(const std::string& dir, std::string* why) {
  const passwd* olad = getpwnam("olad");
  if (geteuid() != 0 || access("/usr/bin/olad", X_OK) != 0 || !olad) {
    *why = "needs root, the ola package and its olad user";
    return -1;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ioctl(fd, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  ioctl(fd, SIOCSIFFLAGS, &ifr);
  ::close(fd);
  mkdir(dir.c_str(), 0755);
  for (const char* p : {"artnet",  "dummy",   "e131",    "espnet",           "ftdidmx", "gpio",     "karate",
                        "kinet",   "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",
                        "sandnet", "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial"}) {
    FILE* f = fopen((dir + "/ola-" + p + ".conf").c_str(), "w");
    if (f) fputs("enabled = false\n", f), fclose(f);
  }
  (void)!chown(dir.c_str(), olad->pw_uid, olad->pw_gid);
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    if (setgroups(0, nullptr) != 0 || setgid(olad->pw_gid) != 0 || setuid(olad->pw_uid) != 0) _exit(126);
    execl("/usr/bin/olad", "olad", "-c", dir.c_str(), "--no-http", "--no-register-with-dns-sd", "-l", "0", nullptr);
    _exit(127);
  }
  return pid;
}

// The player as olad's client (--dmx ola:1) against the Art-Net path, sample for sample in the
// same run: a streaming client's update to olad, and an ArtDmx on loopback, each until the file
// number lands in the shared control state. Counters: both medians and their difference.
void BM_OlaToControlState(benchmark::State& state) {
  std::string why;
  const std::string dir = "/tmp/vistrane-bench-olad-" + std::to_string(getpid());
  const pid_t olad = start_olad(dir, &why);
  if (olad < 0) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  start_board_once();
  vt::dmxnet::Options o;
  o.protocol = vt::dmxnet::Protocol::Ola;
  o.universe = 1;
  std::string error;
  auto ola_rx = vt::dmxnet::start(o, &error);
  auto art_rx = start_receiver(false, "127.0.0.1");
  ola::client::StreamingClient::Options options;
  options.auto_start = false;
  ola::client::StreamingClient client(options);
  // olad takes a moment to come up, and the receiver up to its retry time to reach it.
  auto ready = Clock::now() + std::chrono::seconds(30);
  bool up = false;
  while (!up && Clock::now() < ready) {
    up = client.Setup();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto connected = [&] {
    auto list = ola_rx->sources();
    return !list.empty() && list[0].active;
  };
  ola::DmxBuffer buffer;
  uint8_t value = 1;
  while (up && !connected() && Clock::now() < ready) {
    Bytes ch(16, 0);
    ch[0] = 255, ch[2] = value = uint8_t(value % 250 + 1);
    buffer.Set(ch.data(), unsigned(ch.size()));
    client.SendDmx(1, buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up || !connected()) {
    state.SkipWithError("olad did not come up, or the receiver did not reach it");
    for (auto _ : state) {
    }
    kill(olad, SIGTERM);
    waitpid(olad, nullptr, 0);
    return;
  }
  Udp udp("127.0.0.2");
  std::mt19937 rng(11);
  std::vector<double> ola_ms, art_ms;
  value = image_select.load();
  // One change through `send` at a phase unrelated to the SPI poll. Result: ms until it landed.
  auto sample = [&](const std::function<void(const Bytes&)>& send) {
    value = uint8_t(value % 250 + 1);
    Bytes ch(16, 0);
    ch[0] = 255, ch[2] = value;
    wait_random_phase(rng);
    auto t0 = Clock::now();
    send(ch);
    while (image_select.load(std::memory_order_acquire) != value) std::this_thread::yield();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    ola_ms.push_back(sample([&](const Bytes& ch) {
      buffer.Set(ch.data(), unsigned(ch.size()));
      client.SendDmx(1, buffer);
    }));
    art_ms.push_back(sample([&](const Bytes& ch) { udp.send(artdmx(0, ch), "127.0.0.1", vt::dmxnet::kArtNetPort); }));
    state.SetIterationTime((ola_ms.back() + art_ms.back()) / 2e3);
  }
  client.Stop();
  ola_rx.reset();
  art_rx.reset();
  kill(olad, SIGTERM);
  waitpid(olad, nullptr, 0);
  std::sort(ola_ms.begin(), ola_ms.end());
  std::sort(art_ms.begin(), art_ms.end());
  state.counters["ola_median_ms"] = ola_ms[ola_ms.size() / 2];
  state.counters["artnet_median_ms"] = art_ms[art_ms.size() / 2];
  state.counters["difference_ms"] = ola_ms[ola_ms.size() / 2] - art_ms[art_ms.size() / 2];
  state.counters["ola_p90_ms"] = ola_ms[ola_ms.size() * 9 / 10];
}
// Last: it moves the process into a network namespace of its own.
BENCHMARK(BM_OlaToControlState)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
