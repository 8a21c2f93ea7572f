// Demo show maker: numbered stills, looping clips, overlays and the player's fixed pictures.
#include "media_show.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "media_font.h"
#include "media_h264.h"
#include "media_jpeg.h"
#include "media_png.h"

namespace vt::media {

namespace {

// Builds a demo folder tree by drawing pictures in memory and passing them to the JPEG, PNG and
// H.264 writers. Folders are created before the files that go into them, and a path is added to
// the caller's list only after its write succeeded. The first failure ends the run and leaves the
// files written so far in place. Colours and captions are computed from folder and file numbers,
// so the same options draw the same pictures.
bool mkdirs(const std::string& path, std::string* error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = "mkdir " + part + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

std::string three(int n) {
  char b[12];  // any int
  // Pads but never cuts: 7 gives "007", 1000 gives "1000".
  snprintf(b, sizeof b, "%03d", n);
  return b;
}

// A colour from a hue 0..359 at full saturation, value `v`.
Rgba hue(int h, int v = 200) {
  // Larger hues wrap round; negative ones must not be passed, since % keeps the sign.
  h %= 360;
  // The middle channel rises and falls once every 120 degrees. Hue 30 at v = 200 gives 200 * 30 /
  // 60 = 100, so the colour is (200, 100, 0).
  int x = v * (60 - std::abs(h % 120 - 60)) / 60;
  switch (h / 60) {
    case 0: return {uint8_t(v), uint8_t(x), 0, 255};
    case 1: return {uint8_t(x), uint8_t(v), 0, 255};
    case 2: return {0, uint8_t(v), uint8_t(x), 255};
    case 3: return {0, uint8_t(x), uint8_t(v), 255};
    case 4: return {uint8_t(x), 0, uint8_t(v), 255};
    default: return {uint8_t(v), 0, uint8_t(x), 255};
  }
}

// A still: a vertical gradient of the hue, a frame, the big number and a label under it.
Picture still(int w, int h, int hue_deg, const std::string& number, const std::string& label) {
  Picture p(w, h);
  Rgba top = hue(hue_deg, 220), bottom = hue(hue_deg, 60);
  for (int y = 0; y < h; ++y) {
    // The differences are negative ints, as the bottom is darker. A channel going from 220 to 60
    // is 140 halfway down.
    Rgba c{uint8_t(top.r + (bottom.r - top.r) * y / h), uint8_t(top.g + (bottom.g - top.g) * y / h),
           uint8_t(top.b + (bottom.b - top.b) * y / h), 255};
    p.fill_rect(0, y, w, 1, c);
  }
  int border = std::max(2, h / 60);
  const Rgba white{255, 255, 255, 255};
  p.fill_rect(0, 0, w, border, white);
  p.fill_rect(0, h - border, w, border, white);
  p.fill_rect(0, 0, border, h, white);
  p.fill_rect(w - border, 0, border, h, white);
  // The scale allows 6 units of width per character plus 2, which also keeps the divisor above
  // zero for empty text. "0-001" at 1920x1080 gives min(77, 60) = 60.
  int big = std::max(1, std::min(h / 14, w / (6 * int(number.size()) + 2)));
  draw_text_centred(p, w / 2, h * 2 / 5, number, big, white);
  int small = std::max(1, std::min(h / 40, w / (6 * int(label.size()) + 2)));
  draw_text_centred(p, w / 2, h * 3 / 4, label, small, white);
  return p;
}

// An overlay: transparent except for a banner along the bottom and a badge in the top-right corner.
Picture overlay(int w, int h, int hue_deg, const std::string& text) {
  Picture p(w, h, Rgba{0, 0, 0, 0});
  Rgba band = hue(hue_deg, 180);
  // fill_rect overwrites instead of blending, so this alpha reaches the file and the banner stays
  // translucent.
  band.a = 200;
  p.fill_rect(0, h * 4 / 5, w, h / 8, band);
  int scale = std::max(1, h / 50);
  draw_text_centred(p, w / 2, h * 4 / 5 + h / 16, text, scale, Rgba{255, 255, 255, 255});
  Rgba badge = hue(hue_deg + 180, 230);
  // At 1920x1080 the badge covers x 1680 to 1872, leaving 48 pixels to the right edge.
  p.fill_rect(w - w / 8, h / 20, w / 10, h / 10, badge);
  return p;
}

}  // namespace

bool make_show(const std::string& dir, const ShowOptions& options, std::string* error, std::vector<std::string>* made) {
  // Returns true so that it can follow a write in an && chain.
  auto note = [&](const std::string& path) {
    if (made) made->push_back(path);
    return true;
  };
  auto jpeg = [&](const std::string& path, const Picture& p) {
    return write_jpeg(path, p, 85, JpegKind::Baseline, error) && note(path);
  };
  auto png = [&](const std::string& path, const Picture& p) {
    return write_png(path, p, PngKind::Rgba, error) && note(path);
  };
  const std::string image = dir + "/root/image";
  const std::string usb = dir + "/usb";
  // Parent folders come along with these. image/png and image/png720 are left to
  // make_internal_png.
  if (!mkdirs(image + "/image720", error) || !mkdirs(dir + "/root/mnt/BOOT", error) || !mkdirs(usb + "/png", error))
    return false;

  struct Size {
    int w, h;
  };
  // Both sizes are 16:9, so the layout keeps its proportions. Overlays and clips do not depend on
  // this choice.
  const Size s1080 = options.full_size_stills ? Size{1920, 1080} : Size{320, 180};
  const Size s720 = options.full_size_stills ? Size{1280, 720} : Size{320, 180};

  // Internal storage: folder 0 of both display variants.
  for (int n = 1; n <= options.internal_stills; ++n) {
    std::string number = "0-" + three(n), label = "INTERNAL FOLDER 0 FILE " + std::to_string(n);
    if (!jpeg(image + "/" + three(n) + "_internal.jpg", still(s1080.w, s1080.h, 200 + n * 40, number, label)))
      return false;
    if (!jpeg(image + "/image720/" + three(n) + "_internal.jpg",
              still(s720.w, s720.h, 200 + n * 40, number, label + " 720")))
      return false;
  }
  if (!jpeg(image + "/file_error.jpg", still(s1080.w, s1080.h, 0, "ERROR", "FILE NOT FOUND")) ||
      !jpeg(image + "/image720/file_error.jpg", still(s720.w, s720.h, 0, "ERROR", "FILE NOT FOUND 720")) ||
      !jpeg(dir + "/root/mnt/BOOT/VersionNumber.jpg",
            still(s1080.w, s1080.h, 280, "V " + options.version, "VISTRANE VERSION " + options.version)))
    return false;

  // Overlays: blank and error pictures, then numbered ones (internal 201.., stick 001..).
  if (!make_internal_png(image, error)) return false;
  note(image + "/png/000_blank.png"), note(image + "/png/file_error.png");
  note(image + "/png720/000_blank.png"), note(image + "/png720/file_error.png");
  const char* internal_names[] = {"logo", "lower_third"};
  for (int i = 0; i < 2; ++i) {
    std::string name = three(201 + i) + "_" + internal_names[i] + ".png";
    std::string text = "OVERLAY " + std::to_string(201 + i);
    if (!png(image + "/png/" + name, overlay(1920, 1080, 30 + i * 90, text)) ||
        !png(image + "/png720/" + name, overlay(1280, 720, 30 + i * 90, text + " 720")))
      return false;
  }
  for (int n = 1; n <= options.usb_overlays; ++n)
    if (!png(usb + "/png/" + three(n) + "_overlay.png", overlay(1920, 1080, n * 70, "OVERLAY " + std::to_string(n))))
      return false;

  // The stick: numbered folders of stills, then clips.
  for (int f = 1; f <= options.usb_folders; ++f) {
    const std::string folder = usb + "/vistrane" + three(f);
    if (!mkdirs(folder, error)) return false;
    // Stills and clips share one numbering: with 3 stills and 2 clips, the clips are 004 and 005.
    int n = 1;
    for (int i = 0; i < options.stills_per_folder; ++i, ++n) {
      std::string number = std::to_string(f) + "-" + three(n);
      std::string label = "FOLDER " + std::to_string(f) + " FILE " + std::to_string(n);
      if (!jpeg(folder + "/" + three(n) + "_still.jpg", still(s1080.w, s1080.h, f * 110 + n * 37, number, label)))
        return false;
    }
    for (int i = 0; i < options.clips_per_folder; ++i, ++n) {
      ClipOptions clip;
      clip.width = options.clip_width;
      clip.height = options.clip_height;
      clip.frames = options.clip_frames;
      clip.fps = 25;
      const int base_hue = f * 110 + n * 37;
      const std::string number = std::to_string(f) + "-" + three(n);
      const std::string label = "FOLDER " + std::to_string(f) + " CLIP " + std::to_string(n);
      // The clip's background turns through the hues once per loop; a bar sweeps across, and
      // the frame number code stays in the top band so tests can read it.
      clip.draw = [=](int k, Picture& p) {
        // With 100 frames the hue moves from 0 to 89 degrees past the base. The new still replaces
        // the whole picture, so bar and frame code must be drawn after it.
        Picture s = still(p.width, p.height, base_hue + k * 360 / clip.frames / 4, number, label);
        p = std::move(s);
        int bar = p.width / 20;
        // The bar runs from edge to edge: 64 wide in a 1280 picture, it starts at 0 and ends at
        // 1216 on the last frame. The max avoids dividing by zero in a one-frame clip.
        p.fill_rect((p.width - bar) * k / std::max(1, clip.frames - 1), p.height * 9 / 10, bar, p.height / 20,
                    Rgba{255, 255, 255, 255});
        frame_code_draw(p, k);
      };
      std::string path = folder + "/" + three(n) + "_clip.h264";
      if (!write_h264_clip(path, clip, error)) return false;
      note(path);
    }
  }
  return true;
}

}  // namespace vt::media
