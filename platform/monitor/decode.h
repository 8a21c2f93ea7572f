// The meaning of the player's 16 channels and settings, as text for the show monitor (their
// names: fixture::kChannels).
//
// Pure functions: no shared state, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vt::monitor {

// Fade time T (channels 4 and 5): "cut" for 0, else the fade's length, "2.0 s" for 25.
std::string fade_text(uint32_t t);

// The control channel's effect from the flags the player decoded: "wash in front, play once,
// hold" for 193; "clips loop, wash behind" when no flag is set.
struct ControlFlags {
  bool wash_front = false, play_once = false, hold = false, devamp = false, version = false;
};
std::string control_text(const ControlFlags& f);

// Folder number: "internal folder" for 0, "vistrane001" .. "vistrane255".
std::string folder_text(int folder);

// An opacity 0..255 as "0 %" .. "100 %".
std::string percent_text(int value);

// The resolution setting 0..7: the mode and the display variant it runs.
std::string resolution_text(int setting);

}  // namespace vt::monitor
