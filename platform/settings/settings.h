// Settings a desk can change that outlive a restart: start address, device label, Art-Net names
// and Port-Address. One small text file in the state folder ("settings"), replaced atomically;
// nothing the network sends names a path, so nothing from the network writes anywhere else.
//
// File format, one "key=value" per line after the first line "vistrane-settings 1"; unknown keys
// make the file foreign. Values are printable ASCII (other bytes are written as \xHH).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace vt::settings {

struct Values {
  std::optional<int> address;             // 1..497
  std::optional<int> port_address;        // 0..32767
  std::optional<int> personality;         // 1..4
  std::optional<std::string> label;       // RDM DEVICE_LABEL, at most 32
  std::optional<std::string> short_name;  // Art-Net ShortName, at most 17
  std::optional<std::string> long_name;   // Art-Net LongName, at most 63
  bool operator==(const Values&) const = default;
};

// Where a value in use came from, for the monitor and --board-check.
enum class Origin { kDefault, kFile, kOption };
const char* to_string(Origin o);  // "default", "file", "option"

// Pure. Result: the values, or one line naming the first bad line.
Result<Values> parse(std::string_view text);
std::string format(const Values& v);

constexpr const char* kFileName = "settings";

struct Loaded {
  Values values;
  // "" or one line for standard error: the file was damaged or foreign and was renamed aside.
  std::string note;
};
// Reads DIR/settings (a missing file is empty values, no note). A damaged file is renamed to
// DIR/settings.bad-<n> so it is kept and not overwritten (not with `set_aside` false: a check
// that only looks). Blocks on the disk; main thread at start.
Loaded load(const std::string& dir, bool set_aside = true);

// Writes DIR/settings on a thread of its own, so a desk's change never waits for the disk; saves
// coalesce (the latest values win). Failures go to standard error, one line each.
class Writer {
 public:
  explicit Writer(std::string dir);
  ~Writer();  // writes what is pending, then stops
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Any thread; never blocks on the disk.
  void save(const Values& v);
  // Any thread; waits until everything saved so far is on disk (tests, shutdown).
  void flush();

 private:
  void run();

  std::string dir_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::optional<Values> pending_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vt::settings
