// The GPIO character device through libgpiod: the 1.x API (Debian 12's 1.6) or the 2.x API
// (Debian 13's 2.2), chosen at configure time from pkg-config's version (VT_GPIOD_API).
#include <glob.h>

#include <cerrno>
#include <map>

#include "io/board_map.h"

#ifdef VT_GPIOD_API
#include <gpiod.h>
#endif

namespace io {

#ifdef VT_GPIOD_API
namespace {

constexpr const char* kConsumer = "vistrane";

// How a line is held: each line is requested once for what it is first used as; an input asked
// for as an edge source keeps its edges (reading the level of an edge line works as well).
enum class Use { Input, PulledUp, Output, Edges };

// Tells whether a request already held for one use can answer another. An edge or pulled-up line
// also satisfies plain input: get(7) after edge_fd(7) reads the level and keeps the edge request.
// Any other mismatch makes request() release the line and ask again.
bool serves(Use held, Use wanted) {
  if (held == wanted) return true;
  if (wanted == Use::Input) return held == Use::Edges || held == Use::PulledUp;
  return false;
}

#if VT_GPIOD_API == 1

class GpiodChip final : public GpioChip {
 public:
  explicit GpiodChip(gpiod_chip* chip) : chip_(chip) {}
  ~GpiodChip() override { gpiod_chip_close(chip_); }  // releases every requested line

  int get(int line) override {
    gpiod_line* l = request(line, Use::Input);
    return l ? gpiod_line_get_value(l) : -1;
  }
  // The first call requests the line with `level` as its starting output; later calls find it held
  // as an output and change it through gpiod_line_set_value() alone.
  int set(int line, int level) override {
    gpiod_line* l = request(line, Use::Output, level);
    return l ? gpiod_line_set_value(l, level) : -1;
  }
  // The descriptor belongs to the line request: callers poll it but must not close it, and it ends
  // when the line is released for another use.
  int edge_fd(int line) override {
    gpiod_line* l = request(line, Use::Edges);
    return l ? gpiod_line_event_get_fd(l) : -1;
  }
  void drain(int line) override {
    auto it = lines_.find(line);
    if (it == lines_.end() || it->second.use != Use::Edges) return;
    timespec none{0, 0};
    gpiod_line_event ev;
    // The zero timeout makes the wait return at once: 1 while an event is queued, 0 when none is
    // left. The queue must be emptied because the descriptor stays readable, and a poll on it
    // returns immediately, as long as one event remains.
    while (gpiod_line_event_wait(it->second.line, &none) == 1 && gpiod_line_event_read(it->second.line, &ev) == 0) {
    }
  }
  // Result: 1 with the pull-up set, 0 as a plain input, -1 on failure. claim_chip_lines() takes a
  // 0 to mean the pull-ups are missing. A busy line is not tried again as a plain input, so errno
  // still says EBUSY when the caller looks for the holder.
  int input(int line, bool pull_up) override {
    if (pull_up && request(line, Use::PulledUp)) return 1;
    // Kernels before 5.5 refuse bias flags: a plain input then.
    if (pull_up && errno == EBUSY) return -1;
    return request(line, Use::Input) ? 0 : -1;
  }
  // An empty result means the line is free or could not be queried; a holder without a name is
  // reported as "kernel".
  std::string consumer(int line) override {
    gpiod_line* l = gpiod_chip_get_line(chip_, static_cast<unsigned>(line));
    if (!l || gpiod_line_update(l) != 0 || !gpiod_line_is_used(l)) return {};
    const char* who = gpiod_line_consumer(l);
    return who && *who ? who : "kernel";
  }

 private:
  struct Held {
    gpiod_line* line;
    Use use;
  };

  // Returns the line held for `use`, requesting it on first need; null on failure. A held line
  // that cannot serve is released first, because the kernel refuses a second request for it with
  // EBUSY. If the new request then fails, the line is left unheld. `level` counts only for Output.
  gpiod_line* request(int offset, Use use, int level = 0) {
    auto it = lines_.find(offset);
    if (it != lines_.end()) {
      if (serves(it->second.use, use)) return it->second.line;
      gpiod_line_release(it->second.line);
      lines_.erase(it);
    }
    gpiod_line* l = gpiod_chip_get_line(chip_, static_cast<unsigned>(offset));
    if (!l) return nullptr;
    int r = -1;
    switch (use) {
      case Use::Input: r = gpiod_line_request_input(l, kConsumer); break;
      case Use::PulledUp: r = gpiod_line_request_input_flags(l, kConsumer, GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP); break;
      case Use::Output: r = gpiod_line_request_output(l, kConsumer, level); break;
      case Use::Edges: r = gpiod_line_request_rising_edge_events(l, kConsumer); break;
    }
    if (r != 0) return nullptr;
    lines_[offset] = {l, use};
    return l;
  }

  gpiod_chip* chip_;
  std::map<int, Held> lines_;
};

bool chip_info(const char* path, GpioChipInfo* info) {
  gpiod_chip* c = gpiod_chip_open(path);
  if (!c) return false;
  *info = {path, gpiod_chip_label(c), static_cast<int>(gpiod_chip_num_lines(c))};
  // Closed only after the label is used, as that string belongs to the chip handle.
  gpiod_chip_close(c);
  return true;
}

#else  // VT_GPIOD_API == 2

// A request of one line with its settings; released with it.
class LineRequest {
 public:
  // Builds the three objects libgpiod 2 wants, requests the line, then frees them all, as they are
  // needed only for the call. If a step fails, request_ stays null and get() shows it.
  LineRequest(gpiod_chip* chip, unsigned offset, Use use, int level) {
    gpiod_line_settings* s = gpiod_line_settings_new();
    gpiod_line_config* lc = gpiod_line_config_new();
    gpiod_request_config* rc = gpiod_request_config_new();
    if (s && lc && rc) {
      gpiod_line_settings_set_direction(s,
                                        use == Use::Output ? GPIOD_LINE_DIRECTION_OUTPUT : GPIOD_LINE_DIRECTION_INPUT);
      if (use == Use::Output)
        gpiod_line_settings_set_output_value(s, level ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
      if (use == Use::PulledUp) gpiod_line_settings_set_bias(s, GPIOD_LINE_BIAS_PULL_UP);
      if (use == Use::Edges) gpiod_line_settings_set_edge_detection(s, GPIOD_LINE_EDGE_RISING);
      gpiod_request_config_set_consumer(rc, kConsumer);
      if (gpiod_line_config_add_line_settings(lc, &offset, 1, s) == 0)
        request_ = gpiod_chip_request_lines(chip, rc, lc);
    }
    // The frees may change errno, and input() needs the EBUSY of a failed request.
    const int err = errno;
    gpiod_request_config_free(rc);
    gpiod_line_config_free(lc);
    gpiod_line_settings_free(s);
    errno = err;
  }
  ~LineRequest() {
    if (request_) gpiod_line_request_release(request_);
  }
  // A copy would release the same request twice.
  LineRequest(const LineRequest&) = delete;
  LineRequest& operator=(const LineRequest&) = delete;
  gpiod_line_request* get() const { return request_; }

 private:
  gpiod_line_request* request_ = nullptr;
};

class GpiodChip final : public GpioChip {
 public:
  explicit GpiodChip(gpiod_chip* chip) : chip_(chip), events_(gpiod_edge_event_buffer_new(16)) {}
  ~GpiodChip() override {
    // Cleared by hand because members are destroyed only after this body, which would be after
    // gpiod_chip_close().
    lines_.clear();  // released before the chip
    if (events_) gpiod_edge_event_buffer_free(events_);
    gpiod_chip_close(chip_);
  }

  int get(int line) override {
    gpiod_line_request* r = request(line, Use::Input);
    if (!r) return -1;
    gpiod_line_value v = gpiod_line_request_get_value(r, static_cast<unsigned>(line));
    return v == GPIOD_LINE_VALUE_ERROR ? -1 : v == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
  }
  int set(int line, int level) override {
    gpiod_line_request* r = request(line, Use::Output, level);
    if (!r) return -1;
    return gpiod_line_request_set_value(r, static_cast<unsigned>(line),
                                        level ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
  }
  int edge_fd(int line) override {
    gpiod_line_request* r = request(line, Use::Edges);
    return r ? gpiod_line_request_get_fd(r) : -1;
  }
  void drain(int line) override {
    auto it = lines_.find(line);
    if (it == lines_.end() || it->second.use != Use::Edges || !events_) return;
    gpiod_line_request* r = it->second.request->get();
    // Each pass reads up to 16 events, the size of the buffer, over the previous ones; their
    // content is not used.
    while (gpiod_line_request_wait_edge_events(r, 0) == 1 && gpiod_line_request_read_edge_events(r, events_, 16) > 0) {
    }
  }
  int input(int line, bool pull_up) override {
    if (pull_up && request(line, Use::PulledUp)) return 1;
    if (pull_up && errno == EBUSY) return -1;
    return request(line, Use::Input) ? 0 : -1;
  }
  std::string consumer(int line) override {
    gpiod_line_info* info = gpiod_chip_get_line_info(chip_, static_cast<unsigned>(line));
    if (!info) return {};
    std::string who;
    if (gpiod_line_info_is_used(info)) {
      const char* c = gpiod_line_info_get_consumer(info);
      // Copied before the info object that owns the name is freed.
      who = c && *c ? c : "kernel";
    }
    gpiod_line_info_free(info);
    return who;
  }

 private:
  struct Held {
    std::unique_ptr<LineRequest> request;
    Use use;
  };

  gpiod_line_request* request(int offset, Use use, int level = 0) {
    auto it = lines_.find(offset);
    if (it != lines_.end()) {
      if (serves(it->second.use, use)) return it->second.request->get();
      // Destroying the LineRequest releases the line, which must happen before the new request
      // below.
      lines_.erase(it);
    }
    auto r = std::make_unique<LineRequest>(chip_, static_cast<unsigned>(offset), use, level);
    gpiod_line_request* raw = r->get();
    if (!raw) return nullptr;
    lines_[offset] = {std::move(r), use};
    return raw;
  }

  gpiod_chip* chip_;
  gpiod_edge_event_buffer* events_;
  std::map<int, Held> lines_;
};

bool chip_info(const char* path, GpioChipInfo* info) {
  gpiod_chip* c = gpiod_chip_open(path);
  if (!c) return false;
  gpiod_chip_info* i = gpiod_chip_get_info(c);
  if (i) {
    *info = {path, gpiod_chip_info_get_label(i), static_cast<int>(gpiod_chip_info_get_num_lines(i))};
    gpiod_chip_info_free(i);
  }
  gpiod_chip_close(c);
  return i != nullptr;
}

#endif

}  // namespace

std::vector<GpioChipInfo> gpiod_list_chips(const std::string& tree_root) {
  std::vector<GpioChipInfo> chips;
  // Keeps the pattern at "/dev/gpiochip*" for the real root instead of "//dev/gpiochip*".
  std::string root = tree_root == "/" ? "" : tree_root;
  glob_t g{};
  if (glob((root + "/dev/gpiochip*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      GpioChipInfo info;
      // A chip that cannot be opened or queried is left out, without an error to the caller.
      if (chip_info(g.gl_pathv[i], &info)) chips.push_back(info);
    }
  }
  globfree(&g);
  return chips;
}

std::unique_ptr<GpioChip> gpiod_open_chip(const std::string& path) {
  gpiod_chip* c = gpiod_chip_open(path.c_str());
  if (!c) return nullptr;
  // The handle passes to the GpiodChip, whose destructor closes it.
  return std::make_unique<GpiodChip>(c);
}

#else

std::vector<GpioChipInfo> gpiod_list_chips(const std::string&) { return {}; }

std::unique_ptr<GpioChip> gpiod_open_chip(const std::string&) {
  errno = ENOSYS;
  return nullptr;
}

#endif

}  // namespace io
