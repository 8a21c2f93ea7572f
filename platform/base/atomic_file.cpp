/*
 * Once the temporary file exists, a failing step removes it: abandon does so while the descriptor
 * is open, and the steps from the close on unlink it themselves. The target is touched only by the
 * rename, so a failure before that leaves the old contents in place.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vt {
namespace {

std::string why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps processes apart, the counter the calls within one process.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  // O_EXCL refuses a leftover file of the same name instead of writing into it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(why("cannot create", tmp));
  auto abandon = [&](const std::string& what) {
    // The text is built first, since close and unlink may change errno.
    Error e = fail(why(what, tmp));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("cannot sync");
  if (::close(fd) != 0) {
    Error e = fail(why("cannot close", tmp));
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = fail(why("cannot rename to", path));
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself reaches the disk only with the folder.
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vt
