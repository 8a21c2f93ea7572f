// `vistrane-media check`: what every folder and file number of a show will play, resolved with the
// player's own rules (media_resolve), and the problems found, each with what the player will do.
//
// Threads: any thread; nothing is shared.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "inspect.h"

namespace vt::media {

struct CheckOptions {
  std::string root;    // host folder standing for the player's "/" ("" : the real paths)
  std::string usb;     // host folder standing for the stick's contents ("" : root + "/vistrane")
  int resolution = 0;  // the resolution setting 0..7: display size and variant
  bool loop_check = true;
  bool deep = false;  // decode every picture of every clip (by default: the start, the middle, the loop)
  // The internal folders (the fixed pictures, folder 0, overlays 0 and 201..255) are judged too;
  // false judges the stick alone (a stick checked on a machine that is not the player).
  bool internal = true;
};

struct Entry {
  std::string area;  // "internal", "stick" or "overlay"
  int folder = 0;    // folder number (overlays: -1)
  int number = 0;    // file or overlay number
  std::string name;  // the folder entry that resolves for the number
  std::string path;  // its player path
  std::string kind;  // "still", "clip", "overlay" or "error picture"
  // "picture", "error picture" (the cue loop's), "fallback picture" (the still player's),
  // "black" (no picture, the previous one leaves), "previous picture" (no picture, the previous stays)
  // "broken pictures" (a container whose data the video decoder takes for a raw stream) or
  // "damaged picture" (a still whose data the decoder stumbles over)
  std::string shows;
  std::string detail;  // what it is, one line
  FileInfo info;
};

struct Problem {
  std::string kind;     // see problem_kinds() in check.cpp: "container", "png-size", ...
  int folder = -1;      // folder number, -1 for overlays and fixed pictures
  int number = -1;      // file or overlay number, -1 when none
  std::string path;     // the player path concerned
  std::string message;  // what is wrong
  std::string player;   // what the player will do
};

struct Report {
  int display_width = 1920, display_height = 1080;
  bool variant720 = false;
  bool internal_checked = true;  // false: the internal folders were left out (CheckOptions::internal)
  std::vector<Entry> entries;
  std::vector<Problem> problems;
};

Report check_show(const CheckOptions& options);

// The table and the problems for a person, every name with its control characters escaped as the
// player prints them; one JSON document for machines.
void print_report(const Report& report, FILE* out);
void print_report_json(const Report& report, FILE* out);

// Display size for a resolution setting 0..7 (the HDMI mode it forces; 0 keeps 1920x1080).
bool display_for_resolution(int resolution, int* width, int* height, bool* variant720);

}  // namespace vt::media
