// The emulated board's system timer page (the block /dev/mem shows at kTimerBlock, io/board.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace io {

// Maps the 4096-byte page read-only. Its counter (low word at byte 4, high word at byte 8) is the
// monotonic clock in microseconds, refreshed every kTimerPeriodUs by a platform thread that starts
// with the first mapping and lives as long as the process. `offset` must be kTimerBlock and `prot`
// PROT_READ. Result: the mapping, or MAP_FAILED with errno set. Any thread.
void* timer_page_map(size_t length, int prot, off_t offset);

}  // namespace io
