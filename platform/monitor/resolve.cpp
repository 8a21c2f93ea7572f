#include "monitor/resolve.h"

#include <cstdio>
#include <cstring>

#include "io/board.h"

namespace vt::monitor {

namespace {

bool has_any(const std::string& s, char a, char b) {
  return s.find(a) != std::string::npos || s.find(b) != std::string::npos;
}

}  // namespace

Resolved resolve_media(int folder, int file, bool variant720) {
  Resolved r;
  if (file < 1 || file > 255 || folder < 0 || folder > 255) return r;
  char prefix[8];
  snprintf(prefix, sizeof prefix, "%03d", file);
  std::string dir;
  if (folder != 0) {
    char buf[32];
    snprintf(buf, sizeof buf, "/vistrane/vistrane%03d", folder);
    dir = buf;
  } else {
    dir = variant720 ? "/image/image720" : "/image";
  }
  DIR* d = io::opendir(dir.c_str());
  if (!d) return r;
  while (struct dirent* e = io::readdir(d)) {
    if (strncmp(e->d_name, prefix, 3) != 0) continue;
    if (dir.size() + 1 + strlen(e->d_name) >= 255) continue;  // the player skips it too
    r.found = true;
    r.name = e->d_name;
    break;
  }
  io::closedir(d);
  if (r.found) {
    auto dot = r.name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : r.name.substr(dot + 1);
    r.kind = dot == std::string::npos ? "invalid" : has_any(ext, 'j', 'J') ? "still" : has_any(ext, 'h', 'H') ? "video" : "invalid";
  }
  return r;
}

}  // namespace vt::monitor
