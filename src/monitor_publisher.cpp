/*
 * Supplies the monitor with a picture of the player's control state. The monitor is handed a
 * reader that copies the shared control variables into a ControlStatus and then looks up on disk
 * which entry the current cue names. Separately, a successful mount counts the numbered entries on
 * the stick and leaves the result in two atomics, which the reader picks up on its next call.
 */
#include "monitor_publisher.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "defines.h"
#include "io/board.h"
#include "media_resolve.h"
#include "monitor/status.h"
#include "names.h"

namespace vt {

namespace {

std::atomic<bool> g_stick_mounted{false};
std::atomic<int> g_stick_files{0};

// The entry `file` of `folder` resolves to, as the cue loop would pick it.
void resolve(int folder, int file, bool variant720, monitor::ControlStatus& s) {
  // Leaves the file fields of s untouched when no cue is named. The bounds also keep the table
  // index valid and the cast below exact: folder 256 would wrap to 0, the internal folder.
  if (file < 1 || file > 255 || folder < 0 || folder > 255) return;
  const auto variant = variant720 ? media_resolve::Variant::V720 : media_resolve::Variant::V1080;
  char open_path[media_resolve::kPathSize], dirname[media_resolve::kPathSize];
  media_resolve::cue_folder(variant, static_cast<uint8_t>(folder), open_path, dirname);
  DIR* d = io::opendir(open_path);
  if (!d) return;
  const char* name = media_resolve::first_match(
      [d]() -> const char* {
        struct dirent* e = io::readdir(d);
        return e ? e->d_name : nullptr;
      },
      vt::names::three_digits[file].data(), strlen(dirname), [](const char*) {});
  // The name belongs to the directory listing, so it is stored in s before the directory is
  // closed.
  if (name) {
    s.file_found = true;
    s.file_name = name;
  }
  io::closedir(d);
  if (!s.file_found) return;
  const std::string path = std::string(dirname) + s.file_name;
  switch (media_resolve::cue_kind(path.c_str())) {
    case media_resolve::CueKind::Still: s.file_kind = "still"; break;
    case media_resolve::CueKind::Clip: s.file_kind = "video"; break;
    case media_resolve::CueKind::Invalid: s.file_kind = "invalid"; break;
  }
}

// The values are loaded one by one without a lock, so a change made midway can show in some fields
// and not in others.
monitor::ControlStatus read_control() {
  monitor::ControlStatus s;
  s.variant720 = resolution_val.load() != 0;
  s.personality = profile_val.load();
  s.folder = image_source.load();
  s.file = image_select.load();
  s.fade = time_val.load();
  s.percent = DMXconvert_flag.load() == 1;
  s.wash_front = color_flag.load() == 1;
  s.play_once = play_flag.load() == 1;
  s.hold = freeze_flag.load() == 1;
  // Needs both flags: ORV_flag enables the feature, devamp_flag asks for it.
  s.devamp = ORV_flag.load() == 1 && devamp_flag.load() == 1;
  s.version = sn_flag.load() == 1;
  for (int slot = 0; slot < monitor::kSlots && slot < SLOT_COUNT; ++slot) {
    s.alpha[slot] = alpha_val[slot].load();
    s.leaving[slot] = exit_flag[slot].load() == 1;
  }
  s.wash = {color_r.load(), color_g.load(), color_b.load(), color_a.load()};
  s.wash_layer = s.wash_front ? COLOR_FRONT : COLOR_BEHIND;
  s.overlay_number = png_select.load();
  s.overlay_opacity = png_alpha.load();
  s.overlay_layer = PNG_LAYER;
  s.dimmer = 255 - dimmer.load();  // the dimmer layer is black at the inverse of channel 1
  s.dimmer_layer = DIM_LAYER;
  s.led_blinking = led_flag.load() != 0;
  s.stick_mounted = g_stick_mounted.load();
  s.stick_files = g_stick_files.load();
  // Comes last because it works from the folder, file and variant already stored in s, so the
  // entry found belongs to the numbers reported.
  resolve(s.folder, s.file, s.variant720, s);
  return s;
}

}  // namespace

void publish_monitor_status() { monitor::set_control_reader(read_control); }

void publish_stick_mounted() {
  const auto variant = resolution_val.load() != 0 ? media_resolve::Variant::V720 : media_resolve::Variant::V1080;
  int files = 0;
  // Starts at 1 because folder 0 is internal and not on the stick.
  for (int folder = 1; folder <= 255; ++folder) {
    char open_path[media_resolve::kPathSize], dirname[media_resolve::kPathSize];
    media_resolve::cue_folder(variant, static_cast<uint8_t>(folder), open_path, dirname);
    DIR* d = io::opendir(open_path);
    if (!d) continue;
    // Bounded per folder: only 255 file numbers exist.
    for (int n = 0; n < 4096; ++n) {
      struct dirent* e = io::readdir(d);
      if (!e) break;
      const char* name = e->d_name;
      // A name shorter than three characters stops the test at its terminating zero, which is no
      // digit. The casts matter because isdigit is undefined for negative char values.
      if (isdigit(static_cast<unsigned char>(name[0])) && isdigit(static_cast<unsigned char>(name[1])) &&
          isdigit(static_cast<unsigned char>(name[2])))
        ++files;
    }
    io::closedir(d);
  }
  // The count is stored before the flag, and the reader loads them in the opposite order, so a
  // status that says mounted already carries this count.
  g_stick_files = files;
  g_stick_mounted = true;
}

}  // namespace vt
