// The real vistrane binary as an Art-Net node and an sACN receiver, fed real packets on loopback.
// Values are seen landing through the cue engine's "The filename is:" lines and through snapshots
// of the colour wash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "harness.h"
#include "media_show.h"
#include "net_support.h"
#include "packets.h"
#include "show_support.h"

using namespace vt::test;
using namespace vt::dmxnet::testpkt;
using vt::dmxnet::testnet::loopback;
using vt::dmxnet::testnet::Udp;

using vt::dmxnet::testnet::small_show;

namespace {

// Channels: dimmer open, folder 0, file `file`, colour wash in front at `r, g, b` when `wash`.
Bytes channels(int file, int r = 0, int g = 0, int b = 0, bool wash = false) {
  Bytes c(16, 0);
  c[0] = 255, c[1] = 0, c[2] = uint8_t(file);
  c[5] = uint8_t(r), c[6] = uint8_t(g), c[7] = uint8_t(b);
  c[8] = wash ? 255 : 0;
  c[9] = wash ? 64 : 0;  // 64: colour wash in front of the pictures
  return c;
}

// The universe with `ch` placed at `address`.
Bytes universe(const Bytes& ch, int address, size_t size = 512) {
  Bytes u(size, 0);
  for (size_t i = 0; i < ch.size() && address - 1 + i < size; ++i) u[address - 1 + i] = ch[i];
  return u;
}

std::string file_line(int file) {
  char b[64];
  snprintf(b, sizeof b, "The filename is: /image/%03d_internal.jpg", file);
  return b;
}

class NetPlayer {
 public:
  // `dmx`: "artnet", "artnet:291", "sacn", ...; the player listens on its own loopback address.
  NetPlayer(const std::string& dmx, std::vector<std::string> extra = {}) : ip_(loopback(1)) {
    std::vector<std::string> args = {"--dmx",      dmx,
                                     "--bind",     ip_,
                                     "--root",     small_show() + "/root",
                                     "--usb",      small_show() + "/usb",
                                     "--display",  "headless",
                                     "--snapshot", dir_ / "screen.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    player_ = std::make_unique<Player>(args);
    ready_ = player_->wait_line("All dispmanx resources have been created", 30s).has_value();
  }
  bool ready() const { return ready_; }
  Player& p() { return *player_; }
  const std::string& ip() const { return ip_; }

  // Sends `packet` (from `from`) every 50 ms until a line at index >= `after` contains `text`.
  bool send_until(Udp& from, uint16_t port, const std::function<Bytes()>& packet, const std::string& text, size_t after,
                  Duration timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      from.send(packet(), ip_, port);
      if (player_->wait_line(text, 50ms, after)) return true;
      if (!player_->running()) return false;
    }
    return false;
  }

  // Sends `packet` and takes snapshots until the centre pixel satisfies `pred`.
  bool screen_until(Udp& from, uint16_t port, const std::function<Bytes()>& packet,
                    const std::function<bool(std::array<int, 3>)>& pred) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      from.send(packet(), ip_, port);
      auto s = player_->snapshot(10s);
      if (!s) return false;
      auto px = s->at(s->width / 2, s->height / 2);
      last_ = {px[0], px[1], px[2]};
      if (pred(last_)) return true;
    }
    return false;
  }
  // The centre pixel equals `rgb` (within 8).
  bool screen_becomes(Udp& from, uint16_t port, const std::function<Bytes()>& packet, std::array<int, 3> rgb) {
    return screen_until(from, port, packet, [rgb](std::array<int, 3> px) {
      for (int i = 0; i < 3; ++i)
        if (std::abs(px[i] - rgb[i]) > 8) return false;
      return true;
    });
  }
  std::array<int, 3> last_pixel() const { return last_; }

 private:
  TempDir dir_;
  std::string ip_;
  std::unique_ptr<Player> player_;
  bool ready_ = false;
  std::array<int, 3> last_{};
};

TEST(ArtNetE2E, AddressesAndUniverses) {
  struct Case {
    const char* dmx;
    int port_address;
    int address;
    int file;
  };
  const Case cases[] = {
      {"artnet", 0, 1, 2}, {"artnet", 0, 497, 3}, {"artnet:291", 291, 1, 4}, {"artnet:32767", 32767, 200, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dmx) + " address " + std::to_string(c.address));
    NetPlayer np(c.dmx, {"--address", std::to_string(c.address)});
    ASSERT_TRUE(np.ready()) << np.p().transcript();
    Udp src(loopback(2));
    size_t mark = np.p().mark();
    // A packet for the neighbouring Port-Address must not land first.
    int other = c.port_address ^ 1;
    src.send(artdmx(other, universe(channels(1), c.address)), np.ip(), 6454);
    ASSERT_TRUE(np.send_until(
        src, 6454, [&] { return artdmx(c.port_address, universe(channels(c.file), c.address)); }, file_line(c.file),
        mark))
        << np.p().transcript();
    EXPECT_EQ(np.p().count(file_line(1), mark), c.file == 1 ? 1 : 0);
  }
}

TEST(ArtNetE2E, ShortPacketLeavesMissingChannelsAtZero) {
  NetPlayer np("artnet");
  ASSERT_TRUE(np.ready()) << np.p().transcript();
  Udp src(loopback(2));
  ASSERT_TRUE(
      np.screen_becomes(src, 6454, [&] { return artdmx(0, universe(channels(1, 250, 0, 0, true), 1)); }, {250, 0, 0}))
      << "last pixel " << np.last_pixel()[0];
  // Three slots only: dimmer, folder, file; the wash opacity channel is no longer sent, so reads 0.
  size_t mark = np.p().mark();
  ASSERT_TRUE(np.send_until(
      src, 6454,
      [&] {
        return artdmx(0, Bytes{255, 0, 2});
      },
      file_line(2), mark));
  EXPECT_TRUE(np.screen_until(
      src, 6454,
      [&] {
        return artdmx(0, Bytes{255, 0, 2});
      },
      [](std::array<int, 3> px) { return !(px[0] > 240 && px[1] < 10 && px[2] < 10); }))
      << "the wash is still up";
}

TEST(ArtNetE2E, TwoSourcesMergeHighestTakesPrecedence) {
  NetPlayer np("artnet");
  ASSERT_TRUE(np.ready()) << np.p().transcript();
  Udp a(loopback(2)), b(loopback(3));
  a.send(artdmx(0, universe(channels(1, 200, 0, 0, true), 1)), np.ip(), 6454);
  ASSERT_TRUE(np.screen_becomes(b, 6454,
                                [&] {
                                  a.send(artdmx(0, universe(channels(1, 200, 0, 0, true), 1)), np.ip(), 6454);
                                  return artdmx(0, universe(channels(1, 0, 0, 150, true), 1));
                                },
                                {200, 0, 150}))
      << "last pixel " << np.last_pixel()[0] << "," << np.last_pixel()[1] << "," << np.last_pixel()[2];
}

TEST(ArtNetE2E, PollGetsReplyAndControllerGetsAnnouncements) {
  // The controller listens on its own loopback address at the Art-Net port.
  const std::string controller = loopback(4);
  Udp ctl(controller, 6454);
  NetPlayer np("artnet:5", {"--artnet-controller", controller});
  ASSERT_TRUE(np.ready()) << np.p().transcript();
  auto announce = ctl.receive(20s);
  ASSERT_TRUE(announce) << "no unsolicited ArtPollReply";
  EXPECT_EQ(announce->size(), 239u);
  ctl.send(artpoll(), np.ip(), 6454);
  std::optional<Bytes> reply;
  for (int i = 0; i < 5 && !reply; ++i) {  // an announcement may come first
    auto r = ctl.receive(20s);
    if (r) reply = r;
  }
  ASSERT_TRUE(reply);
  const Bytes& p = *reply;
  ASSERT_EQ(p.size(), 239u);
  EXPECT_EQ(memcmp(p.data(), "Art-Net", 8), 0);
  EXPECT_EQ(p[8], 0x00);
  EXPECT_EQ(p[9], 0x21);
  in_addr a{};
  inet_pton(AF_INET, np.ip().c_str(), &a);
  EXPECT_EQ(memcmp(&p[10], &a, 4), 0) << "reply names the bound address";
  EXPECT_STREQ(reinterpret_cast<const char*>(&p[26]), "Vistrane");
  EXPECT_EQ(p[173], 1);
  EXPECT_TRUE(p[174] & 0x80);
  EXPECT_EQ(p[190], 5);
}

// One run of the console binary. Result: its exit status.
int console(const std::string& args, const TempDir& dir) {
  std::string cmd = vt::test::build_program_command(VT_CONSOLE) + " " + args + " > " + dir.path() + "/console.log 2>&1";
  return system(cmd.c_str());
}

// A socket on `ip`:6454 without address reuse: nobody else can bind that port there.
struct PortTaken {
  int fd;
  explicit PortTaken(const std::string& ip) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6454);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  ~PortTaken() { ::close(fd); }
};

// Nodes expect Art-Net from port 6454: the console takes it where it can, else any port.
TEST(ArtNetE2E, ConsoleSendsFromTheArtNetPortWhereItCan) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "port taken" : "port free");
    TempDir dir;
    const std::string node = loopback(4), from = loopback(5);
    Udp listener(node, 6454);
    std::optional<PortTaken> blocker;
    if (taken) blocker.emplace(from);
    ASSERT_EQ(console("--to artnet:" + node + " --bind " + from + " file=1", dir), 0);
    uint16_t port = 0;
    auto got = listener.receive(20s, &port);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 18u + 512u);
    if (taken) {
      EXPECT_NE(port, 6454);
    } else {
      EXPECT_EQ(port, 6454);
    }
  }
}

// Each console run sends from a port of its own (here the Art-Net port is taken): the player still
// sees one source, so the last run's values are what it shows.
TEST(ArtNetE2E, ConsoleRunsFromNewPortsAreOneSource) {
  NetPlayer np("artnet");
  ASSERT_TRUE(np.ready()) << np.p().transcript();
  // Each run sends one packet. One that lands while the DMX threads are starting may never be
  // fetched (a desk sends again, a one-shot run does not), so start once they run.
  ASSERT_TRUE(np.p().wait_line("All threads created...  entering sleep loop", 30s)) << np.p().transcript();
  TempDir dir;
  const std::string from = loopback(2);
  PortTaken blocker(from);
  const size_t start = np.p().mark();
  for (int file : {3, 1, 2}) {
    size_t mark = np.p().mark();
    ASSERT_EQ(
        console("--to artnet:" + np.ip() + " --bind " + from + " dimmer=255 folder=0 file=" + std::to_string(file),
                dir),
        0);
    ASSERT_TRUE(np.p().wait_line(file_line(file), 20s, mark)) << np.p().transcript();
  }
  // dimmer=0 (and, as in every one-shot run, every channel it does not name) takes the picture away.
  ASSERT_EQ(console("--to artnet:" + np.ip() + " --bind " + from + " dimmer=0", dir), 0);
  bool dark = false;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!dark && std::chrono::steady_clock::now() < end) {
    auto shot = np.p().snapshot(10s);
    ASSERT_TRUE(shot);
    auto px = shot->at(shot->width / 2, shot->height / 2);
    dark = px[0] < 16 && px[1] < 16 && px[2] < 16;
  }
  EXPECT_TRUE(dark);
  EXPECT_EQ(np.p().count("artnet: " + from + " started sending to Port-Address 0", start), 1) << np.p().transcript();
}

// The desk side hears when something is wrong: data for another universe, a source that starts,
// and one that is lost.
TEST(NetE2E, SourceLinesAndAHintForOtherUniverses) {
  struct Case {
    const char* dmx;
    uint16_t port;
    std::function<Bytes(int universe, uint8_t options)> packet;
    std::string hint, started, lost;
  };
  const std::string src = loopback(2);
  SacnFields f;
  const Case cases[] = {
      {"artnet", 6454, [](int u, uint8_t) { return artdmx(u, universe(channels(2), 1)); },
       "artnet: no data for Port-Address 0, but for Port-Address 5",
       "artnet: " + src + " started sending to Port-Address 0", "artnet: " + src + " lost (no data for 10 s)"},
      {"sacn", 5568,
       [&f](int u, uint8_t options) {
         f.universe = u, f.options = options;
         Bytes p = e131(f, universe(channels(2), 1));
         f.sequence++;
         return p;
       },
       "sacn: no data for universe 1, but for universe 5",
       "sacn: \"vistrane test\" at " + src + " (priority 100) started sending to universe 1",
       "sacn: \"vistrane test\" at " + src + " lost (stream terminated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dmx);
    NetPlayer np(c.dmx);
    ASSERT_TRUE(np.ready()) << np.p().transcript();
    Udp udp(src);
    size_t mark = np.p().mark();
    ASSERT_TRUE(np.send_until(
        udp, c.port, [&] { return c.packet(5, 0); }, c.hint, mark, 30s))
        << np.p().transcript();
    EXPECT_EQ(np.p().count(file_line(2), mark), 0);
    mark = np.p().mark();
    ASSERT_TRUE(np.send_until(
        udp, c.port, [&] { return c.packet(c.port == 6454 ? 0 : 1, 0); }, c.started, mark));
    ASSERT_TRUE(np.p().wait_line(file_line(2), 20s, mark));
    if (c.port == 5568) udp.send(c.packet(1, 0x40), np.ip(), c.port);  // stream terminated
    EXPECT_TRUE(np.p().wait_line(c.lost, 30s, mark)) << np.p().transcript();
    EXPECT_EQ(np.p().count(c.started, mark), 1);
    np.p().stop();
    EXPECT_EQ(np.p().sanitizer_report(), "");
  }
}

// The network options refuse what a node cannot carry, with one line naming the option.
TEST(NetE2E, BadNetworkOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"--name", ""}, "vistrane: --name: expected 1 to 63 printable ASCII characters"},
      {{"--name", std::string(64, 'n')}, "vistrane: --name: expected 1 to 63 printable ASCII characters"},
      {{"--name", "tab\there"}, "vistrane: --name: expected 1 to 63 printable ASCII characters"},
      {{"--dmx", "ola:65536"}, "vistrane: --dmx: ola universe must be 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Player p(c.args);
    EXPECT_EQ(p.wait_exit(30s), 2);
    EXPECT_TRUE(p.wait_line(c.line, 5s)) << p.transcript();
  }
}

// ---- sACN

struct SacnSource {
  SacnFields f;
  Bytes next(const Bytes& ch, int address = 1, uint8_t options = 0) {
    f.options = options;
    Bytes p = e131(f, universe(ch, address));
    f.sequence++;
    return p;
  }
};

TEST(SacnE2E, AddressesAndUniverses) {
  struct Case {
    const char* dmx;
    int universe;
    int address;
    int file;
  };
  const Case cases[] = {{"sacn", 1, 1, 2}, {"sacn", 1, 497, 3}, {"sacn:4000", 4000, 10, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dmx) + " address " + std::to_string(c.address));
    NetPlayer np(c.dmx, {"--address", std::to_string(c.address)});
    ASSERT_TRUE(np.ready()) << np.p().transcript();
    Udp src(loopback(2));
    SacnSource s;
    s.f.universe = c.universe + 1;
    size_t mark = np.p().mark();
    src.send(s.next(channels(1), c.address), np.ip(), 5568);
    s.f.universe = c.universe;
    ASSERT_TRUE(np.send_until(
        src, 5568, [&] { return s.next(channels(c.file), c.address); }, file_line(c.file), mark))
        << np.p().transcript();
    EXPECT_EQ(np.p().count(file_line(1), mark), 0);
  }
}

TEST(SacnE2E, PriorityTakeoverTimeoutAndTermination) {
  NetPlayer np("sacn");
  ASSERT_TRUE(np.ready()) << np.p().transcript();
  Udp udp(loopback(2));
  SacnSource low, high;
  low.f.cid[0] = 0x10, low.f.priority = 100;
  high.f.cid[0] = 0x20, high.f.priority = 150;
  size_t mark = np.p().mark();
  ASSERT_TRUE(np.send_until(
      udp, 5568, [&] { return low.next(channels(1)); }, file_line(1), mark));
  // The higher priority takes over while the lower one keeps sending.
  mark = np.p().mark();
  ASSERT_TRUE(np.send_until(
      udp, 5568,
      [&] {
        udp.send(low.next(channels(1)), np.ip(), 5568);
        return high.next(channels(2));
      },
      file_line(2), mark));
  // High falls silent: after its time-out the lower priority's values come back.
  mark = np.p().mark();
  ASSERT_TRUE(np.send_until(
      udp, 5568, [&] { return low.next(channels(1)); }, file_line(1), mark));
  // High again, then it ends its stream: low takes over without waiting for a time-out.
  mark = np.p().mark();
  ASSERT_TRUE(np.send_until(
      udp, 5568,
      [&] {
        udp.send(low.next(channels(1)), np.ip(), 5568);
        return high.next(channels(3));
      },
      file_line(3), mark));
  mark = np.p().mark();
  auto t0 = std::chrono::steady_clock::now();
  udp.send(high.next(channels(3), 1, 0x40), np.ip(), 5568);
  ASSERT_TRUE(np.send_until(
      udp, 5568, [&] { return low.next(channels(1)); }, file_line(1), mark));
  EXPECT_EQ(np.p().count(file_line(3), mark), 0);
  RecordProperty(
      "termination_takeover_ms",
      int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
}

TEST(SacnE2E, OutOfOrderAndPreviewPacketsDoNotLand) {
  NetPlayer np("sacn");
  ASSERT_TRUE(np.ready()) << np.p().transcript();
  Udp udp(loopback(2));
  SacnSource s;
  s.f.sequence = 60;
  size_t mark = np.p().mark();
  ASSERT_TRUE(np.send_until(
      udp, 5568, [&] { return s.next(channels(2)); }, file_line(2), mark));
  // A late packet (behind in sequence), and a preview packet: neither may show file 3.
  SacnFields late = s.f;
  late.sequence = uint8_t(s.f.sequence - 5);
  udp.send(e131(late, universe(channels(3), 1)), np.ip(), 5568);
  udp.send(s.next(channels(3), 1, 0x80), np.ip(), 5568);
  ASSERT_TRUE(np.send_until(
      udp, 5568, [&] { return s.next(channels(1)); }, file_line(1), mark));
  EXPECT_EQ(np.p().count(file_line(3), mark), 0) << np.p().transcript();
}

TEST(HostileE2E, TenThousandRandomAndTruncatedPacketsChangeNothing) {
  for (const char* dmx : {"artnet", "sacn"}) {
    SCOPED_TRACE(dmx);
    const bool art = std::string(dmx) == "artnet";
    const uint16_t port = art ? 6454 : 5568;
    NetPlayer np(dmx);
    ASSERT_TRUE(np.ready()) << np.p().transcript();
    Udp udp(loopback(2));
    SacnSource s;
    auto good = [&](int file) { return art ? artdmx(0, universe(channels(file), 1)) : s.next(channels(file)); };
    size_t mark = np.p().mark();
    ASSERT_TRUE(np.send_until(
        udp, port, [&] { return good(2); }, file_line(2), mark));
    std::mt19937 rng(99);
    const Bytes valid = good(3);
    for (int i = 0; i < 10000; ++i) {
      Bytes b;
      if (i % 2) {
        b.assign(valid.begin(), valid.begin() + rng() % valid.size());
      } else {
        b.resize(rng() % 700);
        for (auto& x : b) x = uint8_t(rng());
      }
      udp.send(b, np.ip(), port);
    }
    ASSERT_TRUE(np.send_until(
        udp, port, [&] { return good(1); }, file_line(1), mark));
    EXPECT_EQ(np.p().count(file_line(3), mark), 0);
    EXPECT_TRUE(np.p().running());
    EXPECT_LE(np.p().count("ignored", mark), 2) << "ignored packets are reported at most once a minute";
    EXPECT_GE(np.p().count("ignored", mark), 1);
  }
}

}  // namespace
