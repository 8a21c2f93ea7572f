// The frame decoder: checksum, channel map, control byte, percent conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "defines.h"
#include "spi.h"

namespace {

// A snapshot of the decoder's output globals. current() and the kCases rows fill it by position,
// so the field order must match in all three places; a swap of two int fields would compile and
// compare the wrong channels.
struct Values {
  int dimmer, source, select;
  unsigned time;
  int r, g, b, a;
  int color, play, freeze, devamp, sn;
  int png, png_alpha, led;
};

// Reads the globals without a lock, which works because the tests call SPI_update() on their own
// thread.
Values current() {
  return {dimmer,     image_source, image_select, time_val,    color_r, color_g,    color_b,   color_a,
          color_flag, play_flag,    freeze_flag,  devamp_flag, sn_flag, png_select, png_alpha, led_flag};
}

// Turning a snapshot into text lets one comparison cover all the fields and print both states with
// their names when they differ.
std::string str(const Values& v) {
  char b[256];
  snprintf(b, sizeof b,
           "dimmer %d folder %d file %d time %u rgba %d,%d,%d,%d flags c%d p%d f%d d%d sn%d png %d/%d led %d", v.dimmer,
           v.source, v.select, v.time, v.r, v.g, v.b, v.a, v.color, v.play, v.freeze, v.devamp, v.sn, v.png,
           v.png_alpha, v.led);
  return b;
}

// Puts a frame into spiresp with bytes set as given and the checksum made right.
void load(const std::vector<std::pair<int, uint8_t>>& bytes) {
  // Clearing first keeps bytes of the previous frame out. A channel that is not listed is
  // therefore 0, and for byte 0 that means dimmer 255.
  memset(spiresp, 0, sizeof spiresp);
  for (auto [i, v] : bytes) spiresp[i] = v;
  // The checksum is the sum of bytes 0 to 15 modulo 256. Three bytes of 255 add up to 765, which
  // leaves 253 for byte 16.
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + spiresp[i]);
  spiresp[16] = sum;
}

// One frame, the two mode switches it is decoded under and the state expected afterwards. Byte 0
// is inverted, so 200 gives dimmer 55, and the fade time takes byte 3 as its high byte: 0x01 and
// 0x2C give 256 + 44 = 300.
struct Case {
  const char* name;
  std::vector<std::pair<int, uint8_t>> bytes;
  int orv;        // ORV_flag
  int convert;    // DMXconvert_flag
  Values expect;  // devamp -1: must keep the value it had before the frame
};

// Byte 0 = 255 (dimmer 0) unless a case is about the dimmer.
const std::vector<Case> kCases = {
    {"dimmer full", {{0, 255}}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"dimmer black", {{0, 0}}, 0, 0, {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"channel map and fade time 300",
     {{0, 200},
      {1, 3},
      {2, 7},
      {3, 0x01},
      {4, 0x2C},
      {5, 10},
      {6, 20},
      {7, 30},
      {8, 40},
      {10, 9},
      {11, 77},
      {12, 1},
      {13, 2},
      {14, 3},
      {15, 5}},
     0,
     0,
     {55, 3, 7, 300, 10, 20, 30, 40, 0, 0, 0, -1, 0, 9, 77, 5}},
    {"fade time 65535", {{0, 255}, {3, 255}, {4, 255}}, 0, 0, {0, 0, 0, 65535, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"unused bytes 12-14 have no effect",
     {{0, 255}, {12, 255}, {13, 128}, {14, 64}},
     1,
     1,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // Control byte, with devamp decoded.
    {"control 64", {{0, 255}, {9, 64}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    {"control 128", {{0, 255}, {9, 128}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    {"control 129", {{0, 255}, {9, 129}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
    {"control 130", {{0, 255}, {9, 130}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    {"control 140", {{0, 255}, {9, 140}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
    {"control 153", {{0, 255}, {9, 153}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    {"control 191", {{0, 255}, {9, 191}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
    {"control 192", {{0, 255}, {9, 192}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
    {"control 193", {{0, 255}, {9, 193}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0}},
    {"control 194", {{0, 255}, {9, 194}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
    {"control 204", {{0, 255}, {9, 204}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
    {"control 217", {{0, 255}, {9, 217}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    {"control 255", {{0, 255}, {9, 255}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
    {"control 65 sets nothing", {{0, 255}, {9, 65}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"control 254 sets nothing", {{0, 255}, {9, 254}}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // Without ORV the devamp values decode like any other value and devamp_flag keeps its value.
    {"control 194 without ORV", {{0, 255}, {9, 194}}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0}},
    {"control 130 without ORV", {{0, 255}, {9, 130}}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"control 193 without ORV", {{0, 255}, {9, 193}}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0, 0, 0}},
    // Percent mode.
    {"percent 100% folder, 5% file",
     {{0, 255}, {1, 255}, {2, 13}},
     0,
     1,
     {0, 0, 205, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"percent 99% folder, 5% file",
     {{0, 255}, {1, 253}, {2, 13}},
     0,
     1,
     {0, 0, 105, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"percent 99% (252) folder, 5% file",
     {{0, 255}, {1, 252}, {2, 13}},
     0,
     1,
     {0, 0, 105, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"percent 100% folder, file 0",
     {{0, 255}, {1, 255}, {2, 0}},
     0,
     1,
     {0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"percent 100% folder, 56% file wraps to 0",
     {{0, 255}, {1, 255}, {2, 143}},
     0,
     1,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0}},
    {"percent folder 50%, file 100%, png 50%",
     {{0, 255}, {1, 128}, {2, 255}, {10, 128}},
     0,
     1,
     {0, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 50, 0, 0}},
    {"percent leaves the other channels",
     {{0, 255}, {3, 1}, {4, 2}, {5, 255}, {11, 255}, {15, 255}},
     0,
     1,
     {0, 0, 0, 258, 255, 0, 0, 0, 0, 0, 0, -1, 0, 0, 255, 255}},
    {"no percent: 99 and 100 pass",
     {{0, 255}, {1, 99}, {2, 100}, {10, 99}},
     0,
     0,
     {0, 99, 100, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 99, 0, 0}},
    {"no percent: 100 and 13 pass",
     {{0, 255}, {1, 100}, {2, 13}, {10, 100}},
     0,
     0,
     {0, 100, 13, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 100, 0, 0}},
};

// In percent mode 255 becomes 100 and 13 becomes 5. A folder of 99 or 100 with a nonzero file
// selects folder 0 and adds 100 or 200 to the file: 99 with 5 gives 105, 100 with 5 gives 205, and
// 100 with 56 gives 256, which wraps to 0. With file 0 the folder stays 100.
TEST(Decode, EveryChannelControlValueAndPercentCase) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The switches are globals that keep their value between frames, so each case sets both before
    // decoding.
    ORV_flag = static_cast<uint8_t>(c.orv);
    DMXconvert_flag = static_cast<uint8_t>(c.convert);
    // A value that no frame writes, so a kept devamp_flag shows.
    devamp_flag = 7;
    load(c.bytes);
    SPI_update();
    Values want = c.expect;
    // Swaps the -1 marker for the preset 7, so such a case passes only if the frame left
    // devamp_flag alone.
    if (want.devamp == -1) want.devamp = 7;
    EXPECT_EQ(str(current()), str(want));
  }
  // Other tests in the same process share these switches, so they go back to 0.
  ORV_flag = 0;
  DMXconvert_flag = 0;
}

TEST(Decode, BadChecksumChangesNothingAndIsCounted) {
  ORV_flag = 1;
  DMXconvert_flag = 0;
  // Gives folder, file, flags and LED nonzero values first, so that a rejected frame which cleared
  // them would be noticed.
  load({{0, 255}, {1, 4}, {2, 9}, {9, 193}, {15, 1}});
  SPI_update();
  Values before = current();

  load({{0, 0}, {1, 8}, {2, 1}, {3, 5}, {9, 255}, {10, 3}, {15, 0}});
  // The bytes add up to 272, so load() stored 16; one more makes it 17 and the frame must be
  // refused.
  spiresp[16] = static_cast<uint8_t>(spiresp[16] + 1);
  testing::internal::CaptureStdout();
  SPI_update();
  std::string out = testing::internal::GetCapturedStdout();
  // The good count depends on the frames other cases of this process decoded.
  std::smatch m;
  // The pattern has to match the whole output. It expects a bad total of exactly 1, so this must
  // be the first bad frame the process decodes; the good total is captured for the later checks.
  ASSERT_TRUE(std::regex_match(out, m, std::regex("Bad check sum on SPI\\.  Total bad = 1  Total good = (\\d+)\n")))
      << out;
  int good = std::stoi(m[1]);
  // The good frame at the start of this test has been counted already, so the total is at least 1.
  EXPECT_GE(good, 1);
  EXPECT_EQ(str(current()), str(before));

  // A checksum that is the sum before the modulo is still wrong.
  load({{0, 200}, {1, 200}});
  // The bytes add up to 400, which leaves 144, so a checksum of 0 does not match.
  spiresp[16] = 0;
  testing::internal::CaptureStdout();
  SPI_update();
  // Only the bad total moves; a refused frame leaves the good total as it was.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Bad check sum on SPI.  Total bad = 2  Total good = " + std::to_string(good) + "\n");
  EXPECT_EQ(str(current()), str(before));

  // The next good frame is accepted; the sum wraps modulo 256.
  load({{0, 200}, {1, 200}, {2, 7}});
  // Checks load() itself before relying on it: 407 - 256 = 151.
  ASSERT_EQ(spiresp[16], static_cast<uint8_t>(407 % 256));
  testing::internal::CaptureStdout();
  SPI_update();
  // An accepted frame prints nothing, so its effect on the good total only shows in the message
  // for the next bad one.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(image_source, 200);
  EXPECT_EQ(image_select, 7);
  EXPECT_EQ(dimmer, 55);

  // Flipping every bit always gives a different byte, here 104 for 151. The other bytes still hold
  // the accepted frame, since percent mode is off and nothing rewrote them.
  spiresp[16] ^= 0xFF;
  testing::internal::CaptureStdout();
  SPI_update();
  // The good total has grown by one for the single frame accepted since it was captured.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Bad check sum on SPI.  Total bad = 3  Total good = " + std::to_string(good + 1) + "\n");
  ORV_flag = 0;
}

TEST(Decode, PercentModeRewritesTheFrameInPlace) {
  DMXconvert_flag = 1;
  // As percentages the bytes are folder 100, file 5 and PNG 50, and the folder and file then
  // combine to 0 and 205.
  load({{1, 255}, {2, 13}, {10, 128}});
  SPI_update();
  // The results replace the raw channel values in spiresp, so code that needs the received bytes
  // has to read them before SPI_update() runs.
  EXPECT_EQ(spiresp[1], 0);
  EXPECT_EQ(spiresp[2], 205);
  EXPECT_EQ(spiresp[10], 50);
  DMXconvert_flag = 0;
}

}  // namespace
