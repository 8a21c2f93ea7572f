// vistrane-console: the player's 16 channels by name, sent over Art-Net, sACN or the raw socket.
//
// Split from main so tests reach the parsing and the packet building directly. Single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt::console {

using Channels = std::array<uint8_t, 16>;

// Applies one "name=value" assignment to `ch`. Names: dimmer, folder, file, fade (0..65535,
// channels 4 and 5), red, green, blue (also r, g, b), colour=R,G,B (or color), opacity
// (colour opacity; also colour_opacity), control, overlay (also png), overlay_opacity (also
// png_opacity), led, chN=V (channel N, 1..16). Result: false with `error` set for a bad
// name or value; `ch` is unchanged then.
bool apply(const std::string& assignment, Channels* ch, std::string* error);

struct Cue {
  double at = 0;                         // seconds from the start of the list
  std::vector<std::string> assignments;  // applied in order onto the state so far
  int line = 0;
};

// Parses a cue list: one cue per line, "at SECONDS name=value ...", '#' starts a comment, blank
// lines are skipped; times must not decrease. Result: false with `error` naming the line.
bool parse_cues(const std::string& text, std::vector<Cue>* cues, std::string* error);

struct Target {
  enum class Kind { ArtNet, Sacn, Raw } kind = Kind::ArtNet;
  std::string host;      // Art-Net/sACN destination ("" for sACN: the universe's multicast group)
  std::string raw_path;  // Raw
  int universe = -1;     // -1: protocol default (Art-Net 0, sACN 1)
  int address = 1;       // first of the player's channels in the universe, 1..497
  int priority = 100;    // sACN
  std::string bind;      // source address ("" : any)
};

// "artnet:HOST", "sacn:HOST", "sacn" (multicast) or "raw:PATH". Result: false for anything else.
bool parse_target(const std::string& text, Target* target, std::string* error);

// An open destination. send() puts the 16 channels in one packet (a full universe for the
// network protocols, with sequence numbers for sACN; a 17-byte frame with checksum for raw).
class Link {
 public:
  virtual ~Link() = default;
  virtual bool send(const Channels& ch, std::string* error) = 0;
  // Ends an sACN stream with the terminated bit (nothing for the others). Result: false with
  // `error` set when none of its packets could be sent.
  virtual bool finish(std::string* /*error*/) { return true; }
};
std::unique_ptr<Link> open_link(const Target& target, std::string* error);

// Packet builders (shared with the tests and benches).
std::vector<uint8_t> artdmx_packet(int port_address, const Channels& ch, int address, uint8_t sequence);
std::vector<uint8_t> sacn_packet(const std::array<uint8_t, 16>& cid, int universe, int priority, uint8_t sequence,
                                 uint8_t options, const Channels& ch, int address);

}  // namespace vt::console
