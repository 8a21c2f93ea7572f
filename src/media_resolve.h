// How the player turns a folder, file or overlay number into an entry on disk and decides what
// kind of file it is. One implementation, used by the cue loop, the PNG loader and the media tool,
// so that what the tool reports is what the player does.
//
// Everything here is a pure function of its arguments (any thread); nothing touches the disk
// except through the entry source a caller hands to first_match().
#pragma once

#include <cstddef>
#include <cstdint>

namespace media_resolve {

// Every path buffer of the player; a path holds at most 254 characters.
constexpr size_t kPathSize = 255;

enum class Variant { V1080, V720 };

// What the two display variants differ in.
struct VariantPaths {
  const char* internal_dir;      // opened for folder number 0
  const char* internal_dirname;  // prefix of the paths found there
  const char* error_picture;     // the cue loop's stand-in for a missing or unplayable entry
  const char* png_folder;        // internal overlay folder (numbers 0 and 201..255)
  const char* png_error;         // replaces missing, unreadable or wrong-size overlays
  const char* png_blank;         // overlay shown from start-up
  int png_width, png_height;     // required overlay size (also the display size of the variant)
};
const VariantPaths& variant_paths(Variant v);

constexpr const char* kUsbFolderPrefix = "/vistrane/vistrane";  // + three digits
constexpr const char* kUsbPngFolder = "/vistrane/png";          // overlays 1..200
constexpr const char* kVersionPicture = "/mnt/BOOT/VersionNumber.jpg";
// The still player's own stand-in for a file it cannot open (the same in both variants).
constexpr const char* kStillFallback = "/image/file_error.jpg";

// The still player reads a file whole; a larger one shows kStillFallback with
// player_lines::kStillTooLarge ("player_lines.h").
constexpr long long kMaxStillBytes = 64LL << 20;

// The three-digit texts of the numbers are vt::names::three_digits ("names.h").

// The folder the cue loop scans for folder number `source`: `open_path` is the directory it
// opens, `dirname` the prefix (ending in "/") of the paths it builds from the entries.
void cue_folder(Variant v, uint8_t source, char (&open_path)[kPathSize], char (&dirname)[kPathSize]);

// The folder the PNG loader scans for overlay number `select` (without the trailing "/").
const char* png_folder(Variant v, uint8_t select);

enum class EntryMatch {
  None,     // the name does not begin with the number
  Match,    // the entry is taken
  TooLong,  // begins with the number, but folder path + name would not fit a path buffer
};
// How a scan for the three characters `digits` treats the entry `name` of a folder whose path
// prefix is `dirname_len` characters long. Any entry qualifies, sub-folders included.
EntryMatch match_entry(const char* name, const char* digits, size_t dirname_len);

// The player's scan: entries in listing order, the first Match wins. `next()` gives the next
// entry name (null at the end); `on_skip(name)` is told of every TooLong entry passed over.
// Result: the winning name as `next()` gave it (valid while the caller's source keeps it), or
// null when no entry qualifies.
template <class Next, class Skip>
const char* first_match(Next&& next, const char* digits, size_t dirname_len, Skip&& on_skip) {
  while (const char* name = next()) {
    const EntryMatch m = match_entry(name, digits, dirname_len);
    if (m == EntryMatch::Match) return name;
    if (m == EntryMatch::TooLong) on_skip(name);
  }
  return nullptr;
}

// The cue loop's kind test, on the text after the last "." of `path`: a "j" or "J" anywhere makes
// a still, otherwise an "h" or "H" a clip; anything else (or no ".") is not playable.
enum class CueKind { Still, Clip, Invalid };
CueKind cue_kind(const char* path);

// The PNG loader's kind test: the text after the last "." of `path` holds a "p" or "P".
bool png_kind(const char* path);

}  // namespace media_resolve
