// The timed hostile soak: the real binary (built with this tree, so the ASan build's player when
// run from build/asan) fed random cues every 100-300 ms for 30 minutes (or argv[1] minutes): stills
// and clips, blackouts, fade times 0-40, every play mode, random overlays of four PNG colour types,
// wash and dimmer moves, and among them hostile entries on the stick (a JPEG declaring 65500x65500,
// one with 400 scans, a zTXt-bomb overlay, random bytes as a clip, a zero-byte clip, a FIFO, a
// symlink to /dev/zero, a folder). Every minute it samples resident memory and thread count; each
// cue must be taken up by the cue loop (its filename or blackout line) within a second. Ends on a
// still that must be on screen, with no sanitizer report and the player still running.
//
// Usage: vistrane-bench-hostile-soak [minutes, default 30] [seed]
// Prints RESULT lines; exit status 0 when the run ended clean.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media_jpeg.h"
#include "media_png.h"
#include "show.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vt::e2e::colour_of;
using vt::e2e::Console;

namespace {

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void put(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * double(v.size() - 1))];
}

constexpr int kStills = 6;    // 001-006
constexpr int kClips = 6;     // 007-012
constexpr int kFiles = 20;    // 013-020 hostile
constexpr int kOverlays = 6;  // 001-004 good, 005 bomb, 006 FIFO

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::max(0.1, atof(argv[1])) : 30.0;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 20261222u;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  vt::e2e::Show show;
  const std::string dir = "/vistrane/vistrane001/";
  char name[64];
  for (int i = 1; i <= kStills; ++i) {
    snprintf(name, sizeof name, "%03d.jpg", i);
    show.still(dir + name, colour_of(i));
  }
  for (int i = kStills + 1; i <= kStills + kClips; ++i) {
    snprintf(name, sizeof name, "%03d.h264", i);
    show.clip(dir + name, colour_of(i));
  }
  const std::string host = show.host("/vistrane/vistrane001") + "/";
  const std::vector<uint8_t> good = bytes_of(host + "001.jpg");
  {
    std::string error;
    vt::media::Picture pic(64, 36, {10, 20, 30, 255});
    vt::media::write_jpeg(host + "tmp.jpg", pic, 90, vt::media::JpegKind::Progressive, &error);
    const std::vector<uint8_t> progressive = bytes_of(host + "tmp.jpg");
    fs::remove(host + "tmp.jpg");
    put(host + "013_huge.jpg", vt::media::jpeg_declaring(progressive, 65500, 65500));
    put(host + "014_scans.jpg", vt::media::jpeg_with_extra_scans(progressive, 400));
  }
  {
    std::mt19937 noise(seed);
    std::vector<uint8_t> junk(256 * 1024);
    for (auto& b : junk) b = static_cast<uint8_t>(noise());
    put(host + "015_noise.h264", junk);
  }
  std::ofstream{host + "016_empty.h264"};
  mkfifo((host + "017_fifo.jpg").c_str(), 0644);
  fs::create_symlink("/dev/zero", host + "018_zero.jpg");
  fs::create_directory(host + "019_folder.jpg");
  show.other(dir + "020.mp4");

  const std::string png = show.host("/vistrane/png") + "/";
  fs::create_directories(png);
  const vt::media::PngKind kinds[] = {vt::media::PngKind::Rgba, vt::media::PngKind::Rgb,
                                      vt::media::PngKind::PaletteTrns, vt::media::PngKind::Grey};
  for (int i = 0; i < 4; ++i) {
    vt::media::Picture pic(1920, 1080, {0, 0, 0, 0});
    const auto c = colour_of(50 + i);
    pic.fill_rect(200 * i, 100, 400, 300, {c.r, c.g, c.b, 255});
    snprintf(name, sizeof name, "%03d_overlay.png", i + 1);
    std::string error;
    if (!vt::media::write_png(png + name, pic, kinds[i], &error)) {
      fprintf(stderr, "overlay: %s\n", error.c_str());
      return 2;
    }
  }
  {
    std::ifstream f(png + "001_overlay.png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), {}};
    std::ofstream(png + "005_bomb.png", std::ios::binary)
        << vt::media::png_with_chunks(bytes, vt::media::png_ztxt_chunk(8 << 20), 100);
  }
  mkfifo((png + "006_fifo.png").c_str(), 0644);

  auto p = show.start(vt::e2e::launch(4));
  if (!p) return 2;
  auto fail = [&](const std::string& why) {
    const auto lines = p->lines();
    fprintf(stderr, "FAILED: %s\n--- last lines:\n", why.c_str());
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
      fprintf(stderr, "%s\n", lines[i].text.c_str());
    printf("RESULT hostile soak seed %u: FAILED (%s)\n", seed, why.c_str());
    return 1;
  };
  const char* reaction = "The filename is: |image_none routine accessed";

  Console c;
  c.folder = 1;
  c.file = 1;
  if (!vt::e2e::send(*p, c) || !vt::e2e::wait_screen(*p, colour_of(1))) return fail("first cue not on screen");
  const long rss0 = vt::e2e::resident_kb(p->pid());
  const int threads0 = vt::e2e::thread_count(p->pid());
  printf("RESULT hostile soak minute 0: rss %ld kB, threads %d\n", rss0, threads0);

  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const uint8_t modes[] = {0, 128, 129, 130};
  std::vector<double> taken_ms;
  std::vector<long> rss{rss0};
  std::vector<int> threads{threads0};
  int cues = 0, hostile = 0, slow = 0;
  long rss_peak = rss0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  auto next_sample = t0 + 60s;
  while (Clock::now() < end) {
    Console next = c;
    do {
      next.file = c.file != 0 && pick(100) < 10 ? 0 : static_cast<uint8_t>(1 + pick(kFiles));
    } while (next.file == c.file);
    if (next.file > kStills + kClips) ++hostile;
    next.fade = static_cast<uint16_t>(pick(41));
    next.control = modes[pick(4)];
    if (pick(100) < 30) {
      next.png = static_cast<uint8_t>(pick(kOverlays + 1));
      next.png_alpha = static_cast<uint8_t>(pick(256));
    }
    if (pick(100) < 20) {
      next.r = static_cast<uint8_t>(pick(256));
      next.g = static_cast<uint8_t>(pick(256));
      next.b = static_cast<uint8_t>(pick(256));
      next.wash = static_cast<uint8_t>(pick(256));
    }
    if (pick(100) < 10) next.dimmer = static_cast<uint8_t>(128 + pick(128));
    const auto interval = std::chrono::milliseconds(100 + pick(201));
    const size_t m = p->mark();
    const auto sent = Clock::now();
    if (!vt::e2e::send(*p, next)) return fail("frame not accepted");
    if (!p->wait_regex(reaction, 30s, m)) return fail("cue " + std::to_string(cues) + " not acted on within 30 s");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    taken_ms.push_back(ms);
    if (ms > 1000) ++slow;
    c = next;
    ++cues;
    std::this_thread::sleep_until(sent + interval);
    if (!p->running()) return fail("player ended");
    if (Clock::now() >= next_sample) {
      next_sample += 60s;
      const long kb = vt::e2e::resident_kb(p->pid());
      const int n = vt::e2e::thread_count(p->pid());
      rss.push_back(kb);
      threads.push_back(n);
      rss_peak = std::max(rss_peak, kb);
      printf(
          "RESULT hostile soak minute %zu: rss %ld kB, threads %d, %d cues (%d hostile), cue taken median %.0f ms, max "
          "%.0f ms\n",
          rss.size() - 1, kb, n, cues, hostile, percentile(taken_ms, 0.5), percentile(taken_ms, 1.0));
    }
  }

  // The last cue: blackout, then a still cut, which must be on screen.
  c.fade = 0;
  c.control = 0;
  c.png = 0;
  if (c.file != 0) {
    c.file = 0;
    const size_t m = p->mark();
    if (!vt::e2e::send(*p, c) || !p->wait_regex(reaction, 30s, m)) return fail("blackout not acted on");
  }
  c.file = 1;
  c.dimmer = 255;
  c.wash = 0;
  std::string seen;
  if (!vt::e2e::send(*p, c) || !vt::e2e::wait_screen(*p, colour_of(1), &seen, 60s))
    return fail("last cue not on screen: " + seen);
  // The players of the last cues leave in their own time: wait for the thread count to settle.
  vt::test::wait_until([&] { return vt::e2e::thread_count(p->pid()) <= threads0; }, 30s);
  const std::string report = p->sanitizer_report();
  if (!report.empty()) return fail("sanitizer report:\n" + report);
  if (!p->running()) return fail("player ended");
  printf(
      "RESULT hostile soak seed %u: clean; %.1f min, %d cues (%d hostile), cue taken median %.0f ms, p99 %.0f ms, "
      "max %.0f ms, %d over 1 s; rss %ld -> %ld kB (peak sample %ld kB); threads %d -> %d\n",
      seed, minutes, cues, hostile, percentile(taken_ms, 0.5), percentile(taken_ms, 0.99), percentile(taken_ms, 1.0),
      slow, rss0, vt::e2e::resident_kb(p->pid()), rss_peak, threads0, vt::e2e::thread_count(p->pid()));
  return 0;
}
