// Snapshot output: the composed screen written as PNG on request.
//
// A request is taken by one worker thread; requests made while one is pending coalesce. The file
// is written with vt::write_file_atomically, so a reader sees the old or the new picture, never a
// partial one.
//
// Threads: as noted per call.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vt::dispmanx {

// Start-up, once: starts the worker writing to `path` (empty: each request gets a line and no
// file) and, until the process takes SIGUSR1 on a thread of its own, routes SIGUSR1 to
// request_snapshot() (dispmanx.h).
void start_snapshots(const std::string& path);

// The one PNG writer of composed screens (snapshot file, the monitor's /snapshot.png): `pixels`
// x8r8g8b8 (top byte ignored), `stride` pixels per row, as an RGB PNG made for speed (libpng's
// simplified API). Any thread; reads the pixels only. Result: the file's bytes, or libpng's reason.
Result<std::string> encode_png(const uint32_t* pixels, int width, int height, int stride);

// Tests: requests the worker has finished (written, failed or refused) so far. Any thread.
uint64_t snapshots_done();
// Tests: no request is pending or being taken. Any thread.
bool snapshots_idle();

}  // namespace vt::dispmanx
