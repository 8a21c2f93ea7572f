// Command line and TV service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/bcm_host.h"
#include "host/cli.h"

namespace {

using vt::host::Options;

// Checks three things: how the command line and the environment become Options, how board_config
// turns those into board levels and a DMX source, and how the TV service's forced modes reach the
// compositor. The command line tests go through parse(), which returns the result, the exit status
// and the options together. The TV service test works on state that lasts as long as the process,
// so the order of its calls matters, including the refused one before the service starts.
struct Parsed {
  vt::host::Parse result;
  int status;
  Options options;
};

// The name goes in front before any pointer is taken, because inserting moves the strings and
// would leave earlier pointers stale. The pointers lead into `args`, which lives until the parser
// has returned.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vistrane");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Parsed p{};
  p.result = vt::host::parse_command_line(static_cast<int>(argv.size()), argv.data(), &p.options, &p.status);
  return p;
}

TEST(CommandLine, AcceptedValues) {
  // Both spellings are covered: value as the next argument, and value after "=" as for
  // --artnet-controller. "sacn:7" has to split into source and universe, "1280x720" into width and
  // height.
  auto p =
      parse({"--dmx",  "sacn:7",    "--address", "497",    "--bind",       "127.0.0.1",  "--artnet-controller=10.0.0.2",
             "--root", "/r",        "--usb",     "/u",     "--resolution", "5",          "--personality",
             "3",      "--display", "headless",  "--mode", "1280x720",     "--snapshot", "/s.png"});
  ASSERT_EQ(p.result, vt::host::Parse::Run);
  const Options& o = p.options;
  EXPECT_EQ(o.dmx, Options::Dmx::Sacn);
  EXPECT_EQ(o.universe, 7);
  EXPECT_EQ(o.address, 497);
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.artnet_controller, "10.0.0.2");
  EXPECT_EQ(o.root, "/r");
  EXPECT_EQ(o.usb, "/u");
  EXPECT_EQ(o.resolution, 5);
  EXPECT_EQ(o.personality, 3);
  EXPECT_EQ(o.display, vt::dispmanx::Output::Headless);
  EXPECT_EQ(o.mode_width, 1280);
  EXPECT_EQ(o.mode_height, 720);
  EXPECT_EQ(o.snapshot, "/s.png");

  auto raw = parse({"--dmx", "raw:/tmp/x.sock"});
  EXPECT_EQ(raw.options.dmx, Options::Dmx::Raw);
  EXPECT_EQ(raw.options.raw_path, "/tmp/x.sock");
  auto art = parse({"--dmx", "artnet"});
  EXPECT_EQ(art.options.dmx, Options::Dmx::ArtNet);
  // Without a suffix after the source name the universe reads -1, which keeps it apart from a
  // given universe 0.
  EXPECT_EQ(art.options.universe, -1);
}

// A test picture by name from the start; a wrong name is one line listing the names, status 2.
TEST(CommandLine, TestPictureByName) {
  EXPECT_EQ(parse({}).options.test_picture, "");
  for (const char* name : {"bars", "ramp", "grid"}) {
    auto p = parse({"--test-picture", name});
    ASSERT_EQ(p.result, vt::host::Parse::Run) << name;
    EXPECT_EQ(p.options.test_picture, name);
  }
  // An empty value, the wrong case, a valid name with one character more (a prefix match would let
  // it through) and an unknown name.
  for (const char* bad : {"", "BARS", "grid2", "smpte"}) {
    testing::internal::CaptureStderr();
    auto p = parse({"--test-picture", bad});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.result, vt::host::Parse::Exit) << bad;
    EXPECT_EQ(p.status, 2) << bad;
    // The whole text is compared, so a second line or a missing newline fails too.
    EXPECT_EQ(err, "vistrane: --test-picture: expected bars, ramp or grid, got '" + std::string(bad) + "'\n");
  }
}

TEST(CommandLine, RendererChoice) {
  // Holds only while VISTRANE_RENDER is not set in the environment the tests run in.
  EXPECT_EQ(parse({}).options.render, vt::dispmanx::Render::Cpu);
  for (auto [value, want] : {std::pair{"gpu", vt::dispmanx::Render::Gpu},
                             {"cpu", vt::dispmanx::Render::Cpu},
                             {"auto", vt::dispmanx::Render::Auto}}) {
    auto p = parse({"--render", value});
    ASSERT_EQ(p.result, vt::host::Parse::Run) << value;
    EXPECT_EQ(p.options.render, want) << value;
  }
  setenv("VISTRANE_RENDER", "auto", 1);
  EXPECT_EQ(parse({}).options.render, vt::dispmanx::Render::Auto);
  // The variable still says "auto" here, so Cpu can only come from the option.
  EXPECT_EQ(parse({"--render", "cpu"}).options.render, vt::dispmanx::Render::Cpu) << "the option wins";
  // The environment belongs to the whole process: left set, it would change the default renderer
  // for later parses.
  unsetenv("VISTRANE_RENDER");
  testing::internal::CaptureStderr();
  auto bad = parse({"--render=opengl"});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.result, vt::host::Parse::Exit);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(said.find("--render"), std::string::npos) << said;
}

TEST(CommandLine, BoardFollowsTheSettingsAndTheSource) {
  struct Case {
    int resolution, personality;
    int l22, l23, l24, l25, l27;
  };
  // The levels are the inverted bits of the settings. Resolution 5 is binary 101, so gpio22 (bit
  // 0) and gpio24 (bit 2) read 0 and gpio23 reads 1. The personality counts from 1 and is lowered
  // by one first: 3 becomes binary 10, so gpio25 reads 1 and gpio27 reads 0.
  for (Case c :
       {Case{0, 1, 1, 1, 1, 1, 1}, Case{7, 4, 0, 0, 0, 0, 0}, Case{5, 2, 0, 1, 0, 0, 1}, Case{2, 3, 1, 0, 1, 1, 0}}) {
    Options o;
    o.dmx = Options::Dmx::Raw;
    o.resolution = c.resolution;
    o.personality = c.personality;
    io::Config cfg = vt::host::board_config(&o, false);
    EXPECT_EQ(cfg.board, io::Board::Emulated);
    EXPECT_EQ(cfg.gpio22, c.l22) << c.resolution;
    EXPECT_EQ(cfg.gpio23, c.l23) << c.resolution;
    EXPECT_EQ(cfg.gpio24, c.l24) << c.resolution;
    EXPECT_EQ(cfg.gpio25, c.l25) << c.personality;
    EXPECT_EQ(cfg.gpio27, c.l27) << c.personality;
  }
  // With no source chosen, board_config settles it and writes it back through the pointer, so
  // `dmx` is read after the call. True gives the real board with SPI, false the emulated board
  // with Art-Net.
  Options automatic;
  EXPECT_EQ(vt::host::board_config(&automatic, true).board, io::Board::Real);
  EXPECT_EQ(automatic.dmx, Options::Dmx::Spi);
  Options no_spidev;
  EXPECT_EQ(vt::host::board_config(&no_spidev, false).board, io::Board::Emulated);
  EXPECT_EQ(no_spidev.dmx, Options::Dmx::ArtNet);
}

TEST(TvService, ForcesKnownModesOnly) {
  // A mode that is accepted further down, so the refusal is due to the service alone. This has to
  // stay ahead of the set-up calls, and it still counts in `calls` at the end.
  EXPECT_NE(vc_tv_hdmi_power_on_explicit(HDMI_MODE_DVI, HDMI_RES_GROUP_CEA, 4), 0) << "service not started";
  VCHI_INSTANCE_T instance = nullptr;
  VCHI_CONNECTION_T* connection = nullptr;
  EXPECT_EQ(vcos_init(), VCOS_SUCCESS);
  ASSERT_EQ(vchi_initialise(&instance), 0);
  ASSERT_EQ(vchi_connect(nullptr, 0, instance), 0);
  ASSERT_EQ(vc_vchi_tv_init(instance, &connection, 1), 0);

  struct Mode {
    HDMI_RES_GROUP_T group;
    uint32_t code;
    int w, h;
  };
  // The last entry matters: the checks after the loop expect its code 32 and its width of 1920 to
  // be still in force.
  for (Mode m : {Mode{HDMI_RES_GROUP_CEA, 4, 1280, 720}, Mode{HDMI_RES_GROUP_DMT, 28, 1280, 800},
                 Mode{HDMI_RES_GROUP_DMT, 35, 1280, 1024}, Mode{HDMI_RES_GROUP_DMT, 9, 800, 600},
                 Mode{HDMI_RES_GROUP_CEA, 3, 720, 480}, Mode{HDMI_RES_GROUP_DMT, 16, 1024, 768},
                 Mode{HDMI_RES_GROUP_CEA, 32, 1920, 1080}}) {
    int w = 0, h = 0;
    ASSERT_TRUE(vt::host::mode_size(m.group, m.code, &w, &h));
    EXPECT_EQ(w, m.w);
    EXPECT_EQ(h, m.h);
    EXPECT_EQ(vc_tv_hdmi_power_on_explicit(HDMI_MODE_DVI, m.group, m.code), 0);
    EXPECT_EQ(vt::host::last_forced_mode().group, m.group);
    EXPECT_EQ(vt::host::last_forced_mode().code, m.code);
    // The compositor follows the forced mode.
    DISPMANX_MODEINFO_T info{};
    // Opened anew for each mode, with a zeroed `info`, so a size left from the round before cannot
    // pass.
    DISPMANX_DISPLAY_HANDLE_T display = vc_dispmanx_display_open(0);
    ASSERT_NE(display, 0u);
    ASSERT_EQ(vc_dispmanx_display_get_info(display, &info), 0);
    EXPECT_EQ(info.width, m.w);
    EXPECT_EQ(info.height, m.h);
    vc_dispmanx_display_close(display);
  }
  // Unknown group or code: fails and leaves the mode.
  EXPECT_NE(vc_tv_hdmi_power_on_explicit(HDMI_MODE_DVI, HDMI_RES_GROUP_DMT, 4), 0);
  // A code counts only within its group: 28 is 1280x800 in DMT, as 4 is 1280x720 in CEA, and each
  // is refused in the other.
  EXPECT_NE(vc_tv_hdmi_power_on_explicit(HDMI_MODE_DVI, HDMI_RES_GROUP_CEA, 28), 0);
  EXPECT_NE(vc_tv_hdmi_power_on_explicit(HDMI_MODE_DVI, HDMI_RES_GROUP_INVALID, 32), 0);
  EXPECT_FALSE(vt::host::mode_size(HDMI_RES_GROUP_CEA, 5, nullptr, nullptr));
  // Three refused calls came after the last good one, and none has replaced its code.
  EXPECT_EQ(vt::host::last_forced_mode().code, 32u);
  DISPMANX_MODEINFO_T info{};
  DISPMANX_DISPLAY_HANDLE_T display = vc_dispmanx_display_open(0);
  ASSERT_EQ(vc_dispmanx_display_get_info(display, &info), 0);
  EXPECT_EQ(info.width, 1920) << "a refused mode leaves the display as it was";
  vc_dispmanx_display_close(display);
  // Refused calls count as well: 1 before the start, 7 known modes and 3 refused ones make 11. A
  // further power-on call anywhere in this test changes the number.
  EXPECT_EQ(vt::host::last_forced_mode().calls, 11);
}

}  // namespace
