// vistrane-media check: a stick the test makes, every problem kind with its number and verdict,
// the clean show clean, and every verdict compared with what the real player shows for that number.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "media_h264.h"
#include "media_jpeg.h"
#include "media_png.h"
#include "media_show.h"
#include "show.h"
#include "stick_check.h"

extern "C" {
#include <libavutil/log.h>
}

namespace vt::media {
// A verdict prints in a failure as the report prints it.
inline void PrintTo(Shows s, std::ostream* os) { *os << word(s); }
}  // namespace vt::media

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::e2e::Rgb;
using vt::media::Shows;

namespace {

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void jpeg(const std::string& path, Rgb c, vt::media::JpegKind kind = vt::media::JpegKind::Baseline) {
  fs::create_directories(fs::path(path).parent_path());
  std::string error;
  EXPECT_TRUE(vt::media::write_jpeg(path, vt::media::Picture(64, 36, {c.r, c.g, c.b, 255}), 95, kind, &error)) << error;
}

void clip(const std::string& path, Rgb c, int w = 64, int h = 36, bool timing = true, const char* codec = "h264") {
  fs::create_directories(fs::path(path).parent_path());
  vt::media::ClipOptions o;
  o.width = w, o.height = h, o.frames = 48, o.fps = 50, o.timing_info = timing, o.codec = codec;
  o.draw = [c](int, vt::media::Picture& pic) { pic.fill_rect(0, 0, pic.width, pic.height, {c.r, c.g, c.b, 255}); };
  std::string error;
  EXPECT_TRUE(vt::media::write_h264_clip(path, o, &error)) << error;
}

void png(const std::string& path, int w, int h, vt::media::Rgba c, vt::media::PngKind kind = vt::media::PngKind::Rgba) {
  fs::create_directories(fs::path(path).parent_path());
  std::string error;
  EXPECT_TRUE(vt::media::write_png(path, vt::media::Picture(w, h, c), kind, &error)) << error;
}

// An MP4 holding an H.264 clip (libavformat's muxer through the ffmpeg program, an independent peer).
void mp4(const std::string& path, const std::string& raw) {
  fs::create_directories(fs::path(path).parent_path());
  int st = -1;
  run("ffmpeg -v error -y -r 50 -i '" + raw + "' -c copy -f mp4 '" + path + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << "ffmpeg could not make " << path;
}

Rgb colour(int n) { return vt::e2e::colour_of(n); }

// One number of the stick: what is there and what check must say of it.
struct Row {
  int number;
  std::string name;            // entry in /vistrane/vistrane001 that wins
  const char* problem;         // problem kind expected for this number ("" : none)
  std::optional<Shows> shows;  // verdict; none: no entry resolves (the player shows the error picture)
  Rgb picture{};               // what the picture shows when it plays
  bool player = true;          // false: not judged on the player (its video decoder takes H.264 only so far)
};

// The stick of the table: folder 1 of the show. Returns the rows.
std::vector<Row> make_stick(vt::e2e::Show& show, const std::string& scratch) {
  auto at = [&](const std::string& name) { return show.host("/vistrane/vistrane001/" + name); };
  jpeg(at("001_good.jpg"), colour(1));
  clip(at("002_clip.h264"), colour(2));
  clip(scratch + "/c.h264", colour(3));
  mp4(at("003_movie.mp4"), scratch + "/c.h264");
  mp4(at("004_renamed.h264"), scratch + "/c.h264");
  std::string noise(20000, '\0');
  std::mt19937 rng(7);
  for (char& ch : noise) ch = char(rng());
  write_bytes(at("005_noise.h264"), noise);
  png(at("006_png.jpg"), 64, 36, {200, 10, 10, 255});
  fs::create_symlink("/nonexistent/still.jpg", at("007_gone.jpg"));
  fs::create_symlink("/nonexistent/clip.h264", at("008_gone.h264"));
  // Listing order decides: write both, then read which one the folder lists first.
  jpeg(at("009_a.jpg"), colour(9));
  jpeg(at("009_b.jpg"), colour(10));
  const std::string too_long = "010_" + std::string(240, 'x') + ".jpg";
  jpeg(at(too_long), colour(11));
  jpeg(at("011_noext"), colour(12));
  clip(at("012_untimed.h264"), colour(13), 64, 36, false);
  jpeg(at("013_progressive.jpg"), colour(14), vt::media::JpegKind::Progressive);
  jpeg(at("014_cmyk.jpg"), colour(15), vt::media::JpegKind::Cmyk);
  // Over the decoder's picture-size cap; encoded once per process, it takes a while.
  static const std::string huge = [] {
    static vt::test::TempDir keep;
    clip(keep / "huge.h264", colour(16), 4112, 2320);
    return keep / "huge.h264";
  }();
  fs::copy_file(huge, at("015_huge.h264"));
  write_bytes(at("016_empty.jpg"), "");
  clip(at("018_hevc.h265"), colour(18), 64, 36, true, "hevc");
  // Cut short in its last picture, as a copy that did not finish leaves it.
  clip(at("019_cut.h264"), colour(19));
  fs::resize_file(at("019_cut.h264"), fs::file_size(at("019_cut.h264")) - 40);
  // A few KB whose frame header declares 20000x20000: the decoder refuses it unread.
  jpeg(at("017_bomb.jpg"), colour(17));
  {
    std::fstream f(at("017_bomb.jpg"), std::ios::in | std::ios::out | std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t sof = b.find("\xff\xc0");
    EXPECT_NE(sof, std::string::npos);
    const char size[4] = {char(0x4e), char(0x20), char(0x4e), char(0x20)};  // height, width 20000
    f.seekp(std::streamoff(sof + 5));
    f.write(size, 4);
  }

  // A camera's photo, stored lying on its side with an EXIF orientation, an interlaced clip
  // (libx264 through the ffmpeg program) and a clip whose stream asks to be turned: all shown as
  // stored.
  {
    jpeg(scratch + "/upright.jpg", colour(20));
    std::ifstream f(scratch + "/upright.jpg", std::ios::binary);
    write_bytes(at("020_turned.jpg"),
                vt::media::jpeg_with_exif_orientation(
                    std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), 6));
    const Rgb c = colour(21);
    char lavfi[96];
    snprintf(lavfi, sizeof lavfi, "color=c=0x%02x%02x%02x:s=64x36:r=50", c.r, c.g, c.b);
    int st = -1;
    run(std::string("ffmpeg -v error -y -f lavfi -i ") + lavfi + " -frames:v 48 -c:v libx264 -flags +ildct+ilme '" +
            at("021_interlaced.h264") + "' 2>&1",
        &st);
    EXPECT_EQ(st, 0) << "ffmpeg could not make the interlaced clip";
    // A stream whose display-orientation SEI asks for a quarter turn (ffmpeg's h264_metadata).
    clip(scratch + "/upright.h264", colour(22));
    run("ffmpeg -v error -y -i '" + scratch +
            "/upright.h264' -c copy -bsf:v "
            "h264_metadata=display_orientation=insert:rotate=90 '" +
            at("022_sei_turned.h264") + "' 2>&1",
        &st);
    EXPECT_EQ(st, 0) << "ffmpeg could not make the turned clip";
  }

  // A gigabyte of nothing named as a still: the player refuses it by its size, unread (sparse here).
  write_bytes(at("023_huge.j"), "");
  fs::resize_file(at("023_huge.j"), 1ull << 30);
  write_bytes(at("024_empty.h264"), "");
  // A transport stream of H.264: its start codes make the decoder take it for a raw stream.
  int ts = -1;
  const Rgb c25 = colour(25);
  char lavfi25[96];
  snprintf(lavfi25, sizeof lavfi25, "color=c=0x%02x%02x%02x:s=64x36:r=25:d=0.4", c25.r, c25.g, c25.b);
  run(std::string("ffmpeg -v error -y -f lavfi -i ") + lavfi25 + " -c:v libx264 -f mpegts '" +
          at("025_broadcast.h264") + "' 2>&1",
      &ts);
  EXPECT_EQ(ts, 0) << "ffmpeg could not make the transport stream";

  // Damage the decoders meet only when they decode: a photo cut to a tenth, the same photo with
  // garbled data, a clip with slices overwritten in its middle.
  {
    vt::media::Picture photo(640, 360);
    std::mt19937 grain(26);
    for (size_t i = 0; i < photo.rgba.size(); ++i) photo.rgba[i] = i % 4 == 3 ? 255 : uint8_t(grain() % 64 + 96);
    std::string error;
    EXPECT_TRUE(vt::media::write_jpeg(scratch + "/photo.jpg", photo, 90, vt::media::JpegKind::Baseline, &error));
    std::ifstream f(scratch + "/photo.jpg", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    write_bytes(at("026_cut.jpg"), bytes.substr(0, bytes.size() / 10));
    std::string garbled = bytes;
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 2000; ++i) garbled[i] = char(grain());
    write_bytes(at("027_garbled.jpg"), garbled);
    vt::media::ClipOptions o;
    o.width = 320, o.height = 180, o.frames = 48, o.fps = 50, o.keyint = 12;
    const Rgb c = colour(28);
    o.draw = [&](int n, vt::media::Picture& pic) {
      pic.fill_rect(0, 0, pic.width, pic.height, {c.r, c.g, c.b, 255});
      for (int y = 0; y < pic.height; ++y)  // moving detail, so every slice carries data
        for (int x = 0; x < pic.width / 4; ++x) pic.at(x, y)[0] = uint8_t((x * 7 + y * 3 + n * 11) & 0xff);
    };
    EXPECT_TRUE(vt::media::write_h264_clip(at("028_slices.h264"), o, &error)) << error;
    std::fstream clip(at("028_slices.h264"), std::ios::in | std::ios::out | std::ios::binary);
    const size_t size = fs::file_size(at("028_slices.h264"));
    std::string noise(size / 20, '\0');
    for (char& ch : noise) ch = char(grain() | 0x01);  // no start codes among them
    clip.seekp(std::streamoff(size * 11 / 20));
    clip.write(noise.data(), std::streamsize(noise.size()));
  }

  // directory_iterator lists in readdir order, as the player reads the folder.
  std::string first9;
  for (const auto& e : fs::directory_iterator(show.host("/vistrane/vistrane001")))
    if (first9.empty() && e.path().filename().string().rfind("009", 0) == 0) first9 = e.path().filename();
  return {
      {1, "001_good.jpg", "", Shows::Picture, colour(1)},
      {2, "002_clip.h264", "", Shows::Picture, colour(2)},
      {3, "003_movie.mp4", "not-playable-type", Shows::ErrorPicture},
      {4, "004_renamed.h264", "container", Shows::PreviousPicture},
      {5, "005_noise.h264", "not-h264", Shows::PreviousPicture},
      {6, "006_png.jpg", "not-jpeg", Shows::Black},
      {7, "007_gone.jpg", "unreadable", Shows::FallbackPicture},
      {8, "008_gone.h264", "unreadable", Shows::PreviousPicture},
      {9, first9, "shadowed", Shows::Picture, first9 == "009_a.jpg" ? colour(9) : colour(10)},
      {10, "", "name-too-long", std::nullopt},
      {11, "011_noext", "not-playable-type", Shows::ErrorPicture},
      {12, "012_untimed.h264", "no-frame-rate", Shows::Picture, colour(13)},
      {13, "013_progressive.jpg", "", Shows::Picture, colour(14)},
      {14, "014_cmyk.jpg", "", Shows::Picture, colour(15)},
      {15, "015_huge.h264", "too-large", Shows::PreviousPicture},
      {16, "016_empty.jpg", "not-jpeg", Shows::Black},
      {17, "017_bomb.jpg", "too-large", Shows::FallbackPicture},
      {18, "018_hevc.h265", "", Shows::Picture, colour(18)},
      {19, "019_cut.h264", "not-seamless", Shows::Picture, colour(19)},
      {20, "020_turned.jpg", "turned", Shows::Picture, colour(20)},
      {21, "021_interlaced.h264", "interlaced", Shows::Picture, colour(21)},
      {22, "022_sei_turned.h264", "turned", Shows::Picture, colour(22)},
      {23, "023_huge.j", "too-large", Shows::FallbackPicture},
      {24, "024_empty.h264", "not-h264", Shows::PreviousPicture},
      {25, "025_broadcast.h264", "container", Shows::BrokenPictures, colour(25)},
      {26, "026_cut.jpg", "damaged", Shows::DamagedPicture},
      {27, "027_garbled.jpg", "damaged", Shows::DamagedPicture},
      {28, "028_slices.h264", "damaged", Shows::Picture, colour(28)},
  };
}

const vt::media::Entry* entry_for(const vt::media::Report& r, int folder, int number) {
  for (const auto& e : r.entries)
    if (e.area != vt::media::Area::Overlay && e.folder == folder && e.number == number) return &e;
  return nullptr;
}

class MediaCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_FATAL); }  // the cut clip's concealment notes
  vt::e2e::Show show_{320, 180};
  vt::test::TempDir scratch_;
  std::vector<Row> rows_ = make_stick(show_, scratch_.path());
  vt::media::Report check() {
    vt::media::CheckOptions o;
    o.root = show_.root();
    o.usb = show_.host("/vistrane");
    return vt::media::check_show(o);
  }
};

TEST_F(MediaCheck, EveryProblemWithItsNumberAndVerdict) {
  const vt::media::Report r = check();
  std::multiset<std::pair<int, std::string>> expected, found;
  for (const Row& row : rows_) {
    SCOPED_TRACE("number " + std::to_string(row.number));
    if (*row.problem) expected.insert({row.number, row.problem});
    const vt::media::Entry* e = entry_for(r, 1, row.number);
    if (!row.shows) {
      EXPECT_EQ(e, nullptr) << "nothing resolves for this number";
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, row.name);
    EXPECT_EQ(e->path, std::string("/vistrane/vistrane001/") + row.name);
    EXPECT_EQ(e->shows, *row.shows) << e->detail;
  }
  for (const auto& p : r.problems) {
    EXPECT_FALSE(p.player.empty()) << word(p.kind);
    if (p.folder == 1) found.insert({p.number, word(p.kind)});
  }
  EXPECT_EQ(found, expected);
  // The JSON report says each verdict in its own words.
  const std::map<Shows, std::string> words = {{Shows::Picture, "picture"},
                                              {Shows::ErrorPicture, "error picture"},
                                              {Shows::FallbackPicture, "fallback picture"},
                                              {Shows::Black, "black"},
                                              {Shows::PreviousPicture, "previous picture"},
                                              {Shows::BrokenPictures, "broken pictures"},
                                              {Shows::DamagedPicture, "damaged picture"}};
  char* json_text = nullptr;
  size_t json_size = 0;
  FILE* json_out = open_memstream(&json_text, &json_size);
  ASSERT_NE(json_out, nullptr);
  vt::media::print_report_json(r, json_out);
  fclose(json_out);
  const auto doc = nlohmann::json::parse(std::string(json_text, json_size));
  free(json_text);
  std::set<Shows> said;
  for (const Row& row : rows_)
    for (const auto& j : doc["entries"])
      if (row.shows && j.value("folder", -1) == 1 && j["number"] == row.number) {
        EXPECT_EQ(j["shows"], words.at(*row.shows)) << row.name;
        said.insert(*row.shows);
      }
  EXPECT_EQ(said.size(), words.size()) << "the stick holds every verdict";
  // The fixed pictures and overlays of the show are fine; every problem is in folder 1.
  for (const auto& p : r.problems) EXPECT_EQ(p.folder, 1) << word(p.kind) << " " << p.path << ": " << p.message;

  // What it is, as far as the player cares.
  const auto* good = entry_for(r, 1, 1);
  EXPECT_EQ(good->info.jpeg.width, 64);
  EXPECT_FALSE(good->info.jpeg.progressive);
  EXPECT_EQ(good->info.jpeg.colour, "YCbCr 4:2:0");
  EXPECT_TRUE(entry_for(r, 1, 13)->info.jpeg.progressive);
  EXPECT_EQ(entry_for(r, 1, 14)->info.jpeg.colour, "YCCK");
  const auto& c = entry_for(r, 1, 2)->info.clip;
  EXPECT_EQ(c.codec, "H.264");
  EXPECT_EQ(c.width, 64);
  EXPECT_EQ(c.height, 36);
  EXPECT_DOUBLE_EQ(c.fps, 50);
  EXPECT_TRUE(c.rate_from_stream);
  EXPECT_EQ(c.frames, 48);
  EXPECT_DOUBLE_EQ(c.duration, 48 / 50.0);
  EXPECT_TRUE(c.seamless);
  const auto& hevc = entry_for(r, 1, 18)->info.clip;
  EXPECT_EQ(hevc.codec, "HEVC");
  EXPECT_EQ(hevc.profile, "Main");
  EXPECT_GT(hevc.level, 0);
  EXPECT_EQ(hevc.frames, 48);
  EXPECT_DOUBLE_EQ(hevc.fps, 50);
  EXPECT_TRUE(hevc.seamless) << hevc.loop_note;
  EXPECT_EQ(entry_for(r, 1, 4)->info.format.find("mp4") != std::string::npos, true);
  EXPECT_EQ(entry_for(r, 1, 4)->info.video_codec, "h264");
  for (const auto& p : r.problems)
    if (p.kind == vt::media::ProblemKind::Shadowed) {
      EXPECT_NE(p.player.find("plays \"" + rows_[8].name), std::string::npos) << p.player;
    }
}

TEST_F(MediaCheck, FixedPicturesFoldersAndOverlays) {
  // Overlays: the right size passes, the wrong size, a wrong type and a non-PNG do not.
  png(show_.host("/vistrane/png/001_ok.png"), 1920, 1080, {0, 200, 0, 255});
  png(show_.host("/vistrane/png/002_small.png"), 320, 180, {0, 200, 0, 255});
  png(show_.host("/vistrane/png/003_logo.gif"), 1920, 1080, {0, 200, 0, 255});
  jpeg(show_.host("/vistrane/png/004_photo.jpg"), colour(4));  // passes the 'p' test, libpng refuses it
  png(show_.host("/vistrane/png/005_opaque.png"), 1920, 1080, {0, 200, 0, 255}, vt::media::PngKind::Rgb);
  png(show_.host("/vistrane/png/006_alpha.png"), 1920, 1080, {0, 200, 0, 128});
  fs::create_directories(show_.host("/vistrane/vistrane256"));
  fs::create_directories(show_.host("/vistrane/vistrane07"));
  fs::create_directories(show_.host("/vistrane/vistrane000"));
  fs::remove(show_.root() + "/image/file_error.jpg");
  fs::remove(show_.root() + "/image/png/000_blank.png");

  const vt::media::Report r = check();
  std::multiset<std::string> kinds;
  std::map<int, std::string> overlay_problem;
  for (const auto& p : r.problems) {
    if (p.folder == 1) continue;
    kinds.insert(word(p.kind));
    if (p.folder < 0 && p.number >= 0) overlay_problem[p.number] = word(p.kind);
  }
  EXPECT_EQ(kinds.count("folder-out-of-range"), 3u);
  EXPECT_EQ(kinds.count("missing-error-picture"), 1u);
  EXPECT_EQ(kinds.count("missing-blank"), 1u);
  // Without its blank picture the overlay's pixel type is unknown: no type verdict.
  EXPECT_EQ((std::map<int, std::string>{{2, "png-size"}, {3, "not-playable-type"}, {4, "not-png"}}), overlay_problem);
  for (const auto& e : r.entries)
    if (e.area == vt::media::Area::Overlay && e.number >= 1 && e.number <= 6) {
      EXPECT_EQ(e.shows, e.number == 1 || e.number >= 5 ? Shows::Picture : Shows::ErrorPicture) << e.number;
    }

  // An opaque blank picture: an overlay with transparency cannot be shown, an opaque one can.
  png(show_.root() + "/image/png/000_blank.png", 1920, 1080, {0, 0, 0, 255}, vt::media::PngKind::Rgb);
  std::map<int, std::string> typed;
  for (const auto& p : check().problems)
    if (p.folder < 0 && p.number >= 5) typed[p.number] = word(p.kind);
  EXPECT_EQ((std::map<int, std::string>{{6, "png-type"}}), typed);
}

// A photo's EXIF block is read within its own lengths: damaged or odd ones read as upright.
TEST(MediaCheckExif, OrientationIsReadWithinTheBlocksBounds) {
  vt::test::TempDir dir;
  jpeg(dir / "plain.jpg", colour(1));
  std::ifstream f(dir / "plain.jpg", std::ios::binary);
  const std::string photo = vt::media::jpeg_with_exif_orientation(
      std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), 6);
  // The block from the file's start: FF D8, FF E1, length (4-5), "Exif\0\0" (6-11), the 26-byte
  // TIFF block: header (12-19: byte order, 42, IFD0 offset), entry count (20-21), the entry
  // (22-33), next IFD (34-37).
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // (offset, value) written over the photo
    int orientation;
  };
  const Case cases[] = {
      {"as a camera writes it", {}, 6},
      {"little-endian",
       {{12, 'I'},
        {13, 'I'},
        {14, 42},
        {15, 0},
        {16, 8},
        {19, 0},
        {20, 1},
        {21, 0},
        {22, 0x12},
        {23, 0x01},
        {24, 3},
        {25, 0},
        {26, 1},
        {29, 0},
        {30, 8},
        {31, 0}},
       8},
      {"IFD0 beyond the block", {{16, 0x7f}, {17, 0xff}, {18, 0xff}, {19, 0xff}}, 1},
      {"more entries than the block holds", {{20, 0xff}, {21, 0xff}}, 6},
      {"IFD0 at the block's last byte", {{16, 0}, {17, 0}, {18, 0}, {19, 25}}, 1},
      {"no such orientation", {{31, 9}}, 1},
      {"a LONG, not a SHORT", {{25, 4}}, 1},
      {"not a TIFF block", {{14, 0}, {15, 43}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = photo;
    for (auto [at, v] : c.bytes) bytes[at] = char(v);
    write_bytes(dir / "p.jpg", bytes);
    const vt::media::FileInfo info = vt::media::inspect_file(dir / "p.jpg", 320, 180);
    EXPECT_EQ(info.jpeg.width, 64) << info.error;
    EXPECT_EQ(info.jpeg.orientation, c.orientation);
  }
}

TEST(MediaCheckTool, ExitStatusAndJson) {
  vt::test::TempDir dir;
  vt::media::ShowOptions o;
  o.internal_stills = 2, o.usb_folders = 1, o.stills_per_folder = 1, o.clips_per_folder = 1, o.usb_overlays = 1;
  o.full_size_stills = false, o.clip_width = 64, o.clip_height = 36, o.clip_frames = 30;
  std::string error;
  ASSERT_TRUE(vt::media::make_show(dir.path(), o, &error)) << error;
  const std::string tool = vt::test::build_program_command(VT_MEDIA_TOOL);
  const std::string args = " check --root " + dir.path() + "/root --usb " + dir.path() + "/usb";
  int st = -1;
  std::string out = run(tool + args, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("clean: no problems found"), std::string::npos) << out;

  jpeg(dir.path() + "/usb/vistrane001/002_also.jpg", colour(2));
  write_bytes(dir.path() + "/usb/vistrane001/001_again.mov", "");
  out = run(tool + args + " --json", &st);
  EXPECT_EQ(st, 1);
  const auto doc = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  EXPECT_FALSE(doc["clean"].get<bool>());
  ASSERT_EQ(doc["problems"].size(), 2u) << out;
  for (const auto& p : doc["problems"]) {
    EXPECT_EQ(p["kind"], "shadowed");
    EXPECT_EQ(p["folder"], 1);
  }
  bool clip = false;
  for (const auto& e : doc["entries"])
    if (e["kind"] == "clip") {
      clip = true;
      EXPECT_EQ(e["clip"]["frames"], 30);
      EXPECT_EQ(e["clip"]["seamless_loop"], true);
    }
  EXPECT_TRUE(clip);
  // The 720 variant: its own internal folder and overlay folder, the mode's display size.
  const auto v720 = nlohmann::json::parse(run(tool + args + " --resolution 4 --json", &st), nullptr, false);
  ASSERT_FALSE(v720.is_discarded());
  EXPECT_EQ(v720["display"], (nlohmann::json{{"width", 800}, {"height", 600}, {"variant", 720}}));
  int internal = 0, blank = 0;
  for (const auto& e : v720["entries"]) {
    if (e["area"] == "internal") internal += e["path"].get<std::string>().rfind("/image/image720/", 0) == 0 ? 1 : -100;
    if (e["area"] == "overlay" && e["number"] == 0) blank += e["path"] == "/image/png720/000_blank.png";
  }
  EXPECT_EQ(internal, 2);
  EXPECT_EQ(blank, 1);
  run(tool + " check --resolution 9", &st);
  EXPECT_EQ(st, 2);
}

// A 96-picture 320x180 clip at 50 fps whose every picture differs, a keyframe every `keyint`.
static void write_moving_clip(const std::string& path, int keyint) {
  fs::create_directories(fs::path(path).parent_path());
  vt::media::ClipOptions o;
  o.width = 320, o.height = 180, o.frames = 96, o.fps = 50, o.keyint = keyint;
  o.draw = [](int n, vt::media::Picture& pic) {
    for (int y = 0; y < pic.height; ++y)
      for (int x = 0; x < pic.width; ++x) pic.at(x, y)[0] = pic.at(x, y)[3] = uint8_t((x * 5 + y * 3 + n * 13) & 0xff);
  };
  std::string error;
  ASSERT_TRUE(vt::media::write_h264_clip(path, o, &error)) << error;
}

// By default a clip is decoded at its start, in its middle and at its loop point; --deep decodes
// every picture and finds damage between them.
TEST(MediaCheckDeep, EveryPictureDecoded) {
  vt::test::TempDir dir;
  const std::string path = dir.path() + "/usb/vistrane001/001_long.h264";
  ASSERT_NO_FATAL_FAILURE(write_moving_clip(path, 12));
  {
    // Overwritten a fifth of the way in: inside the second keyframe interval of eight.
    std::fstream clip(path, std::ios::in | std::ios::out | std::ios::binary);
    const size_t size = fs::file_size(path);
    std::mt19937 rng(5);
    std::string noise(size / 40, '\0');
    for (char& ch : noise) ch = char(rng() | 0x01);
    clip.seekp(std::streamoff(size / 5));
    clip.write(noise.data(), std::streamsize(noise.size()));
  }
  auto damaged = [&](bool deep) {
    vt::media::CheckOptions c;
    c.usb = dir.path() + "/usb";
    c.internal = false;
    c.deep = deep;
    int n = 0;
    for (const auto& p : vt::media::check_show(c).problems)
      n += p.kind == vt::media::ProblemKind::Damaged && p.number == 1;
    return n;
  };
  EXPECT_EQ(damaged(false), 0);
  EXPECT_EQ(damaged(true), 1);
}

// The end of a clip: by default its last pictures are decoded (after its middle's first ones, their
// references in between concealed), so a cut slice shows; damage between them only --deep finds. A
// cut that leaves only a NAL header ends the clip a picture earlier, cleanly, either way.
TEST(MediaCheckDeep, TheEndOfAClipByDefaultAndDeep) {
  av_log_set_level(AV_LOG_FATAL);  // the damaged clips' concealment notes
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> damage;
    bool seamless_by_default, damaged_by_default, seamless_deep, damaged_deep;
  };
  auto overwrite = [](const std::string& path, double at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string noise(300, '\0');
    std::mt19937 rng(11);
    for (char& ch : noise) ch = char(rng() | 0x01);  // no start codes among them
    f.seekp(std::streamoff(double(fs::file_size(path)) * at));
    f.write(noise.data(), std::streamsize(noise.size()));
  };
  const Case cases[] = {
      {"clean", [](const std::string&) {}, true, false, true, false},
      {"cut in its last slice", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 40); }, false, false,
       false, true},
      {"cut just after its last slice's NAL header",
       [](const std::string& p) {
         std::ifstream f(p, std::ios::binary);
         const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
         fs::resize_file(p, b.rfind(std::string("\0\0\1", 3)) + 4);
       },
       true, false, true, false},
      {"a damaged picture inside its last interval", [&](const std::string& p) { overwrite(p, 0.86); }, true, false,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vt::test::TempDir dir;
    const std::string path = dir.path() + "/usb/vistrane001/001_clip.h264";
    ASSERT_NO_FATAL_FAILURE(write_moving_clip(path, 24));
    c.damage(path);
    for (const bool deep : {false, true}) {
      SCOPED_TRACE(deep ? "deep" : "default");
      vt::media::CheckOptions opt;
      opt.usb = dir.path() + "/usb";
      opt.internal = false;
      opt.deep = deep;
      std::set<std::string> kinds;
      for (const auto& p : vt::media::check_show(opt).problems)
        if (p.number == 1) kinds.insert(word(p.kind));
      EXPECT_EQ(kinds.count("not-seamless") == 0, deep ? c.seamless_deep : c.seamless_by_default);
      EXPECT_EQ(kinds.count("damaged") == 1, deep ? c.damaged_deep : c.damaged_by_default);
    }
  }
}

// The default check counts pictures with a start-code scan and parses only samples; it tells the
// same as parsing every picture.
TEST(MediaCheckDeep, TheSampledReadAgreesWithTheFullOne) {
  vt::test::TempDir dir;
  struct Case {
    const char* codec;
    int b_frames, keyint;
    bool timing;
  };
  const Case cases[] = {{"h264", 0, 0, true}, {"h264", 2, 10, true}, {"hevc", 3, 16, true}, {"h264", 0, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " b " + std::to_string(c.b_frames) + " keyint " + std::to_string(c.keyint));
    vt::media::ClipOptions o;
    o.width = 96, o.height = 64, o.frames = 61, o.fps = 30, o.codec = c.codec, o.b_frames = c.b_frames;
    o.keyint = c.keyint, o.timing_info = c.timing;
    std::string error;
    ASSERT_TRUE(vt::media::write_h264_clip(dir / "c.bin", o, &error)) << error;
    const vt::media::FileInfo fast = vt::media::inspect_file(dir / "c.bin", 320, 180);
    const vt::media::FileInfo full = vt::media::inspect_file(dir / "c.bin", 320, 180, true, true);
    EXPECT_EQ(fast.clip.frames, 61);
    EXPECT_EQ(full.clip.frames, 61);
    EXPECT_EQ(fast.clip.b_frames, c.b_frames > 0);
    EXPECT_EQ(full.clip.b_frames, c.b_frames > 0);
    EXPECT_TRUE(fast.clip.seamless) << fast.clip.loop_note;
    EXPECT_TRUE(full.clip.seamless) << full.clip.loop_note;
    EXPECT_EQ(fast.clip.damage, "");
    EXPECT_EQ(full.clip.damage, "");
  }
}

// What the default check decodes of a clean clip: its first and last pictures, and two from its
// middle's keyframe only when the pictures are small; B pictures at the end (libx264's pyramid, an
// ordinary camera or editor clip) need no fallback to the thorough sampling. The verdict is the
// deep one's.
TEST(MediaCheckCost, ACleanClipIsJudgedFromItsFirstAndLastPictures) {
  vt::test::TempDir dir;
  struct Case {
    const char* what;
    std::string ffmpeg;  // the encoder's arguments, or "" for our own writer
    int decoded;         // access units the default check decodes
  };
  const std::string x264 = " -c:v libx264 -profile:v high -preset veryfast -bf 2 -g 30 -pix_fmt yuv420p -f h264";
  const Case cases[] = {
      {"full HD, B pyramid", " -f lavfi -i testsrc2=s=1920x1080:r=30:d=2" + x264, 2},
      {"small, B pyramid", " -f lavfi -i testsrc2=s=320x180:r=30:d=3" + x264, 4},
      {"small HEVC, B pictures",
       " -f lavfi -i testsrc2=s=320x180:r=30:d=3 -c:v libx265 -x265-params log-level=error:bframes=3:keyint=30 -f hevc",
       4},
      {"our own writer, B pictures", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "clip.bin";
    if (c.ffmpeg.empty()) {
      vt::media::ClipOptions o;
      o.width = 96, o.height = 64, o.frames = 61, o.fps = 30, o.b_frames = 2, o.keyint = 10;
      std::string error;
      ASSERT_TRUE(vt::media::write_h264_clip(path, o, &error)) << error;
    } else {
      int st = -1;
      run("ffmpeg -v error -y" + c.ffmpeg + " '" + path + "' 2>&1", &st);
      ASSERT_EQ(st, 0) << "ffmpeg could not make the clip";
    }
    const vt::media::FileInfo quick = vt::media::inspect_file(path, 1920, 1080);
    const vt::media::FileInfo deep = vt::media::inspect_file(path, 1920, 1080, true, true);
    EXPECT_EQ(quick.clip.decoded, c.decoded);
    EXPECT_TRUE(quick.clip.seamless) << quick.clip.loop_note;
    EXPECT_EQ(quick.clip.damage, "");
    EXPECT_EQ(quick.clip.b_frames, true);
    EXPECT_EQ(quick.clip.frames, deep.clip.frames);
    EXPECT_EQ(quick.clip.seamless, deep.clip.seamless) << deep.clip.loop_note;
    EXPECT_EQ(quick.clip.damage, deep.clip.damage);
  }
}

// Every container or picture format is named with its codecs, and the fix is said, whatever the
// player's decoder takes it for (ffmpeg's muxers, an independent peer, make the samples).
TEST(MediaCheckContainers, NamedWithCodecsAndTheFix) {
  vt::test::TempDir dir;
  const std::string v = " -f lavfi -i testsrc2=s=64x36:r=25:d=0.4", a = " -f lavfi -i sine=d=0.4";
  struct Case {
    const char* name;  // in the stick's folder 1
    std::string args;  // ffmpeg's, before the output
    const char* what;  // the entry's detail
    const char* fix;   // the fix the problem names
  };
  const Case cases[] = {
      {"001_phone.h264", v + a + " -c:v libx264 -profile:v high -c:a aac -f mp4",
       "an MP4 container holding H.264 High and AAC", "convert IN OUT.h264"},
      {"002_camera.h264", v + " -c:v prores_ks -profile:v 3 -f mov", "a MOV container holding ProRes HQ",
       "convert IN OUT.h264"},
      {"003_grade.h264", v + " -c:v libx265 -x265-params log-level=error -f matroska",
       "an MKV container holding HEVC Main", "convert IN OUT.h264"},
      {"004_broadcast.h264", v + a + " -c:v mpeg2video -c:a mp2 -f mpegts",
       "an MPEG-2 TS container holding MPEG-2 Main and MPEG audio", "convert IN OUT.h264"},
      {"005_web.h264", v + a + " -c:v libvpx-vp9 -c:a libopus -f webm",
       "a WebM container holding VP9 Profile 0 and Opus", "convert IN OUT.h264"},
      {"006_anim.jpg", v + " -frames:v 3 -f gif", "a GIF picture", "convert IN OUT.jpg"},
      {"007_scan.jpg", v + " -frames:v 1 -pix_fmt rgb48le -c:v tiff -f image2", "a TIFF picture", "convert IN OUT.jpg"},
      {"008_phone.mov", v + a + " -c:v libx264 -c:a aac -f mp4", "an MP4 container holding H.264 High and AAC",
       "convert IN OUT.h264"},
      {"009_office.h264", v + a + " -c:v wmv2 -c:a wmav2 -f asf", "an ASF container holding WMV 8 and WMA",
       "convert IN OUT.h264"},
  };
  const std::string folder = dir.path() + "/usb/vistrane001/";
  fs::create_directories(folder);
  for (const Case& c : cases) {
    int st = -1;
    run("ffmpeg -v error -y" + c.args + " '" + folder + c.name + "' 2>&1", &st);
    ASSERT_EQ(st, 0) << "ffmpeg could not make " << c.name;
  }
  vt::media::CheckOptions o;
  o.usb = dir.path() + "/usb";
  o.internal = false;
  const vt::media::Report r = vt::media::check_show(o);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const vt::media::Entry* e = entry_for(r, 1, int(i) + 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->detail, c.what);
    int named = 0;
    for (const auto& p : r.problems)
      if (p.number == int(i) + 1) {
        EXPECT_NE(p.message.find(c.what), std::string::npos) << p.message;
        EXPECT_NE(p.message.find(c.fix), std::string::npos) << p.message;
        ++named;
      }
    EXPECT_EQ(named, 1);
  }
}

// A stick checked on its own (no --root) is judged alone, the internal folder said once to be
// left out; names that would forge or hide lines print escaped.
TEST(MediaCheckTool, StickAloneAndEscapedNames) {
  vt::test::TempDir dir;
  vt::media::ShowOptions o;
  o.internal_stills = 1, o.usb_folders = 1, o.stills_per_folder = 1, o.clips_per_folder = 0, o.usb_overlays = 1;
  o.full_size_stills = false;
  std::string error;
  ASSERT_TRUE(vt::media::make_show(dir.path(), o, &error)) << error;
  const std::string tool = vt::test::build_program_command(VT_MEDIA_TOOL) + " check --usb " + dir.path() + "/usb";
  int st = -1;
  std::string out = run(tool, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("clean: no problems found"), std::string::npos) << out;
  size_t said = 0;
  for (size_t at = 0; (at = out.find("internal folder not checked", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << out;
  EXPECT_EQ(out.find("/image"), std::string::npos) << out;

  // A PNG named as a still (a problem), its name hiding the rest and then forging the verdict.
  png(dir.path() + "/usb/vistrane001/009_\x1b[8m\nclean: no problems found\x1b[2J.jpg", 64, 36, {1, 2, 3, 255});
  out = run(tool, &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\nclean:"), std::string::npos) << out;
  EXPECT_NE(out.find("009_\\x1b[8m\\nclean: no problems found\\x1b[2J.jpg"), std::string::npos) << out;

  // A byte that is no JPEG: the tool's own lines say so, and no decoder's log gets between them.
  write_bytes(dir.path() + "/usb/vistrane001/010_byte.jpg", "x");
  out = run(tool + " 2>&1", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("010_byte.jpg"), std::string::npos) << out;
  EXPECT_EQ(out.find(" @ 0x"), std::string::npos) << out;
}

// The player on the emulated board, cue by cue: each number shows what check said it would.
TEST_F(MediaCheck, VerdictsAgreeWithThePlayer) {
  // Overlays: the right one, the wrong size, a wrong name, a photo passing the name test.
  png(show_.host("/vistrane/png/001_green.png"), 1920, 1080, {0, 200, 0, 255});
  png(show_.host("/vistrane/png/002_small.png"), 320, 180, {0, 200, 0, 255});
  png(show_.host("/vistrane/png/003_logo.gif"), 1920, 1080, {0, 200, 0, 255});
  jpeg(show_.host("/vistrane/png/004_photo.jpg"), colour(4));
  const vt::media::Report r = check();
  // A known picture before every cue, so "nothing" can be told from the previous picture.
  jpeg(show_.host("/vistrane/vistrane002/001_marker.jpg"), {250, 250, 0});
  auto p = show_.start();
  ASSERT_TRUE(p);
  vt::e2e::NoSanitizerReport clean(*p);
  int quoted_lines = 0;
  for (const Row& row : rows_) {
    if (!row.player) continue;
    SCOPED_TRACE("number " + std::to_string(row.number) + " " + row.name);
    vt::e2e::Console c;
    c.folder = 2, c.file = 1;
    ASSERT_TRUE(vt::e2e::send(*p, c));
    std::string seen;
    ASSERT_TRUE(vt::e2e::wait_screen(*p, {250, 250, 0}, &seen)) << seen;
    const size_t mark = p->mark();
    c.folder = 1, c.file = uint8_t(row.number);
    ASSERT_TRUE(vt::e2e::send(*p, c));
    const vt::media::Entry* e = entry_for(r, 1, row.number);
    const Shows shows = e != nullptr ? e->shows : Shows::ErrorPicture;
    ASSERT_TRUE(p->wait_line("The filename is: ", 20s, mark)) << p->transcript();
    // The line check says the player prints, it prints (a clip's slot letter is whichever it got).
    for (const auto& pr : r.problems) {
      const size_t q = pr.player.find("prints \"");
      if (pr.folder != 1 || pr.number != row.number || q == std::string::npos ||
          pr.kind == vt::media::ProblemKind::Shadowed)
        continue;
      const std::string quoted = pr.player.substr(q + 8, pr.player.find('"', q + 8) - q - 8);
      std::string re;
      for (char ch : quoted)
        re += std::isalnum(static_cast<unsigned char>(ch)) || ch == ' ' ? std::string(1, ch) : std::string("\\") + ch;
      re = std::regex_replace(re, std::regex("^video a "), "video [abc] ");
      EXPECT_TRUE(p->wait_regex(re, 20s, mark)) << quoted << "\n" << p->transcript();
      ++quoted_lines;
    }
    if (shows == Shows::Picture || shows == Shows::BrokenPictures) {  // a plain colour survives the breaks
      EXPECT_TRUE(vt::e2e::wait_screen(*p, row.picture, &seen)) << seen;
    } else if (shows == Shows::DamagedPicture) {  // something of it, not the marker left on screen
      EXPECT_TRUE(vt::test::wait_until([&] {
        auto s = p->snapshot();
        return s && !vt::e2e::near(*s, {250, 250, 0});
      }));
    } else if (shows == Shows::ErrorPicture || shows == Shows::FallbackPicture) {
      EXPECT_TRUE(vt::e2e::wait_screen(*p, vt::e2e::kErrorColour, &seen)) << seen;
    } else if (shows == Shows::Black) {
      EXPECT_TRUE(vt::e2e::wait_screen(*p, vt::e2e::kBlack, &seen)) << seen;
    } else {
      ASSERT_EQ(shows, Shows::PreviousPicture);
      // The clip's player has read the whole file (or given up on it) and the marker is still there.
      ASSERT_TRUE(p->wait_regex("test for EOF|file open failure", 20s, mark)) << p->transcript();
      auto s = p->snapshot();
      ASSERT_TRUE(s);
      EXPECT_TRUE(vt::e2e::near(*s, {250, 250, 0})) << vt::e2e::describe(*s);
    }
  }

  // invalid type (3, 4, 5, 11), file not found (7), open failure (8), larger than 64 MiB (23)
  EXPECT_GE(quoted_lines, 7);

  // Over a black screen, fully opaque: the overlay's own colour in the middle, or the red cross
  // of the overlay error picture.
  vt::e2e::Console c;
  ASSERT_TRUE(vt::e2e::send(*p, c));
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE("overlay " + std::to_string(n));
    const vt::media::Entry* e = nullptr;
    for (const auto& en : r.entries)
      if (en.area == vt::media::Area::Overlay && en.number == n) e = &en;
    ASSERT_NE(e, nullptr);
    const Rgb want = e->shows == Shows::Picture ? Rgb{0, 200, 0} : Rgb{255, 0, 0};
    c.png = uint8_t(n), c.png_alpha = 255;
    ASSERT_TRUE(vt::e2e::send(*p, c));
    vt::test::Screen last;
    const bool shown = vt::test::wait_until([&] {
      auto s = p->snapshot();
      if (!s) return false;
      last = *s;
      const auto px = last.at(last.width / 2, last.height / 2);
      return std::abs(px[0] - want.r) < 40 && std::abs(px[1] - want.g) < 40 && std::abs(px[2] - want.b) < 40;
    });
    EXPECT_TRUE(shown) << vt::media::word(e->shows) << ", screen " << vt::e2e::describe(last);
    // Back to the blank overlay between numbers, so each number is a fresh load.
    c.png = 0;
    ASSERT_TRUE(vt::e2e::send(*p, c));
    ASSERT_TRUE(vt::e2e::wait_screen(*p, vt::e2e::kBlack));
  }
}

}  // namespace
