// `--display auto` without a desktop: the wait for a KMS device with a connected connector, on
// fake /dev/dri and /sys/class/drm trees.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "host/startup_checks.h"

namespace {

using namespace std::chrono_literals;
using vt::test::TempDir;

struct Tree {
  bool card;
  std::vector<std::pair<const char*, const char*>> connectors;  // name, status
};

void make(const TempDir& dir, const Tree& t) {
  dir.mkdir("dev/dri");
  if (t.card) dir.write_file("dev/dri/card1", "");
  for (auto [name, status] : t.connectors) {
    dir.write_file(std::string("sys/class/drm/") + name + "/status", std::string(status) + "\n");
    dir.write_file(std::string("sys/class/drm/") + name + "/modes", "1920x1080\n1280x720\n");
  }
}

TEST(DisplayWait, EndsOnAConnectedConnectorOrNamesWhatIsMissing) {
  struct Case {
    const char* name;
    Tree tree;
    const char* error;  // "" : ok
  };
  const Case cases[] = {
      {"connected", {true, {{"card1-HDMI-A-1", "connected"}, {"card1-HDMI-A-2", "disconnected"}}}, ""},
      {"no KMS device", {false, {}}, "no KMS device (/dev/dri/card*)"},
      {"display off or unplugged",
       {true, {{"card1-HDMI-A-1", "disconnected"}, {"card1-HDMI-A-2", "disconnected"}}},
       "no connector connected (card1-HDMI-A-1 disconnected, card1-HDMI-A-2 disconnected)"},
      {"a card without connectors", {true, {}}, "no display connector on /dev/dri/card1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    make(dir, k.tree);
    vt::host::DisplayWait w{dir.path(), 50ms, 10ms};
    testing::internal::CaptureStderr();
    auto r = vt::host::wait_for_kms_output(w);
    std::string err = testing::internal::GetCapturedStderr();
    if (*k.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(err, "") << "no waiting line when the display is there";
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(k.error), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("systemd starts the player again"), std::string::npos) << r.error();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line while waiting: " << err;
    EXPECT_NE(err.find("waiting up to 0 s for a display"), std::string::npos) << err;
  }
}

// A projector switched on after the player started: the wait ends once its connector reads
// connected, long before the time-out.
TEST(DisplayWait, SeesAConnectorComeUp) {
  TempDir dir;
  make(dir, {true, {{"card1-HDMI-A-1", "disconnected"}}});
  std::thread projector([&] { dir.write_file("sys/class/drm/card1-HDMI-A-1/status", "connected\n"); });
  testing::internal::CaptureStderr();
  auto r = vt::host::wait_for_kms_output({dir.path(), 600s, 10ms});
  testing::internal::GetCapturedStderr();
  projector.join();
  EXPECT_TRUE(r.ok()) << r.error();
  auto connectors = vt::host::kms_connectors(dir.path());
  ASSERT_EQ(connectors.size(), 1u);
  EXPECT_EQ(connectors[0].modes, (std::vector<std::string>{"1920x1080", "1280x720"}));
}

// The player on a board whose display never comes: one line while it waits, one when it gives
// up, and status 75 for systemd to start it again, instead of a black screen for good. A Pi is
// the board also when its DMX comes over the network.
TEST(DisplayWait, ThePlayerOnTheBoardExitsForARetry) {
  struct Case {
    const char* name;
    std::vector<std::string> dmx;
  };
  const Case cases[] = {{"interface board", {"--dmx", "spi"}},
                        {"Pi with network DMX", {"--dmx", "artnet", "--bind", "127.0.0.1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree, show;
    tree.write_file("proc/device-tree/compatible", std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 36));
    tree.write_file("dev/spidev0.0", "");
    tree.write_file("sys/class/gpio/export", "");
    tree.write_file("sys/class/gpio/gpiochip512/label", "pinctrl-bcm2711\n");
    tree.write_file("sys/class/gpio/gpiochip512/base", "512\n");
    for (int line : {7, 17, 22, 23, 24, 25, 27}) {
      const std::string gpio = "sys/class/gpio/gpio" + std::to_string(512 + line) + "/";
      tree.write_file(gpio + "value", "1\n");
      tree.write_file(gpio + "direction", "in\n");
    }
    // The pictures a player without the interface board looks for before its display.
    for (const char* f : {"image/png/000_blank.png", "image/png/file_error.png", "image/file_error.jpg"})
      show.write_file(f, "x");
    std::vector<std::string> args = c.dmx;
    args.insert(args.end(), {"--root", show.path(), "--display", "auto", "--http", "off"});
    vt::test::Player p(vt::test::Player::Options{args,
                                                 {{"VISTRANE_BOARD_ROOT", tree.path()},
                                                  {"VISTRANE_DISPLAY_WAIT", "1"},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"SDL_VIDEODRIVER", ""}},
                                                 {}});
    EXPECT_EQ(p.wait_exit(60s), vt::host::kExitNoDisplay) << p.transcript();
    int waiting = 0, gave_up = 0;
    for (const std::string& l : p.err_lines()) {
      waiting += l.find("waiting up to 1 s for a display: no KMS device") != std::string::npos;
      gave_up += l.find("no display after 1 s") != std::string::npos;
    }
    EXPECT_EQ(waiting, 1) << p.transcript();
    EXPECT_EQ(gave_up, 1) << p.transcript();
    EXPECT_TRUE(p.out_lines().empty()) << p.transcript();
  }
}

}  // namespace
