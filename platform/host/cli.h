// The player's command line and how it sets up the board.
//
// Main thread only, before any other thread starts.
#pragma once

#include <string>

#include "dispmanx/dispmanx.h"
#include "io/board.h"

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
  int mode_width = 1920;  // boot mode of the display
  int mode_height = 1080;
  std::string snapshot;
  // Show monitor: --http [ADDR:]PORT, --http off. "" address: the --bind address, else all.
  bool http = true;
  std::string http_address;
  int http_port = 8080;  // 0: any free port (printed when the monitor starts)
};

enum class Parse { Run, Exit };

// Parses argv with the table in cli.cpp (one row per option, base/cmdline.h). Result: Run with
// `options` filled; Exit with `*status` 0 after --help or --version (printed to stdout), the
// status of board_check_report() after --board-check, which acts once every option is read, or 2
// after a one-line error on stderr naming the option and what it accepts.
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

}  // namespace vt::host
