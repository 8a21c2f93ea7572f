// Identify and test pictures on the composed screen, above a show that must come back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dispmanx/dispmanx.h"
#include "showcard/font.h"
#include "showcard/identify.h"
#include "showcard/pictures.h"

namespace {

using namespace std::chrono_literals;
using vt::dispmanx::Screen;

constexpr int W = 320, H = 180;

uint32_t rgb(const Screen& s, int x, int y) { return uint32_t(s.r(x, y)) << 16 | uint32_t(s.g(x, y)) << 8 | s.b(x, y); }

// A show: a red picture at the player's first layer and its dimmer (layer 65535) half closed.
class Showcard : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::showcard::reset_for_test();
    vt::dispmanx::reset_for_test();
    vt::dispmanx::set_mode(W, H);
    display_ = vc_dispmanx_display_open(0);
    auto update = vc_dispmanx_update_start(0);
    picture_ = add(update, 5, 0xFF2010, 255);
    dimmer_ = add(update, 65535, 0x000000, 128);
    vc_dispmanx_update_submit_sync(update);
    show_ = vt::dispmanx::capture();
  }
  void TearDown() override {
    vt::showcard::reset_for_test();
    vt::dispmanx::reset_for_test();
  }
  DISPMANX_ELEMENT_HANDLE_T add(DISPMANX_UPDATE_HANDLE_T update, int32_t layer, uint32_t colour, uint32_t opacity) {
    std::vector<uint32_t> px(size_t(W) * H, colour);
    uint32_t unused = 0;
    auto res = vc_dispmanx_resource_create(VC_IMAGE_XRGB8888, W, H, &unused);
    VC_RECT_T rect{0, 0, W, H}, src{0, 0, W << 16, H << 16};
    vc_dispmanx_resource_write_data(res, VC_IMAGE_XRGB8888, W * 4, px.data(), &rect);
    VC_DISPMANX_ALPHA_T alpha{DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, opacity, 0};
    return vc_dispmanx_element_add(update, display_, layer, &rect, res, &src, DISPMANX_PROTECTION_NONE, &alpha, nullptr,
                                   DISPMANX_NO_ROTATE);
  }
  static Screen applied() {
    EXPECT_TRUE(vt::showcard::wait_applied(std::chrono::steady_clock::now() + 30s));
    return vt::dispmanx::capture();
  }

  DISPMANX_DISPLAY_HANDLE_T display_ = 0;
  DISPMANX_ELEMENT_HANDLE_T picture_ = 0, dimmer_ = 0;
  Screen show_;
};

struct Pixel {
  int x, y;
  uint32_t rgb;
};

// Each test picture's known pixels, exact: nothing of the show or its dimmer shows through.
TEST_F(Showcard, TestPicturesShowTheirKnownPixelsAndLeaveTheShowAsItWas) {
  const std::vector<std::pair<std::string, std::vector<Pixel>>> cases = {
      {"bars",
       {{20, 90, 0xFFFFFF},
        {60, 10, 0xFFFF00},
        {100, 170, 0x00FFFF},
        {140, 90, 0x00FF00},
        {180, 90, 0xFF00FF},
        {220, 90, 0xFF0000},
        {260, 90, 0x0000FF},
        {300, 90, 0x000000},
        {39, 0, 0xFFFFFF},
        {40, 0, 0xFFFF00},
        {319, 179, 0x000000}}},
      {"ramp", {{0, 0, 0x000000}, {319, 179, 0xFFFFFF}, {160, 90, 0x7F7F7F}, {64, 5, 0x333333}}},
      {"grid",
       {{160, 90, vt::showcard::kCrossColour},
        {160, 3, vt::showcard::kCrossColour},
        {3, 90, vt::showcard::kCrossColour},
        {0, 0, 0xFFFFFF},
        {319, 179, 0xFFFFFF},
        {20, 10, vt::showcard::kGridColour},
        {10, 20, vt::showcard::kGridColour},
        {10, 10, 0x000000}}},
  };
  for (const auto& [name, pixels] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vt::showcard::show_test_picture(name).ok());
    const Screen s = applied();
    EXPECT_EQ(vt::showcard::current_test_picture(), name);
    for (const auto& p : pixels) EXPECT_EQ(rgb(s, p.x, p.y), p.rgb) << p.x << "," << p.y;
  }
  // The grid writes the output's size below the centre: white text in the black band there.
  const Screen grid = vt::dispmanx::capture();
  int white = 0;
  for (int y = H / 2 + H / 9; y < H * 3 / 4 + 10; ++y)
    for (int x = W / 4; x < W * 3 / 4; ++x) white += rgb(grid, x, y) == 0xFFFFFF;
  EXPECT_GT(white, 30) << "no size written";

  vt::showcard::hide_test_picture();
  EXPECT_EQ(applied().rgb, show_.rgb) << "the show comes back byte for byte";
  EXPECT_EQ(vt::showcard::current_test_picture(), "");
  EXPECT_EQ(vt::dispmanx::element_count(), 2) << "nothing of ours left behind";
  EXPECT_EQ(vt::dispmanx::resource_count(), 2);
}

TEST_F(Showcard, UnknownTestPictureNamesTheKnownOnesAndChangesNothing) {
  ASSERT_TRUE(vt::showcard::show_test_picture("bars").ok());
  const Screen bars = applied();
  for (const char* bad : {"", "Bars", "colour bars", "grid\n"}) {
    auto st = vt::showcard::show_test_picture(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().find("bars, ramp or grid"), std::string::npos) << st.error();
  }
  EXPECT_EQ(applied().rgb, bars.rgb);
  const auto names = vt::showcard::test_picture_names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"bars", "ramp", "grid"}));
}

// Identify: the text region differs from the show, the pattern moves on its own, the picture sits
// above a test picture, and off gives back exactly what was there before.
TEST_F(Showcard, IdentifyCoversTheShowMovesAndGoesAwayWithoutATrace) {
  vt::showcard::IdentifyInfo info{"Stage left", "10.0.0.5", 1, 17, 4, 0};
  const uint64_t frames = vt::showcard::identify_frames();
  vt::showcard::set_identify(true, info);
  const Screen on = applied();
  EXPECT_TRUE(vt::showcard::identify_on());
  // The centre carries the panel with white text on it.
  int text = 0, panel = 0;
  for (int y = H / 3; y < H * 2 / 3; ++y)
    for (int x = W / 4; x < W * 3 / 4; ++x) {
      text += rgb(on, x, y) == vt::showcard::kTextColour;
      panel += rgb(on, x, y) == vt::showcard::kPanelColour;
    }
  EXPECT_GT(text, 100);
  EXPECT_GT(panel, 100);
  EXPECT_NE(rgb(on, 2, 2), rgb(show_, 2, 2)) << "the pattern covers the show";

  // The worker moves the pattern by itself: wait for two more frames, the corner stripes move.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       vt::showcard::identify_frames() < frames + 3 && std::chrono::steady_clock::now() < end;)
    vt::dispmanx::wait_frame(vt::dispmanx::last_frame() ? vt::dispmanx::last_frame()->number : 0,
                             std::chrono::steady_clock::now() + 1s);
  ASSERT_GE(vt::showcard::identify_frames(), frames + 3);
  const Screen later = vt::dispmanx::capture();
  EXPECT_NE(later.rgb, on.rgb) << "the pattern moved";

  // Above a test picture; going off leaves the test picture, and then the show.
  ASSERT_TRUE(vt::showcard::show_test_picture("bars").ok());
  EXPECT_NE(rgb(applied(), 2, 2), 0xFFFFFFu) << "identify stays on top";
  vt::showcard::set_identify(false, info);
  EXPECT_EQ(rgb(applied(), 2, 2), 0xFFFFFFu);
  vt::showcard::hide_test_picture();
  EXPECT_EQ(applied().rgb, show_.rgb);
  EXPECT_FALSE(vt::showcard::identify_on());
  EXPECT_EQ(vt::dispmanx::element_count(), 2);
  EXPECT_EQ(vt::dispmanx::resource_count(), 2);
}

// The pictures follow a mode change of the TV service.
TEST_F(Showcard, PicturesFollowTheOutputSize) {
  ASSERT_TRUE(vt::showcard::show_test_picture("grid").ok());
  applied();
  vt::dispmanx::set_mode(400, 240);
  Screen s;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    vt::dispmanx::wait_frame(vt::dispmanx::last_frame() ? vt::dispmanx::last_frame()->number : 0,
                             std::chrono::steady_clock::now() + 1s);
    s = vt::dispmanx::capture();
    if (s.width == 400 && rgb(s, 200, 120) == vt::showcard::kCrossColour && rgb(s, 399, 239) == 0xFFFFFF) break;
  }
  EXPECT_EQ(rgb(s, 200, 120), vt::showcard::kCrossColour);
  EXPECT_EQ(rgb(s, 200, 5), vt::showcard::kCrossColour);
  EXPECT_EQ(rgb(s, 399, 239), 0xFFFFFFu);
}

// Text: the system's font and our own, at the size asked for, and a name too long for the screen
// shrunk to fit rather than cut.
TEST(ShowcardText, BothFontsDrawCapitalsAtTheAskedHeight) {
  std::vector<vt::showcard::Font> fonts;
  fonts.push_back(vt::showcard::Font::system());
  fonts.push_back(vt::showcard::Font::blocks());
  EXPECT_TRUE(fonts[0].scalable()) << "fonts-dejavu-core is installed on build machines";
  for (const auto& font : fonts) {
    SCOPED_TRACE(font.file());
    for (int cap : {14, 70}) {
      const auto m = font.render("HIT", cap);
      int top = m.height, bottom = -1;
      for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
          if (m.at(x, y) > 128) top = std::min(top, y), bottom = std::max(bottom, y);
      const int tall = bottom - top + 1;
      EXPECT_GE(tall, cap * 8 / 10) << cap;
      EXPECT_LE(tall, cap * 13 / 10) << cap;
      EXPECT_GT(m.width, tall);
    }
    EXPECT_EQ(font.render("", 20).width, 0);
    EXPECT_GT(font.render("\xC3\xA9t\xE9\xFF", 20).width, 0) << "broken UTF-8 still draws";
  }
  const auto card = vt::showcard::make_identify_card({std::string(300, 'W'), "10.0.0.5", 1, 1, 1, 0}, W, H, fonts[0]);
  EXPECT_LE(card.text.width, W);
  EXPECT_LE(card.text.height, H);
  EXPECT_GE(card.text_x, 0);
}

// A system without fonts (fontconfig finds none): the block font, and one line saying what to install.
TEST(ShowcardText, WithoutASystemFontTheBlockFontDrawsTheCard) {
  const std::string conf = ::testing::TempDir() + "/vistrane-no-fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>/nonexistent</cachedir></fontconfig>\n";
  const char* before = getenv("FONTCONFIG_FILE");
  const std::string saved = before ? before : "";
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  testing::internal::CaptureStderr();
  const auto font = vt::showcard::Font::system();
  const std::string err = testing::internal::GetCapturedStderr();
  if (before)
    setenv("FONTCONFIG_FILE", saved.c_str(), 1);
  else
    unsetenv("FONTCONFIG_FILE");
  EXPECT_FALSE(font.scalable());
  EXPECT_NE(err.find("install fonts-dejavu-core"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const auto card = vt::showcard::make_identify_card({"Stage left", "10.0.0.5", 1, 17, 4, 0}, W, H, font);
  int covered = 0;
  for (uint8_t a : card.text.alpha) covered += a == 255;
  EXPECT_GT(covered, 200);
}

}  // namespace
