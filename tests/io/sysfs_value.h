// What the board wrote into a fake sysfs file, for the board tests. Any thread.
#pragma once

#include <cstdio>
#include <string>

namespace vt::test {

// The first 63 bytes of the file at `path` without trailing newlines, or "<missing>" when it
// cannot be opened.
inline std::string sysfs_value(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace vt::test
