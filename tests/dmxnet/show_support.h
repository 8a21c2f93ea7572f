// The small show the network DMX and tool tests run the player on: internal stills 001 to 005 and
// one stick folder, scaled-down pictures, no clips. Made once per test process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "media_show.h"

namespace vt::dmxnet::testnet {

inline const std::string& small_show() {
  static vt::test::TempDir dir;  // for the process: every case of it uses the show; removed at exit
  [[maybe_unused]] static const bool made = [] {
    vt::media::ShowOptions options;
    options.internal_stills = 5;
    options.usb_folders = 1;
    options.stills_per_folder = 1;
    options.clips_per_folder = 0;
    options.usb_overlays = 0;
    options.full_size_stills = false;
    std::string error;
    if (!vt::media::make_show(dir.path(), options, &error)) ADD_FAILURE() << error;
    return true;
  }();
  return dir.path();
}

}  // namespace vt::dmxnet::testnet
