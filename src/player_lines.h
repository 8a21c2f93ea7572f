// Lines the player prints on standard output when an entry cannot be played as it is, declared once
// so that the media tool quotes in its report exactly what the player says.
//
// Constant text and a pure function (any thread). Formats are for printf, names go through
// vt::names::printable; the player adds the newline.
#pragma once

#include <cstdio>
#include <string>

namespace player_lines {

// The cue loop and the overlay loader: the folder of the number cannot be opened.
inline constexpr const char* kNoFolder = "fatal error opening directory - using default..";
// The cue loop passes over an entry whose path would not fit a path buffer (%s: the entry's name).
inline constexpr const char* kNameTooLong = "file name too long - skipped: %s";
// The cue loop and the overlay loader: the name is not of a kind they play.
inline constexpr const char* kInvalidType = "we've got an invalid file type!!!!";

// The still player cannot open the file (%s: its path).
inline constexpr const char* kNotFound = "File %s not found.";
// The still player reads a file whole and refuses a larger one (%s: its path, %lld: the limit in MiB).
inline constexpr const char* kStillTooLarge = "File %s is larger than %lld MiB - showing the error picture";

// The video player of slot a, b or c cannot open the file.
inline constexpr const char* kVideoOpenFailure[3] = {"video a file open failure", "video b file open failure",
                                                     "video c file open failure"};

// The overlay loader cannot open the file.
inline constexpr const char* kPngOpenFailure = "loadpng: can't open file for reading";

// One of the formats above filled in, whole however long its arguments are.
template <class... Args>
std::string line(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string s(size_t(n), '\0');
  std::snprintf(s.data(), s.size() + 1, format, args...);
  return s;
}

}  // namespace player_lines
