// The show monitor's cost to the show, with the player's own threads running in this process as
// start-up starts them (SPI, GPIO, cue, overlay update and PNG loader; players on demand) on the
// emulated board, 1920x1080 headless, personality 4. A "watcher" does what the page does: it
// follows the event stream and fetches each announced preview, on CPUs of its own where the
// machine has them (a browser runs on another machine).
//
//   1. Cue latency (frame on the raw socket to the new picture's centre on the composed screen) and
//      process CPU, in interleaved blocks: monitor off / monitor on, nobody watching / one watcher.
//   2. One watcher on a playing 1080p30 clip: CPU of the monitor's threads (< 3 % of one core) and
//      the preview rate (>= 5 per second).
//   3. Cue to page: frame sent to the watcher holding the new state (file name) and a preview
//      whose centre has the new picture's colour (target 150 ms).
//   4. Two 1080p30 clips cross-fading under the overlays on 2 cores, without and with a watcher,
//      and with 16 clients fetching /snapshot.png back to back (on CPUs of their own): frames
//      presented, skipped as late and shown late (target: none skipped or late in any case).
//   5. Requests back to back on one kept-alive connection (target: median under 10 ms).
//
//   vistrane-bench-monitor [cues per mode in 1, and cues in 3 (60)] [seconds for 2 and 4 (10)] >/dev/null
// (figures on standard error; the player's own lines on standard output)
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "defines.h"
#include "dim_color.h"
#include "dispmanx/dispmanx.h"
#include "gpio.h"
#include "host/bcm_host.h"
#include "http_support.h"
#include "image.h"
#include "images.h"
#include "io/board.h"
#include "media_jpeg.h"
#include "media_png.h"
#include "monitor/monitor.h"
#include "monitor_publisher.h"
#include "omx/video_scheduler.h"
#include "png_overlay.h"
#include "spi.h"
#include "support/raw_console.h"
#include "time.h"

namespace fs = std::filesystem;
using nlohmann::json;
using vt::video::bench::Clock;
using vt::video::bench::median;
using vt::video::bench::ms;
using namespace std::chrono_literals;

namespace {

struct Key {
  uint8_t r, g, b;
};
constexpr Key kStillKeys[2] = {{230, 40, 40}, {40, 200, 230}};

bool near(uint32_t rgb, Key k) {
  return std::abs(int(rgb >> 16 & 255) - k.r) < 40 && std::abs(int(rgb >> 8 & 255) - k.g) < 40 &&
         std::abs(int(rgb & 255) - k.b) < 40;
}
bool near(std::array<int, 3> c, Key k) {
  return std::abs(c[0] - k.r) < 40 && std::abs(c[1] - k.g) < 40 && std::abs(c[2] - k.b) < 40;
}

// A busy 1080p still (it decodes like a photo) with the key colour in a centre patch.
void write_still(const fs::path& path, Key key, int n) {
  vt::media::Picture pic(1920, 1080);
  uint32_t s = 12345u + uint32_t(n) * 7919u;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      s = s * 1664525u + 1013904223u;
      uint8_t* p = pic.at(x, y);
      p[0] = uint8_t((x + n * 3) ^ (s >> 24));
      p[1] = uint8_t((y * 2 + n) ^ (s >> 16));
      p[2] = uint8_t((x + y) ^ (s >> 8));
      p[3] = 255;
    }
  pic.fill_rect(pic.width / 2 - 120, pic.height / 2 - 120, 240, 240, {key.r, key.g, key.b, 255});
  vt::media::write_jpeg(path.string(), pic, 90);
}

// Dimmer open, the colour wash in front at 8 %, overlay 201 at 50 %: the overlays are composed.
class RawConsole {
 public:
  explicit RawConsole(std::string path) : raw_(std::move(path)) {}
  bool send(uint8_t file, uint16_t fade = 0) {
    return raw_.send({255, 0, file, uint8_t(fade >> 8), uint8_t(fade), 200, 100, 0, 20, 64, 201, 128});
  }

 private:
  vt::bench::RawConsole raw_;
};

// CPU time of this process, and of its threads whose name starts with `prefix`, in seconds.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double threads_cpu(const std::string& prefix) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name.rfind(prefix, 0) != 0) continue;
    uint64_t ns = 0;
    std::ifstream(base + "/schedstat") >> ns;  // time on CPU, nanoseconds
    total += ns / 1e9;
  }
  closedir(d);
  return total;
}

// Kernel ids of this process's threads.
std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
  if (d) closedir(d);
  return ids;
}
// CPU time of the threads `ids` (those still alive), in seconds.
double cpu_of(const std::set<pid_t>& ids) {
  double total = 0;
  for (pid_t id : ids) {
    uint64_t ns = 0;
    std::ifstream("/proc/self/task/" + std::to_string(id) + "/schedstat") >> ns;
    total += ns / 1e9;
  }
  return total;
}

// Pins every thread of the process but those in `except` (kernel thread ids) to the first `n`
// CPUs, and those in `except` to the others where there are others.
void pin_threads(int n, const std::set<pid_t>& except) {
  cpu_set_t have, in, out;
  sched_getaffinity(0, sizeof have, &have);
  CPU_ZERO(&in);
  CPU_ZERO(&out);
  int kept = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &have)) {
      if (kept++ < n)
        CPU_SET(c, &in);
      else
        CPU_SET(c, &out);
    }
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = atoi(e->d_name);
    bool watcher = except.count(tid) && CPU_COUNT(&out) > 0;
    sched_setaffinity(tid, sizeof(cpu_set_t), watcher ? &out : &in);
  }
  closedir(d);
}

// What the page does: follows the event stream and fetches each announced preview. Records when
// each state and each decoded preview centre arrived.
class Watcher {
 public:
  explicit Watcher(int port) : port_(port), thread_([this] { run(); }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }
  int previews() const { return previews_.load(); }
  // Waits until a state naming `file` in channel 3 and a preview whose centre is `key` arrived
  // after `since`. Result: the later of the two instants, or nullopt after `timeout`.
  std::optional<Clock::time_point> wait_cue(const std::string& file, Key key, Clock::time_point since,
                                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> state, preview;
    bool ok = cv_.wait_for(lock, timeout, [&] {
      for (auto& [t, f] : states_)
        if (t >= since && f == file && !state) state = t;
      for (auto& [t, c] : centres_)
        if (t >= since && near(c, key) && !preview) preview = t;
      return state && preview;
    });
    if (!ok) return std::nullopt;
    return std::max(*state, *preview);
  }

 private:
  void run() {
    tid_ = pid_t(syscall(SYS_gettid));
    vt::monitor::test::EventStream es(port_);
    while (!stop_) {
      auto e = es.wait([](const vt::monitor::test::Event&) { return true; }, 200ms);
      if (!e) continue;
      if (e->type == "state") {
        auto s = json::parse(e->data);
        std::lock_guard lock(mutex_);
        states_.emplace_back(Clock::now(), s["channels"][2]["meaning"].get<std::string>());
      } else if (e->type == "preview") {
        auto r = vt::monitor::test::get(port_, "/preview.jpg?n=" + json::parse(e->data)["n"].dump());
        auto img = vt::monitor::test::decode_jpeg(r.body);
        if (img.width == 0) continue;
        previews_.fetch_add(1);
        std::lock_guard lock(mutex_);
        centres_.emplace_back(Clock::now(), img.centre());
      } else {
        continue;
      }
      cv_.notify_all();
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<int> previews_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> states_;
  std::vector<std::pair<Clock::time_point, std::array<int, 3>>> centres_;
  std::thread thread_;
};

// Clients fetching /snapshot.png back to back, each on a connection of its own, as a crowd of
// pages or scripts would; counts the pictures they got.
class SnapshotCrowd {
 public:
  SnapshotCrowd(int port, int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, port] {
        {
          std::lock_guard lock(mutex_);
          tids_.insert(pid_t(syscall(SYS_gettid)));
        }
        cv_.notify_all();
        for (int k = 0; k < 100000 && !stop_; ++k)
          if (vt::monitor::test::get(port, "/snapshot.png", 10s).status == 200) answers_.fetch_add(1);
      });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return tids_.size() == size_t(n); });
  }
  ~SnapshotCrowd() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::set<pid_t> tids() {
    std::lock_guard lock(mutex_);
    return tids_;
  }
  int answers() const { return answers_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<pid_t> tids_;
  std::vector<std::thread> threads_;
};

std::unique_ptr<vt::monitor::Monitor> start_monitor() {
  vt::publish_monitor_status();
  vt::monitor::Config c;
  c.address = "127.0.0.1";
  c.port = 0;
  c.dmx_input = "raw";
  c.inputs = vt::monitor::player_inputs(nullptr);
  std::string error;
  auto m = vt::monitor::Monitor::start(c, &error);
  if (!m) {
    fprintf(stderr, "monitor: %s\n", error.c_str());
    exit(2);
  }
  return m;
}

// Sends a still cue and waits for its key colour at the centre of the shown screen. Result: ms
// from the frame to the composition that showed it, or -1.
double still_cue(RawConsole& console, int which) {
  const auto t0 = Clock::now();
  console.send(uint8_t(1 + which));
  vt::dispmanx::Probe probe;
  for (auto resend = t0 + 100ms; Clock::now() < t0 + 20s;) {
    if (vt::dispmanx::probe(960, 540, &probe) && near(probe.rgb, kStillKeys[which]) && probe.shown >= t0)
      return ms(probe.shown - t0);
    if (Clock::now() > resend) {  // a frame offered while the SPI thread fetched the last is merged
      console.send(uint8_t(1 + which));
      resend += 100ms;
    }
    usleep(200);
  }
  fprintf(stderr, "cue %d not seen: centre #%06x\n", which + 1, probe.rgb);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int cues = argc > 1 ? std::max(6, atoi(argv[1])) : 60;
  const int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 10;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  char tmpl[] = "/tmp/vt-bench-monitor-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path dir = tmpl, root = dir / "root";
  fs::create_directories(root / "image");
  fs::create_directories(root / "mnt/BOOT");
  fprintf(stderr, "making 1920x1080 media...\n");
  for (int i = 0; i < 2; ++i) write_still(root / ("image/00" + std::to_string(i + 1) + "_still.jpg"), kStillKeys[i], i);
  for (int i = 0; i < 2; ++i)
    fs::copy_file(vt::video::bench::bench_clip(300, 30, i), root / ("image/00" + std::to_string(i + 3) + "_clip.h264"));
  vt::media::write_jpeg((root / "image/file_error.jpg").string(), vt::media::Picture(64, 36, {255, 0, 255, 255}));
  std::string error;
  if (!vt::media::make_internal_png((root / "image").string(), &error)) return 2;
  {
    vt::media::Picture overlay(1920, 1080, {0, 0, 0, 0});
    overlay.fill_rect(100, 100, 600, 200, {255, 255, 255, 200});
    vt::media::write_png((root / "image/png/201_logo.png").string(), overlay, vt::media::PngKind::Rgba, &error);
  }

  // Start-up as main does it for personality 4, minus the stick.
  io::Config config;
  config.board = io::Board::Emulated;
  config.root = root.string();
  config.gpio25 = 0, config.gpio27 = 0;  // personality 4
  if (!io::configure(config)) return 2;
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 2;
  const std::string sock = (dir / "dmx.sock").string();
  auto source = io::start_raw_source(sock, &error);
  if (!source || GPIO_init() != 0) return 2;
  xfade_flag = ORV_flag = profile_val == 4 ? 1 : 0;
  bcm_host_init();
  if (dim_color_init() != 0) return 2;
  TIMER_Init();
  pthread_mutex_init(&dmx_mutex, nullptr);
  pthread_mutex_init(&flag_mutex, nullptr);
  pthread_mutex_init(&spi_mutex, nullptr);
  pthread_t spi, gpio, cue, dim, png;
  pthread_create(&spi, nullptr, SPI_thread, nullptr);
  pthread_create(&gpio, nullptr, GPIO_thread, nullptr);
  pthread_create(&cue, nullptr, update_image, nullptr);
  pthread_create(&dim, nullptr, update_dim_color, nullptr);
  pthread_create(&png, nullptr, update_png, nullptr);
  RawConsole console(sock);
  still_cue(console, 1);  // warm up

  // 1. Cue latency and process CPU, monitor off / on unwatched / on watched, interleaved.
  // Blocks of 6 cues (two pictures, three slots: the same slot pattern in every block), the modes'
  // order rotated from round to round, so no mode always follows the same one.
  const int rounds = std::max(1, cues / 6);
  fprintf(stderr,
          "1. still cues 1080p, fade 0: %d rounds of 6 cues per mode, modes interleaved (process CPU %% of a core)\n",
          rounds);
  const char* const kModes[] = {"--http off", "monitor, no watcher", "monitor, one watcher"};
  std::map<int, std::vector<double>> latency;
  std::map<int, double> cpu, monitor_cpu, wall;
  int failures = 0;
  for (int round = 0; round < rounds; ++round)
    for (int k = 0; k < 3; ++k) {
      const int mode = (round + k) % 3;
      const auto before = thread_ids();
      auto monitor = mode > 0 ? start_monitor() : nullptr;
      std::set<pid_t> mine;  // the monitor's threads
      for (pid_t id : thread_ids())
        if (!before.count(id)) mine.insert(id);
      auto watcher = mode == 2 ? std::make_unique<Watcher>(monitor->port()) : nullptr;
      const double c0 = process_cpu(), m0 = cpu_of(mine);
      const auto w0 = Clock::now();
      for (int i = 0; i < 6; ++i) {
        double t = still_cue(console, i % 2);
        if (t < 0)
          ++failures;
        else
          latency[mode].push_back(t);
      }
      cpu[mode] += process_cpu() - c0;
      monitor_cpu[mode] += cpu_of(mine) - m0;
      wall[mode] += std::chrono::duration<double>(Clock::now() - w0).count();
    }
  for (int mode = 0; mode < 3; ++mode)
    fprintf(
        stderr,
        "   %-22s cue latency median %6.1f ms  mean %6.1f ms  max %6.1f ms   process CPU %5.1f %%   monitor threads "
        "%5.2f %%\n",
        kModes[mode], median(latency[mode]),
        std::accumulate(latency[mode].begin(), latency[mode].end(), 0.0) / std::max<size_t>(1, latency[mode].size()),
        *std::max_element(latency[mode].begin(), latency[mode].end()), 100 * cpu[mode] / wall[mode],
        100 * monitor_cpu[mode] / wall[mode]);

  // 2. One watcher on a playing 1080p30 clip.
  {
    console.send(3);
    std::this_thread::sleep_for(1s);  // the clip is playing
    auto monitor = start_monitor();
    Watcher watcher(monitor->port());
    std::this_thread::sleep_for(1s);
    const double m0 = threads_cpu("vt-monitor"), p0 = process_cpu();
    const int n0 = watcher.previews();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double w = std::chrono::duration<double>(Clock::now() - w0).count();
    const double share = 100 * (threads_cpu("vt-monitor") - m0) / w;
    fprintf(stderr,
            "2. one watcher on a playing 1080p30 clip, %.1f s: monitor threads %.2f %% of a core (target < 3 %%), "
            "process %.1f %%, %.1f previews/s (target >= 5)\n",
            w, share, 100 * (process_cpu() - p0) / w, (watcher.previews() - n0) / w);
    if (share >= 3.0 || (watcher.previews() - n0) / w < 5) ++failures;
  }

  // 3. Cue to page.
  {
    console.send(2);  // a still, so the screen is still before each cue
    auto monitor = start_monitor();
    Watcher watcher(monitor->port());
    std::vector<double> page;
    for (int i = 0; i < cues; ++i) {
      const int which = i % 2;
      std::this_thread::sleep_for(300ms);  // the screen settles: this is a cue from a still picture
      const auto t0 = Clock::now();
      console.send(uint8_t(1 + which));
      auto t = watcher.wait_cue("00" + std::to_string(1 + which) + "_still.jpg", kStillKeys[which], t0, 20s);
      if (!t) {
        ++failures;
        continue;
      }
      page.push_back(ms(*t - t0));
    }
    double med = median(page), worst = page.empty() ? 0 : *std::max_element(page.begin(), page.end());
    fprintf(
        stderr,
        "3. cue to page (state with the new file and a preview showing it): median %.1f ms, max %.1f ms over %zu cues "
        "(target 150 ms)\n",
        med, worst, page.size());
    if (worst > 150) ++failures;
  }

  // 4. Cross-fade on 2 cores, without and with a watcher.
  fprintf(stderr, "4. two 1080p30 clips cross-fading (fade 30) under wash, overlay and dimmer, on 2 cores, %d s each\n",
          seconds);
  const char* const kLoads[] = {"no watcher", "one watcher", "16 snapshot clients"};
  for (int load = 0; load < 3; ++load) {
    auto monitor = load ? start_monitor() : nullptr;
    auto watcher = load == 1 ? std::make_unique<Watcher>(monitor->port()) : nullptr;
    auto crowd = load == 2 ? std::make_unique<SnapshotCrowd>(monitor->port(), 16) : nullptr;
    std::set<pid_t> outside = crowd ? crowd->tids() : std::set<pid_t>{};
    if (watcher) outside.insert(watcher->tid());
    pin_threads(2, outside);
    console.send(0);
    std::this_thread::sleep_for(500ms);
    console.send(3);
    std::this_thread::sleep_for(2s);
    vt::omx::reset_scheduler_totals();
    const int answers0 = crowd ? crowd->answers() : 0;
    console.send(4, 30);  // the fade starts; both clips play
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto t = vt::omx::scheduler_totals();
    fprintf(stderr, "   %-22s presented %llu, skipped %llu, late %llu (max %.1f ms late)", kLoads[load],
            (unsigned long long)t.presented, (unsigned long long)t.dropped, (unsigned long long)t.late,
            t.max_late_us / 1000.0);
    if (crowd) fprintf(stderr, ", %.1f snapshots/s served", (crowd->answers() - answers0) / double(seconds));
    fprintf(stderr, "\n");
    if (t.dropped || t.late) ++failures;
  }
  console.send(0);

  // 5. Back-to-back requests on one kept-alive connection (Nagle's algorithm against delayed
  // acknowledgements would add about 40 ms to each).
  {
    auto monitor = start_monitor();
    vt::monitor::test::Conn conn(monitor->port());
    std::vector<double> each;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      if (!conn.send("GET /api/state HTTP/1.1\r\nHost: bench\r\n\r\n")) break;
      size_t used = 0;
      const bool whole = conn.read_until(
          [&](const std::string& b) {
            auto end = b.find("\r\n\r\n");
            auto cl = b.find("Content-Length: ");
            if (end == std::string::npos || cl == std::string::npos || cl > end) return false;
            used = end + 4 + std::strtoul(b.c_str() + cl + 16, nullptr, 10);
            return b.size() >= used;
          },
          10s);
      if (!whole) break;
      each.push_back(ms(Clock::now() - t0));
      conn.buffer().erase(0, used);
    }
    const double med = median(each);
    fprintf(stderr, "5. %zu back-to-back requests on one kept-alive connection: median %.2f ms (target < 10 ms)\n",
            each.size(), med);
    if (each.size() != 50 || med >= 10) ++failures;
  }

  fs::remove_all(dir);
  fprintf(stderr, "%s\n", failures ? "SOME TARGETS MISSED" : "all targets met");
  fflush(stdout);
  fflush(stderr);
  _exit(failures ? 1 : 0);  // the player's threads never end
}
