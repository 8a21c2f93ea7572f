// JPEG writer (libjpeg-turbo) for fixtures and the demo show.
#pragma once

#include <string>

#include "media_picture.h"

namespace vt::media {

enum class JpegKind { Baseline, Progressive, Grey, Cmyk };

// Writes `pic` (alpha ignored) as JPEG. Result false with `error` set on failure.
bool write_jpeg(const std::string& path, const Picture& pic, int quality = 90, JpegKind kind = JpegKind::Baseline,
                std::string* error = nullptr);

}  // namespace vt::media
