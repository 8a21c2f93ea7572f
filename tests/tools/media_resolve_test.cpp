// The player's number-to-entry rules and kind tests, shared by the cue loop, the PNG loader and
// the media tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media_resolve.h"
#include "overlay_variant.h"

namespace mr = media_resolve;

namespace {

// Each path goes through both tests, which read single letters of the extension in either case: a
// j makes a still, else an h makes a clip, and a p alone decides the PNG test. So "mp4" is no cue
// but passes as PNG, and "html" counts as a clip.
TEST(MediaResolve, KindTestsLookOnlyAfterTheLastDot) {
  struct Case {
    const char* path;
    mr::CueKind cue;
    bool png;
  };
  const Case cases[] = {
      {"/image/001.JPG", mr::CueKind::Still, true},   // "JPG" holds a P
      {"/image/001.jpeg", mr::CueKind::Still, true},  // "jpeg" holds a p: the PNG test passes it
      {"/image/001.h264", mr::CueKind::Clip, false},
      {"/image/001.jh", mr::CueKind::Still, false},  // j is tested first
      {"/image/001.html", mr::CueKind::Clip, false},
      {"/image/001.HEVC", mr::CueKind::Clip, false},
      {"/image/001.mp4", mr::CueKind::Invalid, true},
      {"/image/001.png", mr::CueKind::Invalid, true},
      {"/image/001", mr::CueKind::Invalid, false},
      {"/image/001.", mr::CueKind::Invalid, false},
      {"/vistrane/vistrane001/001_a.jpg.mov", mr::CueKind::Invalid, false},
      {"/x.jpg/001", mr::CueKind::Still, true},  // the "extension" is whatever follows the last dot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mr::cue_kind(c.path), c.cue);
    EXPECT_EQ(mr::png_kind(c.path), c.png);
  }
}

TEST(MediaResolve, FirstListedMatchWinsAndTooLongNamesAreSkipped) {
  // The folder length counts because folder, name and the closing NUL must share one buffer of
  // kPathSize. This folder takes 22 characters.
  const size_t dir_len = std::string("/vistrane/vistrane001/").size();
  const std::string longest(mr::kPathSize - 1 - dir_len, 'x');  // fits exactly: 254 characters
  // Three digits plus kPathSize - 22 - 3 fillers make 255 characters, one more than fits.
  const std::string too_long = "007" + std::string(mr::kPathSize - dir_len - 3, 'y');
  struct Case {
    const char* label;
    std::vector<std::string> listing;
    const char* digits;
    const char* winner;  // null: none
    int skipped;
  };
  // Replacing the first three fillers keeps the length at 254. The string must outlive the table,
  // whose winner field points into it.
  const std::string fits = "007" + longest.substr(3);
  const Case cases[] = {
      {"first of two", {".", "..", "007_b.jpg", "007_a.jpg"}, "007", "007_b.jpg", 0},
      {"fourth digit allowed", {"0071.h264"}, "007", "0071.h264", 0},
      {"sub-folder names count", {"006", "007dir"}, "007", "007dir", 0},
      {"no match", {"7.jpg", "07.jpg", "008.jpg"}, "007", nullptr, 0},
      {"too long skipped, scan goes on", {too_long, "007.jpg"}, "007", "007.jpg", 1},
      {"longest that fits", {fits}, "007", fits.c_str(), 0},
      {"empty listing", {}, "001", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t i = 0;
    int skipped = 0;
    // The first callback hands out one name per call and null at the end, as a folder reader
    // would. The second is told of names that match but are too long.
    const char* got =
        mr::first_match([&]() -> const char* { return i < c.listing.size() ? c.listing[i++].c_str() : nullptr; },
                        c.digits, dir_len, [&](const char*) { ++skipped; });
    if (c.winner == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.winner);
      // `i` counts the names read, so it must be the winner's index plus one: "007_b.jpg" at index
      // 2 means three reads.
      EXPECT_EQ(i, size_t(std::find(c.listing.begin(), c.listing.end(), c.winner) - c.listing.begin()) + 1)
          << "reading stops at the winner";
    }
    EXPECT_EQ(skipped, c.skipped);
  }
  // The same two names straight through the single-entry test, which tells "too long" apart from
  // "no match".
  EXPECT_EQ(mr::match_entry(too_long.c_str(), "007", dir_len), mr::EntryMatch::TooLong);
  EXPECT_EQ(mr::match_entry(fits.c_str(), "007", dir_len), mr::EntryMatch::Match);
}

TEST(MediaResolve, FoldersAndPicturesPerVariant) {
  char open[mr::kPathSize], dirname[mr::kPathSize];
  struct Case {
    mr::Variant v;
    uint8_t source;
    const char* open;
    const char* dirname;
  };
  // The variant changes the folder for source 0 alone; other sources give a three-digit folder
  // that is the same for both.
  const Case cases[] = {
      {mr::Variant::V1080, 0, "/image", "/image/"},
      {mr::Variant::V720, 0, "/image/image720", "/image/image720/"},
      {mr::Variant::V1080, 7, "/vistrane/vistrane007", "/vistrane/vistrane007/"},
      {mr::Variant::V720, 255, "/vistrane/vistrane255", "/vistrane/vistrane255/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    // One call fills both buffers: the folder to open, and the same with a closing slash for
    // putting a file name behind it.
    mr::cue_folder(c.v, c.source, open, dirname);
    EXPECT_STREQ(open, c.open);
    EXPECT_STREQ(dirname, c.dirname);
  }
  for (auto [select, folder] : std::vector<std::pair<int, const char*>>{
           {0, "/image/png"}, {1, "/vistrane/png"}, {200, "/vistrane/png"}, {201, "/image/png"}, {255, "/image/png"}}) {
    EXPECT_STREQ(mr::png_folder(mr::Variant::V1080, uint8_t(select)), folder) << select;
  }
  // The limit between 200 and 201 holds for this variant too, but its internal pictures have a
  // folder of their own.
  EXPECT_STREQ(mr::png_folder(mr::Variant::V720, 201), "/image/png720");
  EXPECT_STREQ(mr::png_folder(mr::Variant::V720, 200), "/vistrane/png");

  // The overlay set-up and loader use the same pictures and size.
  for (auto [v, ov] :
       {std::pair{mr::Variant::V1080, OverlayVariant::V1080}, std::pair{mr::Variant::V720, OverlayVariant::V720}}) {
    // The two tables are separate definitions of the same values, so a change to one must be made
    // in the other.
    const mr::VariantPaths& p = mr::variant_paths(v);
    const OverlayConstants& k = overlay_constants(ov);
    EXPECT_STREQ(p.png_folder, k.png_folder);
    EXPECT_STREQ(p.png_error, k.error_png);
    EXPECT_STREQ(p.png_blank, k.blank_png);
    EXPECT_EQ(p.png_width, k.png_width);
    EXPECT_EQ(p.png_height, k.png_height);
  }
}

}  // namespace
