// Console profiles from the channel table: the table itself, the committed copies, and each file
// against its published schema (offline) with the rules a schema cannot express.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "fixture/channels.h"
#include "harness.h"
#include "media_show.h"
#include "profiles.h"

namespace {

namespace fx = vt::fixture;

// Binary mode, since one of the profiles is an archive. A file that cannot be opened gives an
// empty string, which then fails the comparison with the expected data.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `cmd` with stderr folded into stdout. Result: the exit status, the output in `*out`.
int run(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  // -1 lies outside the exit statuses 0 to 255, so it cannot be mistaken for one. It also stands
  // for a command ended by a signal. Here `*out` keeps its old content, because it is cleared
  // further down.
  if (!p) return -1;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // pclose waits for the command and returns a wait status, not the exit status, which has to be
  // unpacked first.
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(ChannelTable, EveryValueOfEveryChannelHasExactlyOneMeaningInEveryPersonality) {
  for (const auto& p : fx::kPersonalities)
    for (const auto& c : fx::kChannels) {
      SCOPED_TRACE(std::to_string(c.number) + " in personality " + std::to_string(p.number));
      // `next` is the lowest value not yet covered. Ranges must come in ascending order and touch:
      // 0 to 127 followed by 128 to 255 would move it from 0 to 128 to 256.
      int next = 0;
      for (const auto& r : fx::ranges(c, p)) {
        EXPECT_EQ(r.from, next) << "gap or overlap";
        EXPECT_LE(r.from, r.to);
        EXPECT_FALSE(r.description.empty());
        next = r.to + 1;
      }
      // 256 is one past the largest channel value, so a table that stops early fails here even if
      // its ranges join up.
      EXPECT_EQ(next, 256);
    }
  struct Case {
    int channel, personality, value;
    std::string_view meaning;
  };
  // Spot checks where the meaning depends on the personality, such as value 130 on channel 10, or
  // changes between neighbours, such as 200 and 201 on channel 11.
  for (const Case& k :
       {Case{10, 1, 130, "Clips loop, wash behind"},
        Case{10, 4, 130, "Next clip waits for the running loop's end (devamp)"}, Case{10, 3, 194, "Wash in front"},
        Case{10, 4, 194, "Wash in front, next clip waits for the running loop's end (devamp)"},
        Case{10, 4, 255, "Version picture"}, Case{3, 1, 0, "Blackout, fading out over the fade time"},
        Case{11, 2, 200, "Stick overlay png/001 to png/200"}, Case{11, 2, 201, "Internal overlay 201 to 255"},
        Case{16, 4, 0, "Steady"}})
    EXPECT_EQ(fx::describe(*fx::channel(k.channel), *fx::personality(k.personality), uint8_t(k.value)), k.meaning)
        << k.channel << " " << k.personality << " " << k.value;
}

// The files under fixtures/ are what the tool writes: regenerate them with
// `vistrane-media profiles fixtures` after changing the table.
TEST(Profiles, CommittedCopiesAreTheToolsOutput) {
  vt::test::TempDir tmp;
  const std::string tool = vt::test::build_program_command(VT_MEDIA_TOOL);
  std::string out;
  ASSERT_EQ(run(tool + " profiles " + tmp.path() + "/out", &out), 0) << out;
  EXPECT_EQ(out, "");
  // The same list is held against two places: what the tool has just written and the copy kept
  // with the fixtures.
  for (const auto& f : vt::media::profile_files()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(slurp(tmp / ("out/" + f.path)), f.data);
    EXPECT_TRUE(slurp(std::string(VT_FIXTURES_DIR) + "/" + f.path) == f.data)
        << "stale: run vistrane-media profiles fixtures";
  }
  // A folder that cannot be made: one line naming it, status 1.
  tmp.write_file("file", "x");
  // "file" is a regular file, so no folder can be made below it, whatever the user's rights.
  EXPECT_EQ(run(tool + " profiles " + tmp.path() + "/file/sub", &out), 1);
  EXPECT_NE(out.find(tmp.path() + "/file"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // A missing argument has its own status, 2, distinct from the 1 of a failed write.
  EXPECT_EQ(run(tool + " profiles", &out), 2) << out;
}

// Each profile passes its published schema; a broken copy does not, so the check itself is live.
TEST(Profiles, PassTheirPublishedSchemas) {
  const std::string schemas = VT_PROFILE_SCHEMAS;
  // Missing schemas or checkers skip the test instead of failing it, so it needs no extra packages
  // to be installed.
  if (!exists(schemas + "/gdtf.xsd")) GTEST_SKIP() << "no schemas at " << schemas << " (set VT_PROFILE_SCHEMAS)";
  std::string out;
  if (run("xmllint --version", &out) != 0) GTEST_SKIP() << "xmllint missing (Debian package libxml2-utils)";
  if (run("python3 -c 'import jsonschema'", &out) != 0) GTEST_SKIP() << "python3-jsonschema missing";
  vt::test::TempDir tmp;
  const std::string desc = vt::media::gdtf_description();
  const std::string ofl = vt::media::ofl_fixture();
  // Replaces the first occurrence. Text that is not found fails the test, because an unchanged
  // copy would not be the broken one the row describes.
  auto swap = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    std::string name, kind, file, data;
    bool valid;
  };
  // Valid rows show that the checker runs and accepts; each broken row differs from a valid one in
  // a single replacement. The archive's replacement has the same length, so the offsets in it
  // still hold and only the content differs.
  const std::vector<Case> cases = {
      {"gdtf", "gdtf", "p.gdtf", vt::media::gdtf_archive(), true},
      {"description", "gdtf", "d.xml", desc, true},
      {"undefined attribute", "gdtf", "a.xml", swap(desc, "Attribute=\"PlayMode\" Snap", "Attribute=\"Play\" Snap"),
       false},
      {"undefined feature", "gdtf", "f.xml", swap(desc, "Feature=\"Control.Control\"", "Feature=\"Control.Nope\""),
       false},
      {"attribute twice on a geometry", "gdtf", "t.xml",
       swap(desc, "Geometry=\"Overlay\">\n            <LogicalChannel Attribute=\"Dimmer\"",
            "Geometry=\"Wash\">\n            <LogicalChannel Attribute=\"Dimmer\""),
       false},
      {"corrupt archive", "gdtf", "c.gdtf", swap(vt::media::gdtf_archive(), "PlayMode", "PlayMods"), false},
      {"ofl", "ofl", "o.json", ofl, true},
      {"ofl unknown category", "ofl", "u.json", swap(ofl, "[\"Other\"]", "[\"Media\"]"), false},
      {"ofl mode naming an undefined channel", "ofl", "m.json",
       swap(ofl, "\"Overlay opacity\", null", "\"Opacity\", null"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.write_file(c.file, c.data);
    // GDTF has one schema file, while the OFL check is given a folder.
    const std::string schema = c.kind == "gdtf" ? schemas + "/gdtf.xsd" : schemas + "/ofl";
    const int st = run("python3 " VT_PROFILE_CHECK " " + c.kind + " '" + path + "' '" + schema + "'", &out);
    EXPECT_EQ(st == 0, c.valid) << out;
  }
}

// Every format has one mode per personality in the table's order; the QLC+ workspace's scenes
// use the internal folder's files the demo show has, and keep selection channels out of fades.
TEST(Profiles, ModesFollowThePersonalitiesAndTheSampleUsesTheDemoShow) {
  const std::string desc = vt::media::gdtf_description(), ofl = vt::media::ofl_fixture(),
                    qxf = vt::media::qlcplus_fixture(), qxw = vt::media::qlcplus_workspace();
  for (const auto& p : fx::kPersonalities) {
    // Two formats are searched for the mode's name, the OFL one for its personality index.
    const std::string mode = "Personality " + std::to_string(p.number);
    EXPECT_NE(desc.find("<DMXMode Name=\"" + mode + "\""), std::string::npos) << mode;
    EXPECT_NE(ofl.find("\"rdmPersonalityIndex\": " + std::to_string(p.number)), std::string::npos) << mode;
    EXPECT_NE(qxf.find("<Mode Name=\"" + mode + "\">"), std::string::npos) << mode;
  }
  // The attributes a media-server-aware desk looks for.
  for (const char* a :
       {"MediaFolder1", "MediaContent1", "PlayMode", "ColorAdd_R", "ColorAdd_G", "ColorAdd_B", "\"Dimmer\""})
    EXPECT_NE(desc.find(std::string("LogicalChannel Attribute=") + (a[0] == '"' ? "" : "\"") + a), std::string::npos)
        << a;

  // The default options say how many stills the demo show's internal folder gets, which is the
  // highest file number a scene may use.
  const int have = vt::media::ShowOptions{}.internal_stills;
  // The table numbers channels from 1, the workspace from 0.
  const int folder = fx::kChannels[1].number - 1, file = fx::kChannels[2].number - 1;
  ASSERT_EQ(fx::kChannels[2].function, fx::Function::kFile);
  // The text of a fixture value is a flat list of channel and value in turn: "1,0,2,5" sets
  // channel 1 to 0 and channel 2 to 5.
  std::regex val("<FixtureVal ID=\"0\">([0-9,]*)</FixtureVal>");
  int scenes = 0;
  for (auto it = std::sregex_iterator(qxw.begin(), qxw.end(), val); it != std::sregex_iterator(); ++it, ++scenes) {
    std::vector<int> v;
    std::stringstream s((*it)[1].str());
    for (std::string n; std::getline(s, n, ',');) v.push_back(std::stoi(n));
    ASSERT_EQ(v.size() % 2, 0u);
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      if (v[i] == folder) {
        EXPECT_EQ(v[i + 1], 0) << "internal folder";
      }
      if (v[i] == file) {
        EXPECT_LE(v[i + 1], have) << "a file the demo show lacks";
      }
    }
  }
  // Without a minimum, a workspace whose values the pattern no longer matches would pass with
  // nothing checked.
  EXPECT_GE(scenes, 3);
  // Counted from 0 as in the workspace: folder, file, the two fade time bytes, control, overlay
  // and led. A fade on these would run through the values between, and each of those selects
  // something else.
  EXPECT_NE(qxw.find("<ExcludeFade>1,2,3,4,9,10,15</ExcludeFade>"), std::string::npos);
}

}  // namespace
