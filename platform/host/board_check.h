// `vistrane --board-check`: what the player started with this command line would use on this
// machine, and what it lacks, one line per finding, each with its fix.
//
// Main thread, instead of starting the player (nothing is claimed, mounted or opened for good).
#pragma once

#include "host/cli.h"

namespace vt::host {

// Checks the setup `options` chooses (the whole command line, read): the interface board (SPI,
// GPIO lines and their consumers, pull-ups, timer) or the network (--bind address, the UDP port,
// olad); the media root; the stick; the rights of `--user` (default: the calling user) to the
// devices; the display (DRM devices, connectors and modes, EGL). Kernel files are read under
// VISTRANE_BOARD_ROOT when set. Prints the report to stdout. Result: the exit status, 1 when
// something the setup needs is missing ("missing:" lines), else 0.
int run_board_check(const Options& options);

}  // namespace vt::host
