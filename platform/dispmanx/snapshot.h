// Snapshot output: the composed screen written as PNG on request.
//
// A request is taken by one worker thread; requests made while one is pending coalesce. The file
// is written to a temporary file created exclusively in the target's folder, then renamed over
// the target, so a reader sees the old or the new picture, never a partial one.
//
// Threads: as noted per call.
#pragma once

#include <cstdint>
#include <string>

namespace vt::dispmanx {

// Start-up, once: starts the worker writing to `path` (empty: each request gets a line and no
// file) and, until the process takes SIGUSR1 on a thread of its own, routes SIGUSR1 to
// request_snapshot() (dispmanx.h).
void start_snapshots(const std::string& path);

// Tests: requests the worker has finished (written, failed or refused) so far. Any thread.
uint64_t snapshots_done();
// Tests: no request is pending or being taken. Any thread.
bool snapshots_idle();

}  // namespace vt::dispmanx
