// `vistrane-media build`: a folder of arbitrary media converted and numbered onto a stick. A
// source whose name starts with a number (010_phone.mp4) keeps it (010_phone.h264); the others
// take the free numbers in name order. SRC_DIR's own files go to vistrane001 (on to the next
// folder when it is full), each numbered sub-folder's (003 or 003_encore) to that folder; overlays
// from SRC_DIR/png into png/NNN_<name>.png, numbered the same way.
//
// Threads: the caller's thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "convert.h"

namespace vt::media {

struct BuildOptions {
  bool force = false;      // replace what the stick already has under a planned number
  ConvertOptions convert;  // display size, quality, codec, preset
};

struct Planned {
  std::string source;          // host path of the input
  std::string target;          // host path written
  std::string stick_path;      // the player path ("/vistrane/vistrane001/001_intro.h264")
  int folder = 0, number = 0;  // folder -1 for overlays
  bool clip = false, overlay = false;
  bool audio_dropped = false;         // the source has sound, which a stick clip cannot carry
  std::vector<std::string> replaces;  // entries with the same number that --force removes
};

// Plans, checks for collisions, converts. Lines go to `out` (the table) and `err` (failures).
// `progress` is handed to every conversion, and called with an empty name before each line the
// conversions are followed by, so a progress bar can clear itself first. An interrupt
// (request_stop) ends the build with the conversion it cut short. Result: 0 when everything was
// converted, 1 otherwise.
int build_stick(const std::string& src_dir, const std::string& stick_dir, const BuildOptions& options, FILE* out,
                FILE* err, const std::function<void(const std::string& name, const Progress&)>& progress = {});

}  // namespace vt::media
