// Process signals and the standard streams of the player.
//
// SIGUSR1 (snapshot), SIGTERM and SIGINT (end) are blocked in every thread and taken by one
// platform thread through a signalfd, so no thread is ever interrupted by them and no signal
// handler runs. SIGPIPE is ignored: a reader of the player's lines that goes away must not end
// the show.
#pragma once

#include <functional>
#include <string>

namespace vt::host {

// Blocks SIGUSR1, SIGTERM and SIGINT in the calling thread, and so in every thread started from
// it later; ignores SIGPIPE; opens /dev/null on standard input, output or error where they are
// not open, so no file the player opens later takes their number. Call first thing in main,
// before any thread exists.
void block_signals();

struct SignalActions {
  // On SIGUSR1, on the signal thread. Signals that arrive while it runs coalesce into one call.
  std::function<void()> snapshot;
  // On SIGTERM or SIGINT, on the signal thread, before the process ends with status 0.
  std::function<void()> before_exit;
};

// Starts the signal thread; it runs for the life of the process. It also watches standard output
// and error: once the reader of one has gone (a pipe without reader, a hung-up terminal), that
// stream is pointed at /dev/null with one line on standard error, so later lines are dropped
// instead of failing. Main thread, after block_signals(), once. Result: false with `*error` set
// when the signalfd cannot be made.
bool start_signal_thread(SignalActions actions, std::string* error);

}  // namespace vt::host
