// A show for the real vistrane binary on the emulated board: a temporary root with generated
// media (internal folder, error and version pictures, folders on the stick), the player started
// on it with a raw DMX socket, and the console's channels. Used by the end-to-end tests and the
// cue benches. Test thread only.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace vt::e2e {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// Well-separated colours for file numbers, so neighbouring cues never look alike.
inline Rgb colour_of(int n) {
  return {static_cast<uint8_t>(n * 37 + 20), static_cast<uint8_t>(n * 91 + 50), static_cast<uint8_t>(n * 173 + 100)};
}
constexpr Rgb kErrorColour{255, 0, 255};
constexpr Rgb kVersionColour{240, 240, 240};
constexpr Rgb kBlack{0, 0, 0};

// The 16 channels of one frame.
struct Console {
  uint8_t dimmer = 255;  // 255: pictures fully visible
  uint8_t folder = 0;
  uint8_t file = 0;
  uint16_t fade = 0;
  uint8_t r = 0, g = 0, b = 0, wash = 0;
  uint8_t control = 0;  // 128 play once, 129 play once and freeze, 130 devamp (personality 4), 255 version
  uint8_t png = 0, png_alpha = 0;
  uint8_t led = 0;
  std::array<uint8_t, 16> channels() const {
    return {dimmer,
            folder,
            file,
            static_cast<uint8_t>(fade >> 8),
            static_cast<uint8_t>(fade & 0xff),
            r,
            g,
            b,
            wash,
            control,
            png,
            png_alpha,
            0,
            0,
            0,
            led};
  }
};

class Show {
 public:
  // Display size of the emulated board; small so composing costs little.
  explicit Show(int width = 320, int height = 180);

  const std::string& root() const { return root_; }
  // Host folder of the player path `player_dir` ("/image", "/vistrane/vistrane001", ...).
  std::string host(const std::string& player_dir) const;

  // Media, written at the player path `player_path` (folders created).
  void still(const std::string& player_path, Rgb colour);
  // Clips are longer than the decoder's frame pipeline (16 frame threads at most), so the first
  // picture comes out without waiting for the end of the stream.
  void clip(const std::string& player_path, Rgb colour, int frames = 48);
  void other(const std::string& player_path);  // a file that is neither kind

  struct Launch {
    int personality = 1;
    bool stick = true;  // false: no USB stick, so its folders cannot be opened
    std::vector<std::string> extra_args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // Starts the player and waits until start-up is complete (stick mounted when there is one).
  // Result: null with a failure recorded when it did not get there.
  std::unique_ptr<test::Player> start(const Launch& launch);
  std::unique_ptr<test::Player> start() { return start(Launch{}); }

  int width() const { return width_; }
  int height() const { return height_; }
  // Size of the stills and clips written from now on (default 64x36: the player scales them).
  void set_media_size(int w, int h) { media_w_ = w, media_h_ = h; }

 private:
  test::TempDir dir_;
  std::string root_;
  std::string usb_;
  int width_, height_;
  int media_w_ = 64, media_h_ = 36;
};

inline Show::Launch launch(int personality, bool stick = true) {
  Show::Launch l;
  l.personality = personality;
  l.stick = stick;
  return l;
}

bool near(const test::Screen& s, Rgb c, int tolerance = 40);
std::string describe(const test::Screen& s);

// Takes snapshots until the screen shows `c` all over (a few points checked). On failure returns
// false and writes what the screen showed to `*seen`.
bool wait_screen(test::Player& p, Rgb c, std::string* seen = nullptr, test::Duration timeout = test::kDefaultTimeout);

bool send(test::Player& p, const Console& c);

// Fails the test if the player printed a sanitizer report; checks when it goes out of scope.
class NoSanitizerReport {
 public:
  explicit NoSanitizerReport(const test::Player& p) : p_(p) {}
  ~NoSanitizerReport();

 private:
  const test::Player& p_;
};

// Threads of a running process (from /proc), -1 if unknown.
int thread_count(pid_t pid);
// Resident memory of a running process in kB (from /proc), -1 if unknown.
long resident_kb(pid_t pid);

}  // namespace vt::e2e
