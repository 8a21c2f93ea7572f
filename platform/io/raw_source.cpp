// `raw:PATH` frame source: each 17-byte datagram on a Unix socket is one frame of the board.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "io/board.h"
#include "io/fd.h"

namespace io {

namespace {

// Owns the bound socket, its file in the file system and one receiving thread. Construction starts
// the thread and destruction stops it, so frames are offered exactly while the object exists.
class RawSource final : public FrameSource {
 public:
  RawSource(Fd sock, Fd stop, std::string path)
      : sock_(std::move(sock)), stop_(std::move(stop)), path_(std::move(path)) {
    // Started in the body, after the members are initialised, because run() uses sock_ and stop_
    // at once.
    thread_ = std::thread([this] { run(); });
  }
  ~RawSource() override {
    // An eventfd accepts only 8-byte writes, hence the uint64_t. The write makes stop_ readable
    // and so wakes the poll in run(), which otherwise has no timeout.
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The join comes before the members are destroyed, so both descriptors stay open until the
    // thread has stopped using them.
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void run() {
    struct pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    Frame frame;
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "raw: poll failed: %s\n", strerror(errno));
        return;
      }
      // Checked before the socket, so a steady flow of datagrams cannot delay the shutdown.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // MSG_TRUNC makes recv report the datagram's real size, so oversized ones are seen as such.
      ssize_t got = ::recv(sock_.get(), frame.data(), frame.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (got < 0) {
        // EAGAIN is possible despite POLLIN, since the receive is non-blocking and readiness is
        // only a hint. Both cases go back to poll; other errors end the thread.
        if (errno == EAGAIN || errno == EINTR) continue;
        fprintf(stderr, "raw: receive failed: %s\n", strerror(errno));
        return;
      }
      // The size must match exactly. A 20-byte datagram reports 20 although only the part that
      // fits was stored, and an empty one reports 0; both are refused, and the source goes on with
      // the next datagram.
      if (static_cast<size_t>(got) != kFrameSize) {
        fprintf(stderr, "raw: refused a datagram of %zd bytes (a frame is %zu bytes)\n", got, kFrameSize);
        continue;
      }
      emu_offer_frame(frame);
    }
  }

  Fd sock_;
  Fd stop_;
  std::string path_;
  std::thread thread_;
};

}  // namespace

// Validates the path, clears a leftover socket file, binds, and only then creates the stop event
// and the thread. On failure the result is null, `error` (which may be null) gets the reason, and
// the Fd objects close what was already opened.
std::unique_ptr<FrameSource> start_raw_source(const std::string& path, std::string* error) {
  auto set_error = [&](const std::string& e) {
    if (error) *error = e;
    return nullptr;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so the longest path is one character less than
  // the array, 107 where the array has 108 bytes. The check also bounds the memcpy below.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return set_error("raw socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) + " characters");
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st;
  // A socket file left by an earlier run would make bind fail with "address in use", so it is
  // removed. lstat looks at the name itself: a symbolic link is refused even if it points to a
  // socket, and an ordinary file is not deleted.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return set_error(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return set_error(std::string("socket: ") + strerror(errno));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return set_error("bind " + path + ": " + strerror(errno));
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) {
    // The text is built before the unlink, which may change errno. The unlink is needed because
    // bind has already created the file and no RawSource exists yet to remove it.
    std::string e = std::string("eventfd: ") + strerror(errno);
    ::unlink(path.c_str());
    return set_error(e);
  }
  return std::make_unique<RawSource>(std::move(sock), std::move(stop), path);
}

}  // namespace io
