// Cue latency: from the raw-socket frame that changes the file number to the new picture on the
// composed 1920x1080 screen, fade time 0. Targets: JPEG 40 ms, H.264 100 ms (median of 50 cues);
// a High-profile clip with B-frames is held to 55 ms; HEVC clips (raw .h265 in the video slot) are
// measured the same way and held to H.264's figure.
//
// The player's own threads run in this process exactly as start-up starts them (GPIO, SPI, cue
// thread; players on demand) on the emulated board with a headless output; the bench sends each
// frame on the raw socket and then probes the centre pixel of the shown screen (no copy, so the
// compositor is not held up) until the new picture's colour is there; the figure runs to the
// instant the compositor finished that screen. It includes the composition but not the wait for
// a display refresh that a real output adds (at most one refresh period).
//
// Usage: vistrane-bench-cue-latency [cues per kind, default 50]
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "defines.h"
#include "dispmanx/dispmanx.h"
#include "gpio.h"
#include "host/bcm_host.h"
#include "image.h"
#include "io/board.h"
#include "media_h264.h"
#include "media_jpeg.h"
#include "omx/component.h"
#include "omx/video_decode.h"
#include "spi.h"
#include "support/raw_console.h"
#include "time.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kKeys[2] = {{230, 40, 40}, {40, 200, 230}};

// A busy picture (so decoding costs what a photo costs) with the key colour in a centre patch.
void draw(vt::media::Picture& pic, Rgb key, int n) {
  uint32_t s = 12345u + static_cast<uint32_t>(n) * 7919u;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      s = s * 1664525u + 1013904223u;
      uint8_t* p = pic.at(x, y);
      p[0] = static_cast<uint8_t>((x + n * 3) ^ (s >> 24));
      p[1] = static_cast<uint8_t>((y * 2 + n) ^ (s >> 16));
      p[2] = static_cast<uint8_t>((x + y) ^ (s >> 8));
      p[3] = 255;
    }
  pic.fill_rect(pic.width / 2 - 120, pic.height / 2 - 120, 240, 240, {key.r, key.g, key.b, 255});
}

bool near(uint32_t rgb, Rgb k) {
  const int r = int(rgb >> 16 & 255), g = int(rgb >> 8 & 255), b = int(rgb & 255);
  return std::abs(r - k.r) < 40 && std::abs(g - k.g) < 40 && std::abs(b - k.b) < 40;
}

// Dimmer open, fade 0, loop.
bool send_cue(vt::bench::RawConsole& console, uint8_t folder, uint8_t file) {
  return console.send({255, folder, file});
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int cues = argc > 1 ? std::max(2, atoi(argv[1])) : 50;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  char tmpl[] = "/tmp/vt-cue-latency-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path dir = tmpl;
  const fs::path root = dir / "root";
  fs::create_directories(root / "image");
  fs::create_directories(root / "mnt/BOOT");
  fprintf(stderr, "making 1920x1080 media...\n");
  for (int i = 0; i < 2; ++i) {
    vt::media::Picture pic(kW, kH);
    draw(pic, kKeys[i], i);
    vt::media::write_jpeg((root / ("image/00" + std::to_string(i + 1) + ".jpg")).string(), pic, 90);
    vt::media::ClipOptions clip_options;
    clip_options.width = kW;
    clip_options.height = kH;
    clip_options.frames = 50;
    clip_options.fps = 25;
    clip_options.draw = [i](int n, vt::media::Picture& p) { draw(p, kKeys[i], n); };
    std::string error;
    if (!vt::media::write_h264_clip((root / ("image/00" + std::to_string(i + 3) + ".h264")).string(), clip_options,
                                    &error)) {
      fprintf(stderr, "clip: %s\n", error.c_str());
      return 2;
    }
    // The clips technicians bring are bitrate-bound: 8 Mbit/s, as the video benches' clip table.
    vt::media::ClipOptions high = clip_options;
    high.profile = "high";
    high.b_frames = 3;
    high.bitrate_kbps = 8000;
    if (!vt::media::write_h264_clip((root / ("image/00" + std::to_string(i + 7) + ".h264")).string(), high, &error)) {
      fprintf(stderr, "High-profile clip: %s\n", error.c_str());
      return 2;
    }
    clip_options.codec = "hevc";
    clip_options.bitrate_kbps = 8000;
    if (!vt::media::write_h264_clip((root / ("image/00" + std::to_string(i + 5) + ".h265")).string(), clip_options,
                                    &error)) {
      fprintf(stderr, "HEVC clip: %s\n", error.c_str());
      return 2;
    }
  }
  vt::media::Picture err(64, 36, {255, 0, 255, 255});
  vt::media::write_jpeg((root / "image/file_error.jpg").string(), err);

  // VT_BENCH_H264_THREADS=frame:N|slice:N|none: the H.264 decoder's threading for this run
  // (default: the component's own choice), to see how much of the figure is the decoder's delay.
  if (const char* t = getenv("VT_BENCH_H264_THREADS")) {
    vt::omx::VideoDecodeOptions o;
    const std::string v = t;
    const auto colon = v.find(':');
    const std::string kind = v.substr(0, colon);
    o.stream.threads = colon == std::string::npos ? 0 : atoi(v.c_str() + colon + 1);
    o.stream.threading = kind == "slice"  ? vt::omx::H264Stream::Threading::Slice
                         : kind == "none" ? vt::omx::H264Stream::Threading::None
                                          : vt::omx::H264Stream::Threading::Frame;
    vt::omx::register_factory("video_decode", [o] { return vt::omx::make_video_decode(o); });
    fprintf(stderr, "H.264 decoder threading: %s\n", t);
  }

  // Start-up as main does it, minus the overlay layers and the stick.
  io::Config config;
  config.board = io::Board::Emulated;
  config.root = root.string();
  if (!io::configure(config)) return 2;
  vt::dispmanx::set_mode(kW, kH);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 2;
  std::string error;
  const std::string sock = (dir / "dmx.sock").string();
  auto source = io::start_raw_source(sock, &error);
  if (!source) {
    fprintf(stderr, "raw source: %s\n", error.c_str());
    return 2;
  }
  if (GPIO_init() != 0) return 2;
  bcm_host_init();
  TIMER_Init();
  pthread_mutex_init(&dmx_mutex, nullptr);
  pthread_mutex_init(&flag_mutex, nullptr);
  pthread_mutex_init(&spi_mutex, nullptr);
  pthread_t spi, gpio, cue;
  pthread_create(&spi, nullptr, SPI_thread, nullptr);
  pthread_create(&gpio, nullptr, GPIO_thread, nullptr);
  pthread_create(&cue, nullptr, update_image, nullptr);

  vt::bench::RawConsole console(sock);
  // VT_BENCH_TRACE: also prints when the frame was decoded and when the player had read its file.
  const bool trace = getenv("VT_BENCH_TRACE") != nullptr;
  // VT_BENCH_POLL_GAP_US: pause between probes (default 200 µs; the figure does not depend on it).
  const int poll_gap_us = getenv("VT_BENCH_POLL_GAP_US") ? atoi(getenv("VT_BENCH_POLL_GAP_US")) : 200;
  int failures = 0;
  struct Kind {
    const char* name;
    uint8_t first_file;
    double target_ms;
  };
  for (const Kind& k : {Kind{"JPEG 1920x1080", 1, 40.0}, Kind{"H.264 1920x1080", 3, 100.0},
                        Kind{"H.264 High, 3 B-frames, 1920x1080", 7, 55.0}, Kind{"HEVC Main 1920x1080", 5, 100.0}}) {
    std::vector<double> ms;
    for (int i = 0; i <= cues; ++i) {  // cue 0 warms up
      const int which = i % 2;
      // The player of the next slot (ended by now) writes 255 here once it has read its file.
      const int next_slot = k.first_file == 1 ? JPEG_A + i % 3 : VIDEO_A + i % 3;  // clips share the video slots
      if (trace) alpha_val[next_slot] = 0;
      const auto t0 = Clock::now();
      send_cue(console, 0, static_cast<uint8_t>(k.first_file + which));
      if (i > 0 && trace) {
        while (image_select.load() != k.first_file + which) std::this_thread::yield();
        const double decoded = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        while (alpha_val[next_slot].load() != 255) std::this_thread::yield();
        fprintf(stderr, "trace: frame decoded %.2f ms, player has its file %.2f ms\n", decoded,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      const auto deadline = t0 + std::chrono::seconds(20);
      bool seen = false;
      double dt = 0;
      auto resend = t0 + std::chrono::milliseconds(100);
      while (Clock::now() < deadline) {
        vt::dispmanx::Probe p;
        if (vt::dispmanx::probe(kW / 2, kH / 2, &p) && near(p.rgb, kKeys[which]) && p.shown >= t0) {
          seen = true;
          dt = std::chrono::duration<double, std::milli>(p.shown - t0).count();
          break;
        }
        if (poll_gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(poll_gap_us));
        // Frames sent before the SPI and GPIO threads listen are lost; only the warm-up resends.
        if (i == 0 && Clock::now() > resend) {
          send_cue(console, 0, static_cast<uint8_t>(k.first_file + which));
          resend = Clock::now() + std::chrono::milliseconds(100);
        }
      }
      if (!seen) {
        fprintf(stderr, "%s: cue %d never reached the screen\n", k.name, i);
        return 1;
      }
      if (trace && i > 0) fprintf(stderr, "trace: on screen %.2f ms\n", dt);
      if (i > 0) ms.push_back(dt);
      // Let the old picture's player tear down before the next cue, as between an operator's cues.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const double median = percentile(ms, 0.5);
    const bool ok = median <= k.target_ms;
    failures += ok ? 0 : 1;
    fprintf(stdout,
            "RESULT %s: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms over %d cues (target %.0f ms) %s\n",
            k.name, median, percentile(ms, 0.9), percentile(ms, 0.0), percentile(ms, 1.0), cues, k.target_ms,
            ok ? "PASS" : "MISS");
  }
  // Cost of one probe and, for comparison, of one full capture.
  auto c0 = Clock::now();
  vt::dispmanx::Probe p;
  for (int i = 0; i < 1000; ++i) vt::dispmanx::probe(kW / 2, kH / 2, &p);
  const double probe_us = std::chrono::duration<double, std::micro>(Clock::now() - c0).count() / 1000;
  c0 = Clock::now();
  for (int i = 0; i < 20; ++i) vt::dispmanx::capture();
  fprintf(stdout, "RESULT probe of one shown pixel: %.2f us each; full capture: %.1f ms each\n", probe_us,
          std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / 20);
  fs::remove_all(dir);
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);  // the player's threads never end
}
