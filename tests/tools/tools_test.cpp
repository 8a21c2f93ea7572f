// The console tool (channel names, cue lists, packets), the demo show maker and the demo script.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "console.h"
#include "dmxnet/protocol.h"
#include "harness.h"
#include "media_font.h"
#include "media_show.h"
#include "net_support.h"
#include "show_support.h"

using namespace vt::console;
using namespace std::chrono_literals;

using vt::dmxnet::testnet::small_show;

namespace {

// A file that cannot be opened reads as empty, so a missing log shows as a failed search and not
// as an error here.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Console, ChannelNamesLandOnTheirChannels) {
  struct Case {
    const char* assignment;
    std::vector<std::pair<int, int>> expect;  // (0-based channel, value)
  };
  // Covers the full names, the short and single-colour ones, and plain "chN", which counts from 1
  // while the expected index counts from 0: "ch13" lands on index 12.
  const Case cases[] = {
      {"dimmer=255", {{0, 255}}},
      {"folder=7", {{1, 7}}},
      {"file=200", {{2, 200}}},
      {"fade=300", {{3, 1}, {4, 44}}},  // 300 = 0x012C, high byte first
      {"fade=65535", {{3, 255}, {4, 255}}},
      {"colour=1,2,3", {{5, 1}, {6, 2}, {7, 3}}},
      {"red=9", {{5, 9}}},
      {"g=8", {{6, 8}}},
      {"blue=7", {{7, 7}}},
      {"opacity=128", {{8, 128}}},
      {"control=193", {{9, 193}}},
      {"overlay=201", {{10, 201}}},
      {"overlay_opacity=99", {{11, 99}}},
      {"led=1", {{15, 1}}},
      {"ch13=5", {{12, 5}}},
      {"CH16=0x10", {{15, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    Channels ch{};
    std::string error;
    ASSERT_TRUE(apply(c.assignment, &ch, &error)) << error;
    // The whole state is compared, so an assignment that also touched a neighbouring channel would
    // fail.
    Channels expect{};
    for (auto [i, v] : c.expect) expect[i] = uint8_t(v);
    EXPECT_EQ(ch, expect);
  }
  // Values just past their range (256 for one byte, 65536 for the two of the fade), channel
  // numbers on either side of 1 to 16, a colour with two or four parts, unknown or missing names,
  // and digits with a letter behind them.
  for (const char* bad : {"dimmer=256", "dimmer=-1", "file=", "fade=65536", "colour=1,2", "colour=1,2,3,4", "ch17=1",
                          "ch0=1", "flavour=1", "dimmer", "=5", "file=12x"}) {
    SCOPED_TRACE(bad);
    Channels ch{};
    // Channel 0 is the one "dimmer" writes, so a value stored before its range check would replace
    // the 42.
    ch[0] = 42;
    std::string error;
    EXPECT_FALSE(apply(bad, &ch, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ch[0], 42) << "a refused assignment changes nothing";
  }
}

TEST(Console, CueLists) {
  std::vector<Cue> cues;
  std::string error;
  ASSERT_TRUE(parse_cues("# comment\n\nat 0 dimmer=255\n  at 2.5 folder=1 file=2 # trailing\nat 2.5\n", &cues, &error))
      << error;
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_DOUBLE_EQ(cues[1].at, 2.5);
  EXPECT_EQ(cues[1].assignments, (std::vector<std::string>{"folder=1", "file=2"}));
  EXPECT_EQ(cues[1].line, 4);
  // Time running backwards, an unknown keyword, a missing, unreadable or negative time, and an
  // unknown channel name. The message must name the line in each case.
  for (const char* bad :
       {"at 2 file=1\nat 1 file=2\n", "go 1 file=1\n", "at\n", "at x file=1\n", "at 1 nope=1\n", "at -1 file=1\n"}) {
    SCOPED_TRACE(bad);
    std::vector<Cue> c;
    EXPECT_FALSE(parse_cues(bad, &c, &error));
    EXPECT_NE(error.find("line"), std::string::npos) << error;
  }
  // The shipped demo list parses and ends in black.
  cues.clear();
  ASSERT_TRUE(parse_cues(slurp(VT_DEMO_CUES), &cues, &error)) << error;
  ASSERT_GE(cues.size(), 8u);
  // One state takes all the cues in turn, since a channel keeps its value until a later cue
  // changes it; what is left is the state at the end of the demo.
  Channels ch{};
  for (const auto& c : cues)
    for (const auto& a : c.assignments) ASSERT_TRUE(apply(a, &ch, &error));
  EXPECT_EQ(ch[2], 0) << "the demo ends on file 0 (black)";
}

// What the console sends is what the player's receivers accept.
TEST(Console, PacketsDecodeInTheReceivers) {
  Channels ch{};
  // The values run from 1 to 166, all different and none zero, so a shifted or dropped channel
  // would show.
  for (int i = 0; i < 16; ++i) ch[i] = uint8_t(i * 11 + 1);
  std::vector<vt::dmxnet::Channels> got;
  auto offer = [&](const vt::dmxnet::Channels& c) { got.push_back(c); };
  // The node needs somewhere to send its replies; this test drops them.
  struct NullSender : vt::dmxnet::Sender {
    void send_to(const uint8_t*, size_t, const vt::dmxnet::Endpoint&) override {}
  } sender;
  // Address 497 puts the 16 channels on slots 497 to 512, the last ones a universe has.
  vt::dmxnet::ArtNetNode node({0x321, 497, 0, {}}, sender, offer, [](const std::string&) {});
  auto art = artdmx_packet(0x321, ch, 497, 1);
  node.receive(art.data(), art.size(), {0x7F000001, 6454}, {});
  // Another start address, 3, and the receiver must be given the same universe and address as the
  // packet.
  vt::dmxnet::SacnReceiver rx({6000, 3}, offer, [](const std::string&) {});
  auto acn = sacn_packet({1}, 6000, 100, 0, 0, ch, 3);
  rx.receive(acn.data(), acn.size(), {0x7F000001, 5568}, {});
  // Both receivers report into the same list, so the order is Art-Net first, and one packet gives
  // one report.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ch);
  EXPECT_EQ(got[1], ch);
}

TEST(Font, DrawsInsideAndClips) {
  vt::media::Picture p(40, 10, {0, 0, 0, 255});
  vt::media::draw_text(p, 1, 1, "1", 1, {255, 255, 255, 255});
  // '1' has its stem in column 2 of the glyph, rows 0-6.
  EXPECT_EQ(p.at(3, 1)[0], 255);
  EXPECT_EQ(p.at(3, 7)[0], 255);
  EXPECT_EQ(p.at(1, 3)[0], 0);
  // 33 pixels are 11 columns at scale 3: both digits and the gap between them.
  EXPECT_EQ(vt::media::text_width("12", 3), 33);
  // Far off the picture: nothing drawn, nothing written out of bounds (ASan watches).
  vt::media::draw_text(p, -100, -100, "888", 4, {255, 0, 0, 255});
  // This text starts on the picture and runs off its right and lower edges, so it is clipped
  // part-way through a glyph.
  vt::media::draw_text(p, 35, 5, "WWW", 4, {255, 0, 0, 255});
}

TEST(Show, SmallShowHasTheFoldersThePlayerNeeds) {
  vt::test::TempDir dir;
  vt::media::ShowOptions options;
  // Small pictures and five-frame clips keep the test short; the folder layout is what matters
  // here.
  options.full_size_stills = false;
  options.clip_width = 160, options.clip_height = 96, options.clip_frames = 5;
  options.usb_folders = 2;
  std::vector<std::string> made;
  std::string error;
  ASSERT_TRUE(vt::media::make_show(dir.path(), options, &error, &made)) << error;
  const char* expected[] = {
      "root/image/001_internal.jpg",        "root/image/file_error.jpg",       "root/image/image720/001_internal.jpg",
      "root/image/image720/file_error.jpg", "root/image/png/000_blank.png",    "root/image/png/file_error.png",
      "root/image/png/201_logo.png",        "root/image/png720/000_blank.png", "root/image/png720/201_logo.png",
      "root/mnt/BOOT/VersionNumber.jpg",    "usb/vistrane001/001_still.jpg",   "usb/vistrane001/004_clip.h264",
      "usb/vistrane002/005_clip.h264",      "usb/png/001_overlay.png"};
  for (const char* f : expected) {
    struct stat st;
    EXPECT_EQ(stat((dir / f).c_str(), &st), 0) << f;
    EXPECT_GT(st.st_size, 0) << f;
  }
  // The total also covers files not listed above, so adding one to the show means changing this
  // number.
  EXPECT_EQ(made.size(), 30u);
  // Clips are raw H.264: an Annex B start code first.
  std::string clip = slurp(dir / "usb/vistrane001/004_clip.h264");
  ASSERT_GE(clip.size(), 4u);
  // The length is given because a plain literal would end at its first zero byte.
  EXPECT_EQ(clip.substr(0, 3), std::string("\0\0\0", 3));
}

// The console binary reaches the player over each of its three links.
TEST(Console, DrivesThePlayerOverEveryLink) {
  struct Case {
    const char* name;
    std::string dmx;  // player side
    std::string to;   // console side
    std::vector<std::string> extra;
  };
  vt::test::TempDir dir;
  const std::string ip = vt::dmxnet::testnet::loopback(1);
  // Player and console must agree on the link, the universe and the start address. The raw link
  // has neither of the last two and uses one socket path for both sides.
  const Case cases[] = {
      {"raw", "raw:" + dir.path() + "/dmx.sock", "raw:" + dir.path() + "/dmx.sock", {}},
      {"artnet", "artnet:9", "artnet:" + ip, {"--universe", "9"}},
      {"sacn", "sacn:9", "sacn:" + ip, {"--universe", "9", "--address", "300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "--dmx", c.dmx, "--root", small_show() + "/root", "--usb", small_show() + "/usb", "--display", "headless"};
    // Only the network links bind to an address.
    if (c.dmx.rfind("raw:", 0) != 0) args.insert(args.end(), {"--bind", ip});
    if (c.name == std::string("sacn")) args.insert(args.end(), {"--address", "300"});
    vt::test::Player player(args);
    ASSERT_TRUE(player.wait_line("All dispmanx resources have been created", 30s)) << player.transcript();
    // Taken after start-up, so the file name awaited below cannot be matched by a line printed
    // before the console ran.
    size_t mark = player.mark();
    std::string cmd = vt::test::build_program_command(VT_CONSOLE) + " --to " + c.to;
    for (const auto& e : c.extra) cmd += " " + e;
    cmd += " --hold 3 --refresh 50 dimmer=255 folder=0 file=3 > " + dir.path() + "/console.log 2>&1";
    // The console refreshes the state for 3 s, then ends; the value stays in the player.
    ASSERT_EQ(system(cmd.c_str()), 0) << slurp(dir / "console.log");
    EXPECT_TRUE(player.wait_line("The filename is: /image/003_internal.jpg", 20s, mark))
        << player.transcript() << slurp(dir / "console.log");
  }
}

// The demo script end to end, with a small show and a short cue list, headless.
TEST(Demo, ScriptPlaysCuesAndStops) {
  vt::test::TempDir dir;
  std::string cues = dir.write_file("cues.txt",
                                    "at 0 dimmer=255 folder=0 file=2\n"
                                    "at 7 folder=1 file=2 fade=5\n"
                                    "at 8 colour=0,0,255 opacity=255 control=64\n");
  // The variable is set for the script alone, and both its output streams go to one log.
  std::string cmd = "VISTRANE_EMULATOR='" + vt::test::build_program_command("") + "' " + std::string(VT_DEMO_SCRIPT) +
                    " --build " + VT_BUILD_DIR + " --show " + dir.path() +
                    "/show --small --display headless --once --bind " + vt::dmxnet::testnet::loopback(2) + " --cues " +
                    cues + " > " + dir.path() + "/demo.log 2>&1";
  int status = system(cmd.c_str());
  // Both logs are read before the first check, so that a failing script shows what the player said
  // as well.
  std::string log = slurp(dir / "demo.log");
  std::string player = slurp(dir / "show/player.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log << "\n" << player;
  // The two names have the same file number in different folders, so the second one shows that the
  // folder change took effect.
  EXPECT_NE(player.find("The filename is: /image/002_internal.jpg"), std::string::npos) << player;
  EXPECT_NE(player.find("The filename is: /vistrane/vistrane001/002_still.jpg"), std::string::npos) << player;
  EXPECT_NE(log.find("demo done"), std::string::npos) << log;
}

}  // namespace
