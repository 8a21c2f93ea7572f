// A real browser on the monitor page of a running player: after a cue change the page shows the
// new file, the new channel values and a preview whose centre has the new picture's colour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "browser.h"
#include "http_support.h"
#include "show.h"

namespace vt::monitor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends cues to a running player and polls its monitor page in headless Chromium until the page
// has caught up. The player's start line gives the port, the browser opens that address, and a
// script run in the page returns the elements of interest as one JSON string. The page follows a
// cue with a delay, so each expectation after a cue is a wait of up to 60 seconds that keeps its
// last reading for the failure message.
bool centre_is(const json& page, e2e::Rgb c) {
  std::string hex = page.value("centre", "");
  if (hex.size() != 7) return false;
  int v[3];
  // Two hex digits per channel after the "#": "#0a141e" gives 10, 20 and 30.
  for (int i = 0; i < 3; ++i) v[i] = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16);
  return std::abs(v[0] - c.r) <= 30 && std::abs(v[1] - c.g) <= 30 && std::abs(v[2] - c.b) <= 30;
}

TEST(MonitorBrowser, PageFollowsACueChange) {
  if (access(test::kChromium, X_OK) != 0) GTEST_SKIP() << "no " << test::kChromium;
  e2e::Show show;
  show.still("/image/001_first.jpg", e2e::colour_of(1));
  show.still("/image/002_second.jpg", e2e::colour_of(2));
  e2e::Show::Launch l;
  // Port 0 lets the system pick a free one, so the real number has to be read from the player's
  // output.
  l.extra_args = {"--http", "127.0.0.1:0"};
  auto p = show.start(l);
  ASSERT_TRUE(p);
  e2e::NoSanitizerReport clean(*p);
  auto line = p->wait_regex("show monitor at http://127\\.0\\.0\\.1:[0-9]+/", 30s);
  ASSERT_TRUE(line);
  std::smatch m;
  // The colon of "http:" is followed by no digit, so the first match is the port.
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(":([0-9]+)/")));
  const std::string url = "http://127.0.0.1:" + m[1].str() + "/";

  e2e::Console c;
  c.file = 1;
  ASSERT_TRUE(e2e::send(*p, c));

  // Declared before the browser and so destroyed after it: Chromium has ended before its profile
  // directory goes.
  vt::test::TempDir profile;
  test::Browser browser(profile.path());
  ASSERT_TRUE(browser.started());
  const std::string page = browser.open(url);
  ASSERT_FALSE(page.empty()) << "Chromium did not open the page";

  // A missing file or channel element gives undefined, which JSON.stringify leaves out, so the
  // checks read "" and the wait goes on.
  const std::string probe =
      "JSON.stringify({file: (document.getElementById('file') || {}).textContent,"
      " ch3: (document.querySelector('#ch3 .value') || {}).textContent,"
      " ch5: (document.querySelector('#ch5 .value') || {}).textContent,"
      " fade: (document.querySelector('#ch5 .meaning') || {}).textContent,"
      " centre: document.getElementById('preview').dataset.centre,"
      " conn: document.getElementById('conn').textContent})";
  json seen;
  auto shows = [&](const std::function<bool(const json&)>& pred) {
    return vt::test::wait_until(
        [&] {
          auto v = browser.eval(page, probe);
          // An evaluation that fails, for example while the elements do not exist yet, means
          // another try and not a failed test.
          if (!v || !v->is_string()) return false;
          seen = json::parse(v->get<std::string>());
          return pred(seen);
        },
        60s);
  };
  EXPECT_TRUE(shows([](const json& s) {
    return s.value("file", "") == "001_first.jpg" && centre_is(s, e2e::colour_of(1));
  })) << seen.dump();
  EXPECT_EQ(seen.value("conn", ""), "live");

  c.file = 2;
  c.fade = 25;
  ASSERT_TRUE(e2e::send(*p, c));
  EXPECT_TRUE(shows([](const json& s) {
    // All of it must hold in a single reading; a new file name over the old picture does not pass.
    return s.value("file", "") == "002_second.jpg" && s.value("ch3", "") == "2" && s.value("ch5", "") == "25" &&
           s.value("fade", "") == "2.0 s" && centre_is(s, e2e::colour_of(2));
  })) << seen.dump();

  // The layer stack in the channels' unit: the dimmer as the picture level, the wash's opacity
  // with its share; the frame counts and the stick beside the preview.
  c.wash = 100;
  c.dimmer = 255;
  ASSERT_TRUE(e2e::send(*p, c));
  const std::string rows =
      "JSON.stringify({rows: Array.from(document.querySelectorAll('#layers tr')).map(tr => tr.textContent),"
      " video: document.getElementById('video').textContent, stick: document.getElementById('stick').textContent})";
  json page_rows;
  auto has_row = [&](const std::string& part) {
    for (const auto& r : page_rows["rows"])
      if (r.get<std::string>().find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(vt::test::wait_until(
      [&] {
        auto v = browser.eval(page, rows);
        if (!v || !v->is_string()) return false;
        page_rows = json::parse(v->get<std::string>());
        // textContent joins the cells of a row without a space, hence "Dimmer255". The share is of
        // 255: 100 / 255 is 39.2 %, shown as 39.
        return has_row("Dimmer255 (100 %)full picture") && has_row("Wash100 (39 %)");
      },
      60s))
      << page_rows.dump();
  // Taken from the reading that ended the wait; only the wording is checked, not the count.
  EXPECT_NE(page_rows.value("video", "").find("skipped"), std::string::npos) << page_rows.dump();
  EXPECT_NE(page_rows.value("stick", "").find("stick mounted"), std::string::npos) << page_rows.dump();
}

}  // namespace
}  // namespace vt::monitor
