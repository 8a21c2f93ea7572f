// Fixtures of the display tests: a temporary folder tree.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vt::display_test {

// A fresh directory, removed with its contents on destruction.
class Dir {
 public:
  Dir() {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // string. An unset and an empty TMPDIR both fall back to /tmp.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-display-XXXXXX";
    // On failure path_ stays empty, which the destructor takes as nothing to remove.
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~Dir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string mkdir(const std::string& name) const {
    std::filesystem::create_directories(*this / name);
    return *this / name;
  }
  std::string write_file(const std::string& name, const std::string& content) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace vt::display_test
