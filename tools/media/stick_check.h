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

// Where an entry lives.
enum class Area { Internal, Stick, Overlay };

// What the player takes the entry for.
enum class Kind {
  Still,
  Clip,
  Overlay,
  ErrorPicture,  // a name neither a still nor a clip: the cue loop shows its error picture instead
};

// What the screen shows for the entry.
enum class Shows {
  Picture,
  ErrorPicture,     // the cue loop's (or the overlay's) error picture
  FallbackPicture,  // the still player's stand-in
  Black,            // no picture; the previous one leaves
  PreviousPicture,  // no picture; the previous one stays
  BrokenPictures,   // a container whose data the video decoder takes for a raw stream
  DamagedPicture,   // a still whose data the decoder stumbles over
};

// What is wrong, in the report's short words ("container", "png-size", ...: word()).
enum class ProblemKind {
  MissingErrorPicture,
  MissingBlank,
  Shadowed,
  NameTooLong,
  FolderMissing,
  NotJpeg,
  Turned,
  Damaged,
  NotSeamless,
  NoFrameRate,
  Interlaced,
  FolderOutOfRange,
  NotPlayableType,
  Unreadable,
  TooLarge,
  Container,
  NotH264,
  NotPng,
  PngSize,
  PngType,
};

// The word the table and the JSON print for each (static text; any thread).
const char* word(Area a);
const char* word(Kind k);
const char* word(Shows s);
const char* word(ProblemKind k);

struct Entry {
  Area area = Area::Stick;
  int folder = 0;    // folder number (overlays: -1)
  int number = 0;    // file or overlay number
  std::string name;  // the folder entry that resolves for the number
  std::string path;  // its player path
  Kind kind = Kind::Still;
  Shows shows = Shows::Picture;
  std::string detail;  // what it is, one line
  FileInfo info;
};

struct Problem {
  ProblemKind kind{};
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
