// The player's number-to-entry rules and kind tests (see media_resolve.h).
#include "media_resolve.h"

#include <cstdio>
#include <cstring>

#include "names.h"

namespace media_resolve {

namespace {

constexpr VariantPaths kPaths1080{
    "/image", "/image/", "/image/file_error.jpg", "/image/png", "/image/png/file_error.png", "/image/png/000_blank.png",
    1920,     1080};
constexpr VariantPaths kPaths720{"/image/image720",
                                 "/image/image720/",
                                 "/image/image720/file_error.jpg",
                                 "/image/png720",
                                 "/image/png720/file_error.png",
                                 "/image/png720/000_blank.png",
                                 1280,
                                 720};

// The text after the last "." of `path`, or null without one.
const char* extension(const char* path) {
  // Searches the whole path, so only the last dot counts: "007.old.jpg" gives "jpg". A trailing
  // dot gives an empty text rather than null, and the kind tests then find no letter in it.
  const char* dot = std::strrchr(path, '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

}  // namespace

const VariantPaths& variant_paths(Variant v) { return v == Variant::V720 ? kPaths720 : kPaths1080; }

void cue_folder(Variant v, uint8_t source, char (&open_path)[kPathSize], char (&dirname)[kPathSize]) {
  const VariantPaths& p = variant_paths(v);
  if (source == 0) {
    std::snprintf(open_path, kPathSize, "%s", p.internal_dir);
    std::snprintf(dirname, kPathSize, "%s", p.internal_dirname);
    return;
  }
  // Folder 7 gives "/vistrane/vistrane007" here and the same with a slash in dirname. This call
  // must come first, because dirname is built from open_path.
  std::snprintf(open_path, kPathSize, "%s%s", kUsbFolderPrefix, vt::names::three_digits[source].data());
  std::snprintf(dirname, kPathSize, "%s/", open_path);
}

const char* png_folder(Variant v, uint8_t select) {
  return select == 0 || select > 200 ? variant_paths(v).png_folder : kUsbPngFolder;
}

EntryMatch match_entry(const char* name, const char* digits, size_t dirname_len) {
  if (std::strncmp(name, digits, 3) != 0) return EntryMatch::None;
  // The sum leaves out the terminating zero, hence >=: after a 22-character prefix, a name of 232
  // characters makes 254 and fits, while one of 233 makes 255 and is TooLong.
  return dirname_len + std::strlen(name) >= kPathSize ? EntryMatch::TooLong : EntryMatch::Match;
}

CueKind cue_kind(const char* path) {
  const char* ext = extension(path);
  if (ext == nullptr) return CueKind::Invalid;
  // The still test goes first, so an extension holding both letters is a still: "jpeg" is a still,
  // "h264" a clip, "mp4" neither.
  if (std::strpbrk(ext, "jJ") != nullptr) return CueKind::Still;
  if (std::strpbrk(ext, "hH") != nullptr) return CueKind::Clip;
  return CueKind::Invalid;
}

bool png_kind(const char* path) {
  const char* ext = extension(path);
  return ext != nullptr && std::strpbrk(ext, "pP") != nullptr;
}

}  // namespace media_resolve
