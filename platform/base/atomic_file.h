// The one way files are written so that a power cut or a crash leaves either the old or the new
// contents, never a torn file: a temporary file beside the target, fsync, rename, fsync of the
// folder.
//
// Any thread; blocks on the disk, so show threads hand the work to a thread of their own.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt {

// Replaces `path` with `data` (mode `mode` for a new file). The temporary file is
// "<path>.tmp.<pid>.<n>" in the same folder and is removed on failure. Error: the step that
// failed, with errno's text.
Status write_file_atomically(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace vt
