#include "host/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/output_queue.h"

namespace vt::host {

namespace {

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void to_dev_null(int fd) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  if (null_fd != fd) {
    ::dup2(null_fd, fd);  // dup2 clears close-on-exec on `fd`, as a standard stream wants
    ::close(null_fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

// Ends the process at once, as the signal's default action would but with status 0: the other
// threads are never joined, so neither destructors nor a sanitizer's exit-time checks (which
// take them for leaked threads) may run under them. A partly written line is flushed unless
// another thread holds the stream.
[[noreturn]] void end_process() {
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  flush_output(std::chrono::milliseconds(500));  // bounded: a reader that stopped must not hold the exit
  for (;;) syscall(SYS_exit_group, 0);
}

void signal_main(int sfd, SignalActions actions) {
  // Standard output and error: no events asked, so only a gone reader (POLLERR, POLLHUP) or a
  // closed descriptor (POLLNVAL) shows.
  pollfd fds[3] = {{sfd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "signals: poll: %s\n", strerror(errno));
      return;
    }
    for (int i = 1; i < 3; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].revents & (POLLERR | POLLHUP)) {
        to_dev_null(fds[i].fd);
        fprintf(stderr, "vistrane: standard %s has no reader any more; its lines are dropped from now on\n",
                i == 1 ? "output" : "error");
      }
      fds[i].fd = -1;  // watched once
    }
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    ssize_t got = ::read(sfd, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;  // EINTR or EAGAIN: poll again
    if (info.ssi_signo == SIGUSR1) {
      if (actions.snapshot) actions.snapshot();
    } else {
      if (actions.before_exit) actions.before_exit();
      end_process();
    }
  }
}

}  // namespace

void block_signals() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) to_dev_null(fd);
  sigset_t set = taken_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool start_signal_thread(SignalActions actions, std::string* error) {
  sigset_t set = taken_signals();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    *error = std::string("signalfd: ") + strerror(errno);
    return false;
  }
  std::thread(signal_main, sfd, std::move(actions)).detach();
  return true;
}

}  // namespace vt::host
