// Independent senders from Debian's packages drive the real binary: olad (ola) over Art-Net and
// QLC+ (qlcplus) over sACN. Each case moves its own process into a private network namespace
// whose only interface is lo, so nothing reaches a real network; it needs root for that (olad
// itself then runs as the olad user, since it refuses root). Without root or the packages the
// cases are skipped.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "media_show.h"
#include "net_support.h"
#include "packets.h"
#include "show_support.h"

using namespace vt::test;

using vt::dmxnet::testnet::small_show;

namespace {

bool executable(const char* path) { return access(path, X_OK) == 0; }

// A child process with its output in a file; stopped (SIGTERM, then SIGKILL) on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log, uid_t uid = 0,
        gid_t gid = 0) {
    pid_ = fork();
    if (pid_ == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1), dup2(out, 2);
      setpgid(0, 0);
      if (uid) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
      }
      for (const auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  // Result: the exit status, or -1 if it was still running after `timeout` (then it is killed).
  int wait(Duration timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) {
        stop();
        return -1;
      }
      // A short child (ola_set_dmx) has no event to wait on but its exit.
      usleep(10000);
    }
    return -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string file_line(int file) {
  char b[64];
  snprintf(b, sizeof b, "The filename is: /image/%03d_internal.jpg", file);
  return b;
}

// olad as the olad user with its configuration in `tmp`/conf: every plugin off but Art-Net with
// `artnet_conf` ("": off too), ports patched as `port_conf`. Its log is `tmp`/olad.log.
std::unique_ptr<Child> start_olad(const TempDir& tmp, const passwd& olad, const std::string& artnet_conf,
                                  const std::string& port_conf, const std::string& log = "olad.log") {
  const std::string conf = tmp / "conf";
  ::mkdir(conf.c_str(), 0755);
  for (const char* p : {"dummy",   "e131",    "espnet",           "ftdidmx", "gpio",     "karate",   "kinet",
                        "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",   "sandnet",
                        "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial"})
    tmp.write_file(std::string("conf/ola-") + p + ".conf", "enabled = false\n");
  tmp.write_file("conf/ola-artnet.conf", artnet_conf.empty() ? "enabled = false\n" : artnet_conf);
  tmp.write_file("conf/ola-port.conf", port_conf);
  for (const std::string& p : {tmp.path(), conf}) (void)!chown(p.c_str(), olad.pw_uid, olad.pw_gid);
  for (const char* f : {"ola-artnet.conf", "ola-port.conf"})
    (void)!chown((conf + "/" + f).c_str(), olad.pw_uid, olad.pw_gid);
  return std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/olad", "-c", conf, "--no-http", "--no-register-with-dns-sd", "-l", "3"},
      std::vector<std::string>{}, tmp / log, olad.pw_uid, olad.pw_gid);
}

std::unique_ptr<Player> start_player(const std::string& dmx, std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "--dmx", dmx, "--root", small_show() + "/root", "--usb", small_show() + "/usb", "--display", "headless"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Player>(args);
}

TEST(Senders, OladSendsArtNet) {
  if (!executable("/usr/bin/olad") || !executable("/usr/bin/ola_set_dmx"))
    GTEST_SKIP() << "olad not installed (Debian package ola)";
  const passwd* olad = getpwnam("olad");
  if (!olad) GTEST_SKIP() << "no olad user (the Debian package ola creates it)";
  if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;

  // olad owns *:6454 and finds the player by its unsolicited ArtPollReplies, so the player takes
  // another loopback address and announces itself to olad's.
  auto player = start_player("artnet:1", {"--bind", "127.0.0.2", "--artnet-controller", "127.0.0.1"});
  ASSERT_TRUE(player->wait_line("All dispmanx resources have been created", 30s)) << player->transcript();

  TempDir tmp;
  // Only the Art-Net plugin, on loopback, its first output port patched to universe 1.
  auto daemon = start_olad(tmp, *olad,
                           "always_broadcast = false\nenabled = true\nip = 127.0.0.1\nlong_name = OLA on loopback\n"
                           "net = 0\noutput_ports = 1\nshort_name = ola-loopback\nsubnet = 0\n"
                           "use_limited_broadcast = false\nuse_loopback = true\n",
                           "2-1-O-0 = 1\n");
  // olad needs a moment to start and to take the player's reply; ola_set_dmx fails until its RPC
  // port is up, and frames go out only once the node is known. Repeat until the value lands.
  for (int file : {2, 3}) {
    size_t mark = player->mark();
    bool landed = false;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!landed && std::chrono::steady_clock::now() < end) {
      Child set({"/usr/bin/ola_set_dmx", "-u", "1", "-d", "255,0," + std::to_string(file)}, {}, tmp / "set.log");
      set.wait(10s);
      landed = player->wait_line(file_line(file), 500ms, mark).has_value();
    }
    ASSERT_TRUE(landed) << "olad log:\n" << slurp(tmp / "olad.log") << "\nplayer:\n" << player->transcript();
  }
  daemon->stop();
  EXPECT_TRUE(player->running());
}

// `--dmx ola:1`: the player as olad's client. olad comes up after the player, values set with
// ola_set_dmx reach it (a cue, a fade, the colour wash), olad stops (the picture holds) and comes
// back (the player follows again).
TEST(Senders, OlaClientFollowsOlad) {
  if (!executable("/usr/bin/olad") || !executable("/usr/bin/ola_set_dmx"))
    GTEST_SKIP() << "olad not installed (Debian package ola)";
  const passwd* olad = getpwnam("olad");
  if (!olad) GTEST_SKIP() << "no olad user (the Debian package ola creates it)";
  if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  auto player = start_player("ola:1", {"--snapshot", tmp / "screen.png"});
  ASSERT_TRUE(player->wait_line("All dispmanx resources have been created", 30s)) << player->transcript();
  ASSERT_TRUE(player->wait_line("ola: cannot reach olad", 30s)) << player->transcript();

  // Sets the universe until `line` appears after `mark` (olad takes a moment to come up, and the
  // player a few seconds to retry).
  auto set_until = [&](const std::string& values, const std::string& line, size_t mark) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      Child set({"/usr/bin/ola_set_dmx", "-u", "1", "-d", values}, {}, tmp / "set.log");
      set.wait(10s);
      if (player->wait_line(line, 500ms, mark)) return true;
    }
    return false;
  };
  auto centre = [&]() -> std::array<int, 3> {
    auto shot = player->snapshot(10s);
    if (!shot) return {-1, -1, -1};
    auto px = shot->at(shot->width / 2, shot->height / 2);
    return {px[0], px[1], px[2]};
  };
  auto red_wash = [](std::array<int, 3> px) { return px[0] > 230 && px[1] < 25 && px[2] < 25; };

  auto daemon = start_olad(tmp, *olad, "", "");
  size_t mark = player->mark();
  ASSERT_TRUE(set_until("255,0,2", file_line(2), mark)) << slurp(tmp / "olad.log") << player->transcript();
  EXPECT_GE(player->find("ola: connected to olad, universe 1", mark), 0);
  EXPECT_GE(player->find("ola: olad started sending universe 1", mark), 0);
  mark = player->mark();
  ASSERT_TRUE(set_until("255,0,3,0,25", file_line(3), mark)) << player->transcript();
  EXPECT_TRUE(player->wait_line("fade in thread starting", 20s, mark)) << "a fade time of 25 fades the cue in";
  // Colour wash red in front: dimmer, folder 0, file 3, fade 25, red 250, opacity 255, control 64.
  bool red = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !red && std::chrono::steady_clock::now() < end;) {
    Child set({"/usr/bin/ola_set_dmx", "-u", "1", "-d", "255,0,3,0,25,250,0,0,255,64"}, {}, tmp / "set.log");
    set.wait(10s);
    red = red_wash(centre());
  }
  ASSERT_TRUE(red) << player->transcript();

  // olad goes away: one line, the picture stays.
  mark = player->mark();
  daemon->stop();
  ASSERT_TRUE(player->wait_line("ola: lost olad (connection closed); values held", 30s, mark)) << player->transcript();
  EXPECT_TRUE(red_wash(centre())) << "the last values hold";
  EXPECT_TRUE(player->running());
  // It comes back: the player reconnects within its retry time and follows the next values.
  daemon = start_olad(tmp, *olad, "", "", "olad2.log");
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(set_until("255,0,1", file_line(1), mark)) << slurp(tmp / "olad2.log") << player->transcript();
  const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  EXPECT_LT(back, 15.0) << "olad's start plus one retry period, with slack for a loaded machine";
  RecordProperty("reconnect_ms", int(back * 1000));
  EXPECT_LE(player->count("ola: cannot reach olad", mark), 1) << "one line per outage, not per attempt";
  daemon->stop();
  EXPECT_TRUE(player->running());
  player->stop();
  EXPECT_EQ(player->sanitizer_report(), "");
}

// QLC+ plays the shipped sample workspace: scene "File 1", then a 2 s scene fade to "File 3"
// (fade time 25, 2.0 s), files the demo show has. The workspace keeps the fixture's folder, file,
// fade-time and control channels out of QLC+'s fades, so the player sees one cue to file 3 with
// its 2 s cross-fade, not file 2 on the way nor a fade time that creeps up from 0.
TEST(Senders, QlcPlusSendsSacn) {
  if (!executable("/usr/bin/qlcplus")) GTEST_SKIP() << "qlcplus not installed (Debian package qlcplus)";
  if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;

  auto player = start_player("sacn", {"--bind", "127.0.0.2"});
  ASSERT_TRUE(player->wait_line("All dispmanx resources have been created", 30s)) << player->transcript();

  TempDir tmp;
  // QLC+ takes user fixtures from $HOME/.qlcplus/fixtures: patch the shipped Vistrane fixture.
  tmp.write_file("home/.qlcplus/fixtures/Vistrane-Player.qxf", slurp(VT_QXF));
  tmp.mkdir("runtime");
  chmod((tmp / "runtime").c_str(), 0700);
  // The sample sends to a player on 127.0.0.1; this one listens on 127.0.0.2. The chaser starts
  // with the workspace.
  std::string show = slurp(VT_QXW);
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = show.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    show.replace(at, from.size(), to);
  };
  replace("ucastIP=\"127.0.0.1\"", "ucastIP=\"127.0.0.2\"");
  replace("<Engine>", "<Engine Autostart=\"3\">");
  tmp.write_file("show.qxw", show);
  size_t mark = player->mark();
  Child qlc({"/usr/bin/qlcplus", "-n", "-m", "-p", "-o", tmp / "show.qxw", "-d", "0"},
            {"HOME=" + tmp.path() + "/home", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + tmp.path() + "/runtime"},
            tmp / "qlcplus.log");
  bool landed = player->wait_line(file_line(1), 60s, mark).has_value();
  std::string log = slurp(tmp / "qlcplus.log");
  ASSERT_TRUE(landed) << "qlcplus log:\n" << log << "\nplayer:\n" << player->transcript();
  EXPECT_EQ(log.find("Fixture not found"), std::string::npos) << "the Vistrane fixture did not load";
  size_t at_one = size_t(player->find(file_line(1), mark));
  ASSERT_TRUE(player->wait_line(file_line(3), 30s, at_one)) << player->transcript();
  // The old picture leaves when the cross-fade is done, about 2 s after the cue.
  ASSERT_TRUE(player->wait_line("...leaving jpeg_decode_", 30s, at_one)) << player->transcript();
  qlc.stop();
  EXPECT_TRUE(player->running());
  const auto lines = player->lines();
  std::chrono::steady_clock::time_point cue{}, left{};
  int cues = 0;
  for (size_t i = at_one + 1; i < lines.size(); ++i) {
    if (lines[i].text.find("The filename is: ") != std::string::npos) {
      ++cues;
      if (lines[i].text.find(file_line(3)) != std::string::npos) cue = lines[i].when;
    }
    if (left == std::chrono::steady_clock::time_point{} &&
        lines[i].text.find("...leaving jpeg_decode_") != std::string::npos)
      left = lines[i].when;
  }
  EXPECT_EQ(cues, 1) << "the scene fade stepped the file channel\n" << player->transcript();
  EXPECT_EQ(player->count("fade in thread starting", at_one), 1) << player->transcript();
  const double fade = std::chrono::duration<double>(left - cue).count();
  EXPECT_GT(fade, 1.5) << "the cue cut instead of fading";
  EXPECT_LT(fade, 6.0);
  RecordProperty("crossfade_ms", int(fade * 1000));
}

// Multicast needs a multicast-capable interface, which the private namespace's lo is.
TEST(PrivateNetwork, SacnMulticastGroupOnLoopback) {
  if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  auto player = start_player("sacn:7", {"--bind", "127.0.0.1"});
  ASSERT_TRUE(player->wait_line("All dispmanx resources have been created", 30s)) << player->transcript();
  EXPECT_EQ(player->find("cannot join"), -1) << player->transcript();
  vt::dmxnet::testnet::Udp udp("127.0.0.1");
  in_addr ifaddr{};
  inet_pton(AF_INET, "127.0.0.1", &ifaddr);
  setsockopt(udp.fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  vt::dmxnet::testpkt::SacnFields f;
  f.universe = 7;
  size_t mark = player->mark();
  bool landed = false;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!landed && std::chrono::steady_clock::now() < end) {
    vt::dmxnet::testpkt::Bytes ch(16, 0);
    ch[0] = 255, ch[2] = 3;
    ASSERT_TRUE(udp.send(vt::dmxnet::testpkt::e131(f, ch), "239.255.0.7", 5568)) << strerror(errno);
    f.sequence++;
    landed = player->wait_line(file_line(3), 50ms, mark).has_value();
  }
  EXPECT_TRUE(landed) << player->transcript();
}

// A player bound to an interface address still hears controllers that broadcast (ArtPoll and
// ArtDmx to the subnet's broadcast address). A veth pair gives the namespace such an interface.
TEST(PrivateNetwork, ArtNetBroadcastsReachABoundNode) {
  if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  if (system("ip link add vt0 type veth peer name vt1 >/dev/null 2>&1 && ip link set vt1 up && "
             "ip addr add 10.77.0.1/24 brd + dev vt0 && ip link set vt0 up") != 0)
    GTEST_SKIP() << "cannot make a veth interface (needs iproute2 and veth support)";
  auto player = start_player("artnet", {"--bind", "10.77.0.1"});
  ASSERT_TRUE(player->wait_line("All dispmanx resources have been created", 30s)) << player->transcript();
  EXPECT_EQ(player->find("no broadcasts"), -1) << player->transcript();
  // The controller: another address on the subnet, listening on the Art-Net port.
  ASSERT_EQ(system("ip addr add 10.77.0.2/24 dev vt0"), 0);
  vt::dmxnet::testnet::Udp ctl("10.77.0.2", 6454);
  int one = 1;
  setsockopt(ctl.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ASSERT_TRUE(ctl.send(vt::dmxnet::testpkt::artpoll(), "10.77.0.255", 6454));
  std::optional<vt::dmxnet::testpkt::Bytes> reply;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!reply && std::chrono::steady_clock::now() < end) {
    auto r = ctl.receive(5s);
    if (r && r->size() == 239 && (*r)[9] == 0x21 && (*r)[10] == 10 && (*r)[13] == 1) reply = r;  // from 10.77.0.1
  }
  EXPECT_TRUE(reply) << "no ArtPollReply to a broadcast ArtPoll";
  size_t mark = player->mark();
  bool landed = false;
  end = std::chrono::steady_clock::now() + 20s;
  while (!landed && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(ctl.send(vt::dmxnet::testpkt::artdmx(0, {255, 0, 3}), "10.77.0.255", 6454));
    landed = player->wait_line(file_line(3), 50ms, mark).has_value();
  }
  EXPECT_TRUE(landed) << player->transcript();
}

// An unbound node answers each poll with the address that poll reached: loopback on lo, the
// interface's address for a unicast or broadcast poll on the show network. --name names it.
TEST(PrivateNetwork, ArtPollReplyNamesTheAddressThePollReached) {
  if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  if (system("ip link add vt0 type veth peer name vt1 >/dev/null 2>&1 && ip link set vt1 up && "
             "ip addr add 10.77.0.1/24 brd + dev vt0 && ip link set vt0 up && ip addr add 10.77.0.2/24 dev vt0") != 0)
    GTEST_SKIP() << "cannot make a veth interface (needs iproute2 and veth support)";
  auto player = start_player("artnet", {"--name", "Stage left"});
  ASSERT_TRUE(player->wait_line("All dispmanx resources have been created", 30s)) << player->transcript();
  EXPECT_TRUE(player->find("artnet: node \"Stage left\" on 0.0.0.0:6454") >= 0) << player->transcript();
  struct Case {
    const char* what;
    std::string controller, poll_to;
    std::vector<uint8_t> shown;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.5", "127.0.0.1", {127, 0, 0, 1}},
      {"unicast on the show network", "10.77.0.2", "10.77.0.1", {10, 77, 0, 1}},
      {"broadcast on the show network", "10.77.0.2", "10.77.0.255", {10, 77, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vt::dmxnet::testnet::Udp ctl(c.controller, 6454);
    int one = 1;
    setsockopt(ctl.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    std::optional<vt::dmxnet::testpkt::Bytes> reply;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!reply && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(ctl.send(vt::dmxnet::testpkt::artpoll(), c.poll_to, 6454));
      // Unsolicited announcements (to 255.255.255.255) may arrive too: wait for the answer.
      for (auto r = ctl.receive(1s); r && !reply; r = ctl.receive(100ms))
        if (r->size() == 239 && (*r)[9] == 0x21 && std::vector<uint8_t>(r->begin() + 10, r->begin() + 14) == c.shown)
          reply = r;
    }
    ASSERT_TRUE(reply) << "no ArtPollReply naming the polled address";
    EXPECT_STREQ(reinterpret_cast<const char*>(&(*reply)[26]), "Stage left");  // ShortName
    EXPECT_STREQ(reinterpret_cast<const char*>(&(*reply)[44]), "Stage left");  // LongName
  }
}

}  // namespace
