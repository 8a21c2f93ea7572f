// The player's side of the show monitor: publishes the shared control state as the monitor's
// typed status snapshot (monitor/status.h), so the monitor never reads the player's globals.
#pragma once

namespace vt {

// Start-up, before the monitor starts: registers the reader that fills the snapshot from the shared
// control state (atomics only) and resolves the cued file by the cue loop's own rules. Any thread.
void publish_monitor_status();

// The stick was mounted: counts its numbered entries (once, on the calling thread: it reads the
// stick's folders) for the snapshot. Main thread.
void publish_stick_mounted();

}  // namespace vt
