// JPEG writer (libjpeg-turbo) for fixtures and the demo show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_picture.h"

namespace vt::media {

enum class JpegKind { Baseline, Progressive, Grey, Cmyk };

// Writes `pic` (alpha ignored) as JPEG. Result false with `error` set on failure.
bool write_jpeg(const std::string& path, const Picture& pic, int quality = 90, JpegKind kind = JpegKind::Baseline,
                std::string* error = nullptr);

// Hostile variants of a JPEG file's bytes, for tests that the decoder bounds what a file may cost.
// The file with its frame header declaring `width` x `height`; the scans stay as they were.
// Unchanged when it has no baseline or progressive frame header.
std::vector<uint8_t> jpeg_declaring(std::vector<uint8_t> jpeg, int width, int height);
// The file with its last scan (header and data) repeated `extra` more times before the end marker.
std::vector<uint8_t> jpeg_with_extra_scans(std::vector<uint8_t> jpeg, int extra);

// A camera's photo: the file with an EXIF block (APP1) giving `orientation` (1-8) right after its
// start marker.
std::string jpeg_with_exif_orientation(const std::string& jpeg, int orientation);

}  // namespace vt::media
