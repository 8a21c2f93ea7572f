// vistrane-media's speed:
//  - convert of a 1920x1080 30 fps H.264 MP4 against `ffmpeg -i in.mp4 -c:v libx264` with the same
//    preset, CRF, GOP, profile and pixel format, run alternately, best of the runs each; target:
//    ours at most 1.05 times ffmpeg's wall time;
//  - check of a stick with 255 folders of 10 files (8 photo-sized stills, 2 clips); target < 5 s;
//  - check of a stick with 255 folders of 10 clips as a show's (1920x1080 30 fps H.264 High with
//    B-frames, 6 s, up to 6 Mbit/s, a keyframe every 1.5 s, made once by ffmpeg); target < 10 s on 2 cores
//    (run it pinned: taskset -c A,B vistrane-bench-media check). vistrane-bench-inspect FILE tells
//    one file's time, default and deep, and the access units its default check decoded.
//
//   vistrane-bench-media [frames (300)] [preset (medium)] [runs (3)]
//   vistrane-bench-media check [runs (3)]      (the checks only)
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

// A clip as cameras and editors hand them over, with moving detail and grain in every picture:
// 1920x1080 30 fps H.264 High, B-frames, 6 s at up to 6 Mbit/s, closed GOPs of 45. "" when ffmpeg
// fails.
std::string show_clip() {
  const std::string path = tmp_dir() + "/vt_bench_media_show_clip.h264";
  if (fs::exists(path)) return path;
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080:r=30:d=6,noise=alls=6:allf=t' "
      "-c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -crf 21 -maxrate 6M "
      "-bufsize 12M -g 45 -keyint_min 45 -sc_threshold 0 -bf 2 -x264-params open-gop=0 -f h264 '" +
      path + ".part' && mv '" + path + ".part' '" + path + "'";
  return timed(cmd) < 0 ? "" : path;
}

// 255 folders of 8 stills and 2 clips, the stills 1920x1080 photos' size, the clips 1280x720 5 s;
// or (`clips`) 255 folders of 10 show clips (show_clip), as a show's stick.
std::string big_stick(std::string* root, bool clips = false) {
  const std::string dir = tmp_dir() + (clips ? "/vt_bench_media_show_stick" : "/vt_bench_media_stick");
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
  const std::string clip = clips ? show_clip() : vt::video::bench::bench_clip(125, 25, 1, 1280, 720, 4000);
  if (clip.empty()) return "";
  for (int f = 1; f <= 255; ++f) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "/usb/vistrane%03d/", f);
    fs::create_directories(dir + folder);
    for (int n = 1; n <= 10; ++n) {
      char name[32];
      const bool photo = !clips && n <= 8;
      std::snprintf(name, sizeof name, photo ? "%03d_photo.jpg" : "%03d_clip.h264", n);
      fs::create_hard_link(photo ? still : clip, dir + folder + name);
    }
  }
  std::FILE* done = std::fopen((dir + "/done").c_str(), "w");
  if (done) std::fclose(done);
  return dir + "/usb";
}

}  // namespace

// Best wall time of `runs` checks of the stick in ms; negative when one did not finish.
double best_check(const std::string& tool, const std::string& root, const std::string& usb, int runs) {
  std::vector<double> c;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const int st = std::system((tool + " check --root '" + root + "' --usb '" + usb + "' >/dev/null").c_str());
    c.push_back(ms(Clock::now() - t0));
    // Exit status 1 (a problem found) is a finished check as well.
    if (!WIFEXITED(st) || WEXITSTATUS(st) > 1) return -1;
  }
  return *std::min_element(c.begin(), c.end());
}

bool checks(const std::string& tool, int runs) {
  std::string root;
  const std::string usb = big_stick(&root), clip_usb = big_stick(&root, true);
  if (usb.empty() || clip_usb.empty()) return false;
  const double best = best_check(tool, root, usb, runs), clips = best_check(tool, root, clip_usb, runs);
  const bool check_ok = best > 0 && best<5000, clips_ok = clips> 0 && clips < 10000;
  std::printf(
      "check of 255 folders x 10 files (2040 stills 1920x1080, 510 clips 1280x720 5 s): %.0f ms "
      "(target < 5000) %s\n",
      best, check_ok ? "yes" : "NO");
  // Per clip and core: what one clip's default check costs (its first picture's decode the most).
  const int cores = vt::video::bench::usable_cpus();
  std::printf(
      "check of 255 folders x 10 clips (2550 clips 1920x1080 30 fps High 6 s), %d cores: %.0f ms "
      "(target < 10000 on 2) %s, %.1f ms per clip and core\n",
      cores, clips, clips_ok ? "yes" : "NO", clips * cores / 2550);
  return check_ok && clips_ok;
}

int main(int argc, char** argv) {
  const std::string tool = VT_MEDIA_TOOL;
  if (argc > 1 && std::string(argv[1]) == "check")
    return checks(tool, argc > 2 ? std::max(1, std::atoi(argv[2])) : 3) ? 0 : 1;
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  const std::string preset = argc > 2 ? argv[2] : "medium";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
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

  ok &= checks(tool, runs);
  return ok ? 0 : 1;
}
