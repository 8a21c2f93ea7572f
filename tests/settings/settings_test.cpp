// The settings file: what it keeps, what a damaged or foreign file does, the writer thread, and
// the command line winning over the file at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/cli.h"
#include "settings/settings.h"

using namespace vt::settings;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/vt-settings-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

Values full() {
  Values v;
  v.address = 497;
  v.port_address = 32767;
  v.personality = 4;
  v.label = "Left \\ \"wall\"\x01";  // a backslash and a control byte survive as escapes
  v.short_name = "Stage";
  v.long_name = std::string(63, 'L');
  return v;
}

TEST(Settings, RoundTripsEveryValueAndOnlyTheOnesSet) {
  const Values v = full();
  const std::string text = format(v);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, v);
  Values some;
  some.label = "x";
  EXPECT_EQ(format(some), "vistrane-settings 1\nlabel=x\n");
  EXPECT_EQ(*parse(format(Values{})), Values{});
}

TEST(Settings, DamagedOrForeignFilesGiveDefaultsAndAreKeptAside) {
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"foreign", "[General]\nname=x\n"},
      {"empty", ""},
      {"unknown key", "vistrane-settings 1\naddress=3\npath=/etc/passwd\n"},
      {"address out of range", "vistrane-settings 1\naddress=498\n"},
      {"Port-Address out of range", "vistrane-settings 1\nport_address=32768\n"},
      {"negative", "vistrane-settings 1\naddress=-1\n"},
      {"label too long", "vistrane-settings 1\nlabel=" + std::string(33, 'x') + "\n"},
      {"bad escape", "vistrane-settings 1\nlabel=a\\x4\n"},
      {"no equals sign", "vistrane-settings 1\naddress\n"},
      {"cut short by a power cut of an old writer", "vistrane-sett"},
      {"huge", "vistrane-settings 1\n" + std::string(5000, '\n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write(kFileName, c.data);
    Loaded l = load(dir.path);
    EXPECT_EQ(l.values, Values{});
    EXPECT_NE(l.note.find("using defaults"), std::string::npos) << l.note;
    EXPECT_EQ(l.note.find('\n'), std::string::npos);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"settings.bad-1"}));
    EXPECT_EQ(dir.read("settings.bad-1"), c.data);
  }
  // A second damaged file does not overwrite the first one kept.
  TempDir dir;
  dir.write("settings.bad-1", "first");
  dir.write(kFileName, "second");
  EXPECT_FALSE(load(dir.path).note.empty());
  EXPECT_EQ(dir.read("settings.bad-1"), "first");
  EXPECT_EQ(dir.read("settings.bad-2"), "second");
  // A check that only looks names the file and leaves it where it is.
  TempDir look;
  look.write(kFileName, "foreign");
  EXPECT_FALSE(load(look.path, false).note.empty());
  EXPECT_EQ(look.names(), (std::vector<std::string>{"settings"}));
  // No file: defaults, no line.
  TempDir none;
  EXPECT_TRUE(load(none.path).note.empty());
}

TEST(Settings, WriterKeepsTheLatestAndLeavesNoTemporaryFiles) {
  TempDir dir;
  {
    Writer w(dir.path);
    Values v;
    for (int a = 1; a <= 50; ++a) {
      v.address = a;
      w.save(v);
    }
    w.flush();
    EXPECT_EQ(load(dir.path).values.address, 50);
    v.label = "last";
    w.save(v);
  }  // the destructor writes what is pending
  EXPECT_EQ(load(dir.path).values.label, "last");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"settings"}));
}

// Parses a command line with --state `dir`; the result after apply_state.
vt::host::Options start(std::vector<std::string> args, const fs::path& dir) {
  args.insert(args.begin(), "vistrane");
  args.push_back("--state");
  args.push_back(dir);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  vt::host::Options o;
  int status = 0;
  EXPECT_EQ(vt::host::parse_command_line(int(argv.size()), argv.data(), &o, &status), vt::host::Parse::Run);
  vt::host::apply_state(&o);
  return o;
}

TEST(Settings, ExplicitOptionsWinOverTheFileAndOriginsAreRecorded) {
  TempDir dir;
  Values v = full();
  v.label = "Booth";
  dir.write(kFileName, format(v));
  auto o = start({"--dmx", "artnet", "--address", "10"}, dir.path);
  EXPECT_EQ(o.address, 10);
  EXPECT_EQ(o.origins.address, Origin::kOption);
  EXPECT_EQ(o.universe, 32767);
  EXPECT_EQ(o.origins.universe, Origin::kFile);
  EXPECT_EQ(o.switch_universe, -1);  // ArtAddress's reset goes back to the default, not the file
  EXPECT_EQ(o.name, "Stage");
  EXPECT_EQ(o.label, "Booth");
  EXPECT_EQ(o.personality, 4);
  EXPECT_EQ(o.origins.personality, Origin::kFile);
  const std::string report = vt::host::origins_report(o);
  EXPECT_NE(report.find("start address: 10 (option)"), std::string::npos) << report;
  EXPECT_NE(report.find("label: \"Booth\" (file)"), std::string::npos) << report;
  // An sACN universe is not an Art-Net Port-Address.
  auto s = start({"--dmx", "sacn"}, dir.path);
  EXPECT_EQ(s.universe, -1);
  EXPECT_EQ(s.origins.universe, Origin::kDefault);
  auto p = start({"--dmx", "artnet:5", "--name", "Mine", "--personality", "2"}, dir.path);
  EXPECT_EQ(p.universe, 5);
  EXPECT_EQ(p.name, "Mine");
  EXPECT_EQ(p.personality, 2);
  EXPECT_EQ(p.origins.name, Origin::kOption);
}

TEST(Settings, DeskKeeperAddsChangesToWhatTheFileHeld) {
  TempDir dir;
  Values file;
  file.label = "Booth";
  dir.write(kFileName, format(file));
  auto o = start({}, dir.path);
  auto keep = vt::host::desk_keeper(o, load(dir.path).values);
  ASSERT_TRUE(keep);
  Values change;
  change.address = 77;
  keep(change);
  // The writer works on its own thread: wait for the file to say so.
  for (int i = 0; i < 2000 && load(dir.path).values.address != 77; ++i) usleep(5000);
  Values now = load(dir.path).values;
  EXPECT_EQ(now.address, 77);
  EXPECT_EQ(now.label, "Booth");
  EXPECT_FALSE(now.short_name);
  o.state.clear();
  EXPECT_FALSE(vt::host::desk_keeper(o, {}));
  // A folder given by hand that does not exist yet is made at start.
  start({}, dir.path / "new");
  EXPECT_TRUE(fs::is_directory(dir.path / "new"));
}

}  // namespace
