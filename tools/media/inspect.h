// What a media file on the stick is, read the way the player's decoders will meet it: JPEG and PNG
// headers, raw H.264 / HEVC streams (profile, level, size, rate, frames, the loop point), and
// anything else libavformat recognises (containers, other codecs).
//
// Threads: any thread, several files side by side; nothing is shared, and each decode runs on
// the calling thread alone. Every file is hostile: sizes are checked before use
// and a damaged file gives a result with `error` set, never a crash.
#pragma once

#include <cstdint>
#include <string>

namespace vt::media {

enum class FileType {
  Unreadable,  // cannot be opened or read (also a dangling link)
  Folder,      // a directory
  Empty,       // zero bytes
  Jpeg,
  Png,
  RawH264,    // Annex B byte stream
  RawHevc,    // Annex B byte stream
  Container,  // MP4, MOV, MKV, MPEG-TS, ...: what libavformat names in `format`
  Unknown,    // nothing the player or libavformat reads
};

struct JpegInfo {
  int width = 0, height = 0;
  bool progressive = false;
  std::string colour;                  // "YCbCr 4:2:0", "grey", "CMYK", "YCCK", "RGB"
  int scale_num = 1, scale_denom = 1;  // the player's DCT scale on the display
  int decoded_width = 0, decoded_height = 0;
  bool over_limit = false;  // the player's decoder refuses it (its own bounds; `error` says which)
  int orientation = 1;      // EXIF orientation (1-8; 1 upright): the player shows it as stored
  std::string damage;       // the decoder's complaint at the player's scale ("" : it decodes cleanly)
};

struct PngInfo {
  int width = 0, height = 0;
  int colour_type = -1;  // PNG colour type (0, 2, 3, 4, 6)
  int bit_depth = 0;
  bool alpha = false;    // alpha channel or transparency chunk: decodes to RGBA
  bool decodes = false;  // libpng reads the whole picture
};

struct ClipInfo {
  std::string codec;    // "H.264" or "HEVC"
  std::string profile;  // libavcodec's profile name ("High", "Main 10", ...)
  int profile_id = -1;
  int level = -1;  // level_idc (H.264: 31 = 3.1; HEVC: 93 = 3.1)
  int width = 0, height = 0;
  std::string pix_fmt;  // "yuv420p", "yuv422p10le", ...
  double fps = 25;      // from the stream's timing info; 25 without (as the player)
  bool rate_from_stream = false;
  int frames = 0;       // access units
  double duration = 0;  // frames / fps, seconds
  bool b_frames = false;
  bool interlaced = false;  // the first picture holds two fields
  bool turned = false;      // the stream asks for its pictures to be shown turned (display orientation)
  bool over_limit = false;  // larger than the player decodes
  bool decodes = false;     // a first picture comes out
  bool seamless = false;    // the loop from the last frame to the first is clean
  std::string loop_note;    // why not, when not
  std::string damage;       // where decoding found errors ("" : none in what was decoded)
  int decoded = 0;          // access units decoded to judge it: what its check cost
};

struct FileInfo {
  FileType type = FileType::Unknown;
  std::string error;  // for Unreadable and damaged files: what went wrong
  int64_t bytes = 0;
  std::string format;       // Container / Unknown: libavformat's format name ("mov,mp4,m4a,3gp,3g2,mj2")
  std::string video_codec;  // Container: the first video stream's codec ("h264", "hevc", ...)
  // What libavformat reads it as, when a container or a picture format: "an MP4 container holding
  // H.264 High and AAC", "a TIFF picture"; also set when the player's decoder takes it for a raw
  // stream (the type says what the player meets). "" otherwise.
  std::string container;
  bool picture = false;  // `container` is a single-picture format (GIF, TIFF, ...)
  JpegInfo jpeg;
  PngInfo png;
  ClipInfo clip;
};

// Inspects the file at `path` (a host path) as shown on a display of display_w x display_h.
// A clip is first judged by one quick decoder run: a scan of its start codes counts its pictures,
// then its first picture, two from its middle's keyframe when its pictures are small (at most
// about two full-HD pictures are decoded in all) and its last picture are decoded. Only when that
// finds anything are its start, one keyframe interval from its middle and (`loop_check`) its last
// keyframe interval followed by its start decoded, to tell where. `loop_check` also judges the
// loop. `deep` decodes every picture. Stills are decoded whole at the player's scale.
FileInfo inspect_file(const std::string& path, int display_w, int display_h, bool loop_check = true, bool deep = false);

// "H.264 High 4.0" style summary pieces.
std::string level_text(const ClipInfo& c);

}  // namespace vt::media
