// vistrane-media convert: an MP4 with B-frames and audio, a 4:3 MOV and a 4K clip become streams
// the player plays at the display's size and the source's rate, looping without a repeated or
// skipped frame; a photo and an overlay come out right; bad input leaves nothing behind.
#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "harness.h"
#include "inspect.h"
#include "jpeg.h"
#include "media_h264.h"
#include "media_jpeg.h"
#include "media_png.h"
#include "media_show.h"
#include "newnewvideo.h"
#include "omx/h264_stream.h"
#include "omx/video_scheduler.h"
#include "player_env.h"
#include "stick_build.h"
#include "stick_check.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;
using namespace players_test;
using Clock = std::chrono::steady_clock;

namespace {

const vt::media::Rgba kBackground{40, 90, 160, 255};  // the clip writer's background

int sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sources made by the project's clip writer (frame numbers drawn) and put into containers by the
// ffmpeg program, an independent peer.
struct Source {
  const char* name;
  int width, height, fps, frames, b_frames;
  const char* ffmpeg;  // how the raw clip becomes the container ({raw} and {out} substituted)
  int picture_w;       // width of the picture on the 320x180 screen (letterboxed)
};
const Source kSources[] = {
    {"b_frames_audio.mp4", 640, 360, 25, 50, 2,
     "-r 25 -i {raw} -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -bf 2 -preset veryfast -crf 16 -c:a aac "
     "-shortest {out}",
     320},
    {"four_three.mov", 640, 480, 30, 45, 0, "-r 30 -i {raw} -c:v mpeg4 -q:v 2 {out}", 240},
    {"uhd.mkv", 3840, 2160, 30, 30, 0, "-r 30 -i {raw} -c:v copy {out}", 320},
};

std::string replace(std::string s, const std::string& key, const std::string& value) {
  for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

const std::string& scratch() {
  static vt::test::TempDir dir;  // for the process, removed at exit
  return dir.path();
}

std::string make_source(const Source& s) {
  const std::string raw = scratch() + "/" + s.name + ".h264", out = scratch() + "/" + s.name;
  if (fs::exists(out)) return out;
  vt::media::ClipOptions o;
  o.width = s.width, o.height = s.height, o.fps = s.fps, o.frames = s.frames, o.b_frames = s.b_frames;
  std::string error;
  EXPECT_TRUE(vt::media::write_h264_clip(raw, o, &error)) << error;
  const std::string cmd = "ffmpeg -v error -y " + replace(replace(s.ffmpeg, "{raw}", raw), "{out}", out);
  EXPECT_EQ(sh(cmd), 0) << cmd;
  return out;
}

// Frame number on screen inside the picture's columns, or -1 when no clip picture is shown.
int frame_on_screen(int picture_w) {
  auto s = vt::dispmanx::capture();
  if (s.width == 0) return -1;
  const int x0 = (s.width - picture_w) / 2;
  vt::media::Rgba c{s.r(s.width / 2, s.height / 2), s.g(s.width / 2, s.height / 2), s.b(s.width / 2, s.height / 2)};
  if (!near(c, kBackground.r, kBackground.g, kBackground.b, 24)) return -1;
  return vt::media::frame_code_read(s.rgb.data(), s.width, s.height, x0, 0, picture_w, s.height);
}

struct Sample {
  int n = -1;
  uint64_t composition = 0;
};
Sample sample_screen(int picture_w) {
  vt::dispmanx::Probe before, after;
  if (!vt::dispmanx::probe(0, 0, &before)) return {};
  const int n = frame_on_screen(picture_w);
  if (!vt::dispmanx::probe(0, 0, &after) || after.frame != before.frame) return {};
  return {n, before.frame};
}

// The first picture of a media file as RGB, decoded by the ffmpeg program (an independent peer).
vt::media::Picture first_picture(const std::string& path, int w, int h) {
  vt::media::Picture pic(w, h);
  const std::string cmd = "ffmpeg -v error -i " + path + " -frames:v 1 -f rawvideo -pix_fmt rgba -";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  const size_t got = std::fread(pic.rgba.data(), 1, pic.rgba.size(), f);
  pclose(f);
  return got == pic.rgba.size() ? pic : vt::media::Picture{};
}

// The letter of the reference colour nearest to the pixel: R, G, B, W (white) or K (black).
char colour_at(const vt::media::Picture& pic, int x, int y) {
  const uint8_t* p = pic.at(x, y);
  const std::pair<char, vt::media::Rgba> refs[] = {
      {'R', {255, 0, 0}}, {'G', {0, 255, 0}}, {'B', {0, 0, 255}}, {'W', {255, 255, 255}}, {'K', {0, 0, 0}}};
  char best = '?';
  int best_d = 1 << 30;
  for (const auto& [c, ref] : refs) {
    const int d = std::abs(p[0] - ref.r) + std::abs(p[1] - ref.g) + std::abs(p[2] - ref.b);
    if (d < best_d) best_d = d, best = c;
  }
  return best;
}

class Convert : public PlayerTest {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_FATAL); }  // libx264's statistics
};

TEST_F(Convert, ClipsPlayAtTheDisplaySizeAndTheirRateAndLoopSeamlessly) {
  for (const Source& src : kSources) {
    SCOPED_TRACE(src.name);
    const std::string in = make_source(src);
    const std::string name = std::string("conv_") + src.name + ".h264";
    vt::media::ConvertOptions o;
    o.width = kScreenW, o.height = kScreenH;
    o.preset = "veryfast";
    const vt::media::ConvertResult r = vt::media::convert(in, image_dir() + "/" + name, o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, src.frames);

    // The stream as the player's decoder takes it: display size, the source's rate in the stream.
    std::ifstream f(image_dir() + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    vt::omx::H264Stream stream;
    stream.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    stream.end_of_stream();
    std::vector<vt::omx::H264Stream::Output> out;
    stream.decode_all(out);
    int pictures = 0;
    for (const auto& p : out)
      if (p.picture) {
        ++pictures;
        EXPECT_EQ(p.picture->width, kScreenW);
        EXPECT_EQ(p.picture->height, kScreenH);
      }
    EXPECT_EQ(pictures, src.frames);
    EXPECT_TRUE(stream.frame_rate_from_stream());
    EXPECT_EQ(stream.frame_rate().num, src.fps);
    EXPECT_EQ(stream.frame_rate().den, 1);
    const vt::media::FileInfo info = vt::media::inspect_file(image_dir() + "/" + name, kScreenW, kScreenH);
    EXPECT_TRUE(info.clip.seamless) << info.clip.loop_note;
    EXPECT_EQ(info.clip.profile, "High");
    EXPECT_EQ(info.clip.pix_fmt, "yuv420p");

    // On screen: letterboxed, and every step between two consecutive compositions is one frame on,
    // across the loop point too (frames the scheduler dropped for lateness are not judged).
    reset_shared_state();  // the previous source's player was told to leave
    auto rec = make_record("/image/" + name, 5, 0, NO_IMAGE);
    PlayerThread p;
    p.start(video_decode_a, &rec);
    std::vector<int> seen;
    uint64_t last_composition = 0;
    int passes = 0, judged = 0;
    const uint64_t dropped_before = vt::omx::scheduler_totals().dropped;
    const auto end = Clock::now() + 60s;
    while (passes < 2 && Clock::now() < end) {
      const Sample now = sample_screen(src.picture_w);
      if (now.n >= 0 && (seen.empty() || seen.back() != now.n)) {
        if (!seen.empty() && now.composition == last_composition + 1 &&
            vt::omx::scheduler_totals().dropped == dropped_before) {
          EXPECT_EQ(now.n, (seen.back() + 1) % src.frames) << "after frame " << seen.back();
          if (now.n != (seen.back() + 1) % src.frames) break;
          ++judged;
        }
        seen.push_back(now.n);
        if (now.n == src.frames - 1) ++passes;
      }
      if (now.n >= 0) last_composition = now.composition;
      std::this_thread::sleep_for(3ms);
    }
    EXPECT_EQ(passes, 2);
    EXPECT_GT(judged, 0);
    auto s = vt::dispmanx::capture();
    ASSERT_EQ(s.width, kScreenW);
    const int bar = (kScreenW - src.picture_w) / 2;
    if (bar > 0) {
      EXPECT_TRUE(
          near({s.r(bar / 2, kScreenH / 2), s.g(bar / 2, kScreenH / 2), s.b(bar / 2, kScreenH / 2)}, 0, 0, 0, 24))
          << "black bars beside a 4:3 picture";
    }
    EXPECT_TRUE(near({s.r(bar + 4, kScreenH / 2), s.g(bar + 4, kScreenH / 2), s.b(bar + 4, kScreenH / 2)},
                     kBackground.r, kBackground.g, kBackground.b, 24))
        << "the picture reaches its bars";
    raise_exit(VIDEO_A);
    ASSERT_TRUE(p.join());
  }
}

// A camera's clip is BT.709 and says so, a phone's may be full range or HDR (PQ or HLG, BT.2020,
// 10 bit); the player reads the matrix from the stream (BT.601 without one) and shows SDR. Each
// source holds one colour; converted, the clip shows it on the player's screen and the still holds
// it (decoded by the ffmpeg program, as a viewer does). HDR is tone mapped: its colour comes out
// darker, but with its hue and saturation (shown as SDR it would be grey-green).
TEST_F(Convert, ColoursSurviveTheConversion) {
  const vt::media::Rgba kColour{32, 192, 64, 255};
  auto hdr_to_rgb = [](const char* transfer) {
    return std::string("-vf format=gbrpf32le,zscale=tin=bt709:t=linear:pin=bt709:p=bt709:npl=100,zscale=t=") +
           transfer +
           ":p=bt2020:m=bt2020nc:npl=100:r=tv,format=yuv420p10le -c:v libx265 -x265-params log-level=error "
           "-colorspace bt2020nc -color_primaries bt2020 -color_trc " +
           transfer;
  };
  struct Case {
    const char* name;
    std::string ffmpeg;  // the source's conversion to YUV, its tags and encoder
    bool hdr;
  };
  const Case cases[] = {
      {"bt709",
       "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709 "
       "-color_primaries bt709 -color_trc bt709",
       false},
      {"untagged", "-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p", false},
      {"full_range", "-vf scale=out_color_matrix=bt601:out_range=pc,format=yuvj420p -color_range pc", false},
      {"bt709_full_range",
       "-vf scale=out_color_matrix=bt709:out_range=pc,format=yuvj420p -colorspace bt709 "
       "-color_range pc",
       false},
      {"pq", hdr_to_rgb("smpte2084"), true},
      {"hlg", hdr_to_rgb("arib-std-b67"), true},
  };
  auto right = [&](const Case& c, vt::media::Rgba px) {
    if (!c.hdr) return near(px, kColour.r, kColour.g, kColour.b, 12);
    return px.g > 60 && px.g > 2 * px.r && px.g > 2 * px.b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = scratch() + "/colour_" + c.name + ".mp4";
    ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i color=0x20c040:s=320x180:r=25 -t 1 " + c.ffmpeg +
                 (c.hdr ? "" : " -c:v libx264 -preset veryfast -crf 12") + " " + in),
              0);
    vt::media::ConvertOptions o;
    o.width = kScreenW, o.height = kScreenH, o.preset = "veryfast";
    const std::string clip = std::string("colour_") + c.name + ".h264";
    ASSERT_TRUE(vt::media::convert(in, image_dir() + "/" + clip, o).ok);
    const std::string still = scratch() + "/colour_" + c.name + ".jpg";
    ASSERT_TRUE(vt::media::convert(in, still, o).ok);
    const vt::media::Picture pic = first_picture(still, kScreenW, kScreenH);
    ASSERT_EQ(pic.width, kScreenW);
    const uint8_t* px = pic.at(kScreenW / 2, kScreenH / 2);
    EXPECT_TRUE(right(c, {px[0], px[1], px[2]})) << "still " << int(px[0]) << "," << int(px[1]) << "," << int(px[2]);

    reset_shared_state();
    auto rec = make_record("/image/" + clip, 5, 0, NO_IMAGE);
    PlayerThread p;
    p.start(video_decode_a, &rec);
    vt::media::Rgba seen{};
    const bool shown = vt::test::wait_until(
        [&] {
          auto sc = vt::dispmanx::capture();
          if (sc.width == 0) return false;
          seen = {sc.r(kScreenW / 2, kScreenH / 2), sc.g(kScreenW / 2, kScreenH / 2), sc.b(kScreenW / 2, kScreenH / 2)};
          return right(c, seen);
        },
        20s);
    EXPECT_TRUE(shown) << "on screen " << int(seen.r) << "," << int(seen.g) << "," << int(seen.b);
    raise_exit(VIDEO_A);
    ASSERT_TRUE(p.join());
  }
}

TEST_F(Convert, HevcOnRequestAndTheConvertedShowChecksClean) {
  vt::test::TempDir show;
  vt::media::ShowOptions so;
  so.internal_stills = 1, so.usb_folders = 1, so.stills_per_folder = 0, so.clips_per_folder = 0, so.usb_overlays = 0;
  so.full_size_stills = false;
  ASSERT_TRUE(vt::media::make_show(show.path(), so));
  const std::string folder = show.path() + "/usb/vistrane001/";
  vt::media::ConvertOptions o;
  o.width = kScreenW, o.height = kScreenH, o.preset = "veryfast";
  int n = 1;
  for (const Source& src : kSources) {
    const std::string in = make_source(src);
    char number[8];
    std::snprintf(number, sizeof number, "%03d", n++);
    auto r = vt::media::convert(in, folder + number + "_clip.h264", o);
    ASSERT_TRUE(r.ok) << r.error;
    vt::media::ConvertOptions hevc = o;
    hevc.codec = "hevc";
    std::snprintf(number, sizeof number, "%03d", n++);
    r = vt::media::convert(in, folder + number + "_clip.h265", hevc);
    ASSERT_TRUE(r.ok) << r.error;
    const auto info = vt::media::inspect_file(folder + number + "_clip.h265", kScreenW, kScreenH);
    EXPECT_EQ(info.type, vt::media::FileType::RawHevc);
    EXPECT_EQ(info.clip.profile, "Main");
    EXPECT_EQ(info.clip.frames, src.frames);
    EXPECT_DOUBLE_EQ(info.clip.fps, src.fps);
    EXPECT_TRUE(info.clip.seamless) << info.clip.loop_note;
  }
  // --fps: the source's times at the asked rate (frames dropped or repeated), written into the stream.
  for (auto [fps, frames] : {std::pair{15, 23}, std::pair{60, 90}}) {
    vt::media::ConvertOptions rated = o;
    rated.fps = fps;
    const std::string out = folder + (fps == 15 ? "020_rate.h264" : "021_rate.h264");
    ASSERT_TRUE(vt::media::convert(make_source(kSources[1]), out, rated).ok);
    const auto info = vt::media::inspect_file(out, kScreenW, kScreenH);
    EXPECT_DOUBLE_EQ(info.clip.fps, fps);
    EXPECT_NEAR(info.clip.frames, frames, 1) << fps;
  }
  // A photo (4:3, larger than the display) and an overlay with transparency.
  vt::media::Picture photo(1600, 1200, {200, 120, 30, 255});
  ASSERT_TRUE(vt::media::write_png(scratch() + "/photo.png", photo, vt::media::PngKind::Rgb));
  ASSERT_TRUE(vt::media::convert(scratch() + "/photo.png", folder + "050_photo.jpg", o).ok);
  vt::media::Picture logo(400, 400, {10, 200, 60, 128});
  ASSERT_TRUE(vt::media::write_png(scratch() + "/logo.png", logo, vt::media::PngKind::Rgba));
  vt::media::ConvertOptions overlay = o;
  overlay.width = 1920, overlay.height = 1080;
  ASSERT_TRUE(vt::media::convert(scratch() + "/logo.png", show.path() + "/usb/png/001_logo.png", overlay).ok);

  vt::media::CheckOptions co;
  co.root = show.path() + "/root";
  co.usb = show.path() + "/usb";
  const vt::media::Report report = vt::media::check_show(co);
  for (const auto& p : report.problems) ADD_FAILURE() << vt::media::word(p.kind) << " " << p.path << ": " << p.message;
  int clips = 0;
  for (const auto& e : report.entries) {
    if (e.kind == vt::media::Kind::Clip) ++clips;
    if (e.name == "050_photo.jpg") {
      EXPECT_FALSE(e.info.jpeg.progressive);
      EXPECT_EQ(e.info.jpeg.width, kScreenW);
      EXPECT_EQ(e.info.jpeg.height, kScreenH);
    }
    if (e.name == "001_logo.png") {
      EXPECT_EQ(e.info.png.colour_type, 6);
      EXPECT_EQ(e.shows, vt::media::Shows::Picture) << vt::media::word(e.shows);
    }
  }
  EXPECT_EQ(clips, 8);

  // The overlay: the logo in the middle at its own alpha, transparent around it.
  {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, (show.path() + "/usb/png/001_logo.png").c_str()));
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    ASSERT_EQ(img.width, 1920u);
    ASSERT_EQ(img.height, 1080u);
    const uint8_t* centre = &px[(540 * 1920 + 960) * 4];
    EXPECT_NEAR(centre[1], 200, 4);
    EXPECT_NEAR(centre[3], 128, 4);
    EXPECT_EQ(px[(540 * 1920 + 100) * 4 + 3], 0) << "transparent beside the logo";
  }

  // The photo on screen: its colour in the middle, black bars beside it.
  auto rec = make_record("/image/conv_photo.jpg", 5, 0, NO_IMAGE);
  fs::copy_file(folder + "050_photo.jpg", image_dir() + "/conv_photo.jpg", fs::copy_options::overwrite_existing);
  PlayerThread p;
  p.start(jpeg_decode_a, &rec);
  EXPECT_TRUE(wait_until([] { return near(centre_colour(), 200, 120, 30, 24); }));
  auto s = vt::dispmanx::capture();
  EXPECT_TRUE(near({s.r(10, kScreenH / 2), s.g(10, kScreenH / 2), s.b(10, kScreenH / 2)}, 0, 0, 0, 16));
  raise_exit(JPEG_A);
  ASSERT_TRUE(p.join());
}

// The quarters of a picture (top left, top right, bottom left, bottom right) in the rectangle
// (x0, y0, w, h) as colour letters.
std::string quarters(const vt::media::Picture& pic, int x0, int y0, int w, int h) {
  std::string seen;
  for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}})
    seen += colour_at(pic, x0 + w * fx / 4, y0 + h * fy / 4);
  return seen;
}

// Phone clips and photos are stored turned, with a display matrix (MP4) or an EXIF orientation
// (JPEG) that says how to show them; the player shows what is stored, so the conversion turns
// them upright. A 2:1 picture with red, green, blue and white quarters (reading order) is stored
// and converted; the letters are the quarters as the output shows them. For the clips, the
// ffmpeg program's own upright decode of the source agrees.
TEST(ConvertTool, TurnedSourcesComeOutUpright) {
  vt::test::TempDir dir;
  vt::media::Picture quad(64, 32, {255, 0, 0, 255});
  quad.fill_rect(32, 0, 32, 16, {0, 255, 0, 255});
  quad.fill_rect(0, 16, 32, 16, {0, 0, 255, 255});
  quad.fill_rect(32, 16, 32, 16, {255, 255, 255, 255});
  ASSERT_TRUE(vt::media::write_jpeg(dir / "quad.jpg", quad, 95, vt::media::JpegKind::Baseline, nullptr));
  ASSERT_TRUE(vt::media::write_png(dir / "quad.png", quad, vt::media::PngKind::Rgb));
  std::ifstream f(dir / "quad.jpg", std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(sh("ffmpeg -v error -y -loop 1 -i " + (dir / "quad.png") +
               " -t 1 -r 25 -pix_fmt yuv420p -c:v libx264 -preset veryfast " + (dir / "upright.mp4")),
            0);

  struct Case {
    const char* name;
    int exif;    // EXIF orientation of a JPEG source; 0: an MP4 source
    int rotate;  // the MP4's "rotate" tag (ffmpeg writes 90 as a quarter turn anticlockwise)
    const char* out;
    const char* quarters;  // top left, top right, bottom left, bottom right
  };
  const Case cases[] = {
      {"photo, no EXIF", 1, 0, "a.jpg", "RGBW"},
      {"photo, EXIF 6 (turn clockwise)", 6, 0, "b.jpg", "BRWG"},
      {"photo, EXIF 3 (half turn)", 3, 0, "c.png", "WBGR"},
      {"photo, EXIF 8 (turn anticlockwise)", 8, 0, "d.jpg", "GWRB"},
      {"photo, EXIF 2 (mirrored)", 2, 0, "e.jpg", "GRWB"},
      {"clip, turned anticlockwise", 0, 90, "f.h264", "GWRB"},
      {"clip, turned clockwise", 0, 270, "g.png", "BRWG"},
  };
  constexpr int kW = 320, kH = 180;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in;
    if (c.exif > 0) {
      in = dir / (std::string(c.out) + ".src.jpg");
      std::ofstream(in, std::ios::binary) << vt::media::jpeg_with_exif_orientation(jpeg, c.exif);
    } else {
      in = dir / (std::string(c.out) + ".src.mp4");
      // FFmpeg 7 sets the display matrix with -display_rotation (anticlockwise, as the tag);
      // FFmpeg 5 only from the "rotate" tag, which FFmpeg 7 no longer reads.
      const std::string turn = std::to_string(c.rotate);
      if (sh("ffmpeg -v quiet -y -display_rotation:v:0 " + turn + " -i " + (dir / "upright.mp4") + " -c copy " + in) !=
          0) {
        ASSERT_EQ(
            sh("ffmpeg -v error -y -i " + (dir / "upright.mp4") + " -c copy -metadata:s:v:0 rotate=" + turn + " " + in),
            0);
      }
      EXPECT_EQ(quarters(first_picture(in, 32, 64), 0, 0, 32, 64), c.quarters) << "ffmpeg's upright decode";
    }
    vt::media::ConvertOptions o;
    o.width = kW, o.height = kH, o.preset = "veryfast";
    const vt::media::ConvertResult r = vt::media::convert(in, dir / c.out, o);
    ASSERT_TRUE(r.ok) << r.error;
    const vt::media::Picture out = first_picture(dir / c.out, kW, kH);
    ASSERT_EQ(out.width, kW);
    // Where the picture lies: 2:1 across the display, or 1:2 turned, centred with bars.
    const bool turned = std::string(c.quarters) == "BRWG" || std::string(c.quarters) == "GWRB";
    const int pw = turned ? kH / 2 : kW, ph = turned ? kH : kW / 2;
    const int x0 = (kW - pw) / 2, y0 = (kH - ph) / 2;
    EXPECT_EQ(quarters(out, x0, y0, pw, ph), c.quarters);
    EXPECT_EQ(turned ? colour_at(out, x0 / 2, kH / 2) : colour_at(out, kW / 2, y0 / 2), 'K') << "bars";
  }
}

// An interlaced source holds two moments in each frame, in alternate rows; shown as it is, every
// moving edge is combed. The conversion deinterlaces it (a picture per frame, at the frame rate).
// Here each frame's two fields are white and black, the strongest comb there is.
TEST(ConvertTool, InterlacedSourcesComeOutWhole) {
  vt::test::TempDir dir;
  constexpr int kW = 320, kH = 180;
  const std::string in = dir / "interlaced.mp4";
  ASSERT_EQ(
      sh("ffmpeg -v error -y -f lavfi -i \"color=white:s=320x180:r=50,geq=lum='if(mod(N,2),16,235)':cb=128:cr=128\""
         " -t 1 -vf interlace -c:v libx264 -preset veryfast -crf 10 -flags +ildct+ilme " +
         in),
      0);
  auto comb = [&](const vt::media::Picture& pic) {  // mean step between neighbouring rows
    long sum = 0, n = 0;
    for (int y = kH / 4; y < kH * 3 / 4; ++y)
      for (int x = kW / 4; x < kW * 3 / 4; ++x, ++n) sum += std::abs(pic.at(x, y)[0] - pic.at(x, y + 1)[0]);
    return double(sum) / double(n);
  };
  const vt::media::Picture source = first_picture(in, kW, kH);
  ASSERT_EQ(source.width, kW);
  EXPECT_GT(comb(source), 150) << "the source is combed";
  for (const char* out : {"a.h264", "b.jpg"}) {
    SCOPED_TRACE(out);
    vt::media::ConvertOptions o;
    o.width = kW, o.height = kH, o.preset = "veryfast";
    const vt::media::ConvertResult r = vt::media::convert(in, dir / out, o);
    ASSERT_TRUE(r.ok) << r.error;
    if (std::string(out) == "a.h264") {
      EXPECT_EQ(r.fps_num, 25) << "a picture per frame";
    }
    const vt::media::Picture pic = first_picture(dir / out, kW, kH);
    ASSERT_EQ(pic.width, kW);
    EXPECT_LT(comb(pic), 20);
  }
}

// Bad input through the tool itself: one clear line, exit 1, nothing left under OUT or beside it.
TEST(ConvertTool, BadInputLeavesNothingBehind) {
  vt::test::TempDir dir;
  const std::string good = make_source(kSources[0]);
  std::ifstream f(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "truncated.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(dir / "notes.txt") << "not media at all\n";
  fs::create_symlink("/nonexistent/clip.mp4", dir / "gone.mp4");
  const std::string out_dir = dir.mkdir("out");
  for (const char* in : {"truncated.mp4", "notes.txt", "gone.mp4"}) {
    for (const char* out : {"001_x.h264", "001_x.jpg"}) {
      SCOPED_TRACE(std::string(in) + " -> " + out);
      const std::string err = dir / "err.txt";
      const int st = sh(vt::test::build_program_command(VT_MEDIA_TOOL) + " convert " + (dir / in) + " " + out_dir +
                        "/" + out + " 2>" + err);
      EXPECT_EQ(st, 1);
      std::ifstream e(err);
      std::string line, text;
      int lines = 0;
      while (std::getline(e, line)) ++lines, text += line;
      EXPECT_EQ(lines, 1) << text;
      EXPECT_NE(text.find(in), std::string::npos) << text;
      EXPECT_TRUE(fs::is_empty(out_dir)) << "something left in " << out_dir;
    }
  }
}

// Progress follows the encoder's output: a clip shorter than the look-ahead is encoded only in the
// final flush, and the bar moves through it instead of standing still until the end.
TEST(ConvertTool, ProgressFollowsWhatIsEncoded) {
  vt::test::TempDir dir;
  const std::string in = make_source(kSources[0]);
  vt::media::ConvertOptions o;
  o.width = 1280, o.height = 720, o.preset = "veryslow";
  struct Report {
    double fraction;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Report> reports;
  const auto start = std::chrono::steady_clock::now();
  const vt::media::ConvertResult r = vt::media::convert(in, dir / "001_x.h264", o, [&](const vt::media::Progress& p) {
    reports.push_back({p.done / p.total, std::chrono::steady_clock::now()});
  });
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_GE(reports.size(), 2u) << "no progress before the end";
  EXPECT_NEAR(reports.back().fraction, 1.0, 0.05);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].fraction, reports[i].fraction);
  // The report before the last comes in the second half of the run, not before the flush.
  const Report& last_but_one = reports[reports.size() - 2];
  EXPECT_GT(last_but_one.at - start, (end - start) / 2) << "at " << last_but_one.fraction;
}

// Interrupted half-way: the temporary file goes, OUT never appears, and one line says so. A clip
// shorter than the encoder's look-ahead is all held until the final flush, so its first bytes out
// mean the source has been read and only the flush is left. A build stops at the interrupt.
TEST(ConvertTool, InterruptedConversionLeavesNothingBehind) {
  struct Case {
    const char* when;
    const Source& source;
    bool build;           // `build SRC STICK` of two copies of the source, else `convert IN OUT`
    bool wait_for_bytes;  // false: interrupt once the temporary file exists
  };
  const Case cases[] = {
      {"while the source is read", kSources[2], false, false},  // 4K: slow to read
      {"in the encoder's final flush", kSources[0], false, true},
      {"during a build", kSources[0], true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    vt::test::TempDir dir;
    const std::string in = make_source(c.source);
    const std::string out_dir = dir.mkdir("out"), err = dir / "err.txt";
    std::vector<std::string> words = vt::test::build_program_argv(VT_MEDIA_TOOL);
    if (c.build) {
      const std::string src = dir.mkdir("src");
      for (const char* name : {"/a.mp4", "/b.mp4"}) fs::copy_file(in, src + name);
      words.insert(words.end(), {"build", src, out_dir});
    } else {
      words.insert(words.end(), {"convert", in, out_dir + "/001_x.h264"});
    }
    words.insert(words.end(), {"--preset", "veryslow"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0) _exit(126);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // Whether a file (with bytes in it, when `bytes`) is anywhere under OUT's folder.
    auto written = [&](bool bytes) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && (!bytes || fs::file_size(it->path(), ec) > 0)) return true;
      return false;
    };
    const bool writing = wait_until([&] { return written(c.wait_for_bytes); }, 60s);
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(writing) << "the conversion never started writing";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_FALSE(written(false)) << "a file was left under " << out_dir;
    std::ifstream e(err);
    const std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "vistrane-media: interrupted\n");
  }
}

}  // namespace

namespace {

// Makes `in` with the ffmpeg program (`args`: its input and encoding) and converts it to `out`
// for a 64x36 display.
vt::media::ConvertResult make_and_convert(const std::string& args, const std::string& in, const std::string& out) {
  if (sh("ffmpeg -v error -y " + args + " " + in) != 0) {
    vt::media::ConvertResult failed;
    failed.error = "the ffmpeg program could not make " + in;
    return failed;
  }
  vt::media::ConvertOptions o;
  o.width = 64, o.height = 36, o.preset = "veryfast";
  return vt::media::convert(in, out, o);
}

// A 1080i transport stream (MPEG-2, 29.97 frames/s, 150 frames) whose frame n is a flat grey of
// level 16 + 10 * (n % 20): converted, it has one picture per source frame at the source's rate,
// in order, and lasts as long as the source.
TEST(ConvertTool, InterlacedSourcesKeepTheirFramesAndRate) {
  vt::test::TempDir dir;
  const std::string out = dir / "counter.h264";
  const vt::media::ConvertResult r = make_and_convert(
      "-f lavfi -i \"nullsrc=s=64x36:r=30000/1001,geq=lum='16+10*mod(N,20)':cb=128:cr=128,scale=1920:1080,"
      "setfield=tff\" -frames:v 150 -c:v mpeg2video -q:v 2 -flags +ildct+ilme -top 1 -f mpegts",
      dir / "counter.ts", out);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frames, 150);
  EXPECT_EQ(r.fps_num * 1001, r.fps_den * 30000);
  // The output's own frames, decoded by the ffmpeg program: the luma plane's mean is the counter.
  FILE* f = popen(("ffmpeg -v error -i " + out + " -f rawvideo -pix_fmt yuv420p -").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> frame(64 * 36 * 3 / 2);
  std::vector<int> levels;
  while (std::fread(frame.data(), 1, frame.size(), f) == frame.size()) {
    long sum = 0;
    for (int i = 0; i < 64 * 36; ++i) sum += frame[size_t(i)];
    levels.push_back(int(std::lround(double(sum) / (64 * 36))));
  }
  pclose(f);
  EXPECT_EQ(levels.size(), 150u);
  ASSERT_GE(levels.size(), 6u);
  for (int n = 0; n < 6; ++n) EXPECT_NEAR(levels[size_t(n)], 16 + 10 * n, 4) << "output frame " << n;
  const vt::media::FileInfo info = vt::media::inspect_file(out, 64, 36);
  EXPECT_NEAR(info.clip.duration, 150 * 1001 / 30000.0, 0.01);
}

// A cut in the source's times (20 frames, 100 s missing after the tenth) is a jump, not a gap: the
// clip keeps its 20 pictures instead of 100 s of repeats.
TEST(ConvertTool, AJumpInTheTimesIsNotFilledWithRepeats) {
  vt::test::TempDir dir;
  const vt::media::ConvertResult r = make_and_convert(
      "-f lavfi -i testsrc=s=64x36:r=25 -frames:v 20 -vf \"setpts='PTS+if(gte(N,10),100/TB,0)'\" "
      "-fps_mode passthrough -c:v libx264 -preset veryfast",
      dir / "cut.mkv", dir / "cut.h264");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frames, 20);
}

// PNG's chunk checksum (CRC-32, as the format defines it).
uint32_t png_crc(const std::string& bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

// Small files declaring a 16000x16000 picture (a gigabyte decoded) are refused before decoding,
// by convert and by build, with a line naming the size.
TEST(ConvertTool, HugeDeclaredPicturesAreRefusedUndecoded) {
  vt::test::TempDir dir;
  const std::string src = dir.mkdir("src");
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  ASSERT_TRUE(
      vt::media::write_png(dir / "small.png", vt::media::Picture(16, 16, {1, 2, 3, 255}), vt::media::PngKind::Rgb));
  std::ifstream f(dir / "small.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string ihdr = "IHDR" + be32(16000) + be32(16000) + png.substr(24, 5);
  png.replace(12, 17, ihdr);
  png.replace(29, 4, be32(png_crc(ihdr)));
  std::ofstream(src + "/a_poster.png", std::ios::binary) << png;
  // GIF89a, a 16000x16000 logical screen, a two-colour table, then one 1x1 image.
  const std::string gif = std::string("GIF89a\x80\x3e\x80\x3e\x80\x00\x00", 13) + std::string(3, '\0') +
                          std::string(3, '\xff') + std::string("\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3b", 16);
  std::ofstream(src + "/b_canvas.gif", std::ios::binary) << gif;
  for (const char* name : {"a_poster.png", "b_canvas.gif"}) {
    SCOPED_TRACE(name);
    vt::media::ConvertOptions o;
    o.width = 64, o.height = 36;
    const vt::media::ConvertResult r = vt::media::convert(src + "/" + name, dir / "out.jpg", o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("16000x16000 is larger than"), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dir / "out.jpg"));
  }
  const std::string err = dir / "err.txt";
  EXPECT_EQ(sh(vt::test::build_program_command(VT_MEDIA_TOOL) + " build " + src + " " + (dir / "stick") +
               " >/dev/null 2>" + err),
            1);
  std::ifstream e(err);
  const std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("16000x16000 is larger than", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << text;
}

// build: sorted by name, numbered, a table of what plays what; a second run refuses to replace
// anything without --force; what it made checks clean.
TEST(BuildTool, NumbersBySortedNameAndNeverOverwritesWithoutForce) {
  vt::test::TempDir dir;
  const std::string src = dir.mkdir("src"), show = dir.mkdir("show");
  vt::media::ShowOptions so;
  so.internal_stills = 1, so.usb_folders = 0, so.usb_overlays = 0, so.full_size_stills = false;
  ASSERT_TRUE(vt::media::make_show(show, so));
  fs::copy_file(make_source(kSources[1]), src + "/b_stage.mov");
  ASSERT_TRUE(vt::media::write_png(src + "/a_photo.png", vt::media::Picture(800, 600, {200, 120, 30, 255}),
                                   vt::media::PngKind::Rgb));
  fs::create_directories(src + "/png");
  ASSERT_TRUE(vt::media::write_png(src + "/png/logo.png", vt::media::Picture(300, 100, {9, 9, 200, 200}),
                                   vt::media::PngKind::Rgba));
  const std::string cmd =
      vt::test::build_program_command(VT_MEDIA_TOOL) + " build " + src + " " + show + "/usb --preset veryfast";
  const std::string table = dir / "table.txt";
  ASSERT_EQ(sh(cmd + " >" + table + " 2>&1"), 0);
  std::ifstream t(table);
  const std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  for (const char* line : {"folder 001 file 001", "/vistrane/vistrane001/001_a_photo.jpg", "folder 001 file 002",
                           "/vistrane/vistrane001/002_b_stage.h264", "overlay 001", "/vistrane/png/001_logo.png"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  // Each source starts under the header's "from".
  std::istringstream lines(text);
  size_t from = std::string::npos;
  for (std::string l; std::getline(lines, l);) {
    if (from == std::string::npos) {
      from = l.find("from");
    } else if (l.rfind("folder ", 0) == 0 || l.rfind("overlay ", 0) == 0) {
      EXPECT_EQ(l.find(src), from) << text;
    }
  }

  const auto before = fs::last_write_time(show + "/usb/vistrane001/001_a_photo.jpg");
  EXPECT_EQ(sh(cmd + " >/dev/null 2>" + (dir / "err.txt")), 1);
  std::ifstream e(dir / "err.txt");
  const std::string err((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  EXPECT_NE(err.find("use --force"), std::string::npos) << err;
  EXPECT_EQ(fs::last_write_time(show + "/usb/vistrane001/001_a_photo.jpg"), before);

  // With --force a renamed source replaces the entry of its number: no second 001 is left behind.
  fs::rename(src + "/a_photo.png", src + "/a_picture.png");
  ASSERT_EQ(sh(cmd + " --force >/dev/null 2>&1"), 0);
  EXPECT_FALSE(fs::exists(show + "/usb/vistrane001/001_a_photo.jpg"));
  EXPECT_TRUE(fs::exists(show + "/usb/vistrane001/001_a_picture.jpg"));

  vt::media::CheckOptions co;
  co.root = show + "/root";
  co.usb = show + "/usb";
  const auto report = vt::media::check_show(co);
  for (const auto& p : report.problems) ADD_FAILURE() << vt::media::word(p.kind) << " " << p.path << ": " << p.message;
  std::set<std::string> made;
  for (const auto& en : report.entries)
    if (en.area == vt::media::Area::Stick || (en.area == vt::media::Area::Overlay && en.number == 1))
      made.insert(en.path + " " + vt::media::word(en.shows));
  EXPECT_EQ(made, (std::set<std::string>{"/vistrane/vistrane001/001_a_picture.jpg picture",
                                         "/vistrane/vistrane001/002_b_stage.h264 picture",
                                         "/vistrane/png/001_logo.png picture"}));
}

// A cue sheet's numbers stay: a source's own number is kept, the others fill the free numbers,
// each numbered sub-folder is that stick folder, other folders are named and skipped, dropped
// sound is said, names print escaped; two sources asking for one number stop the build.
TEST(BuildTool, FitsACueSheet) {
  vt::test::TempDir dir;
  const std::string src = dir.mkdir("src"), stick = dir / "stick";
  auto still = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(vt::media::write_png(path, vt::media::Picture(64, 36, {200, 120, 30, 255}), vt::media::PngKind::Rgb));
  };
  ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x36:r=25:d=0.4 -f lavfi -i sine=d=0.4 -c:v libx264 "
               "-c:a aac -shortest " +
               src + "/010_phone.mp4"),
            0);
  still(src + "/intro.png");
  still(src + "/001_curtain.png");
  still(src + "/c_\x1b[2J.png");
  still(src + "/003_encore/logo.png");
  still(src + "/003_encore/002_bow.png");
  still(src + "/007/bows.png");
  still(src + "/notes/cue.png");
  const std::string cmd = vt::test::build_program_command(VT_MEDIA_TOOL) + " build " + src + " " + stick +
                          " --mode 64x36 --preset ultrafast";
  const std::string out = dir / "out.txt", err = dir / "err.txt";
  auto text = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(sh(cmd + " >" + out + " 2>" + err), 1);  // the skipped folder
  const std::string table = text(out), errors = text(err);
  for (const char* made : {"vistrane001/001_curtain.jpg", "vistrane001/002_c__[2J.jpg", "vistrane001/003_intro.jpg",
                           "vistrane001/010_phone.h264", "vistrane003/001_logo.jpg", "vistrane003/002_bow.jpg",
                           "vistrane007/001_bows.jpg"})
    EXPECT_TRUE(fs::exists(stick + "/" + made)) << made << "\n" << table << errors;
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_NE(table.find("c_\\x1b[2J.png"), std::string::npos) << table;
  std::istringstream lines(table);
  int dropped = 0;
  for (std::string l; std::getline(lines, l);)
    if (l.find("audio dropped") != std::string::npos) dropped += l.find("010_phone.mp4") != std::string::npos ? 1 : 100;
  EXPECT_EQ(dropped, 1) << table;
  EXPECT_NE(errors.find("/notes: not a numbered folder"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;

  // A second source for number 001 of folder 1: one line, nothing converted.
  still(src + "/001_house.png");
  fs::remove_all(stick);
  EXPECT_EQ(sh(cmd + " >" + out + " 2>" + err), 1);
  const std::string refused = text(err);
  EXPECT_NE(refused.find("001_curtain.png and " + src + "/001_house.png both ask for folder 001 number 001"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(fs::exists(stick + "/vistrane001"));
}

// On a terminal the progress bar and the table share the screen: every line the build prints
// comes after the bar was told to go, a failure's too (here the overlay folder cannot be made).
TEST(BuildTool, EveryLineFollowsAClearedBar) {
  vt::test::TempDir dir;
  const std::string src = dir.mkdir("src");
  fs::copy_file(make_source(kSources[1]), src + "/a_stage.mov");
  fs::copy_file(make_source(kSources[1]), src + "/b_stage.mov");
  fs::create_directories(src + "/png");
  ASSERT_TRUE(vt::media::write_png(src + "/png/logo.png", vt::media::Picture(32, 16, {9, 9, 200, 200}),
                                   vt::media::PngKind::Rgba));
  fs::create_directories(dir / "stick");
  std::ofstream(dir / "stick/png") << "a file where the overlay folder goes";
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  auto written = [&] {
    std::fflush(out), std::fflush(err);
    return std::ftell(out) + std::ftell(err);
  };
  struct Event {
    bool clear;
    long written;  // bytes of out and err so far
  };
  std::vector<Event> events;
  vt::media::BuildOptions o;
  o.convert.width = 320, o.convert.height = 180, o.convert.preset = "ultrafast";
  const int rc =
      vt::media::build_stick(src, dir / "stick", o, out, err, [&](const std::string& name, const vt::media::Progress&) {
        events.push_back({name.empty(), written()});
      });
  EXPECT_EQ(rc, 1);
  events.push_back({false, written()});
  int bars = 0, lines = 0;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    bars += !events[i].clear;
    if (events[i + 1].written == events[i].written) continue;
    ++lines;
    EXPECT_TRUE(events[i].clear) << "a line after progress event " << i;
  }
  EXPECT_GT(bars, 0);
  EXPECT_EQ(lines, 3);  // two table lines and one failure
  std::fclose(out), std::fclose(err);
}

}  // namespace
