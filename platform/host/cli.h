// The player's command line and how it sets up the board.
//
// Main thread only, before any other thread starts.
#pragma once

#include <functional>
#include <string>

#include "dispmanx/dispmanx.h"
#include "io/board.h"
#include "settings/settings.h"

namespace vt::host {

struct Options {
  enum class Dmx { Auto, ArtNet, Sacn, Raw, Spi, Ola };
  Dmx dmx = Dmx::Auto;
  int universe = -1;     // -1: the protocol's default
  std::string raw_path;  // Dmx::Raw
  int address = 1;       // 1..497
  std::string bind;      // "" : all addresses
  std::string artnet_controller;
  std::string name;  // Art-Net node name ("" : "Vistrane")
  std::string root;
  std::string usb;
  int resolution = 0;   // 0..7, emulated setting lines
  int personality = 1;  // 1..4, emulated setting lines
  dispmanx::Output display = dispmanx::Output::Auto;
  // The CPU compositor is the reference; gpu and auto compose with OpenGL ES where it opens.
  dispmanx::Render render = dispmanx::Render::Cpu;
  int mode_width = 1920;  // boot mode of the display
  int mode_height = 1080;
  std::string snapshot;
  std::string test_picture;  // --test-picture NAME: shown from the start ("" : none)
  // Show monitor: --http [ADDR:]PORT, --http off. "" address: the --bind address, else all.
  bool http = true;
  std::string http_address;
  int http_port = 8080;      // 0: any free port (printed when the monitor starts)
  bool board_check = false;  // --board-check: check the board for this command line instead of running
  std::string user;          // --user NAME: the user the service runs as ("" : the calling user)
  // Settings a desk changed are kept in STATE/settings ("": not kept).
  std::string state;
  // Where each value a desk can change came from (after apply_state).
  struct Origins {
    settings::Origin address = settings::Origin::kDefault;
    settings::Origin universe = settings::Origin::kDefault;
    settings::Origin name = settings::Origin::kDefault;
    settings::Origin long_name = settings::Origin::kDefault;
    settings::Origin label = settings::Origin::kDefault;
    settings::Origin personality = settings::Origin::kDefault;
  } origins;
  std::string label;      // RDM device label (from the settings file only)
  std::string long_name;  // Art-Net long name when a desk set one apart from the short name
  // Where the explicit options stood, for apply_state.
  int switch_universe = -1;  // the universe before the settings file (ArtAddress's reset returns there)
  bool address_given = false, universe_given = false, name_given = false, personality_given = false;
};

enum class Parse { Run, Exit };

// Parses argv with the table in cli.cpp (one row per option, base/cmdline.h). Result: Run with
// `options` filled; Exit with `*status` 0 after --help or --version (printed to stdout), the
// status of run_board_check() (host/board_check.h) after --board-check, which acts once every
// option is read, or 2 after a one-line error on stderr naming the option and what it accepts.
// The environment variable VISTRANE_RENDER (gpu, cpu or auto) is the default of --render (test
// suites run again on the GPU with it).
Parse parse_command_line(int argc, char** argv, Options* options, int* status);

// The --board-check report on stdout: what the player will use on this machine and what is
// missing (VISTRANE_BOARD_ROOT reads a fake tree instead of the running system). Result: 0, or 1
// when something the board needs is missing.
int board_check_report(const Options& options);

// The board the options ask for: --dmx spi, or no --dmx with `spidev_exists`, is the real board.
// The setting lines follow --resolution and --personality (active low). Test hooks: the
// environment variables VISTRANE_EMU_MISSING and VISTRANE_EMU_FAILING add comma-separated paths
// to Config::missing and Config::failing; VISTRANE_TRACE sets Config::trace.
io::Config board_config(Options* options, bool spidev_exists);

// The usage text.
std::string usage();
// The player's version ("1.2.3").
const char* version();

// Fills the values the command line left open from the settings file in options->state (explicit
// options win) and records where each came from. A damaged file gives one line on standard error
// and the defaults. Result: the file's values (the start of what desk changes add to). Main
// thread, at start; reads the disk.
// With `look_only` (--board-check) a damaged file is named but not renamed.
settings::Values apply_state(Options* options, bool look_only = false);
// One line per value a desk can change: "start address 12 (file)"; for --board-check and logs.
std::string origins_report(const Options& options);
// A callback for dmxnet::Options::desk_changed that keeps each change in options.state (a thread
// of its own writes the file); empty without --state. `kept` is what the file held.
std::function<void(const settings::Values&)> desk_keeper(const Options& options, settings::Values kept);

}  // namespace vt::host
