#include "monitor/state.h"

#include <cmath>
#include <cstdio>

#include "defines.h"
#include "io/board.h"
#include "monitor/decode.h"
#include "monitor/resolve.h"
#include "monitor/status.h"

namespace vt::monitor {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Consoles may refresh an unchanged universe only every 4 s (Art-Net's keep-alive).
constexpr double kLostAfterS = 5.0;

const char* const kSlotNames[kSlots] = {"", "JPEG A", "JPEG B", "JPEG C", "VIDEO A", "VIDEO B", "VIDEO C"};

double seconds_since(Clock::time_point then, Clock::time_point now) {
  return std::chrono::duration<double>(now - then).count();
}

double round1(double v) { return std::round(v * 10) / 10; }

std::string slot_state(const SlotStatus& s, int slot, bool blackout) {
  if (!s.live) return "empty";
  // A blackout fades the current picture out before it is told to leave.
  if (exit_flag[slot].load() == 1 || (blackout && alpha_val[slot].load() < 255)) return "leaving";
  if (s.holding) return "holding last frame";
  if (alpha_val[slot].load() < 255) return "fading in";
  return "showing";
}

}  // namespace

double StateReader::frames_per_second(uint64_t transfers, Clock::time_point now) {
  // Rate over the last two seconds of samples (or since the oldest one kept).
  samples_.emplace_back(now, transfers);
  while (samples_.size() > 2 && now - samples_[1].first >= std::chrono::seconds(2)) samples_.pop_front();
  if (samples_.size() > 64) samples_.pop_front();
  double dt = seconds_since(samples_.front().first, now);
  if (dt < 0.2) return 0;
  return (transfers - samples_.front().second) / dt;
}

json StateReader::read(const dispmanx::ComposedFrame* frame, Clock::time_point now) {
  const bool v720 = resolution_val.load() != 0;
  const io::SpiStats spi = io::spi_stats();
  const auto slots_now = slots();

  const int folder = image_source.load();
  const int file = image_select.load();
  const uint32_t fade = time_val.load();
  const bool percent = DMXconvert_flag.load() == 1;
  const int png = png_select.load();
  const std::string overlay = overlay_file();

  ControlFlags control;
  control.wash_front = color_flag.load() == 1;
  control.play_once = play_flag.load() == 1;
  control.hold = freeze_flag.load() == 1;
  control.devamp = ORV_flag.load() == 1 && devamp_flag.load() == 1;
  control.version = sn_flag.load() == 1;

  json j;
  j["settings"] = {
      {"address", config_.dmx_address},           {"personality", profile_val.load()},
      {"resolution", config_.resolution_setting}, {"resolution_text", resolution_text(config_.resolution_setting)},
      {"variant", v720 ? "720" : "1080"},         {"percent_mode", percent}};

  std::string file_text = "blackout";
  if (file != 0) {
    Resolved r = resolve_media(folder, file, v720);
    file_text = r.found ? r.name : "not found";
    if (r.found && r.kind == "invalid") file_text += " (not playable)";
  }
  std::string overlay_text = overlay.empty() ? "blank" : overlay;
  if (auto slash = overlay_text.rfind('/'); slash != std::string::npos) overlay_text = overlay_text.substr(slash + 1);

  const bool have_frame = spi.transfers > 0;
  json channels = json::array();
  for (int ch = 1; ch <= 16; ++ch) {
    const int raw = have_frame ? spi.last[ch - 1] : 0;
    std::string meaning;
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
    json c = {{"ch", ch}, {"name", channel_name(ch)}, {"value", raw}, {"meaning", meaning}};
    if (percent && (ch == 2 || ch == 3 || ch == 11)) c["used"] = ch == 2 ? folder : ch == 3 ? file : png;
    channels.push_back(std::move(c));
  }
  j["channels"] = std::move(channels);

  json dmx = {{"input", config_.dmx_input},
              {"frames", spi.transfers},
              {"frames_per_second", round1(frames_per_second(spi.transfers, now))},
              {"checksum_errors", spi.bad_checksums}};
  double age = have_frame ? seconds_since(spi.last_time, now) : -1;
  dmx["last_frame_age_s"] = round1(age);
  if (!have_frame) {
    dmx["lost"] = "no DMX yet";
  } else if (age >= kLostAfterS) {
    char buf[48];
    snprintf(buf, sizeof buf, "no DMX for %.0f s", std::floor(age));
    dmx["lost"] = buf;
  } else {
    dmx["lost"] = "";
  }
  json sources = json::array();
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
  j["dmx"] = std::move(dmx);

  json layers = json::array();
  for (int slot = 1; slot < kSlots; ++slot) {
    const SlotStatus& s = slots_now[slot];
    layers.push_back({{"slot", kSlotNames[slot]},
                      {"screen", slot},
                      {"state", slot_state(s, slot, file == 0)},
                      {"layer", s.live ? s.layer : 0},
                      {"alpha", s.live ? alpha_val[slot].load() : 0},
                      {"file", s.file}});
  }
  j["layers"] = std::move(layers);

  const bool front = control.wash_front;
  char colour[8];
  snprintf(colour, sizeof colour, "#%02x%02x%02x", color_r.load(), color_g.load(), color_b.load());
  j["wash"] = {{"colour", colour},
               {"opacity", color_a.load()},
               {"position", front ? "in front" : "behind"},
               {"layer", front ? COLOR_FRONT : COLOR_BEHIND}};
  j["overlay"] = {{"number", png}, {"file", overlay}, {"opacity", png_alpha.load()}, {"layer", PNG_LAYER}};
  j["dimmer"] = {{"opacity", dimmer.load()}, {"layer", DIM_LAYER}};
  const int led = io::emu_led_level();
  j["led"] = {{"mode", led_flag.load() == 0 ? "steady" : "blinking"}, {"on", led == 1}};
  if (frame) j["screen"] = {{"width", frame->width}, {"height", frame->height}};
  return j;
}

}  // namespace vt::monitor
