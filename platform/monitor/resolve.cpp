/*
 * Looks up the directory entry for a folder and file number and classifies it for display. The
 * matching and the classification come from media_resolve; the code here supplies the directory
 * entries and turns the result into text.
 */
#include "monitor/resolve.h"

#include <cstring>

#include "io/board.h"
#include "media_resolve.h"
#include "names.h"

namespace vt::monitor {

Resolved resolve_media(int folder, int file, bool variant720) {
  Resolved r;
  // The file number indexes three_digits and the folder is narrowed to uint8_t, where 256 would
  // turn into 0, so both are checked first.
  if (file < 1 || file > 255 || folder < 0 || folder > 255) return r;
  const auto variant = variant720 ? media_resolve::Variant::V720 : media_resolve::Variant::V1080;
  char open_path[media_resolve::kPathSize], dirname[media_resolve::kPathSize];
  media_resolve::cue_folder(variant, static_cast<uint8_t>(folder), open_path, dirname);
  DIR* d = io::opendir(open_path);
  if (!d) return r;
  const char* name = media_resolve::first_match(
      [d]() -> const char* {
        struct dirent* e = io::readdir(d);
        return e ? e->d_name : nullptr;
      },
      vt::names::three_digits[file].data(), strlen(dirname), [](const char*) {});
  if (name) {
    r.found = true;
    // The name is copied while the directory is still open, because d_name belongs to the
    // directory stream and closedir ends its life.
    r.name = name;
  }
  io::closedir(d);
  if (r.found) {
    const std::string path = std::string(dirname) + r.name;
    switch (media_resolve::cue_kind(path.c_str())) {
      case media_resolve::CueKind::Still: r.kind = "still"; break;
      case media_resolve::CueKind::Clip: r.kind = "video"; break;
      case media_resolve::CueKind::Invalid: r.kind = "invalid"; break;
    }
  }
  return r;
}

}  // namespace vt::monitor
