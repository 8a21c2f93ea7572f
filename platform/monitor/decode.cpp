/*
 * Turns the player's raw numbers and decoded flags into short display strings, each by formatting
 * into a local buffer or picking a literal.
 */
#include "monitor/decode.h"

#include <cstdio>

namespace vt::monitor {

std::string fade_text(uint32_t t) {
  if (t == 0) return "cut";
  // 255 steps of T x 312 us each.
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f s", t * 255.0 * 312e-6);
  return buf;
}

std::string control_text(const ControlFlags& f) {
  std::string s;
  // Writes the separator only ahead of a second or later part, so the text never starts with a
  // comma.
  auto add = [&s](const char* part) { s += s.empty() ? part : std::string(", ") + part; };
  if (f.version) add("version picture");
  if (f.wash_front) add("wash in front");
  if (f.play_once) add("play once");
  if (f.hold) add("hold");
  if (f.devamp) add("finish the running loop first");
  return s.empty() ? "clips loop, wash behind" : s;
}

std::string folder_text(int folder) {
  if (folder == 0) return "internal folder";
  char buf[16];
  // The mask keeps the number to three digits, so the text, 11 characters long, fits `buf`.
  snprintf(buf, sizeof buf, "vistrane%03d", folder & 0xff);
  return buf;
}

std::string percent_text(int value) {
  char buf[16];
  // Adding 127 before dividing by 255 rounds to the nearest percent: 128 gives 12927 / 255 = 50,
  // and 2 gives 327 / 255 = 1.
  snprintf(buf, sizeof buf, "%d %%", (value * 100 + 127) / 255);
  return buf;
}

std::string resolution_text(int setting) {
  static const char* const kText[] = {"0: boot mode (1080 variant)", "1: 1280x720 (720 variant)",
                                      "2: 1280x800 (720 variant)",   "3: 1280x1024 (720 variant)",
                                      "4: 800x600 (720 variant)",    "5: 720x480 (720 variant)",
                                      "6: 1024x768 (720 variant)",   "7: 1920x1080 at 24 Hz (1080 variant)"};
  return setting >= 0 && setting <= 7 ? kText[setting] : "unknown";
}

}  // namespace vt::monitor
