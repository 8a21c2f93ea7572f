// Console profiles from the channel table. Each writer maps the table's channel functions to its
// format's own vocabulary; nothing here names a channel or a value range itself.
#include "profiles.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/atomic_file.h"
#include "fixture/channels.h"

namespace vt::media {

namespace {

using fixture::Channel;
using fixture::Function;
using fixture::Personality;

// Both strings go into the XML writers without xml(), so they must not hold markup characters. The
// workspace finds its fixture definition by this same manufacturer and model, so the two outputs
// have to keep sharing them.
constexpr std::string_view kManufacturer = "Vistrane";
constexpr std::string_view kModel = "Player";
// One unit of the 16-bit fade time, in seconds.
constexpr double kFadeUnit = 0.07956;

// An apostrophe passes through as it is, so the result suits element text and double-quoted
// attributes, not single-quoted ones.
std::string xml(std::string_view s) {
  std::string out;
  for (char c : s) switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  return out;
}

// The result carries its own quotation marks, so callers add none. Bytes from 0x80 up pass through
// and keep UTF-8 text whole; the cast to unsigned char matters there, since with a signed char
// they would compare below 0x20 and be taken for control characters.
std::string json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string num(long v) { return std::to_string(v); }

// A channel's name in a profile: the table's, numbered where the table repeats it.
std::string profile_name(const Channel& c) {
  // The count includes `c` itself, so a unique name gives 1 and stays bare. If two channels share
  // a name, the one numbered 7 gets " 7" appended, which keeps names usable as keys.
  int same = 0;
  for (const auto& o : fixture::kChannels) same += o.name == c.name;
  return same > 1 ? std::string(c.name) + " " + num(c.number) : std::string(c.name);
}

// The control channel as a personality with devamp reads it has a name of its own.
std::string profile_name(const Channel& c, const Personality& p) {
  // Modes refer to channels by name, so the definitions and the mode lists must both build names
  // here. The suffix needs a devamp personality and a channel that has devamp ranges; otherwise
  // both kinds of personality share one channel definition.
  return p.devamp && !c.devamp_ranges.empty() ? profile_name(c) + " (devamp)" : profile_name(c);
}

// Returns a reference into the table, to the first channel with this function. A function the
// table lacks yields the first entry instead of an error, so ask for functions the table has.
const Channel& by_function(Function f) {
  for (const auto& c : fixture::kChannels)
    if (c.function == f) return c;
  return fixture::kChannels[0];
}

// The workspace selects its mode by this text, so it must stay equal to the Mode name in the QLC+
// definition. It is also written into XML unescaped.
std::string mode_name(const Personality& p) { return "Personality " + num(p.number); }

// ---- GDTF ----

struct GdtfSlot {
  std::string_view attribute;  // empty: the channel is not described (unused, or a fine byte)
  std::string_view geometry;
};

// Each attribute and geometry named here must also be declared in the fixed block of
// gdtf_description(). An attribute may repeat as long as the geometry differs: Dimmer stands on
// Player, Wash and Overlay.
GdtfSlot gdtf_slot(Function f) {
  switch (f) {
    case Function::kMasterDimmer: return {"Dimmer", "Player"};
    case Function::kFolder: return {"MediaFolder1", "Picture"};
    case Function::kFile: return {"MediaContent1", "Picture"};
    case Function::kFadeHigh: return {"MediaCrossFade", "Picture"};
    case Function::kWashRed: return {"ColorAdd_R", "Wash"};
    case Function::kWashGreen: return {"ColorAdd_G", "Wash"};
    case Function::kWashBlue: return {"ColorAdd_B", "Wash"};
    case Function::kWashOpacity: return {"Dimmer", "Wash"};
    case Function::kControl: return {"PlayMode", "Picture"};
    case Function::kOverlay: return {"MediaContent1", "Overlay"};
    case Function::kOverlayOpacity: return {"Dimmer", "Overlay"};
    case Function::kStatusLed: return {"StatusLED", "Player"};
    case Function::kFadeLow:
    case Function::kUnused: return {};
  }
  // Reached for a value outside the listed functions; the empty slot makes gdtf_channel() skip
  // such a channel.
  return {};
}

void gdtf_channel(std::string& x, const Channel& c, const Personality& p) {
  const GdtfSlot slot = gdtf_slot(c.function);
  if (slot.attribute.empty()) return;
  // The fade time is one 16-bit value over two DMX channels. It is described once, at its high
  // byte, with both offsets, and its values take the two-byte suffix "/2".
  const bool wide = c.function == Function::kFadeHigh;
  const std::string res = wide ? "/2" : "/1";
  const int fine = by_function(Function::kFadeLow).number;
  // Offset lists the coarse channel first: a high byte on 5 with its low byte on 6 would give
  // "5,6".
  x += "          <DMXChannel DMXBreak=\"1\" Offset=\"" + num(c.number) + (wide ? "," + num(fine) : "") +
       "\" Highlight=\"None\" Geometry=\"" + std::string(slot.geometry) + "\">\n";
  x += "            <LogicalChannel Attribute=\"" + std::string(slot.attribute) + "\" Snap=\"" +
       (c.fades ? "No" : "Yes") + "\" Master=\"" + (c.function == Function::kMasterDimmer ? "Grand" : "None") +
       "\" MibFade=\"0\" DMXChangeTimeLimit=\"0\">\n";
  // For the fade time the top is 65535 * 0.07956 = 5213.9646 seconds, cut to seven characters as
  // "5213.96". Other fading channels run from 0 to 1, and channels that snap get no physical
  // range.
  std::string physical;
  if (wide)
    physical = " PhysicalFrom=\"0\" PhysicalTo=\"" + std::to_string(65535 * kFadeUnit).substr(0, 7) + "\"";
  else if (c.fades)
    physical = " PhysicalFrom=\"0\" PhysicalTo=\"1\"";
  // The table's default is one byte. Times 257 repeats it in both bytes, so 255 becomes 65535 and
  // full stays full. The name has no devamp suffix, because every GDTF mode describes its channels
  // anew.
  x += "              <ChannelFunction Name=\"" + xml(profile_name(c)) + "\" Attribute=\"" +
       std::string(slot.attribute) + "\" OriginalAttribute=\"\" DMXFrom=\"0" + res + "\" Default=\"" +
       num(c.default_value * (wide ? 257 : 1)) + res + "\"" + physical + " RealFade=\"0\" RealAcceleration=\"0\"";
  const auto ranges = fixture::ranges(c, p);
  // A single range adds nothing to the channel function, so the element closes at once. The fade
  // time closes too, as the sets below are written with one-byte "/1" values.
  if (ranges.size() < 2 || wide) {
    x += "/>\n";
  } else {
    x += ">\n";
    // Just the start of a range is written; in GDTF a set lasts until the next one begins.
    for (const auto& r : ranges)
      x += "                <ChannelSet Name=\"" + xml(r.description) + "\" DMXFrom=\"" + num(r.from) + "/1\"/>\n";
    x += "              </ChannelFunction>\n";
  }
  x += "            </LogicalChannel>\n          </DMXChannel>\n";
}

// ---- Open Fixture Library ----

std::string ofl_capability(const Channel& c, const fixture::Range& r, bool with_range) {
  // Builds one capability object. `with_range` is false when the capability stands alone for the
  // whole channel, where the format takes no dmxRange.
  std::string k = "{";
  if (with_range) k += "\"dmxRange\": [" + num(r.from) + ", " + num(r.to) + "], ";
  switch (c.function) {
    case Function::kMasterDimmer:
      k += "\"type\": \"Intensity\", \"brightnessStart\": \"off\", \"brightnessEnd\": \"bright\"";
      break;
    case Function::kWashRed: k += "\"type\": \"ColorIntensity\", \"color\": \"Red\""; break;
    case Function::kWashGreen: k += "\"type\": \"ColorIntensity\", \"color\": \"Green\""; break;
    case Function::kWashBlue: k += "\"type\": \"ColorIntensity\", \"color\": \"Blue\""; break;
    case Function::kFadeHigh: {
      char end[32];
      // 65535 units are 5213.9646 seconds, which rounds to "5214s".
      snprintf(end, sizeof end, "%.0fs", 65535 * kFadeUnit);
      k += "\"type\": \"Time\", \"timeStart\": \"0s\", \"timeEnd\": \"" + std::string(end) +
           "\", \"comment\": " + json("Cross-fade time; 0 cuts");
      break;
    }
    case Function::kStatusLed: k += "\"type\": \"Maintenance\", \"comment\": " + json(r.description); break;
    default: k += "\"type\": \"Generic\", \"comment\": " + json(r.description);
  }
  return k + "}";
}

// Returns the channel's object without its key, which the caller puts in front. `ranges` must not
// be empty for the fade time, because its first entry is read before any size check.
std::string ofl_channel(const Channel& c, std::span<const fixture::Range> ranges) {
  std::string j = "{";
  if (c.default_value) j += "\"defaultValue\": " + num(c.default_value) + ", ";
  if (c.function == Function::kFadeHigh) {
    // The low byte exists in this format as an alias of the high byte's channel. Modes list it by
    // this string, so it has to match what profile_name() gives there.
    j += "\"fineChannelAliases\": [" + json(profile_name(by_function(Function::kFadeLow))) + "], ";
    return j + "\"capability\": " + ofl_capability(c, ranges[0], false) + "}";
  }
  if (ranges.size() == 1) return j + "\"capability\": " + ofl_capability(c, ranges[0], false) + "}";
  j += "\"capabilities\": [\n";
  // JSON allows no comma after the last element, hence the test on the index.
  for (size_t i = 0; i < ranges.size(); ++i)
    j += "        " + ofl_capability(c, ranges[i], true) + (i + 1 < ranges.size() ? ",\n" : "\n");
  return j + "      ]}";
}

// ---- QLC+ ----

void qlc_channel(std::string& x, const Channel& c, std::span<const fixture::Range> ranges, const std::string& name) {
  // A preset tells QLC+ what the channel is, so these four are finished in one element and their
  // ranges are not written.
  const char* preset = c.function == Function::kMasterDimmer ? "IntensityMasterDimmer"
                       : c.function == Function::kWashRed    ? "IntensityRed"
                       : c.function == Function::kWashGreen  ? "IntensityGreen"
                       : c.function == Function::kWashBlue   ? "IntensityBlue"
                                                             : nullptr;
  if (preset) {
    x += " <Channel Name=\"" + xml(name) + "\" Preset=\"" + preset + "\"/>\n";
    return;
  }
  // Folder, file, control and status LED have no case below and keep this group.
  const char* group = "Maintenance";
  // Byte 0 marks a coarse channel and 1 a fine one. Unlike in the other two formats, the low byte
  // of the fade time is a channel of its own here.
  int byte = 0;
  switch (c.function) {
    case Function::kFadeHigh: group = "Speed"; break;
    case Function::kFadeLow: group = "Speed", byte = 1; break;
    case Function::kWashOpacity:
    case Function::kOverlayOpacity: group = "Intensity"; break;
    case Function::kOverlay: group = "Effect"; break;
    case Function::kUnused: group = "Nothing"; break;
    default: break;
  }
  x += " <Channel Name=\"" + xml(name) + "\">\n  <Group Byte=\"" + num(byte) + "\">" + group + "</Group>\n";
  for (const auto& r : ranges)
    x +=
        "  <Capability Min=\"" + num(r.from) + "\" Max=\"" + num(r.to) + "\">" + xml(r.description) + "</Capability>\n";
  x += " </Channel>\n";
}

// ---- zip ----

void put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 is stored as the bytes 50 4b 03 04.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One stored member; the DOS date is fixed (1980-01-01) so the archive is the same on every run.
std::string zip_one(std::string_view name, std::string_view data) {
  const uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  // The run of fields that the local header and the central directory entry share, in the same
  // order. Each caller puts its signature in front, and the central entry adds its further fields
  // around the run.
  auto common = [&](std::string& s) {
    put16(s, 10);    // version needed: 1.0, stored
    put16(s, 0);     // flags
    put16(s, 0);     // stored
    put16(s, 0);     // time
    // The day is in the low five bits and the month in the next four: 0x21 is month 1, day 1, with
    // 0 years after 1980.
    put16(s, 0x21);  // date
    put32(s, crc);
    // Compressed and uncompressed size, equal because the data is stored as it is.
    put32(s, uint32_t(data.size()));
    put32(s, uint32_t(data.size()));
    put16(s, uint32_t(name.size()));
    put16(s, 0);  // extra
  };
  std::string z;
  put32(z, 0x04034b50);
  common(z);
  z += name;
  z += data;
  // Taken before the directory is appended, since the end record needs its start. The local header
  // has 30 fixed bytes, so with "description.xml" this is 45 plus the data size.
  const uint32_t cd_offset = uint32_t(z.size());
  std::string cd;
  put32(cd, 0x02014b50);
  put16(cd, 20);  // made by: MS-DOS, 2.0
  common(cd);
  put16(cd, 0);  // comment
  put16(cd, 0);  // disk
  put16(cd, 0);  // internal attributes
  put32(cd, 0);  // external attributes
  // Zero because the sole member starts at the very beginning of the archive.
  put32(cd, 0);  // local header offset
  cd += name;
  z += cd;
  put32(z, 0x06054b50);
  // The end record: two disk numbers, the entry count on this disk and in total, the directory's
  // size and offset, then the length of an empty comment.
  put16(z, 0);
  put16(z, 0);
  put16(z, 1);
  put16(z, 1);
  put32(z, uint32_t(cd.size()));
  put32(z, cd_offset);
  put16(z, 0);
  return z;
}

vt::Status make_dirs(const std::string& path) {
  // Makes every prefix that ends at a slash, then the whole path: "a/b" makes "a", then "a/b".
  // Starting at 1 keeps the slash of an absolute path from yielding an empty prefix.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return vt::fail("cannot make " + part + ": " + strerror(errno));
  }
  // mkdir also reports EEXIST for a plain file, so this check is what proves the end of the path
  // is a folder. An empty path skips the loop and fails here.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return vt::fail(path + " is not a folder");
  return {};
}

}  // namespace

// Builds the fixture with one DMX mode per personality, each with its complete channel list.
// Nothing comes from a clock or a random source, the type ID included, so equal tables give equal
// text.
std::string gdtf_description() {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<GDTF DataVersion=\"1.2\">\n";
  x += "  <FixtureType Name=\"" + std::string(kModel) + "\" ShortName=\"" + std::string(kModel) + "\" LongName=\"" +
       std::string(kManufacturer) + " " + std::string(kModel) + "\" Manufacturer=\"" + std::string(kManufacturer) +
       "\" Description=\"DMX-controlled media player: stills and clips by folder and file, colour wash, "
       "overlay\" FixtureTypeID=\"7f0c3d5e-2a61-4b8e-9c1d-5e6f7a8b9c0d\" Thumbnail=\"\" CanHaveChildren=\"No\">\n";
  x += R"(    <AttributeDefinitions>
      <FeatureGroups>
        <FeatureGroup Name="Dimmer" Pretty="Dimmer">
          <Feature Name="Dimmer"/>
        </FeatureGroup>
        <FeatureGroup Name="Color" Pretty="Color">
          <Feature Name="RGB"/>
        </FeatureGroup>
        <FeatureGroup Name="Video" Pretty="Video">
          <Feature Name="Video"/>
        </FeatureGroup>
        <FeatureGroup Name="Control" Pretty="Control">
          <Feature Name="Control"/>
        </FeatureGroup>
      </FeatureGroups>
      <Attributes>
        <Attribute Name="Dimmer" Pretty="Dim" Feature="Dimmer.Dimmer" PhysicalUnit="LuminousIntensity"/>
        <Attribute Name="ColorAdd_R" Pretty="R" Feature="Color.RGB" PhysicalUnit="ColorComponent"/>
        <Attribute Name="ColorAdd_G" Pretty="G" Feature="Color.RGB" PhysicalUnit="ColorComponent"/>
        <Attribute Name="ColorAdd_B" Pretty="B" Feature="Color.RGB" PhysicalUnit="ColorComponent"/>
        <Attribute Name="MediaFolder1" Pretty="Folder" Feature="Video.Video"/>
        <Attribute Name="MediaContent1" Pretty="File" Feature="Video.Video"/>
        <Attribute Name="MediaCrossFade" Pretty="X-Fade" Feature="Video.Video" PhysicalUnit="Time"/>
        <Attribute Name="PlayMode" Pretty="Play Mode" Feature="Video.Video"/>
        <Attribute Name="StatusLED" Pretty="LED" Feature="Control.Control"/>
      </Attributes>
    </AttributeDefinitions>
    <Wheels/>
    <PhysicalDescriptions/>
    <Models/>
    <Geometries>
      <MediaServerMaster Name="Player">
        <MediaServerLayer Name="Picture"/>
        <MediaServerLayer Name="Wash"/>
        <MediaServerLayer Name="Overlay"/>
      </MediaServerMaster>
    </Geometries>
    <DMXModes>
)";
  for (const auto& p : fixture::kPersonalities) {
    x += "      <DMXMode Name=\"" + mode_name(p) + "\" Geometry=\"Player\" Description=\"" + xml(p.description) +
         "\">\n        <DMXChannels>\n";
    for (const auto& c : fixture::kChannels) gdtf_channel(x, c, p);
    x += "        </DMXChannels>\n        <Relations/>\n        <FTMacros/>\n      </DMXMode>\n";
  }
  x += "    </DMXModes>\n    <Revisions>\n      <Revision Text=\"Written from the player's channel table\" "
       "UserID=\"0\"/>\n    </Revisions>\n    <FTPresets/>\n    <Protocols>\n";
  // Even two eight-digit values make a line of 70 characters, which fits with its terminator.
  char ids[96];
  snprintf(ids, sizeof ids, "      <FTRDM ManufacturerID=\"0x%04X\" DeviceModelID=\"0x%04X\"/>\n",
           unsigned(fixture::kRdmManufacturer), unsigned(fixture::kRdmDeviceModel));
  x += ids;
  x += "    </Protocols>\n  </FixtureType>\n</GDTF>\n";
  return x;
}

// A GDTF file is a zip with the description under this name at its root. One member is enough, as
// the description refers to no models or thumbnail.
std::string gdtf_archive() { return zip_one("description.xml", gdtf_description()); }

std::string ofl_fixture() {
  std::string j = "{\n";
  j += "  \"$schema\": \"https://raw.githubusercontent.com/OpenLightingProject/open-fixture-library/master/schemas/"
       "fixture.json\",\n";
  j += "  \"name\": " + json(kModel) +
       ",\n  \"shortName\": " + json(std::string(kManufacturer) + " " + std::string(kModel)) + ",\n";
  j += "  \"categories\": [\"Other\"],\n";
  j += "  \"meta\": {\"authors\": [\"Vistrane\"], \"createDate\": \"2027-01-01\", \"lastModifyDate\": "
       "\"2027-01-01\"},\n";
  j += "  \"comment\": " +
       json("DMX-controlled media player: stills and clips by folder and file, colour wash, overlay") + ",\n";
  j += "  \"rdm\": {\"modelId\": " + num(fixture::kRdmDeviceModel) + "},\n";
  j += "  \"availableChannels\": {\n";
  // Collected first because a table channel may add none, one or two entries; the commas can then
  // be placed by the final count.
  std::vector<std::string> entries;
  const Personality& plain = fixture::kPersonalities[0];
  for (const auto& c : fixture::kChannels) {
    // Unused channels appear as null in the modes, and the low fade byte is defined as an alias
    // inside the high byte's channel.
    if (c.function == Function::kUnused || c.function == Function::kFadeLow) continue;
    entries.push_back("    " + json(profile_name(c)) + ": " + ofl_channel(c, c.ranges));
    // The devamp reading becomes a second channel under its own name. Any devamp personality
    // serves for the lookup, since the name depends on the flag and not on which one it is.
    if (!c.devamp_ranges.empty()) {
      const Personality* devamp = nullptr;
      for (const auto& p : fixture::kPersonalities)
        if (p.devamp) devamp = &p;
      if (devamp) entries.push_back("    " + json(profile_name(c, *devamp)) + ": " + ofl_channel(c, c.devamp_ranges));
    }
  }
  (void)plain;
  for (size_t i = 0; i < entries.size(); ++i) j += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  j += "  },\n  \"modes\": [\n";
  for (size_t i = 0; i < fixture::kPersonalities.size(); ++i) {
    const auto& p = fixture::kPersonalities[i];
    j += "    {\n      \"name\": " + json(mode_name(p) + ": " + std::string(p.description)) +
         ",\n      \"shortName\": " + json("P" + num(p.number)) + ",\n      \"rdmPersonalityIndex\": " + num(p.number) +
         ",\n      \"channels\": [";
    // Position in this list is the DMX position, so an unused channel must still hold its place
    // with null, or the later ones would move down.
    for (size_t k = 0; k < fixture::kChannels.size(); ++k) {
      const auto& c = fixture::kChannels[k];
      j += k ? ", " : "";
      j += c.function == Function::kUnused ? "null" : json(profile_name(c, p));
    }
    j += "]\n    }" + std::string(i + 1 < fixture::kPersonalities.size() ? ",\n" : "\n");
  }
  j += "  ]\n}\n";
  return j;
}

std::string qlcplus_fixture() {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE FixtureDefinition>\n"
      "<FixtureDefinition xmlns=\"http://www.qlcplus.org/FixtureDefinition\">\n"
      " <Creator>\n  <Name>Q Light Controller Plus</Name>\n  <Version>4.12.6</Version>\n"
      "  <Author>Vistrane</Author>\n </Creator>\n";
  x += " <Manufacturer>" + std::string(kManufacturer) + "</Manufacturer>\n <Model>" + std::string(kModel) +
       "</Model>\n <Type>Other</Type>\n";
  for (const auto& c : fixture::kChannels) {
    qlc_channel(x, c, c.ranges, profile_name(c));
    // One extra definition covers all devamp personalities, as they share its name; without the
    // break a second such personality would define the channel twice.
    if (!c.devamp_ranges.empty())
      for (const auto& p : fixture::kPersonalities)
        if (p.devamp) {
          qlc_channel(x, c, c.devamp_ranges, profile_name(c, p));
          break;
        }
  }
  for (const auto& p : fixture::kPersonalities) {
    x += " <Mode Name=\"" + mode_name(p) + "\">\n";
    // Numbers come from the position in the table, while the workspace uses the channel number
    // less one. The two agree as long as the table is in number order without gaps.
    for (size_t k = 0; k < fixture::kChannels.size(); ++k)
      x += "  <Channel Number=\"" + num(long(k)) + "\">" + xml(profile_name(fixture::kChannels[k], p)) + "</Channel>\n";
    x += " </Mode>\n";
  }
  x += " <Physical>\n  <Bulb Type=\"Other\" Lumens=\"0\" ColourTemperature=\"0\"/>\n"
       "  <Dimensions Weight=\"0\" Width=\"0\" Height=\"0\" Depth=\"0\"/>\n"
       "  <Lens Name=\"Other\" DegreesMin=\"0\" DegreesMax=\"0\"/>\n"
       "  <Focus Type=\"Fixed\" PanMax=\"0\" TiltMax=\"0\"/>\n"
       "  <Technical PowerConsumption=\"0\" DmxConnector=\"Other\"/>\n </Physical>\n</FixtureDefinition>\n";
  return x;
}

// Builds a show with one fixture, three scenes and a chaser. Fixture, mode and channel numbers
// must agree with qlcplus_fixture(), which defines them for QLC+.
std::string qlcplus_workspace() {
  // QLC+ numbers a fixture's channels from 0.
  auto at = [](Function f) { return num(by_function(f).number - 1); };
  // Channels the table marks as not fading are kept out of the console's fades, so they jump to
  // their new value. A file number faded from 1 to 3 would pass through 2.
  std::string exclude;
  for (const auto& c : fixture::kChannels)
    if (!c.fades && c.function != Function::kUnused) {
      if (!exclude.empty()) exclude += ',';
      exclude += num(c.number - 1);
    }
  // A scene: dimmer full, internal folder, `file`, fade time `fade` units.
  auto values = [&](int file, int fade) {
    // Pairs of channel and value. The high fade byte is fixed at 0, so `fade` has to fit the low
    // byte: at most 255 units, about 20 seconds.
    return at(Function::kMasterDimmer) + ",255," + at(Function::kFolder) + ",0," + at(Function::kFile) + "," +
           num(file) + "," + at(Function::kFadeHigh) + ",0," + at(Function::kFadeLow) + "," + num(fade);
  };
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Workspace>\n"
      "<Workspace xmlns=\"http://www.qlcplus.org/Workspace\" CurrentWindow=\"FunctionManager\">\n"
      " <Creator><Name>Q Light Controller Plus</Name><Version>4.12.6</Version><Author>Vistrane</Author>"
      "</Creator>\n <Engine>\n  <InputOutputMap>\n   <Universe Name=\"Universe 1\" ID=\"0\">\n"
      "    <Output Plugin=\"E1.31\" UID=\"127.0.0.1\" Line=\"0\">\n"
      "     <PluginParameters ucastIP=\"127.0.0.1\" ucastPort=\"5568\" multicast=\"0\" universe=\"1\" "
      "transmitMode=\"Full\" priority=\"100\"/>\n    </Output>\n   </Universe>\n  </InputOutputMap>\n";
  x += "  <Fixture>\n   <Manufacturer>" + std::string(kManufacturer) + "</Manufacturer><Model>" + std::string(kModel) +
       "</Model><Mode>" + mode_name(fixture::kPersonalities[0]) +
       "</Mode>\n   <ID>0</ID><Name>Vistrane</Name>"
       "<Universe>0</Universe><Address>0</Address><Channels>" +
       num(fixture::kChannelCount) +
       "</Channels>\n"
       "   <ExcludeFade>" +
       exclude + "</ExcludeFade>\n  </Fixture>\n";
  // Appends straight to `x`, so scenes land in call order. Neither text is escaped, so names must
  // be free of markup characters.
  auto scene = [&](int id, const std::string& name, const std::string& vals) {
    x += "  <Function ID=\"" + num(id) + "\" Type=\"Scene\" Name=\"" + name +
         "\">\n"
         "   <Speed FadeIn=\"0\" FadeOut=\"0\" Duration=\"0\"/>\n   <FixtureVal ID=\"0\">" +
         vals + "</FixtureVal>\n  </Function>\n";
  };
  // The demo show's internal folder has files 1 to 3: the chaser crosses file 2, which must not play.
  scene(0, "Blackout", values(0, 25));
  scene(1, "File 1", values(1, 0));
  // 25 units * 0.07956 = 1.989 seconds, the 2 s of the name.
  scene(2, "File 3, 2 s cross-fade", values(3, 25));
  // The text of a step is the ID of the function it runs, so 1 and 2 are the scenes above and must
  // follow any renumbering. Times are in milliseconds, and a step's Duration is FadeIn plus Hold:
  // 2000 + 600000 = 602000.
  x += "  <Function ID=\"3\" Type=\"Chaser\" Name=\"File 1, then 3 in a 2 s scene fade\">\n"
       "   <Speed FadeIn=\"0\" FadeOut=\"0\" Duration=\"0\"/>\n   <Direction>Forward</Direction>\n"
       "   <RunOrder>SingleShot</RunOrder>\n"
       "   <SpeedModes FadeIn=\"PerStep\" FadeOut=\"PerStep\" Duration=\"PerStep\"/>\n"
       "   <Step Number=\"0\" FadeIn=\"0\" Hold=\"4000\" FadeOut=\"0\" Duration=\"4000\">1</Step>\n"
       "   <Step Number=\"1\" FadeIn=\"2000\" Hold=\"600000\" FadeOut=\"0\" Duration=\"602000\">2</Step>\n"
       "  </Function>\n </Engine>\n</Workspace>\n";
  return x;
}

// Paths are relative to the folder given to write_profiles(). All contents are built in memory on
// every call.
std::vector<ProfileFile> profile_files() {
  return {{"gdtf/Vistrane@Player.gdtf", gdtf_archive()},
          {"ofl/vistrane/player.json", ofl_fixture()},
          {"qlcplus/Vistrane-Player.qxf", qlcplus_fixture()},
          {"qlcplus/Vistrane-Show.qxw", qlcplus_workspace()}};
}

// Everything is generated before the first write. The first failure ends the run and leaves the
// files already written in place. An empty `dir` would make the paths start at the root.
vt::Status write_profiles(const std::string& dir) {
  for (const auto& f : profile_files()) {
    const std::string path = dir + "/" + f.path;
    // The joined path has at least the slash added above, so rfind finds one. Repeating this for
    // files in the same folder does no harm, as existing folders are accepted.
    if (auto st = make_dirs(path.substr(0, path.rfind('/'))); !st) return st;
    if (auto st = vt::write_file_atomically(path, f.data); !st) return st;
  }
  return {};
}

}  // namespace vt::media
