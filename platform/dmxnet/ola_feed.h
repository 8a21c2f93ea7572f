// What the OLA frame source makes of olad's connection events and DMX updates, free of the
// client library, so tests drive it with raw slots and a fake clock.
//
// Threads: one thread at a time (the OLA source's thread, or a test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dmxnet/dmxnet.h"
#include "dmxnet/protocol.h"

namespace vt::dmxnet {

class OlaFeed {
 public:
  static constexpr auto kRetry = std::chrono::seconds(3);  // between connection attempts

  // `universe`: OLA's universe id; `address`: first of the 16 channels, 1..497.
  OlaFeed(int universe, int address, Offer offer, Log log = {});

  // A connection attempt failed: one line per outage, not per attempt.
  void unreachable(const std::string& why);
  void connected(TimePoint now);
  // One DMX update of the universe (`size` slots; missing slots read 0).
  void data(const uint8_t* slots, size_t size, TimePoint now);
  // olad went away: one line; the values already offered stay.
  void lost(const std::string& why, TimePoint now);

  // olad as the one source, once it has sent data: active while connected.
  std::vector<SourceInfo> sources(TimePoint now) const;
  uint64_t frames() const { return frames_; }

 private:
  int universe_, address_;
  Offer offer_;
  Log log_;
  bool connected_ = false;
  bool sending_ = false;  // data arrived since the connection was made
  bool said_unreachable_ = false;
  bool ever_sent_ = false;
  TimePoint last_{};
  RateMeter rate_;
  uint64_t frames_ = 0;
};

}  // namespace vt::dmxnet
