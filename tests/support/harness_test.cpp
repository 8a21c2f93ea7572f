// The harness itself, on a shell script standing in for the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using vt::test::Player;

TEST(Harness, LinesOccurrencesMarksAndExitStatus) {
  // printf leaves "tail" without a newline, so end of output has to complete that line.
  Player p(Player::Options{{"-c", "echo one; echo two >&2; echo one; printf 'tail'; exit 3"}, {}, "/bin/sh"});
  EXPECT_EQ(p.wait_exit(20s), 3);
  EXPECT_EQ(p.wait_line("one", 1s, 0, 2), "one");
  EXPECT_FALSE(p.wait_line("one", 1s, 0, 3)) << "the process has ended: no third one";
  EXPECT_EQ(p.wait_line("tail", 1s), "tail") << "an unterminated last line still counts";
  EXPECT_EQ(p.err_lines(), std::vector<std::string>{"two"});
  EXPECT_EQ(p.count("one"), 2);
  // Searching from one past the first hit finds the second "one" wherever the stderr line landed;
  // with no second hit, find gives -1 and the next check fails.
  long second = p.find("one", static_cast<size_t>(p.find("one")) + 1);
  EXPECT_GT(second, 0);
  EXPECT_EQ(p.count("one", static_cast<size_t>(second) + 1), 0);
  // Only "two" fits: "tail" has letters outside the class.
  EXPECT_TRUE(p.wait_regex("^t[wo]+$", 1s));
}

// A reader that goes away: the writer's next write meets a pipe without reader.
TEST(Harness, StdoutReaderGoesAwayAfterItsLines) {
  // /dev/zero never ends, so cat can stop only when its write fails; exec makes it the very
  // process whose status the harness collects.
  Player::Options o{{"-c", "printf 'a\\nb\\n'; exec cat /dev/zero"}, {}, "/bin/sh"};
  o.stdout_lines = 2;
  Player p(o);
  EXPECT_EQ(p.wait_exit(20s), 128 + SIGPIPE);
  EXPECT_EQ(p.out_lines(), (std::vector<std::string>{"a", "b"}));
}

TEST(Harness, EnvironmentStopAndMissingBinary) {
  Player p(
      Player::Options{{"-c", "echo \"v=$VT_HARNESS_PROBE\"; exec sleep 60"}, {{"VT_HARNESS_PROBE", "42"}}, "/bin/sh"});
  EXPECT_TRUE(p.wait_line("v=42", 20s));
  EXPECT_TRUE(p.running());
  // 143 means SIGTERM was enough; a fall-back to SIGKILL would give 137.
  EXPECT_EQ(p.stop(), 128 + 15);
  Player missing(Player::Options{{}, {}, "/nonexistent/vistrane"});
  EXPECT_EQ(missing.wait_exit(1s), 127);
}

TEST(Harness, RawFramesReachASocketAndPngsLoad) {
  vt::test::TempDir dir;
  // No raw socket in the arguments: nothing to send to.
  Player none(Player::Options{{"-c", "exit 0"}, {}, "/bin/sh"});
  EXPECT_FALSE(none.send_channels({}, 1s));
  auto frame = vt::test::make_frame({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 250});
  // 1 to 15 sum to 120; adding 250 gives 370, which wraps to 114 in 8 bits.
  EXPECT_EQ(frame[16], static_cast<uint8_t>(120 + 250));

  // The datagram arrives as sent. The arguments after the script only carry the socket path.
  std::string path = dir / "dmx.sock";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  // Bound before the player starts, so the datagram has a receiver and queues there until recv.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // sh -c takes the words after the script as $0 and $1, so sleep never sees them.
  Player p(Player::Options{{"-c", "exec sleep 60", "--dmx", "raw:" + path}, {}, "/bin/sh"});
  // Must stop the test on failure, since the recv below blocks with no time-out.
  ASSERT_TRUE(p.send_frame(frame));
  // Larger than a frame, so an overlong datagram would show as a wrong size instead of being cut
  // to fit.
  uint8_t got[32];
  EXPECT_EQ(recv(sock, got, sizeof got, 0), 17);
  EXPECT_EQ(0, memcmp(got, frame.data(), 17));
  close(sock);

  std::string missing;
  EXPECT_FALSE(vt::test::load_png(dir / "none.png", &missing));
  EXPECT_FALSE(missing.empty());
  struct stat st;
  EXPECT_EQ(stat(dir.path().c_str(), &st), 0);
  std::string kept = dir.path();
  {
    vt::test::TempDir other;
    // Copied out because the path string dies with the object at the end of this scope.
    kept = other.path();
  }
  EXPECT_NE(stat(kept.c_str(), &st), 0) << "a TempDir goes with its contents";
}

}  // namespace
