// Small readers for the kernel's files (sysfs, device tree, /proc) under a tree root.
//
// Pure functions of the file system; any thread.
#pragma once

#include <string>
#include <vector>

namespace io {

// `path` under `root` ("" or "/" : the running system).
std::string under(const std::string& root, const std::string& path);

// Reads at most 64 KiB (kernel files are small; anything larger is not what we look for).
// Result: false when the file cannot be opened.
bool read_small_file(const std::string& path, std::string* out);

// `s` without trailing newlines, spaces and NULs.
std::string trimmed(std::string s);

bool path_exists(const std::string& path);

// The names in a folder, sorted, without "." and ".." (empty when it cannot be read).
std::vector<std::string> list_dir(const std::string& path);

}  // namespace io
