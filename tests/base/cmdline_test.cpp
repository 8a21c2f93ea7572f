// The one command-line layer: strict numbers, the accepted forms and one refusal line with status
// 2, and the programs built on it (the player, the console, the show maker, the media tool).
#include "base/cmdline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "host/cli.h"

namespace {

using namespace vt::cmdline;

// Both parsers read the same text against different ranges, so a row can split on range or on
// form. "498" passes only as a decimal because the integer range ends at 497, "-5" passes only as
// an integer because the decimal range starts at 0, and "1.5" fails as an integer for its point.
TEST(StrictNumbers, AcceptOnlyPlainDecimalsInRange) {
  struct Case {
    const char* text;
    bool integer_ok;  // as an integer in -5..497
    bool decimal_ok;  // as a decimal in 0..1000
  };
  const Case cases[] = {
      {"0", true, true},      {"497", true, true},
      {"498", false, true},   {"-5", true, false},
      {"-6", false, false},   {"1e3", false, false},
      {"1e12", false, false}, {"12x", false, false},
      {"", false, false},     {" 1", false, false},
      {"1 ", false, false},   {"+1", false, false},
      {"0x10", false, false}, {"1.5", false, true},
      {".5", false, true},    {"5.", false, true},
      {".", false, false},    {"inf", false, false},
      {"nan", false, false},  {"1000.5", false, false},
      {"-", false, false},    {"99999999999999999999", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto i = parse_integer(c.text, -5, 497);
    EXPECT_EQ(i.ok(), c.integer_ok);
    if (!i) {
      // The message joins the two bounds with a dash, so a low bound of -5 reads "-5-497", and it
      // quotes the input unchanged: the empty text gives got ''.
      EXPECT_EQ(i.error(), std::string("expected a number -5-497, got '") + c.text + "'");
    }
    EXPECT_EQ(parse_decimal(c.text, 0, 1000).ok(), c.decimal_ok);
  }
  // The table proves only acceptance; these two lines check that the accepted text yields the
  // right value.
  EXPECT_EQ(*parse_integer("-5", -5, 497), -5);
  EXPECT_DOUBLE_EQ(*parse_decimal("2.25", 0, 10), 2.25);
}

// Holds what one parse left behind. The options write straight into level and loud, so their
// defaults show when an option was not given.
struct Parsed {
  Outcome outcome;
  std::string out, err;
  int level = 0;
  bool loud = false;
  std::vector<std::string> operands;
};

// The options and the operand callback point into r, so r has to stay in place until parse()
// returns; p is not used after that.
Parsed run(std::vector<std::string> args) {
  Parsed r;
  Program p;
  p.name = "prog";
  p.version = "1.2";
  p.options = {integer("level", "N", "a level", &r.level, 0, 9), flag("loud", "be loud", &r.loud)};
  // A failed Status from this callback becomes the refusal line, with the program name in front
  // and no "(see --help)" after it.
  p.operand = [&r](const std::string& a) -> vt::Status {
    if (a == "bad") return vt::fail("no bad operands");
    r.operands.push_back(a);
    return {};
  };
  // The program name goes in before any pointer is taken, since inserting can move the strings and
  // leave earlier pointers dangling.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The capture surrounds parse() alone, and both streams are collected before returning so that
  // the next run can start its own capture.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.outcome = parse(p, int(argv.size()), argv.data());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// The level option takes 0 to 9, so "10" is refused for its range and "3x" for its form. After
// "--" the text "--level" is an operand, which is why that row runs and does not report a missing
// value.
TEST(Parse, FormsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;       // -1: runs
    const char* err;  // the whole standard error for a refusal
  };
  const Case cases[] = {
      {{"--level", "3", "a"}, -1, ""},
      {{"--level=3", "--loud", "a"}, -1, ""},
      {{"--", "--level"}, -1, ""},
      {{"--level", "10"}, 2, "prog: --level: expected a number 0-9, got '10'\n"},
      {{"--level=3x"}, 2, "prog: --level: expected a number 0-9, got '3x'\n"},
      {{"--level"}, 2, "prog: --level: missing value (see --help)\n"},
      {{"--loud=1"}, 2, "prog: --loud: takes no value (see --help)\n"},
      {{"--quiet"}, 2, "prog: unknown option '--quiet' (see --help)\n"},
      {{"-l"}, 2, "prog: unknown option '-l' (see --help)\n"},
      {{"bad"}, 2, "prog: no bad operands\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed r = run(c.args);
    // A negative status stands for a run that goes ahead; the exit status is compared only for
    // refusals.
    EXPECT_EQ(r.outcome.run, c.status < 0);
    if (c.status >= 0) {
      EXPECT_EQ(r.outcome.status, c.status);
    }
    // Comparing the whole text also proves that nothing follows the refusal line, and that a run
    // going ahead prints nothing.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Operands may stand between options. They arrive in order, and "--" itself is not handed on as
  // one.
  Parsed ok = run({"--level=3", "--loud", "x", "--", "--level"});
  EXPECT_EQ(ok.level, 3);
  EXPECT_TRUE(ok.loud);
  EXPECT_EQ(ok.operands, (std::vector<std::string>{"x", "--level"}));
}

TEST(Parse, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // The value 99 is outside 0 to 9, yet the earlier --version wins and the status is 0.
  Parsed v = run({"--version", "--level=99"});
  EXPECT_FALSE(v.outcome.run);
  EXPECT_EQ(v.outcome.status, 0);
  EXPECT_EQ(v.out, "prog 1.2\n");
  Parsed h = run({"-h"});
  EXPECT_EQ(h.outcome.status, 0);
  // Searching backwards from position 0 is a prefix test: the usage line must come first, while
  // the help after it may grow.
  EXPECT_EQ(h.out.rfind("usage: prog [--level N] [--loud] [--help] [--version]\n", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("  --level N            a level\n"), std::string::npos) << h.out;
  EXPECT_EQ(h.err, "");
}

// --board-check acts once every option is read: a bad option after it is refused, not ignored.
TEST(PlayerCommandLine, BoardCheckActsAfterEveryOption) {
  // Address 0 lies below the range 1-497, so both orders must end in the same refusal.
  for (const auto& args : {std::vector<std::string>{"--board-check", "--address", "0"},
                           std::vector<std::string>{"--address", "0", "--board-check"}}) {
    std::vector<std::string> all = {"vistrane"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    vt::host::Options o;
    // Starts at a value the test does not expect, so a status that was never written shows up.
    int status = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vt::host::parse_command_line(int(argv.size()), argv.data(), &o, &status), vt::host::Parse::Exit);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "vistrane: --address: expected a number 1-497, got '0'\n");
  }
}

// The expected text is only a prefix, so a row such as "vistrane-media " does not depend on the
// version number.
struct Binary {
  std::string program, args;
  int status;
  const char* line;  // the first line of the output starts with this
};

// The programs' own command lines: one refusal line and status 2, --version, a failed send.
TEST(Programs, RefuseStrictlyAndAnswerVersion) {
  const std::string player = vt::test::vistrane_binary();
  // The failed send is the one row with status 1: its command line is valid and the error comes
  // from using the missing socket path.
  const Binary cases[] = {
      {VT_CONSOLE, "--universe 1e12", 2, "vistrane-console: --universe: expected a number"},
      {VT_CONSOLE, "--refresh 50ms", 2, "vistrane-console: --refresh: expected a number"},
      {VT_CONSOLE, "--to raw:/nonexistent/dmx.sock dimmer=1", 1, "vistrane-console: send to /nonexistent"},
      {VT_CONSOLE, "dimmer", 2, "vistrane-console: unexpected argument 'dimmer'"},
      {VT_MKSHOW, "--version", 0, "vistrane-mkshow "},
      {VT_MKSHOW, "--folders 3x DIR", 2, "vistrane-mkshow: --folders: expected a number 1-255, got '3x'"},
      {VT_MKSHOW, "", 2, "vistrane-mkshow: missing DIR"},
      {VT_MEDIA, "--version", 0, "vistrane-media "},
      {VT_MEDIA, "convert in.mp4 out.h264 --mode 64x64junk", 2, "vistrane-media convert: --mode: expected WxH"},
      {VT_MEDIA, "convert in.mp4 out.h264 --fps 1e2", 2, "vistrane-media convert: --fps: expected a number"},
      {VT_MEDIA, "check --resolution 7x", 2, "vistrane-media check: --resolution: expected a number 0-7"},
      {VT_MEDIA, "build SRC STICK EXTRA", 2, "vistrane-media build: unexpected argument 'EXTRA'"},
      {player, "--mode 64x64junk", 2, "vistrane: --mode: expected WIDTHxHEIGHT"},
      {player, "--version", 0, "vistrane "},
  };
  for (const Binary& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    // The shell splits args into words, and 2>&1 merges both streams so that one pipe carries
    // refusals and version lines alike.
    FILE* p = popen((vt::test::build_program_command(c.program) + " " + c.args + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    std::string all;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) all += buf;
    // Reading to the end first keeps the child from blocking on a full pipe. The result is a wait
    // status, so WIFEXITED must hold before the exit code is taken from it.
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << all;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << all;
    EXPECT_EQ(all.rfind(c.line, 0), 0u) << all;
    // Counting newlines proves that the refusal is a single, finished line; the other rows may
    // print more.
    if (c.status == 2) {
      EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    }
  }
}

// A cue list's times are numbers as strictly as the options: no exponent, no trailing junk.
TEST(Programs, ConsoleCueTimesAreStrict) {
  vt::test::TempDir dir;
  for (const char* time : {"1e3", "2s", "0x10"}) {
    SCOPED_TRACE(time);
    dir.write_file("cues.txt", std::string("at ") + time + " file=1\n");
    // No socket is created at none.sock. A send that fails exits with 1 in the table above, so
    // status 2 here shows that the cue list itself was refused.
    FILE* p = popen((vt::test::build_program_command(VT_CONSOLE) + " --to raw:" + dir.path() + "/none.sock --cues " +
                     dir.path() + "/cues.txt 2>&1")
                        .c_str(),
                    "r");
    ASSERT_TRUE(p);
    std::string all;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) all += buf;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << all;
    EXPECT_NE(all.find(std::string("line 1: bad time \"") + time + "\": expected a number"), std::string::npos) << all;
  }
}

}  // namespace
