// The show monitor of the real player on the emulated board: the state after a cue sequence, the
// log, the images, network sources, and a port that is taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "http_support.h"
#include "images.h"
#include "media_png.h"
#include "net_support.h"
#include "packets.h"
#include "show.h"

namespace vt::monitor {
namespace {

using e2e::colour_of;
using e2e::Console;
using e2e::Show;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the real player with its monitor and checks what the HTTP interface reports while cues
// arrive. Each test prepares files, starts the player, sends console values and then polls until
// the expected state appears, because the player reacts in its own time. The plain assertions
// after such a wait read the last JSON answer, not the live player. The first test is one
// sequence: the console object keeps its values from step to step, so each stage builds on the
// ones before.
std::array<int, 3> rgb(e2e::Rgb c) { return {c.r, c.g, c.b}; }

// The port the player's monitor listens on, from its start line; 0 when it did not start.
int monitor_port(vt::test::Player& p) {
  auto line = p.wait_regex("show monitor at http://127\\.0\\.0\\.1:[0-9]+/", 30s);
  // The match refers to the text in `line`, so that string must live as long as `m` is used.
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(":([0-9]+)/"))) return 0;
  return std::stoi(m[1]);
}

// Reads /api/state until `pred` holds for it. Result: the last state read.
json wait_state(int port, const std::function<bool(const json&)>& pred, bool* held) {
  json s;
  *held = vt::test::wait_until(
      [&] {
        // Any status other than 200 counts as not yet and is retried. If none ever succeeds, the
        // caller gets a null JSON value and `held` is false.
        auto r = test::get(port, "/api/state");
        if (r.status != 200) return false;
        s = json::parse(r.body);
        return pred(s);
      },
      30s);
  return s;
}

Show::Launch with_monitor(std::vector<std::string> more = {}) {
  Show::Launch l;
  // Port 0 avoids clashes between tests running at the same time; monitor_port() finds the number
  // that was chosen.
  l.extra_args = {"--http", "127.0.0.1:0"};
  l.extra_args.insert(l.extra_args.end(), more.begin(), more.end());
  return l;
}

TEST(MonitorE2e, StateLogAndImagesFollowACueSequence) {
  Show show;
  show.still("/image/001_red.jpg", colour_of(1));
  show.clip("/vistrane/vistrane001/002_intro.h264", colour_of(2));
  std::string error;
  std::filesystem::create_directories(show.host("/vistrane/png"));
  ASSERT_TRUE(media::write_png(show.host("/vistrane/png") + "/005_logo.png", media::Picture(1920, 1080, {0, 0, 0, 0}),
                               media::PngKind::Rgba, &error))
      << error;
  auto p = show.start(with_monitor());
  ASSERT_TRUE(p);
  e2e::NoSanitizerReport clean(*p);
  const int port = monitor_port(*p);
  ASSERT_GT(port, 0) << p->transcript();

  Console c;
  c.file = 1;
  c.r = 10, c.g = 20, c.b = 30, c.wash = 0, c.control = 64;
  ASSERT_TRUE(e2e::send(*p, c));
  bool held = false;
  json s = wait_state(
      port, [](const json& s) { return s["layers"][0]["state"] == "showing"; }, &held);
  ASSERT_TRUE(held) << s.dump(1);
  EXPECT_EQ(s["layers"][0]["slot"], "JPEG A");
  EXPECT_EQ(s["layers"][0]["file"], "/image/001_red.jpg");
  EXPECT_EQ(s["layers"][0]["layer"], 5);
  EXPECT_EQ(s["layers"][0]["alpha"], 255);
  EXPECT_EQ(s["channels"][2]["meaning"], "001_red.jpg");
  EXPECT_EQ(s["channels"][1]["meaning"], "internal folder");
  EXPECT_EQ(s["wash"]["colour"], "#0a141e");
  EXPECT_EQ(s["wash"]["position"], "in front");
  EXPECT_EQ(s["channels"][9]["meaning"], "wash in front");

  // A clip from the stick that fades in, plays once and holds; an overlay from the stick.
  c.folder = 1;
  c.file = 2;
  c.fade = 25;
  c.control = 193;
  c.png = 5;
  c.png_alpha = 255;
  ASSERT_TRUE(e2e::send(*p, c));
  s = wait_state(
      port,
      [](const json& s) {
        return s["layers"][3]["state"] == "holding last frame" && s["layers"][0]["state"] == "empty";
      },
      &held);
  ASSERT_TRUE(held) << s.dump(1) << p->transcript();
  EXPECT_EQ(s["layers"][3]["slot"], "VIDEO A");
  EXPECT_EQ(s["layers"][3]["file"], "/vistrane/vistrane001/002_intro.h264");
  EXPECT_EQ(s["layers"][3]["layer"], 6);
  EXPECT_EQ(s["layers"][3]["alpha"], 255);
  EXPECT_EQ(s["channels"][1]["meaning"], "vistrane001");
  EXPECT_EQ(s["channels"][2]["value"], 2);
  EXPECT_EQ(s["channels"][2]["meaning"], "002_intro.h264");
  EXPECT_EQ(s["channels"][4]["value"], 25);
  EXPECT_EQ(s["channels"][4]["meaning"], "2.0 s");
  EXPECT_EQ(s["channels"][9]["meaning"], "wash in front, play once, hold");
  EXPECT_EQ(s["settings"]["address"], 1);
  EXPECT_EQ(s["settings"]["personality"], 1);
  EXPECT_EQ(s["settings"]["resolution"], 0);
  EXPECT_EQ(s["dmx"]["input"], "raw");
  EXPECT_EQ(s["dmx"]["checksum_errors"], 0);
  EXPECT_GE(s["dmx"]["frames"].get<int>(), 2);
  s = wait_state(
      port, [](const json& s) { return s["overlay"]["file"] == "/vistrane/png/005_logo.png"; }, &held);
  EXPECT_TRUE(held) << s.dump(1);
  EXPECT_EQ(s["channels"][10]["meaning"], "005_logo.png");
  EXPECT_EQ(s["overlay"]["opacity"], 255);

  // The images: the held clip's colour (under a clear overlay), at preview and at full size,
  // taken before the next cue fades the error picture in.
  // The preview is published a few times a second: the one after the overlay shows it.
  test::Rgb preview;
  EXPECT_TRUE(vt::test::wait_until([&] {
    preview = test::decode_jpeg(test::get(port, "/preview.jpg").body);
    return preview.width > 0 && test::near(preview.centre(), rgb(colour_of(2)), 30);
  })) << testing::PrintToString(preview.centre());
  EXPECT_EQ(preview.width, 480);
  EXPECT_EQ(preview.height, 270);
  auto snapshot = test::decode_png(test::get(port, "/snapshot.png").body);
  EXPECT_EQ(snapshot.width, show.width());
  EXPECT_EQ(snapshot.height, show.height());
  EXPECT_TRUE(test::near(snapshot.centre(), rgb(colour_of(2)), 30))
      << testing::PrintToString(snapshot.centre()) << " want " << testing::PrintToString(rgb(colour_of(2)))
      << p->transcript();

  // A file that is not there, then a frame with a wrong checksum (which changes nothing).
  c.file = 9;
  ASSERT_TRUE(e2e::send(*p, c));
  s = wait_state(
      port, [](const json& s) { return s["channels"][2]["meaning"] == "not found"; }, &held);
  ASSERT_TRUE(held) << s.dump(1);
  auto frame = vt::test::make_frame(c.channels());
  frame[2] = 1;
  frame[16] ^= 0x55;
  ASSERT_TRUE(p->send_frame(frame));
  s = wait_state(
      port, [](const json& s) { return s["dmx"]["checksum_errors"] == 1; }, &held);
  ASSERT_TRUE(held) << s.dump(1);
  EXPECT_EQ(s["channels"][2]["value"], 1) << "the frame as it came";
  EXPECT_EQ(s["channels"][2]["meaning"], "not found") << "the player still follows file 9";

  // The player's own lines, time-stamped, in order.
  ASSERT_TRUE(p->wait_line("Bad check sum on SPI."));
  json log;
  ASSERT_TRUE(vt::test::wait_until([&] {
    log = json::parse(test::get(port, "/api/log").body);
    for (const auto& l : log["lines"])
      if (l["text"].get<std::string>().find("Bad check sum on SPI.") == 0) return true;
    return false;
  }));
  bool named = false;
  int64_t t = 0;
  uint64_t seq = 0;
  for (const auto& l : log["lines"]) {
    named = named || l["text"] == "The filename is: /vistrane/vistrane001/002_intro.h264";
    EXPECT_GE(l["t"].get<int64_t>(), t);
    EXPECT_GT(l["seq"].get<uint64_t>(), seq);
    t = l["t"], seq = l["seq"];
  }
  EXPECT_TRUE(named) << log.dump(1);
  // Lines may have come since: the answer starts at the last line seen.
  auto later = json::parse(test::get(port, "/api/log?after=" + std::to_string(seq - 1)).body);
  ASSERT_GE(later["lines"].size(), 1u);
  EXPECT_EQ(later["lines"][0]["seq"].get<uint64_t>(), seq);
}

TEST(MonitorE2e, ListsArtNetSources) {
  Show show;
  show.still("/image/001_red.jpg", colour_of(1));
  // Two loopback addresses stand for two machines, so the source in the state can be matched by
  // the console's own address.
  const std::string player_ip = dmxnet::testnet::loopback(1), console_ip = dmxnet::testnet::loopback(2);
  auto p = show.start(with_monitor({"--dmx", "artnet", "--bind", player_ip, "--artnet-controller", console_ip}));
  ASSERT_TRUE(p);
  e2e::NoSanitizerReport clean(*p);
  const int port = monitor_port(*p);
  ASSERT_GT(port, 0);
  dmxnet::testnet::Udp console(console_ip);
  Console c;
  c.file = 1;
  auto ch = c.channels();
  json s;
  bool held = vt::test::wait_until(
      [&] {
        // Sends a packet on every poll instead of once: the source must be active with a rate
        // above zero, which needs a continuing stream, and UDP promises no delivery. 6454 is the
        // Art-Net port.
        console.send(dmxnet::testpkt::artdmx(0, dmxnet::testpkt::Bytes(ch.begin(), ch.end())), player_ip, 6454);
        s = json::parse(test::get(port, "/api/state").body);
        for (const auto& src : s["dmx"]["sources"])
          if (src["address"] == console_ip && src["active"] == true && src["packets_per_second"] > 0) return true;
        return false;
      },
      30s);
  EXPECT_TRUE(held) << s.dump(1);
  EXPECT_EQ(s["dmx"]["input"], "artnet");
  EXPECT_EQ(s["dmx"]["sources"][0]["protocol"], "Art-Net");
}

TEST(MonitorE2e, TakenPortIsOneLineAndTheShowPlaysOn) {
  // A listening socket holds the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname() reports
  // which. The socket stays open until the checks are done, so the player cannot get that port.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  Show show;
  show.still("/image/001_red.jpg", colour_of(1));
  Show::Launch l;
  l.extra_args = {"--http", "127.0.0.1:" + port};
  auto p = show.start(l);
  ASSERT_TRUE(p);
  e2e::NoSanitizerReport clean(*p);
  Console c;
  c.file = 1;
  ASSERT_TRUE(e2e::send(*p, c));
  std::string seen;
  EXPECT_TRUE(e2e::wait_screen(*p, colour_of(1), &seen)) << seen;
  // The two counts work together: the monitor is mentioned once in total, and that one line is the
  // failure message, so no start line was printed. They are taken after the picture is on screen,
  // when the player is past its start.
  EXPECT_EQ(p->count("show monitor"), 1) << p->transcript();
  EXPECT_EQ(p->count("vistrane: show monitor off: cannot listen on 127.0.0.1:" + port), 1) << p->transcript();
  ::close(fd);
}

// Two players on one host: the second one's monitor cannot share the first one's port, says so in
// one line and plays on; the port keeps answering for the first one only.
TEST(MonitorE2e, SecondPlayerOnThePortSaysSoAndPlaysOn) {
  Show first_show, second_show;
  first_show.still("/image/001_red.jpg", colour_of(1));
  second_show.still("/image/002_green.jpg", colour_of(2));
  auto first = first_show.start(with_monitor());
  ASSERT_TRUE(first);
  e2e::NoSanitizerReport clean_first(*first);
  const int port = monitor_port(*first);
  ASSERT_GT(port, 0) << first->transcript();

  Show::Launch l;
  l.extra_args = {"--http", "127.0.0.1:" + std::to_string(port)};
  auto second = second_show.start(l);
  ASSERT_TRUE(second);
  e2e::NoSanitizerReport clean_second(*second);
  Console c;
  c.file = 2;
  ASSERT_TRUE(e2e::send(*second, c));
  std::string seen;
  EXPECT_TRUE(e2e::wait_screen(*second, colour_of(2), &seen)) << seen;
  const std::string off = "vistrane: show monitor off: cannot listen on 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(second->count(off), 1) << second->transcript();
  EXPECT_EQ(second->count("Address already in use"), 1) << second->transcript();

  c.file = 1;
  ASSERT_TRUE(e2e::send(*first, c));
  bool held = false;
  for (int i = 0; i < 5; ++i) {  // every answer comes from the first player
    json s = wait_state(
        port, [](const json& s) { return s["channels"][2]["meaning"] == "001_red.jpg"; }, &held);
    EXPECT_TRUE(held) << s.dump(1);
  }
}

// What the page shows beyond the channels: the picture level, the play mode per layer, the skipped
// frames and the stick.
TEST(MonitorE2e, StateShowsPictureLevelModeSkippedFramesAndStick) {
  Show show;
  show.clip("/vistrane/vistrane001/001_loop.h264", colour_of(3));
  show.clip("/vistrane/vistrane002/004_other.h264", colour_of(4));
  auto p = show.start(with_monitor());
  ASSERT_TRUE(p);
  e2e::NoSanitizerReport clean(*p);
  const int port = monitor_port(*p);
  ASSERT_GT(port, 0) << p->transcript();
  Console c;
  c.folder = 1;
  c.file = 1;
  ASSERT_TRUE(e2e::send(*p, c));
  bool held = false;
  json s = wait_state(
      port,
      [](const json& s) {
        return s["layers"][3]["state"] != "empty" && s["layers"][3]["mode"] == "loop" &&
               s["layers"][3].contains("remaining_s") && s["stick"]["mounted"] == true;
      },
      &held);
  ASSERT_TRUE(held) << s.dump(1);
  EXPECT_EQ(s["dimmer"]["picture"], 255) << "channel 1 at 255 is the full picture";
  EXPECT_EQ(s["dimmer"]["opacity"], 0);
  EXPECT_EQ(s["stick"]["files"], 2);
  EXPECT_TRUE(s["video"]["skipped"].is_number());
  EXPECT_GE(s["layers"][3]["position_percent"], 0);
  EXPECT_LE(s["layers"][3]["position_percent"], 100);

  c.dimmer = 64;
  c.control = 129;  // play once and hold the last frame: the clip stays on its layer
  ASSERT_TRUE(e2e::send(*p, c));
  s = wait_state(
      port, [](const json& s) { return s["dimmer"]["picture"] == 64 && s["layers"][3]["mode"] == "hold at the end"; },
      &held);
  EXPECT_TRUE(held) << s.dump(1);
}

}  // namespace
}  // namespace vt::monitor
