// The demo show: a complete show folder with numbered stills, looping clips and overlays.
//
// DIR/root stands for the player's internal storage (--root): image/ (stills 001.., file_error.jpg),
// image/image720/ (the same at 1280x720), image/png and image/png720 (000_blank.png,
// file_error.png and overlays 201..), mnt/BOOT/VersionNumber.jpg. DIR/usb is the stick (--usb):
// vistrane001/ .. with stills and H.264 clips, png/ with overlays 001... Every picture carries its
// folder and file number in big figures.
#pragma once

#include <string>
#include <vector>

namespace vt::media {

struct ShowOptions {
  int internal_stills = 3;    // /image/001.. and /image/image720/001..
  int usb_folders = 2;        // vistrane001..
  int stills_per_folder = 3;  // files 001..
  int clips_per_folder = 2;   // files after the stills
  int clip_width = 1280;
  int clip_height = 720;
  int clip_frames = 100;         // at 25 frames per second
  int usb_overlays = 3;          // /vistrane/png/001..
  bool full_size_stills = true;  // false: small stills (tests), 1080/720 pictures are still written for PNGs
  std::string version = "0.1.0";
};

// Writes the show under `dir` (created if needed; existing files are overwritten). Result: false
// with `error` set on the first failure. `made`, if given, receives every file written.
bool make_show(const std::string& dir, const ShowOptions& options, std::string* error = nullptr,
               std::vector<std::string>* made = nullptr);

}  // namespace vt::media
