/*
 * Builds a disposable media tree, runs the player on it and judges what it shows. Media writers
 * take paths as the player sees them, and host() maps each into one of two temporary folders,
 * which start() hands over as --root and --usb. From then on the tests learn about the player from
 * outside: snapshots compared with a flat colour, printed lines, and /proc. Pictures and clips are
 * a single colour, so a few sampled points are enough to tell which one is up.
 */
#include "show.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "media_h264.h"
#include "media_jpeg.h"
#include "media_png.h"

namespace vt::e2e {

namespace fs = std::filesystem;

// The paths are built from dir_, so it must stay declared before root_ and usb_. The error and
// version pictures written here are 64x36 whatever is set later, because set_media_size() can only
// be called after construction.
Show::Show(int width, int height)
    : root_(dir_.path() + "/root"), usb_(dir_.path() + "/usb"), width_(width), height_(height) {
  fs::create_directories(root_ + "/image/image720");
  fs::create_directories(root_ + "/mnt/BOOT");
  fs::create_directories(usb_);
  still("/image/file_error.jpg", kErrorColour);
  still("/image/image720/file_error.jpg", kErrorColour);
  still("/mnt/BOOT/VersionNumber.jpg", kVersionColour);
#ifdef VT_E2E_OVERLAY_PNG
  std::string error;
  // EXPECT, because gtest's fatal ASSERT macros cannot be used in a constructor.
  EXPECT_TRUE(media::make_internal_png(root_ + "/image", &error)) << error;
#endif
}

// The nine characters of "/vistrane" are cut off and the rest is put under the stick folder:
// "/vistrane/vistrane001/001.jpg" becomes usb_ + "/vistrane001/001.jpg". Other paths go under
// root_ whole.
std::string Show::host(const std::string& player_dir) const {
  if (player_dir.rfind("/vistrane", 0) == 0) return usb_ + player_dir.substr(9);
  return root_ + player_dir;
}

void Show::still(const std::string& player_path, Rgb c) {
  std::string path = host(player_path);
  fs::create_directories(fs::path(path).parent_path());
  media::Picture pic(media_w_, media_h_, {c.r, c.g, c.b, 255});
  std::string error;
  EXPECT_TRUE(media::write_jpeg(path, pic, 95, media::JpegKind::Baseline, &error)) << path << ": " << error;
}

void Show::clip(const std::string& player_path, Rgb c, int frames) {
  std::string path = host(player_path);
  fs::create_directories(fs::path(path).parent_path());
  media::ClipOptions clip_options;
  clip_options.width = media_w_;
  clip_options.height = media_h_;
  clip_options.frames = frames;
  clip_options.fps = 50;
  // The frame number is ignored, so all frames are alike and a snapshot matches at whatever point
  // of the clip it is taken. The default 48 frames at 50 fps last 0.96 s.
  clip_options.draw = [c](int, media::Picture& pic) {
    pic.fill_rect(0, 0, pic.width, pic.height, {c.r, c.g, c.b, 255});
  };
  std::string error;
  EXPECT_TRUE(media::write_h264_clip(path, clip_options, &error)) << path << ": " << error;
}

void Show::other(const std::string& player_path) {
  std::string path = host(player_path);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "not a picture";
}

// Callers must check for null before using the result: the failure is recorded without ending the
// test.
std::unique_ptr<test::Player> Show::start(const Launch& l) {
  std::vector<std::string> args = {"--dmx",         "raw:" + dir_.path() + "/dmx.sock",
                                   "--root",        root_,
                                   "--snapshot",    dir_.path() + "/screen.png",
                                   "--display",     "headless",
                                   "--mode",        std::to_string(width_) + "x" + std::to_string(height_),
                                   "--personality", std::to_string(l.personality)};
  // Without a stick the media stay in usb_ on the host, but the player is never told of that
  // folder.
  if (l.stick) args.insert(args.end(), {"--usb", usb_});
  args.insert(args.end(), l.extra_args.begin(), l.extra_args.end());
  auto p = std::make_unique<test::Player>(test::Player::Options{args, l.env, {}});
  // Start-up tries the mount 3 s after the display threads are up, then reports it is done.
  if (!p->wait_line("All threads created...  entering sleep loop", std::chrono::seconds(60))) {
    ADD_FAILURE() << "start-up did not complete:\n" << p->transcript();
    return nullptr;
  }
  // Looked up once, without waiting: the mount attempt is over when the start-up line above has
  // been printed.
  if (l.stick && p->find("Mount success...") < 0) {
    ADD_FAILURE() << "stick not mounted:\n" << p->transcript();
    return nullptr;
  }
  return p;
}

// Five points are compared, the centre and one towards each corner; at 320x180 the first two are
// (160,90) and (64,54). Each channel may differ by up to `tol`, inclusive, which leaves room for
// the shifts of lossy coding and scaling. An empty screen has no pixel to read and never matches.
bool near(const test::Screen& s, Rgb c, int tol) {
  if (s.width == 0) return false;
  for (auto [fx, fy] : {std::pair{0.5, 0.5}, {0.2, 0.3}, {0.8, 0.3}, {0.2, 0.8}, {0.8, 0.8}}) {
    int x = static_cast<int>(fx * s.width), y = static_cast<int>(fy * s.height);
    if (std::abs(s.r(x, y) - c.r) > tol || std::abs(s.g(x, y) - c.g) > tol || std::abs(s.b(x, y) - c.b) > tol)
      return false;
  }
  return true;
}

std::string describe(const test::Screen& s) {
  if (s.width == 0) return "no snapshot";
  std::ostringstream o;
  o << s.width << "x" << s.height << " centre (" << int(s.r(s.width / 2, s.height / 2)) << ","
    << int(s.g(s.width / 2, s.height / 2)) << "," << int(s.b(s.width / 2, s.height / 2)) << ")";
  return o.str();
}

// `last` outlives the polling, so a timeout can report the latest snapshot obtained even if later
// ones failed. `*seen` is left alone on success.
bool wait_screen(test::Player& p, Rgb c, std::string* seen, test::Duration timeout) {
  test::Screen last;
  bool ok = test::wait_until(
      [&] {
        auto s = p.snapshot();
        if (!s) return false;
        last = *s;
        return near(last, c);
      },
      timeout);
  if (!ok && seen) *seen = describe(last);
  return ok;
}

// The player is held by reference, so declare this after it: locals are destroyed in reverse order
// and the transcript is then still there to search.
NoSanitizerReport::~NoSanitizerReport() {
  for (const char* what :
       {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
    EXPECT_EQ(p_.count(what), 0) << "sanitizer report:\n" << p_.transcript();
}

bool send(test::Player& p, const Console& c) { return p.send_channels(c.channels()); }

namespace {
// The number after `field` in /proc/PID/status, -1 if unknown.
long status_field(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The field name includes its colon and must start the line. stol skips the blanks after it and
  // stops at the unit, so "VmRSS:   5120 kB" gives 5120. If the process is gone the file does not
  // open and the result is -1.
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}
}  // namespace

int thread_count(pid_t pid) { return static_cast<int>(status_field(pid, "Threads:")); }
long resident_kb(pid_t pid) { return status_field(pid, "VmRSS:"); }

}  // namespace vt::e2e
