/*
 * Builds one JSON document that describes the player at a given moment. Each read takes a control
 * snapshot, the SPI statistics and a copy of the slot table, then turns them section by section
 * into text and numbers for display. The small helpers depend only on their arguments. The one
 * thing carried from read to read is the sample history behind the frame rate, which has no lock,
 * so a reader must not be used by two threads at once.
 */
#include "monitor/state.h"

#include <cmath>
#include <cstdio>

#include "fixture/channels.h"
#include "io/board.h"
#include "monitor/decode.h"
#include "monitor/status.h"
#include "omx/video_scheduler.h"

namespace vt::monitor {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Consoles may refresh an unchanged universe only every 4 s (Art-Net's keep-alive).
constexpr double kLostAfterS = 5.0;

// Indexed by screen number: 1 to 3 are the stills and 4 to 6 the videos, so the order must agree
// with kFirstVideoSlot.
const char* const kSlotNames[kSlots] = {"", "JPEG A", "JPEG B", "JPEG C", "VIDEO A", "VIDEO B", "VIDEO C"};
constexpr int kFirstVideoSlot = 4;

double seconds_since(Clock::time_point then, Clock::time_point now) {
  return std::chrono::duration<double>(now - then).count();
}

double round1(double v) { return std::round(v * 10) / 10; }

// The order of the tests sets the priority: leaving wins over holding, and holding over fading in.
// With alpha 120 and no leave flag, a live slot reads "leaving" in a blackout, "holding last
// frame" if its clip has stopped at the end, and otherwise "fading in".
std::string slot_state(const SlotStatus& s, const ControlStatus& c, int slot, bool blackout) {
  if (!s.live) return "empty";
  // A blackout fades the current picture out before it is told to leave.
  if (c.leaving[slot] || (blackout && c.alpha[slot] < 255)) return "leaving";
  if (s.holding) return "holding last frame";
  if (c.alpha[slot] < 255) return "fading in";
  return "showing";
}

}  // namespace

// Adds the current count to the history and divides the growth by the time since the oldest sample
// kept. The oldest is dropped only while the one after it is also at least 2 s old, so the span
// does not shrink below 2 s here. With samples at 0, 1, 2 and 3 s, the one at 0 goes; 88 transfers
// since the one at 1 s give 88 / 2 = 44.
double StateReader::frames_per_second(uint64_t transfers, Clock::time_point now) {
  // Rate over the last two seconds of samples (or since the oldest one kept).
  samples_.emplace_back(now, transfers);
  while (samples_.size() > 2 && now - samples_[1].first >= std::chrono::seconds(2)) samples_.pop_front();
  // Bounds the history when reads come quickly; the rate then covers less than two seconds.
  if (samples_.size() > 64) samples_.pop_front();
  double dt = seconds_since(samples_.front().first, now);
  // Too short a span gives a wild rate, and the first call has a span of zero, which must not be
  // divided by.
  if (dt < 0.2) return 0;
  return (transfers - samples_.front().second) / dt;
}

json StateReader::read(const dispmanx::ComposedFrame* frame, Clock::time_point now) {
  // Taken once and used for the whole document, so folder, file, fade and flags all come from the
  // same call of the reader.
  const ControlStatus st = control_status();
  const bool v720 = st.variant720;
  const io::SpiStats spi = io::spi_stats();
  const auto slots_now = slots();

  const int folder = st.folder;
  const int file = st.file;
  const uint32_t fade = st.fade;
  const bool percent = st.percent;
  const int png = st.overlay_number;
  const std::string overlay = overlay_file();

  ControlFlags control;
  control.wash_front = st.wash_front;
  control.play_once = st.play_once;
  control.hold = st.hold;
  control.devamp = st.devamp;
  control.version = st.version;

  json j;
  j["settings"] = {
      {"address", config_.dmx_address},           {"personality", st.personality},
      {"resolution", config_.resolution_setting}, {"resolution_text", resolution_text(config_.resolution_setting)},
      {"variant", v720 ? "720" : "1080"},         {"percent_mode", percent}};
  json origins = json::array();
  for (const auto& o : config_.origins) origins.push_back({{"name", o.name}, {"value", o.value}, {"from", o.from}});
  j["settings"]["origins"] = std::move(origins);

  std::string file_text = "blackout";
  // File 0 stays "blackout" whatever the lookup found. Otherwise an entry of kind "invalid" keeps
  // its name and gains a suffix, as in "002_intro.h264 (not playable)".
  if (file != 0) {
    file_text = st.file_found ? st.file_name : "not found";
    if (st.file_found && st.file_kind == "invalid") file_text += " (not playable)";
  }
  std::string overlay_text = overlay.empty() ? "blank" : overlay;
  // Shows only the part after the last slash; a name without one stays whole.
  if (auto slash = overlay_text.rfind('/'); slash != std::string::npos) overlay_text = overlay_text.substr(slash + 1);

  const bool have_frame = spi.transfers > 0;
  json channels = json::array();
  for (int ch = 1; ch <= 16; ++ch) {
    // Channels count from 1 but the received bytes from 0. Before the first transfer each value is
    // reported as 0.
    const int raw = have_frame ? spi.last[ch - 1] : 0;
    std::string meaning;
    // Levels are explained from the raw byte, but folder, file, fade, control and overlay from the
    // player's own state, which may already be converted. Channels 6 to 8 reach the default and
    // keep an empty meaning.
    switch (ch) {
      case 1: meaning = raw == 0 ? "black" : raw == 255 ? "full picture" : percent_text(raw) + " picture"; break;
      case 2: meaning = folder_text(folder); break;
      case 3: meaning = file_text; break;
      case 4:
      case 5: meaning = fade_text(fade); break;
      case 9:
      case 12: meaning = percent_text(raw); break;
      case 10: meaning = control_text(control); break;
      case 11: meaning = overlay_text; break;
      case 13:
      case 14:
      case 15: meaning = "not used"; break;
      case 16: meaning = raw == 0 ? "steady" : "blinks with each frame"; break;
      default: break;
    }
    // In percent mode the player uses converted folder, file and overlay numbers.
    json c = {{"ch", ch}, {"name", std::string(fixture::kChannels[ch - 1].name)}, {"value", raw}, {"meaning", meaning}};
    if (percent && (ch == 2 || ch == 3 || ch == 11)) c["used"] = ch == 2 ? folder : ch == 3 ? file : png;
    channels.push_back(std::move(c));
  }
  j["channels"] = std::move(channels);

  json dmx = {{"input", config_.dmx_input},
              {"frames", spi.transfers},
              {"frames_per_second", round1(frames_per_second(spi.transfers, now))},
              {"checksum_errors", spi.bad_checksums}};
  // An age of -1 stands for no frame so far and goes into the JSON as it is.
  double age = have_frame ? seconds_since(spi.last_time, now) : -1;
  dmx["last_frame_age_s"] = round1(age);
  if (!have_frame) {
    dmx["lost"] = "no DMX yet";
  } else if (age >= kLostAfterS) {
    char buf[48];
    // Rounded down first because %.0f rounds to nearest: 5.7 s reads "5 s", not "6 s".
    snprintf(buf, sizeof buf, "no DMX for %.0f s", std::floor(age));
    dmx["lost"] = buf;
  } else {
    dmx["lost"] = "";
  }
  json sources = json::array();
  // Without a source callback the list is still present but empty, whereas a missing counts
  // callback leaves out "table" and "rdm_requests" altogether.
  if (config_.inputs.sources)
    for (const auto& s : config_.inputs.sources())
      sources.push_back({{"protocol", s.protocol},
                         {"address", s.address},
                         {"name", s.name},
                         {"priority", s.priority},
                         {"packets_per_second", round1(s.packets_per_second)},
                         {"last_seen_s", round1(seconds_since(s.last_seen, now))},
                         {"active", s.active}});
  dmx["sources"] = std::move(sources);
  if (config_.inputs.counts) {
    const dmxnet::Counts c = config_.inputs.counts();
    dmx["table"] = {{"limit", c.table_limit}, {"refused", c.refused}, {"gave_way", c.replaced}};
    dmx["rdm_requests"] = c.rdm;
  }
  j["dmx"] = std::move(dmx);

  // Clips read the play mode as they play, so it is the current one for every live clip.
  const char* clip_mode = st.hold ? "hold at the end" : st.play_once ? "play once" : "loop";
  json layers = json::array();
  // Starts at 1 because screen 0 means no picture and has no row.
  for (int slot = 1; slot < kSlots; ++slot) {
    const SlotStatus& s = slots_now[slot];
    const bool clip = slot >= kFirstVideoSlot;
    layers.push_back({{"slot", kSlotNames[slot]},
                      {"mode", !s.live ? ""
                               : clip  ? clip_mode
                                       : "still"},
                      {"screen", slot},
                      {"state", slot_state(s, st, slot, file == 0)},
                      {"layer", s.live ? s.layer : 0},
                      {"alpha", s.live ? st.alpha[slot] : 0},
                      {"file", s.file}});
    // A size of 0 means not known; skipping it also avoids dividing by zero below.
    if (clip && s.live && s.size > 0) {
      // Bytes fed to the decoder: a raw stream carries no duration, so the time left is what this
      // pass has taken so far, scaled.
      const uint64_t at = std::min(s.offset, s.size);
      const double taken = seconds_since(s.pass_start, now);
      layers.back()["position_percent"] = int(at * 100 / s.size);
      // Assumes the rest is consumed at the pace so far: 250 of 1000 bytes in 10 s gives 10 * 750
      // / 250 = 30 s left. Nothing is reported until a byte has been fed and half a second has
      // passed, as there is no pace to scale before that.
      if (at > 0 && taken >= 0.5) layers.back()["remaining_s"] = round1(taken * double(s.size - at) / double(at));
    }
  }
  j["layers"] = std::move(layers);

  const bool front = control.wash_front;
  char colour[8];
  // The masks hold each part to two hex digits, so the text is seven characters and its terminator
  // fills the buffer exactly. 255, 128, 0 gives "#ff8000".
  snprintf(colour, sizeof colour, "#%02x%02x%02x", st.wash[0] & 0xff, st.wash[1] & 0xff, st.wash[2] & 0xff);
  j["wash"] = {{"colour", colour},
               {"opacity", st.wash[3]},
               {"position", front ? "in front" : "behind"},
               {"layer", st.wash_layer}};
  j["overlay"] = {{"number", png}, {"file", overlay}, {"opacity", st.overlay_opacity}, {"layer", st.overlay_layer}};
  // The picture level, as channel 1 gives it (255: full picture); the layer is black at its inverse.
  j["dimmer"] = {{"picture", st.dimmer}, {"opacity", 255 - st.dimmer}, {"layer", st.dimmer_layer}};
  const int led = io::emu_led_level();
  j["led"] = {{"mode", st.led_blinking ? "blinking" : "steady"}, {"on", led == 1}};
  // The "screen" key is absent, not null, until a frame has been composed.
  if (frame) j["screen"] = {{"width", frame->width}, {"height", frame->height}};
  const omx::SchedulerTotals video = omx::scheduler_totals();
  j["video"] = {{"presented", video.presented}, {"skipped", video.dropped}, {"late", video.late}};
  j["stick"] = {{"mounted", st.stick_mounted}, {"files", st.stick_mounted ? st.stick_files : 0}};
  return j;
}

}  // namespace vt::monitor
