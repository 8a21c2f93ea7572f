// Snapshot output: the composed screen written as PNG on request (SIGUSR1).
//
// Threads: start_snapshots once, from start-up; the worker it starts writes the files.
#pragma once

#include <string>

namespace vt::dispmanx {

// Starts the snapshot worker writing to `path` (empty: requests get a line and no file) and
// routes SIGUSR1 to it.
void start_snapshots(const std::string& path);

}  // namespace vt::dispmanx
