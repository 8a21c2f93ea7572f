// Network DMX receivers for the emulated interface board: Art-Net 4, sACN (E1.31), and olad's
// universes through its client library.
//
// A running receiver owns its sockets and its thread; every packet that carries its universe
// updates the player's 16 channels, which go to the emulated board as a frame with its checksum
// and a ready pulse (io::emu_offer_channels). Destroying the receiver stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/board.h"
#include "rdm/rdm.h"
#include "settings/settings.h"

namespace vt::dmxnet {

enum class Protocol { ArtNet, Sacn, Ola };

struct Options {
  Protocol protocol = Protocol::ArtNet;
  int universe = -1;              // -1: the protocol's default (Art-Net 0, sACN 1, OLA 1)
  int address = 1;                // first of the 16 channels, 1..497
  std::string bind;               // "" : all addresses
  std::string artnet_controller;  // "" : broadcast unsolicited ArtPollReplies
  std::string name;               // Art-Net short and long name ("" : "Vistrane")
  std::string long_name;          // Art-Net long name when it differs ("" : `name`)
  // Art-Net: the Port-Address ArtAddress's reset returns to (the command line's or the
  // default); -1: `universe`.
  int default_universe = -1;

  // RDM (Art-Net only; sACN has none, and through olad RDM is olad's business).
  bool rdm = true;
  std::string label;               // DEVICE_LABEL
  int personality = 1;             // 1..4
  bool personality_locked = true;  // from the board's setting lines: not settable from the desk
  std::string version = "0.0.0";   // SOFTWARE_VERSION_LABEL
  rdm::Hooks rdm_hooks;            // run on the receiver's thread; must not block
  // A desk changed a value kept across restarts (only the changed values are set); receiver's
  // thread, must not block.
  std::function<void(const settings::Values&)> desk_changed;
};

// What a receiver has seen since it started.
struct Counts {
  uint64_t accepted = 0;  // packets that updated the channels
  uint64_t ignored = 0;   // malformed, foreign or discarded packets
  uint64_t rdm = 0;       // Art-Net RDM requests answered or acted on
  uint64_t refused = 0;   // new sources refused: the table was full (limit: table_limit)
  uint64_t replaced = 0;  // sources that gave their place to one of higher priority
  uint64_t table_limit = 0;
  double cpu_seconds = 0;  // CPU time the receiver's thread has used
};

// One sender the receiver has heard from: those in the merge now, then recently lost ones.
struct SourceInfo {
  std::string protocol;  // "Art-Net", "sACN" (or "OLA")
  std::string address;   // sender's IP address (Art-Net merge key), or "olad"
  std::string name;      // from its packets where the protocol carries one (sACN source name)
  int priority = -1;     // sACN priority, -1 where the protocol has none
  double packets_per_second = 0;
  std::chrono::steady_clock::time_point last_seen{};
  bool active = false;  // counted in the merge now (not timed out / terminated)
};

// A running network receiver is one of the emulated board's frame sources.
class Receiver : public io::FrameSource {
 public:
  // Any thread. Result: counters as of the last packet handled.
  virtual Counts counts() const { return {}; }
  // Any thread; a copy of the current table (waits at most for the batch being handled).
  virtual std::vector<SourceInfo> sources() const { return {}; }
};

// Starts a receiver. Result: null with `error` set when its socket cannot be opened. An OLA
// receiver starts without olad and keeps trying to reach it every few seconds, with a line on
// standard error when it cannot, connects, and loses olad.
std::unique_ptr<Receiver> start(const Options& options, std::string* error);

}  // namespace vt::dmxnet
