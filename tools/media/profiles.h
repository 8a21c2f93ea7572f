// Console profiles of the player, written from its one channel table (fixture/channels.h): a GDTF
// 1.2 file, an Open Fixture Library fixture, and a QLC+ fixture with a sample workspace.
//
// Pure functions of constant data, any thread; the output is byte-for-byte the same on every run,
// so the committed copies under fixtures/ can be compared with it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vt::media {

// GDTF's description.xml: one DMX mode per personality, media-server attributes.
std::string gdtf_description();
// A .gdtf file: a zip holding description.xml, stored (no compression).
std::string gdtf_archive();
// The Open Fixture Library fixture (JSON), one mode per personality.
std::string ofl_fixture();
// The QLC+ fixture definition (.qxf) and sample workspace (.qxw) whose scenes use files the demo
// show has (internal files 1 to 3).
std::string qlcplus_fixture();
std::string qlcplus_workspace();

struct ProfileFile {
  std::string path;  // relative, e.g. "gdtf/Vistrane@Player.gdtf"
  std::string data;
};
// Every profile with the path it has under fixtures/.
std::vector<ProfileFile> profile_files();

// Writes profile_files() under `dir` (folders made as needed), each file atomically. Result: a
// failure naming the path that could not be written.
vt::Status write_profiles(const std::string& dir);

}  // namespace vt::media
