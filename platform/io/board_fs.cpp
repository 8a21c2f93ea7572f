/*
 * Thin wrappers over streams, stat and dirent that report a failed open as a false or empty
 * result, so callers can probe for files that may not exist.
 */
#include "io/board_fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace io {

std::string under(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  return root + path;
}

bool read_small_file(const std::string& path, std::string* out) {
  constexpr size_t kMaxFile = 64 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string s;
  s.resize(kMaxFile);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  // Reading a file shorter than the buffer sets the stream's fail bit, so gcount and not the
  // stream state gives the length.
  s.resize(static_cast<size_t>(in.gcount()));
  *out = std::move(s);
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting makes a caller that takes the first match repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace io
