// The console tool's refusals name what a channel takes, and the binary answers --version.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "harness.h"

using namespace vt::console;

namespace {

TEST(ConsoleErrors, NameTheRange) {
  struct Case {
    const char* assignment;
    const char* error;
  };
  // Most values sit just past a limit: 65536 is one above fade's 65535, 256 one above ch3's 255,
  // and ch17 one past ch16; colour=1,2 is one component short.
  const Case cases[] = {
      {"file=300", "bad value in \"file=300\": file takes 0 to 255"},
      {"dimmer=-1", "bad value in \"dimmer=-1\": dimmer takes 0 to 255"},
      {"fade=65536", "bad value in \"fade=65536\": fade takes 0 to 65535"},
      {"colour=1,2", "bad value in \"colour=1,2\": colour takes R,G,B, each 0 to 255"},
      {"ch3=256", "bad value in \"ch3=256\": ch3 takes 0 to 255"},
      {"ch17=1", "unknown channel \"ch17\" (the channels are ch1 to ch16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    Channels ch{};
    std::string error;
    EXPECT_FALSE(apply(c.assignment, &ch, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ConsoleBinary, VersionAndHelp) {
  struct Case {
    const char* args;
    const char* starts;
  };
  const Case cases[] = {{"--version", "vistrane-console "}, {"--help", "usage: vistrane-console"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // With stderr joined to stdout, a complaint from the binary becomes the first line read and
    // shows up in the failure message.
    FILE* p = popen((vt::test::build_program_command(VT_CONSOLE) + " " + c.args + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, p));
    // Read to the end before pclose: closing the pipe early could kill a still-writing child with
    // SIGPIPE, and the status would not be 0.
    while (fgetc(p) != EOF) {
    }
    EXPECT_EQ(pclose(p), 0);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(line).rfind(c.starts, 0), 0u) << line;
  }
}

}  // namespace
