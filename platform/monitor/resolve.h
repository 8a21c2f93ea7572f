// Which entry a folder and file number resolve to, by the player's own rules: the first entry, in
// directory order, whose name starts with the three-digit file number; the folder is the internal
// one of the display variant for folder 0, else the stick's vistraneFFF. It calls the player's own
// resolution rules (src/media_resolve), so the page shows what the cue loop will pick.
//
// Any thread; reads the directory through the board I/O boundary.
#pragma once

#include <string>

namespace vt::monitor {

struct Resolved {
  bool found = false;
  std::string name;  // the entry's name ("002_intro.h264"), "" when not found
  std::string kind;  // "still", "video" or "invalid" (shows the error picture)
};

// `file` 1..255 (0 is a blackout and resolves to nothing).
Resolved resolve_media(int folder, int file, bool variant720);

}  // namespace vt::monitor
