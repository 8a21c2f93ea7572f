// The show monitor in process: channel meanings, preview and snapshot images, the output ring, the
// state it reads from the shared control state, and the HTTP server's limits and event stream on a
// fake compositor.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "defines.h"
#include "host/cli.h"
#include "http_support.h"
#include "images.h"
#include "monitor/decode.h"
#include "monitor/http.h"
#include "monitor/monitor.h"
#include "monitor/preview.h"
#include "monitor/status.h"
#include "monitor_publisher.h"

namespace vt::monitor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::EventStream;
using test::get;
using test::raw_request;

// Each table pins a text the operator reads, so a change of wording, rounding or folder numbering
// fails here before it reaches the page.
TEST(MonitorDecode, MeaningsOfFadeAndControl) {
  struct FadeCase {
    uint32_t t;
    const char* text;
  };
  // Zero is a case of its own. The other rows fit one step of about 0.0796 s, rounded to a tenth:
  // 25 steps are 1.99 s and read "2.0 s", 126 are 10.02 s and read "10.0 s". The last row is the
  // largest 16-bit time.
  for (auto c : {FadeCase{0, "cut"}, {25, "2.0 s"}, {126, "10.0 s"}, {1, "0.1 s"}, {65535, "5214.0 s"}})
    EXPECT_EQ(fade_text(c.t), c.text) << c.t;

  struct ControlCase {
    ControlFlags flags;
    const char* text;
  };
  // The phrases join in a fixed order with the wash first. With no flag set the text spells out
  // the defaults, but "clips loop" drops out as soon as the wash flag is set. The last flag alone
  // gives just its own phrase, without the defaults.
  const ControlCase controls[] = {
      {{true, true, true, false, false}, "wash in front, play once, hold"},  // 193
      {{false, false, false, false, false}, "clips loop, wash behind"},
      {{true, false, false, false, false}, "wash in front"},
      {{false, true, true, false, false}, "play once, hold"},
      {{true, false, false, true, false}, "wash in front, finish the running loop first"},
      {{false, false, false, false, true}, "version picture"},
  };
  for (const auto& c : controls) EXPECT_EQ(control_text(c.flags), c.text);
  // Folder 0 has a name of its own; other numbers are padded to three digits, so 1 becomes 001 and
  // 255 stays as it is.
  EXPECT_EQ(folder_text(0), "internal folder");
  EXPECT_EQ(folder_text(1), "vistrane001");
  EXPECT_EQ(folder_text(255), "vistrane255");
}

TEST(MonitorCommandLine, HttpOption) {
  struct Case {
    std::vector<std::string> args;
    bool run, http;
    std::string address;
    int port;
  };
  // The first row shows the defaults: server on, no address, port 8080. "off" leaves that port
  // untouched. 65535 is the last port accepted and 65536 the first refused; port 0 is valid. An
  // address needs digits, so both a host name and an empty address before the colon are refused.
  // The last row lacks its value altogether.
  const Case cases[] = {
      {{}, true, true, "", 8080},
      {{"--http", "off"}, true, false, "", 8080},
      {{"--http", "9000"}, true, true, "", 9000},
      {{"--http=127.0.0.1:0"}, true, true, "127.0.0.1", 0},
      {{"--http", "10.1.2.3:65535"}, true, true, "10.1.2.3", 65535},
      {{"--http", "65536"}, false, true, "", 0},
      {{"--http", "on"}, false, true, "", 0},
      {{"--http", "host:80"}, false, true, "", 0},
      {{"--http", ":80"}, false, true, "", 0},
      {{"--http"}, false, true, "", 0},
  };
  for (const auto& c : cases) {
    // The strings must all be in place before their pointers are taken below: growing this vector
    // later could move them and leave argv dangling. The first entry stands for the program name.
    std::vector<std::string> args = {"vistrane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    host::Options o;
    // Starts at a value the parser is not expected to give, so the 2 checked below must have been
    // written by the parser.
    int status = -1;
    // The capture ends right after the call, before any assertion can leave the loop, so a failed
    // row cannot leave stderr redirected.
    testing::internal::CaptureStderr();
    auto r = host::parse_command_line(int(argv.size()), argv.data(), &o, &status);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string what = c.args.empty() ? "(none)" : c.args.back();
    ASSERT_EQ(r == host::Parse::Run, c.run) << what;
    if (!c.run) {
      EXPECT_EQ(status, 2) << what;
      EXPECT_NE(err.find("--http"), std::string::npos) << err;
      // A refused row says nothing about the options, so its http, address and port columns are
      // placeholders that are not compared.
      continue;
    }
    EXPECT_EQ(o.http, c.http) << what;
    EXPECT_EQ(o.http_address, c.address) << what;
    EXPECT_EQ(o.http_port, c.port) << what;
  }
}

// A screen with a distinct centre, quadrants and row padding the images must not show.
std::vector<uint32_t> test_screen(int w, int h, int stride) {
  // Everything starts white and the loops paint just the first w pixels of each row. Columns from
  // w up to stride stay white, a colour the picture itself does not use, so an encoder that reads
  // past the width shows at the right edge.
  std::vector<uint32_t> px(size_t(stride) * h, 0x00ffffff);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Red is top left, blue bottom left, green top right and black bottom right. A flip, a turn
      // or swapped red and blue channels therefore changes at least one sampled corner.
      uint32_t c = x < w / 2 ? (y < h / 2 ? 0xff0000u : 0x0000ffu) : (y < h / 2 ? 0x00ff00u : 0x000000u);
      // The centre patch reaches almost an eighth of the size to each side: at width 1920 it
      // covers x from 721 to 1199. Its colour has three different channel values, 255, 192 and 32,
      // so a swap of any two shows.
      if (std::abs(x - w / 2) < w / 8 && std::abs(y - h / 2) < h / 8) c = 0xffc020;
      // Rows are stride apart, not w. The index is widened to size_t before multiplying so that it
      // is not computed in int.
      px[size_t(y) * stride + x] = c;
    }
  return px;
}

TEST(MonitorImages, PreviewFitsAndKeepsColours) {
  struct Case {
    int w, h, stride, out_w, out_h;
  };
  // The preview fits a 480 by 270 box and keeps the proportions. 1280x1024 is bound by its height:
  // 270 * 1280 / 1024 = 337.5, which rounds to 338. 720x480 gives 405, and 320x180 is enlarged to
  // fill the box. The second and third rows carry 16 pixels of padding.
  for (auto c : {Case{1920, 1080, 1920, 480, 270},
                 {1280, 1024, 1296, 338, 270},
                 {320, 180, 336, 480, 270},
                 {720, 480, 720, 405, 270}}) {
    auto px = test_screen(c.w, c.h, c.stride);
    auto jpeg = encode_preview({px.data(), c.w, c.h, c.stride});
    auto img = test::decode_jpeg(jpeg);
    ASSERT_EQ(img.width, c.out_w) << c.w << "x" << c.h;
    ASSERT_EQ(img.height, c.out_h) << c.w << "x" << c.h;
    // JPEG is lossy, so colours are compared within a tolerance, with more room for the corner
    // samples. Those lie at one and seven eighths of the size, clear of the centre patch, which
    // spans about three to five eighths.
    EXPECT_TRUE(test::near(img.centre(), {255, 192, 32}, 16)) << c.w;
    EXPECT_TRUE(test::near(img.at(img.width / 8, img.height / 8), {255, 0, 0}, 24)) << c.w;
    EXPECT_TRUE(test::near(img.at(img.width * 7 / 8, img.height / 8), {0, 255, 0}, 24)) << c.w;
    EXPECT_TRUE(test::near(img.at(img.width / 8, img.height * 7 / 8), {0, 0, 255}, 24)) << c.w;
    // The padding (white) never bleeds into the right edge.
    EXPECT_TRUE(test::near(img.at(img.width - 1, img.height * 7 / 8), {0, 0, 0}, 24)) << c.w;
  }
  // With no picture the encoder returns an empty string and must not touch the null pixel pointer.
  EXPECT_EQ(encode_preview({nullptr, 0, 0, 0}), "");
}

TEST(MonitorImages, SnapshotIsExactAtFullSize) {
  // Odd sizes and 19 pixels of padding catch an encoder that rounds the width or assumes that
  // stride equals width.
  const int w = 333, h = 187, stride = 352;
  auto px = test_screen(w, h, stride);
  auto img = test::decode_png(encode_png({px.data(), w, h, stride}));
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t c = px[size_t(y) * stride + x];
      // PNG is lossless, so each pixel must match exactly. The top byte of the source word is left
      // out of the comparison. ASSERT stops at the first wrong pixel instead of reporting
      // thousands.
      ASSERT_EQ(img.at(x, y), (std::array<int, 3>{int(c >> 16), int((c >> 8) & 255), int(c & 255)})) << x << "," << y;
    }
}

TEST(MonitorLog, RingKeepsNewestWholeLines) {
  // The log is shared by the whole process, so lines from an earlier test would upset the counts
  // below.
  reset_for_test();
  log_write("first ", 6);
  EXPECT_TRUE(log_since(0).empty()) << "a partial line waits for its end";
  // This write completes the waiting "first " and adds a whole line, so two writes give two lines:
  // lines are split at newlines, not at write boundaries.
  log_write("line\nsecond\n", 12);
  auto lines = log_since(0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first line");
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_LT(lines[0].seq, lines[1].seq);
  // The stamp is wall-clock time in milliseconds; a count of seconds or a steady clock since boot
  // would fall far below this bound.
  EXPECT_GT(lines[0].unix_ms, 1600000000000);

  std::string longline(kLogLineMax * 3, 'x');
  longline += '\n';
  log_write(longline.data(), longline.size());
  // Ten lines more than the ring holds push out all three earlier ones, the long one included, and
  // then some of these. The size check below thus sees a ring that has wrapped.
  for (size_t i = 0; i < kLogLines + 10; ++i) log_write("n\n", 2);
  lines = log_since(0);
  EXPECT_EQ(lines.size(), kLogLines);
  EXPECT_EQ(lines.back().seq, log_last_seq());
  // The argument is the last number already seen, so asking from three back gives exactly three
  // lines. That also needs numbers without gaps, which is what lets a client carry on from where
  // it stopped.
  EXPECT_EQ(log_since(log_last_seq() - 3).size(), 3u);
  reset_for_test();
  // Written again into an empty log because the flood above has pushed the first copy out. The
  // first stored line is cut to the limit, although the text was three times as long.
  log_write(longline.data(), longline.size());
  EXPECT_EQ(log_since(0).at(0).text.size(), kLogLineMax);
  reset_for_test();
}

// The compositor's frame tap, driven by the test.
class FakeScreen {
 public:
  // Publishes a new frame filled with one colour. Each call builds a fresh object instead of
  // painting over the old one, so a reader still encoding the previous frame keeps valid,
  // unchanging pixels through its shared pointer.
  void show(uint32_t rgb, int w = 320, int h = 180) {
    auto f = std::make_shared<dispmanx::ComposedFrame>();
    f->width = w;
    f->height = h;
    f->stride = w;
    f->buffer.assign(size_t(w) * h, rgb);
    // Points into the frame's own buffer, so it has to be set after assign, which allocates the
    // storage.
    f->pixels = f->buffer.data();
    f->shown = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Numbers run 1, 2, 3 and so on. Taking the number and publishing the frame under one lock
      // means a waiter cannot see a number without its picture.
      f->number = frame_ ? frame_->number + 1 : 1;
      frame_ = f;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  // The callbacks hold a plain pointer to this object, so the screen must outlive whatever monitor
  // was given them.
  Inputs inputs() {
    Inputs in;
    in.last_frame = [this] {
      std::lock_guard lock(mutex_);
      return frame_;
    };
    // Waits until a frame newer than the given number is up or the deadline passes, then returns
    // the current number either way, or 0 if nothing was shown. The caller recognises a time-out
    // by a number not above the one it passed.
    in.wait_frame = [this](uint64_t after, std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a frame shown before the wait began, whose
      // notification would otherwise be missed.
      cv_.wait_until(lock, deadline, [&] { return frame_ && frame_->number > after; });
      return frame_ ? frame_->number : uint64_t{0};
    };
    return in;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<const dispmanx::ComposedFrame> frame_;
};

class MonitorServer : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because counts, origins and the stream limit must
  // be settled before the monitor takes its configuration.
  void start(int max_streams = 8) {
    // The reset comes before the publishing; the other way round it could wipe the state just
    // published.
    reset_for_test();
    publish_monitor_status();  // the player's control state, as the player publishes it
    Config c;
    c.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
    // number is read back from the monitor below.
    c.port = 0;
    c.dmx_input = "raw";
    c.max_streams = max_streams;
    c.inputs = screen.inputs();
    // Assigned after the whole struct on the line above, which would otherwise overwrite it. Left
    // empty, it passes an empty function.
    c.inputs.counts = counts;
    c.origins = origins;
    c.below_the_show = false;  // no show here; other tests load the machine
    std::string error;
    monitor = Monitor::start(c, &error);
    ASSERT_TRUE(monitor) << error;
    port = monitor->port();
  }
  void TearDown() override {
    // The monitor goes first, while the screen and the shared state its threads may be using still
    // exist. The reset then leaves nothing for the next test.
    monitor.reset();
    reset_for_test();
  }
  // Declared ahead of monitor and so destroyed after it, which keeps the callbacks' pointer valid
  // even if TearDown did not run.
  FakeScreen screen;
  std::function<vt::dmxnet::Counts()> counts;  // set before start()
  std::vector<SettingOrigin> origins;
  std::unique_ptr<Monitor> monitor;
  int port = 0;
};

// Where the desk's settings came from, and what a full source table refused.
TEST_F(MonitorServer, StateSaysWhereSettingsCameFromAndWhatTheTableRefused) {
  origins = {{"start address", "101", "file"}, {"personality", "4", "option"}};
  counts = [] {
    vt::dmxnet::Counts c;
    // Four different numbers, so a value reported under the wrong key cannot pass by chance.
    c.table_limit = 16, c.refused = 3, c.replaced = 1, c.rdm = 12;
    return c;
  };
  start();
  auto s = json::parse(get(port, "/api/state").body);
  ASSERT_EQ(s["settings"]["origins"].size(), 2u) << s["settings"].dump();
  EXPECT_EQ(s["settings"]["origins"][0]["name"], "start address");
  EXPECT_EQ(s["settings"]["origins"][0]["from"], "file");
  EXPECT_EQ(s["settings"]["origins"][1]["from"], "option");
  EXPECT_EQ(s["dmx"]["table"]["limit"], 16);
  EXPECT_EQ(s["dmx"]["table"]["refused"], 3);
  EXPECT_EQ(s["dmx"]["table"]["gave_way"], 1);
  EXPECT_EQ(s["dmx"]["rdm_requests"], 12);
}

TEST_F(MonitorServer, RefusesWhatIsNotARead) {
  start();
  struct Case {
    std::string request;
    int status;
  };
  // Ends after its last header without the blank line, so each row can add headers of its own
  // before closing the head. Rows that need the connection left open, or another version, write
  // out their request line in full.
  const std::string h = " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  // A status of 404, 405, 413, 414, 431 or 400 names the rule that was broken, so each row breaks
  // one in particular. The GET announcing an empty body is the counterpart to the two refused
  // above it: zero bytes leave nothing to be mistaken for a request.
  const Case cases[] = {
      {"GET /nope" + h + "\r\n", 404},
      {"GET /api/../../etc/passwd" + h + "\r\n", 404},
      {"GET /api/state/x" + h + "\r\n", 404},
      {"GET /image/file_error.jpg" + h + "\r\n", 404},
      {"POST /api/state" + h + "Content-Length: 3\r\n\r\nabc", 405},
      {"PUT /snapshot.png" + h + "Content-Length: 0\r\n\r\n", 405},
      {"DELETE /" + h + "\r\n", 405},
      // Bodies beyond the limit are refused unread: this one never comes, yet the answer does.
      {"POST /api/state" + h + "Content-Length: 1000000000\r\n\r\n", 413},
      {"POST /api/state HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
      {"GET /api/log?after=12x" + h + "\r\n", 400},
      {"GET /" + std::string(10000, 'a') + h + "\r\n", 414},
      // A GET announcing a body: its bytes would be taken for the next request.
      {"GET /api/state" + h + "Content-Length: 5\r\n\r\nhello", 413},
      {"GET /api/state" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413},
      {"GET /api/state" + h + "Content-Length: 0\r\n\r\n", 200},
      {"GET /api/state" + h + "X-a: " + std::string(20000, 'b') + "\r\n\r\n", 431},
      {"GET /api/state HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"BREW /" + h + "\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = raw_request(port, c.request);
    // The request is cut to 60 characters because some rows are thousands long.
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
  }
  auto r = raw_request(port, "POST /api/state" + h + "Content-Length: 3\r\n\r\nabc");
  EXPECT_NE(r.headers.find("Allow: GET, HEAD"), std::string::npos) << r.headers;
  // The refused request's connection closes at once: its unread body is never parsed as a request.
  test::Conn keep(port);
  // The body is announced as 100000 bytes, but what follows looks like a second request. A server
  // that refused the POST and read on would answer it with 200.
  keep.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  // The predicate is false for any data, so this reads until the server closes or four seconds
  // pass; closed() tells which.
  keep.read_until([](const std::string&) { return false; }, 4s);
  EXPECT_TRUE(keep.closed());
  EXPECT_EQ(keep.buffer().find("200 OK"), std::string::npos) << keep.buffer();
  // Still serving after all that.
  EXPECT_EQ(get(port, "/api/state").status, 200);
  // No test frame was shown here, so the preview has no source. That is a temporary lack, hence
  // 503 and not 404.
  EXPECT_EQ(get(port, "/preview.jpg").status, 503) << "nothing composed yet";
}

TEST_F(MonitorServer, SilentAndSlowClientsDoNotBlockOthers) {
  start();
  screen.show(0x336699);
  std::vector<std::unique_ptr<test::Conn>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<test::Conn>(port));  // connect, send nothing
  idle.push_back(std::make_unique<test::Conn>(port));
  // The head breaks off in the middle of a header, which leaves the server waiting for more,
  // unlike the three connections that send nothing at all.
  idle.back()->send("GET /api/state HTTP/1.1\r\nHost:");  // a request that never ends
  for (int i = 0; i < 5; ++i) {
    auto r = get(port, "/api/state", 4s);  // well inside the server's read time-out
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_TRUE(json::parse(r.body).contains("channels"));
  }
  // The silent ones are dropped by the read time-out.
  for (auto& c : idle) {
    // Thirty seconds is the most this test allows for the server to give up on each one; the read
    // ends as soon as the connection closes.
    c->read_until([](const std::string&) { return false; }, 30s);
    EXPECT_TRUE(c->closed());
  }
}

TEST_F(MonitorServer, FiftyClientsAtOnceAreAllServed) {
  start();
  screen.show(0x20c040, 640, 360);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&, i] {
      auto r = get(port, i % 3 == 0 ? "/preview.jpg" : i % 3 == 1 ? "/api/state" : "/", 60s);
      if (r.status == 200 && !r.body.empty()) ok.fetch_add(1);
    });
  for (auto& t : clients) t.join();
  // Threads just count successes, and the total is checked after all have joined, when no thread
  // can still add to it.
  EXPECT_EQ(ok.load(), 50);
}

TEST_F(MonitorServer, EventStreamFollowsScreenAndLog) {
  start();
  // Shown before the stream opens, so the first preview event has a picture to report.
  screen.show(0xff0000);
  EventStream es(port);
  ASSERT_EQ(es.status(), 200);
  auto state = es.wait_type("state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(json::parse(state->data).contains("layers"));
  auto first = es.wait_type("preview");
  ASSERT_TRUE(first);
  // The event carries a frame number, not the image. The client fetches the picture with that
  // number in the query, as done below.
  uint64_t n1 = json::parse(first->data)["n"];
  EXPECT_TRUE(
      test::near(test::decode_jpeg(get(port, "/preview.jpg?n=" + std::to_string(n1)).body).centre(), {255, 0, 0}));

  screen.show(0x0000ff);
  // Asks for a number above the first, so a repeated event for the red frame is passed over.
  auto second = es.wait([&](const test::Event& e) { return e.type == "preview" && json::parse(e.data)["n"] > n1; });
  ASSERT_TRUE(second);
  uint64_t n2 = json::parse(second->data)["n"];
  auto img = test::decode_jpeg(get(port, "/preview.jpg?n=" + std::to_string(n2)).body);
  // The 320 pixel wide screen is enlarged for the preview; the snapshot at the end keeps its own
  // 320.
  EXPECT_EQ(img.width, 480);
  EXPECT_TRUE(test::near(img.centre(), {0, 0, 255}));

  // While the screen is still no preview is made; the log still flows.
  log_write("cue went\n", 9);
  auto log =
      es.wait([](const test::Event& e) { return e.type == "log" && e.data.find("cue went") != std::string::npos; });
  ASSERT_TRUE(log);
  // Goes through the events collected so far. No frame was shown after the blue one, so a preview
  // with a number above n2 would have been made from nothing new.
  for (const auto& e : es.seen()) {
    if (e.type == "preview") {
      EXPECT_LE(json::parse(e.data)["n"].get<uint64_t>(), n2);
    }
  }
  auto snap = test::decode_png(get(port, "/snapshot.png").body);
  EXPECT_EQ(snap.width, 320);
  EXPECT_TRUE(test::near(snap.centre(), {0, 0, 255}, 0));
}

TEST_F(MonitorServer, EventStreamsAreBounded) {
  start(2);
  // Held by pointer so that this one stream can be closed in the middle of the test while b stays
  // open.
  auto a = std::make_unique<EventStream>(port);
  EventStream b(port);
  ASSERT_EQ(a->status(), 200);
  ASSERT_EQ(b.status(), 200);
  EventStream c(port);
  EXPECT_EQ(c.status(), 503);
  EXPECT_EQ(get(port, "/api/state").status, 200) << "plain requests still served";
  a.reset();  // a closed stream frees its place
  int status = 0;
  // The server notices a closed stream in its own time, so the test keeps trying for up to a
  // minute. A refused stream is destroyed at the end of its round and does not pile up.
  for (auto end = test::Clock::now() + 60s; status != 200 && test::Clock::now() < end;) {
    EventStream d(port);
    status = d.status();
    if (status != 200) std::this_thread::yield();
  }
  EXPECT_EQ(status, 200);
}

// The state as the player publishes it: shared control state and slot hooks.
TEST_F(MonitorServer, StateShowsSlotsWashAndOverlay) {
  start();
  // These are the globals the player itself writes, set directly because player and monitor share
  // the process here. 255, 128 and 0 are ff, 80 and 00, the "#ff8000" expected below.
  color_r = 255;
  color_g = 128;
  color_b = 0;
  color_a = 200;
  color_flag = 1;
  png_select = 7;
  png_alpha = 90;
  overlay_loaded("/vistrane/png/007_logo.png");
  slot_started(VIDEO_A, "/vistrane/vistrane001/003_loop.h264", 7);
  slot_started(JPEG_B, "/image/001_red.jpg", 6);

  struct Case {
    uint8_t alpha;
    uint8_t exit;
    bool hold;
    uint8_t file;  // 0: a blackout
    const char* state;
  };
  // The same alpha of 100 reads as fading in with a file selected and as leaving with file 0. At
  // full alpha, a raised exit flag outweighs a hold. The rows without a hold come first because
  // the loop has no call that takes one back.
  for (auto c : {Case{100, 0, false, 3, "fading in"},
                 {255, 0, false, 3, "showing"},
                 {100, 0, false, 0, "leaving"},
                 {255, 0, true, 3, "holding last frame"},
                 {255, 1, true, 3, "leaving"}}) {
    alpha_val[VIDEO_A] = c.alpha;
    exit_flag[VIDEO_A] = c.exit;
    image_select = c.file;
    if (c.hold) slot_holding(VIDEO_A);
    auto s = json::parse(get(port, "/api/state").body);
    // Slots count from one and the JSON array from zero, hence the minus one here and below.
    const auto& v = s["layers"][VIDEO_A - 1];
    EXPECT_EQ(v["slot"], "VIDEO A");
    EXPECT_EQ(v["state"], c.state) << s["channels"].dump() << " exit " << int(exit_flag[VIDEO_A]);
    EXPECT_EQ(v["alpha"], c.alpha);
    EXPECT_EQ(v["layer"], 7);
    EXPECT_EQ(v["file"], "/vistrane/vistrane001/003_loop.h264");
    EXPECT_EQ(s["layers"][JPEG_B - 1]["layer"], 6);
    EXPECT_EQ(s["wash"]["colour"], "#ff8000");
    EXPECT_EQ(s["wash"]["position"], "in front");
    EXPECT_EQ(s["wash"]["layer"], 65530);
    EXPECT_EQ(s["overlay"]["file"], "/vistrane/png/007_logo.png");
    EXPECT_EQ(s["overlay"]["opacity"], 90);
    EXPECT_EQ(s["channels"][10]["meaning"], "007_logo.png");
  }
  // A clip's position is what its player has fed of the file; a lower offset is a new pass.
  for (auto [offset, percent] : {std::pair{250, 25}, {1000, 100}, {100, 10}, {5000, 100}}) {
    // 250 of 1000 bytes is 25 percent. The drop from 1000 to 100 must show as 10, not stay at the
    // highest value reached, and 5000 of 1000 is capped at 100.
    slot_progress(VIDEO_A, offset, 1000);
    auto s = json::parse(get(port, "/api/state").body);
    EXPECT_EQ(s["layers"][VIDEO_A - 1]["position_percent"], percent) << offset;
    // The still in the other slot has no position, and the key is absent rather than zero.
    EXPECT_FALSE(s["layers"][JPEG_B - 1].contains("position_percent"));
  }
  slot_ended(VIDEO_A);
  auto s = json::parse(get(port, "/api/state").body);
  EXPECT_FALSE(s["layers"][VIDEO_A - 1].contains("position_percent"));
  s = json::parse(get(port, "/api/state").body);
  EXPECT_EQ(s["layers"][VIDEO_A - 1]["state"], "empty");
  // The test never sets this slot's alpha, and image_select still holds 3 from the last row, so no
  // blackout is selected. Ending the video slot must leave this one as it was.
  EXPECT_EQ(s["layers"][JPEG_B - 1]["state"], "fading in") << "its alpha is still 0";

  // These globals outlive the fixture, so they are put back by hand; a later test would otherwise
  // start with a wash and a selected file.
  for (auto* a : {&color_r, &color_g, &color_b, &color_a, &color_flag, &png_select, &png_alpha, &image_select}) *a = 0;
  alpha_val[VIDEO_A] = 0;
  exit_flag[VIDEO_A] = 0;
}

// The head parser on its own: what each head gets, and where it stops reading.
TEST(MonitorHttp, HeadParserBoundsEveryPart) {
  // Limits far below real traffic, so short strings can reach each one.
  const http::Limits l{.request_line = 64, .header_count = 4, .head_bytes = 256};
  using S = http::Head::State;
  struct Case {
    std::string head;
    S state;
    int status;
  };
  // Each header is 8 bytes for n up to 10. Five of them with request line and blank line make 16 +
  // 40 + 2 = 58 bytes, well inside 256, so the row with five can fail by count alone.
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
  };
  // A head is done, needs more bytes, or is refused, and status is 0 unless refused. Bare line
  // feeds and one blank line in front are accepted, five blank lines are not. The endless header
  // fails by size: 16 + 3 + 300 bytes against 256. The control character's literal is split in two
  // because the following b would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", S::done, 0},
      {"\r\nGET / HTTP/1.0\n\n", S::done, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", S::more, 0},
      {"GET / HT", S::more, 0},
      {"GET /" + std::string(100, 'a'), S::error, 414},  // no line end yet: refused by its length alone
      {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", S::error, 414},
      {"GET / HTTP/1.1\r\n" + headers(4) + "\r\n", S::done, 0},
      {"GET / HTTP/1.1\r\n" + headers(5) + "\r\n", S::error, 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'v'), S::error, 431},  // one endless header
      {"GET / HTTP/1.1\r\n" + std::string(300, '\n'), S::done, 0},       // the blank line ends it at once
      {"GET / HTTP/1.1\r\n folded: no\r\n\r\n", S::error, 400},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", S::error, 400},
      {"GET / HTTP/1.1\r\nX: a\x01"
       "b\r\n\r\n",
       S::error, 400},
      {"GET http://x/ HTTP/1.1\r\n\r\n", S::error, 400},
      {"GET / HTTP/1.2\r\n\r\n", S::error, 400},
      {"GET  / HTTP/1.1\r\n\r\n", S::error, 400},
      {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", S::error, 400},
  };
  for (const auto& c : cases) {
    auto h = http::parse_head(c.head, l);
    EXPECT_EQ(h.state, c.state) << c.head.substr(0, 40);
    EXPECT_EQ(h.status, c.status) << c.head.substr(0, 40);
  }
  // The size must stop at the blank line: 35 bytes of request line, 11 of Host, 19 of Connection
  // and 2 to end make 67. The trailing "GET /" belongs to the next request. The host value loses
  // its surrounding spaces, its name is found in lower case, and "Close" counts despite the
  // capital.
  auto h = http::parse_head("GET /api/log?x=1&after=7 HTTP/1.1\r\nHost:  x \r\nConnection: Close\r\n\r\nGET /", l);
  ASSERT_EQ(h.state, S::done);
  EXPECT_EQ(h.size, 67u);
  EXPECT_EQ(h.request.path, "/api/log");
  EXPECT_EQ(h.request.param("after"), "7");
  EXPECT_FALSE(h.request.param("y"));
  EXPECT_EQ(*h.request.header("host"), "x");
  EXPECT_FALSE(h.request.keep_alive());
}

// Reads the process's peak resident memory from the kernel. The peak does not fall when memory is
// freed, so even a short burst shows in a later reading. Returns 0 if the line is not there.
size_t peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // Six characters are the label and its colon; stoul skips the blanks after them and stops before
  // the unit.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Endless small headers: answered with 431 after a bounded read, and the process's memory stays
// where it was.
TEST_F(MonitorServer, HeaderFloodIsRefusedWithinBoundedMemory) {
  start();
  // Taken after the server has started, so its own start-up memory is not counted against the
  // flood.
  const size_t before = peak_rss_kib();
  test::Conn c(port);
  // No blank line follows, so the head stays open and each header sent below still belongs to it.
  ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: t\r\n"));
  std::string block;
  while (block.size() < 65536) block += "X-a: b\r\n";
  // Sending needs its own thread: the server may answer and close in the middle of the flood, and
  // the main thread has to be reading by then.
  std::thread flood([&] {
    for (int i = 0; i < 1024; ++i)  // 64 MiB at most; ends when the server closes
      if (!c.send(block)) return;
  });
  c.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 60s);
  flood.join();
  EXPECT_EQ(c.buffer().rfind("HTTP/1.1 431 ", 0), 0u) << c.buffer().substr(0, 80);
  // 16 MiB of growth is a quarter of what the client may send, so a server that stored the whole
  // flood would fail.
  EXPECT_LT(peak_rss_kib(), before + 16 * 1024) << "KiB at peak";
  EXPECT_EQ(get(port, "/api/state").status, 200);
}

// Pipelined requests on one kept-alive connection, answered in order; a connection asking for
// more than its share is answered to the last one asked.
TEST_F(MonitorServer, PipelinedRequestsAreAllAnswered) {
  start();
  test::Conn c(port);
  std::string all;
  for (int i = 0; i < 200; ++i) all += "GET /api/log?after=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // The last request differs twice over: it asks for the close that ends the read below, and its
  // 404 marks the end of the answers.
  all += "GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.send(all));
  c.read_until([](const std::string&) { return false; }, 30s);
  EXPECT_TRUE(c.closed());
  const std::string& b = c.buffer();
  size_t ok = 0;
  // Counts status lines, so a missing or doubled answer shows. The last 404 must then lie behind
  // the last 200, which proves the closing request was not answered early.
  for (size_t p = b.find("HTTP/1.1 200 "); p != std::string::npos; p = b.find("HTTP/1.1 200 ", p + 1)) ++ok;
  EXPECT_EQ(ok, 200u);
  EXPECT_NE(b.rfind("HTTP/1.1 404 "), std::string::npos);
  EXPECT_GT(b.rfind("HTTP/1.1 404 "), b.rfind("HTTP/1.1 200 "));
}

// Hundreds of idle connections and a few half-sent heads hold no thread and no slot a new page
// needs: its request is answered well before any of them times out.
TEST_F(MonitorServer, IdleCrowdLeavesRoomForANewPage) {
  start();
  std::vector<std::unique_ptr<test::Conn>> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.push_back(std::make_unique<test::Conn>(port));
    // Every tenth connection, 30 in all, also sends an unfinished head, so both kinds of waiting
    // are in the crowd.
    if (i % 10 == 0) crowd.back()->send("GET /api/state HTTP/1.1\r\nHost:");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(port, "/api/state", 4s).status, 200) << i;
  EXPECT_EQ(get(port, "/", 4s).status, 200);
}

// Event-stream clients that stop reading are dropped once their queue is full, so real pages get
// a stream again.
TEST_F(MonitorServer, StalledEventStreamsAreDropped) {
  start(2);
  // These take both places. They read as far as the status line to be sure they were admitted, and
  // then stop reading while staying open.
  test::Conn stalled[2] = {test::Conn(port), test::Conn(port)};
  for (auto& s : stalled) {
    ASSERT_TRUE(s.send("GET /api/events HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(s.read_until([](const std::string& b) { return b.find("200 OK") != std::string::npos; }, 20s));
  }
  EXPECT_EQ(EventStream(port).status(), 503);
  const std::string line = std::string(900, 'x') + "\n";
  int status = 0;
  const auto end = test::Clock::now() + 60s;
  // How much a stalled connection swallows depends on the system's socket buffers, so the amount
  // cannot be fixed beforehand. Each round logs 100 lines of 901 bytes, about 90 kB, and then
  // tries for a place, bounded by both a count and a minute.
  for (int i = 0; i < 100000 && status != 200 && test::Clock::now() < end; ++i) {
    for (int j = 0; j < 100; ++j) log_write(line.data(), line.size());
    EventStream page(port);
    status = page.status();
  }
  EXPECT_EQ(status, 200);
}

// A multi-range request gets the whole image once.
TEST_F(MonitorServer, RangesAreNotServed) {
  start();
  screen.show(0x102030, 64, 36);
  // Builds 300 ranges of one byte each, from 0-0 to 299-299. Serving them would give many small
  // parts instead of the picture.
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 300; ++i) {
    const std::string n = std::to_string(i);
    ranges.append(",").append(n).append("-").append(n);
  }
  for (const char* path : {"/snapshot.png", "/preview.jpg"}) {
    auto whole = get(port, path);
    auto r = raw_request(port, std::string("GET ") + path +
                                   " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nRange: " + ranges + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << path;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary
    // bodies.
    EXPECT_TRUE(r.body == whole.body) << path << ": " << r.body.size() << " bytes, the image has " << whole.body.size();
  }
}

// Snapshots are answered within a rate: a burst beyond it is told to come back, and the pictures
// given are one shared encoding of the screen.
TEST_F(MonitorServer, SnapshotBurstIsBudgeted) {
  start();
  screen.show(0x405060, 64, 36);
  int ok = 0, busy = 0;
  std::string first;
  for (int i = 0; i < 100; ++i) {
    auto r = get(port, "/snapshot.png");
    if (r.status == 200) {
      ++ok;
      if (first.empty()) first = r.body;
      // The screen does not change, so each picture given must be identical to the first, byte for
      // byte.
      EXPECT_EQ(r.body, first);
    } else if (r.status == 503) {
      ++busy;
      EXPECT_NE(r.headers.find("Retry-After: 1"), std::string::npos) << r.headers;
    }
  }
  // How many succeed depends on how fast the loop runs, so just one of each kind is required. The
  // sum then rules out any third answer.
  EXPECT_GE(ok, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(ok + busy, 100);
}

// Any bytes the player prints, or a file is named with, are served (not UTF-8: replaced).
TEST_F(MonitorServer, BytesThatAreNotUtf8AreServed) {
  start();
  // The bytes ff and fe cannot occur in UTF-8. The parser used below rejects invalid UTF-8, so
  // parsing the state is itself part of the check; the readable start of the name must survive.
  slot_started(VIDEO_A, "/vistrane/vistrane001/003_\xff\xfe.h264", 7);
  log_write("cue \xc3\x28 went\n", 13);
  EventStream es(port);
  auto state = es.wait_type("state");
  ASSERT_TRUE(state);
  EXPECT_NE(json::parse(state->data)["layers"][VIDEO_A - 1]["file"].get<std::string>().find("003_"), std::string::npos);
  auto r = get(port, "/api/log");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(json::parse(r.body)["lines"][0]["text"].get<std::string>().find(" went"), std::string::npos);
  EXPECT_EQ(get(port, "/api/state").status, 200);
  slot_ended(VIDEO_A);
}

// The port is the monitor's alone: a second monitor, or any listener asking to share it, is
// refused with a line that says so.
TEST_F(MonitorServer, PortIsExclusive) {
  start();
  Config c;
  c.address = "127.0.0.1";
  c.port = port;
  std::string error;
  EXPECT_FALSE(Monitor::start(c, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // The message has to fit one log line, so it must hold no line break.
  EXPECT_EQ(error.find('\n'), std::string::npos);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Linux lets sockets share a port this way if each of them asked for it before binding. The bind
  // below therefore fails as long as the monitor's own socket did not ask.
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_EQ(get(port, "/api/state").status, 200);
}

}  // namespace
}  // namespace vt::monitor
