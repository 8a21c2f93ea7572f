// vistrane-media's speed:
//  - convert of a 1920x1080 30 fps H.264 MP4 against `ffmpeg -i in.mp4 -c:v libx264` with the same
//    preset, CRF, GOP, profile and pixel format, run alternately, best of the runs each; target:
//    ours at most 1.05 times ffmpeg's wall time;
//  - check of a stick with 255 folders of 10 files (8 photo-sized stills, 2 clips); target < 5 s.
//
//   vistrane-bench-media [frames (300)] [preset (medium)] [runs (3)]
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "media_jpeg.h"
#include "media_show.h"

namespace fs = std::filesystem;
using vt::video::bench::Clock;
using vt::video::bench::ms;

namespace {

std::string tmp_dir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

// Wall time of a shell command in ms; negative when it failed.
double timed(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int st = std::system(cmd.c_str());
  const double t = ms(Clock::now() - t0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

std::string mp4_source(int frames) {
  const std::string mp4 = tmp_dir() + "/vt_bench_media_1080p30_" + std::to_string(frames) + ".mp4";
  if (fs::exists(mp4)) return mp4;
  const std::string raw = vt::video::bench::bench_clip(frames, 30);
  if (timed("ffmpeg -v error -y -r 30 -i '" + raw + "' -c copy '" + mp4 + "'") < 0) return "";
  return mp4;
}

// 255 folders of 8 stills and 2 clips, the stills 1920x1080 photos' size, the clips 1280x720 5 s.
std::string big_stick(std::string* root) {
  const std::string dir = tmp_dir() + "/vt_bench_media_stick";
  *root = dir + "/root";
  if (fs::exists(dir + "/done")) return dir + "/usb";
  fs::remove_all(dir);
  vt::media::ShowOptions o;
  o.internal_stills = 1, o.usb_folders = 0, o.usb_overlays = 0, o.full_size_stills = false;
  std::string error;
  if (!vt::media::make_show(dir, o, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return "";
  }
  const std::string still = dir + "/still.jpg";
  vt::media::Picture pic(1920, 1080, {90, 120, 200, 255});
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) pic.at(x, y)[0] = uint8_t((x * 7 + y * 3) ^ (x * y));
  vt::media::write_jpeg(still, pic, 90);
  const std::string clip = vt::video::bench::bench_clip(125, 25, 1, 1280, 720, 4000);
  for (int f = 1; f <= 255; ++f) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "/usb/vistrane%03d/", f);
    fs::create_directories(dir + folder);
    for (int n = 1; n <= 10; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, n <= 8 ? "%03d_photo.jpg" : "%03d_clip.h264", n);
      fs::create_hard_link(n <= 8 ? still : clip, dir + folder + name);
    }
  }
  std::FILE* done = std::fopen((dir + "/done").c_str(), "w");
  if (done) std::fclose(done);
  return dir + "/usb";
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  const std::string preset = argc > 2 ? argv[2] : "medium";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string tool = VT_MEDIA_TOOL;
  bool ok = true;

  const std::string in = mp4_source(frames);
  if (in.empty()) return 1;
  const std::string out = tmp_dir() + "/vt_bench_media_out.h264";
  const std::string ours = tool + " convert '" + in + "' '" + out + "' --mode 1920x1080 --quality 23 --preset " +
                           preset + " >/dev/null 2>&1";
  const std::string theirs = "ffmpeg -nostdin -v error -y -i '" + in + "' -c:v libx264 -preset " + preset +
                             " -crf 23 -g 60 -profile:v high -pix_fmt yuv420p -x264-params open-gop=0 -an -f h264 '" +
                             out + ".ffmpeg'";
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    b.push_back(timed(theirs));
    a.push_back(timed(ours));
  }
  for (double t : a) ok &= t > 0;
  for (double t : b) ok &= t > 0;
  const double mine = *std::min_element(a.begin(), a.end()), ff = *std::min_element(b.begin(), b.end());
  const bool convert_ok = mine > 0 && ff > 0 && mine <= ff * 1.05;
  ok &= convert_ok;
  std::printf("convert %s (1920x1080 30 fps, %d frames), preset %s, crf 23, best of %d:\n", in.c_str(), frames,
              preset.c_str(), runs);
  std::printf("  vistrane-media %8.0f ms   ffmpeg -c:v libx264 %8.0f ms   ratio %.3f (target <= 1.05) %s\n", mine, ff,
              mine / ff, convert_ok ? "yes" : "NO");

  std::string root;
  const std::string usb = big_stick(&root);
  if (usb.empty()) return 1;
  // Exit status 1 (a problem found) is a finished check as well.
  std::vector<double> c;
  bool ran = true;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const int st = std::system((tool + " check --root '" + root + "' --usb '" + usb + "' >/dev/null").c_str());
    c.push_back(ms(Clock::now() - t0));
    ran &= WIFEXITED(st) && WEXITSTATUS(st) <= 1;
  }
  const double best = *std::min_element(c.begin(), c.end());
  const bool check_ok = ran && best < 5000;
  ok &= check_ok;
  std::printf(
      "check of 255 folders x 10 files (2040 stills 1920x1080, 510 clips 1280x720 5 s): %.0f ms "
      "(target < 5000) %s\n",
      best, check_ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
