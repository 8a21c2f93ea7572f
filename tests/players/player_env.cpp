/*
 * Builds one process-wide environment for the player tests: two temporary roots, the emulated
 * board configured on one of them, and a headless display. init_environment does this on its first
 * call and has to precede the fixture writers, which place files below g_root and return the path
 * as a player sees it. The other functions set and read the shared control globals under
 * flag_mutex or dmx_mutex, run a player routine on a pthread, and sample the composed screen.
 */
#include "player_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dispmanx/dispmanx.h"
#include "io/board.h"
#include "media_jpeg.h"
#include "stdout_capture.h"

namespace players_test {

namespace {

std::string g_root;
std::string g_empty_root;

std::string make_root(const char* tag) {
  std::string tmpl = std::string(P_tmpdir) + "/vt_players_" + tag + "_XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so the template needs a writable buffer with its own
  // terminating NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  std::string root(buf.data());
  mkdir((root + "/image").c_str(), 0755);
  return root;
}

io::Config config_for(const std::string& root) {
  io::Config c;
  c.board = io::Board::Emulated;
  c.root = root;
  return c;
}

// Sets ended after the routine has returned, which lets join poll with a time limit before it
// calls the unbounded pthread_join.
void* thread_main(void* p) {
  auto* t = static_cast<PlayerThread*>(p);
  t->routine(t->arg);
  t->ended = true;
  return nullptr;
}

}  // namespace

void init_environment() {
  static bool done = [] {
    // Starting the capture first means its reader thread already exists when SetUp takes its
    // thread baseline.
    out();
    g_root = make_root("fixtures");
    g_empty_root = make_root("empty");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_root, ec);
      std::filesystem::remove_all(g_empty_root, ec);
    });
    io::configure(config_for(g_root));
    vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "");
    vt::dispmanx::set_mode(kScreenW, kScreenH);
    // The still player's own fallback picture.
    jpeg_fixture("file_error.jpg", {0, 200, 0});
    return true;
  }();
  (void)done;
}

std::string image_dir() { return g_root + "/image"; }

void use_empty_root(bool empty) { io::reset_for_test(config_for(empty ? g_empty_root : g_root)); }

std::string jpeg_fixture(const std::string& name, vt::media::Rgba colour, int w, int h) {
  vt::media::Picture pic(w, h, colour);
  std::string err;
  if (!vt::media::write_jpeg(image_dir() + "/" + name, pic, 90, vt::media::JpegKind::Baseline, &err)) {
    fprintf(stderr, "fixture %s: %s\n", name.c_str(), err.c_str());
    abort();
  }
  return "/image/" + name;
}

std::string raw_fixture(const std::string& name, const std::string& bytes) {
  std::ofstream(image_dir() + "/" + name, std::ios::binary) << bytes;
  return "/image/" + name;
}

void reset_shared_state() {
  pthread_mutex_lock(&flag_mutex);
  for (int i = 0; i < SLOT_COUNT; ++i) exit_flag[i] = 0;
  pthread_mutex_unlock(&flag_mutex);
  pthread_mutex_lock(&dmx_mutex);
  for (int i = 0; i < SLOT_COUNT; ++i) {
    alpha_val[i] = 0;
    time_quit[i] = 0;
  }
  image_source = 1;
  image_select = 1;
  time_val = 0;
  play_flag = 0;
  freeze_flag = 0;
  devamp_flag = 0;
  vampit_flag_a = vampit_flag_b = vampit_flag_c = 0;
  // The done flags rest at 1, not 0: with 0 a slot would look as if it were still playing out.
  vampdone_flag_a = vampdone_flag_b = vampdone_flag_c = 1;
  pthread_mutex_unlock(&dmx_mutex);
}

void set_console(uint8_t source, uint8_t select, uint32_t time) {
  pthread_mutex_lock(&dmx_mutex);
  image_source = source;
  image_select = select;
  time_val = time;
  pthread_mutex_unlock(&dmx_mutex);
}

IMAGE_DATA_TYPE_T make_record(const std::string& path, int32_t layer, uint32_t time, uint8_t previous, uint8_t source,
                              uint8_t select) {
  IMAGE_DATA_TYPE_T r{};
  snprintf(r.file_name, sizeof r.file_name, "%s", path.c_str());
  r.layer = layer;
  r.time = time;
  r.previous_screen = previous;
  r.source = source;
  r.select = select;
  return r;
}

void PlayerThread::start(void* (*r)(void*), IMAGE_DATA_TYPE_T* rec) {
  routine = r;
  arg = rec;
  // Cleared before the thread exists, so a reused PlayerThread does not look finished from its
  // previous run.
  ended = false;
  started = pthread_create(&thread, nullptr, thread_main, this) == 0;
}

bool PlayerThread::join(std::chrono::milliseconds timeout) {
  // A thread that was never started, or whose creation failed, counts as joined.
  if (!started) return true;
  bool ok = wait_until([this] { return ended.load(); }, timeout);
  // On time-out the thread stays joinable and still uses this object and its record, so both must
  // outlive it.
  if (ok) {
    pthread_join(thread, nullptr);
    started = false;
  }
  return ok;
}

void raise_exit(uint8_t slot) {
  pthread_mutex_lock(&flag_mutex);
  exit_flag[slot] = 1;
  pthread_mutex_unlock(&flag_mutex);
}

uint8_t read_exit(uint8_t slot) {
  pthread_mutex_lock(&flag_mutex);
  uint8_t v = exit_flag[slot];
  pthread_mutex_unlock(&flag_mutex);
  return v;
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++n;
  return n;
}

vt::media::Rgba centre_colour() {
  auto s = vt::dispmanx::capture();
  if (s.width == 0) return {};
  return {s.r(s.width / 2, s.height / 2), s.g(s.width / 2, s.height / 2), s.b(s.width / 2, s.height / 2), 255};
}

bool near(vt::media::Rgba c, int r, int g, int b, int tol) {
  // Alpha is ignored. With tol 40, a channel of 60 matches 90 (difference 30) but not 101
  // (difference 41).
  return std::abs(c.r - r) <= tol && std::abs(c.g - g) <= tol && std::abs(c.b - b) <= tol;
}

}  // namespace players_test
