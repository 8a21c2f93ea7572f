// OLA frame source: connection lines, the source entry and the 16 channels of each update.
#include "dmxnet/ola_feed.h"

#include <algorithm>
#include <cstdio>

namespace vt::dmxnet {

namespace {

// The period comes from kRetry, so the log lines follow a change of the constant; with 3 seconds
// it reads "retrying every 3 s".
std::string retry_text() {
  return "retrying every " + std::to_string(std::chrono::seconds(OlaFeed::kRetry).count()) + " s";
}

}  // namespace

OlaFeed::OlaFeed(int universe, int address, Offer offer, Log log)
    : universe_(universe), address_(address), offer_(std::move(offer)), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
}

void OlaFeed::unreachable(const std::string& why) {
  // Only connected() clears this flag, so repeated failed attempts stay silent until a connection
  // has been made.
  if (said_unreachable_) return;
  said_unreachable_ = true;
  log_("ola: cannot reach olad (" + why + "); " + retry_text());
}

void OlaFeed::connected(TimePoint) {
  connected_ = true;
  sending_ = false;
  said_unreachable_ = false;
  log_("ola: connected to olad, universe " + std::to_string(universe_));
}

void OlaFeed::data(const uint8_t* slots, size_t size, TimePoint now) {
  // Zeroed first, so a short update leaves the missing slots at 0; slots past kSlots are cut off.
  Slots s{};
  std::copy_n(slots, std::min(size, kSlots), s.begin());
  // connected() and lost() both clear sending_, so this line appears once per connection.
  if (!sending_) log_("ola: olad started sending universe " + std::to_string(universe_));
  sending_ = ever_sent_ = true;
  last_ = now;
  rate_.count(now);
  ++frames_;
  offer_(channels_at(s, address_));
}

void OlaFeed::lost(const std::string& why, TimePoint) {
  connected_ = sending_ = false;
  log_("ola: lost olad (" + why + "); values held, " + retry_text());
}

std::vector<SourceInfo> OlaFeed::sources(TimePoint now) const {
  if (!ever_sent_) return {};
  const bool active = connected_ && sending_;
  // After a loss the entry stays listed as inactive, with rate 0 and the time of its last update.
  return {SourceInfo{"OLA", "olad", "", -1, active ? rate_.per_second(now) : 0, last_, active}};
}

}  // namespace vt::dmxnet
