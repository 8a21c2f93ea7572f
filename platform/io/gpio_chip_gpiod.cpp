// The GPIO character device through libgpiod (1.6), when the build has it.
#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "io/board_map.h"

#ifdef VT_HAVE_GPIOD
#include <gpiod.h>
#endif

namespace io {

#ifdef VT_HAVE_GPIOD
namespace {

constexpr const char* kConsumer = "vistrane";

// Each line is requested from the kernel lazily, on its first get, set or edge_fd, and the handle
// is then kept in lines_. The object owns the chip handle passed to it and closes it on
// destruction, so the cached line pointers stay usable for as long as the object lives.
class GpiodChip final : public GpioChip {
 public:
  explicit GpiodChip(gpiod_chip* chip) : chip_(chip) {}
  ~GpiodChip() override { gpiod_chip_close(chip_); }  // releases every requested line

  // Returns 0 or 1, or -1 when the line cannot be requested or read. A line held for edges is read
  // through that same request, so polling the level does not lose its event descriptor.
  int get(int line) override {
    gpiod_line* l = request(line, Use::Input);
    return l ? gpiod_line_get_value(l) : -1;
  }
  int set(int line, int level) override {
    // The level goes into the request as the initial output value, so a line that has just become
    // an output starts at the wanted level instead of briefly driving the other one. On later
    // calls the request is cached and ignores the level, which is why the explicit set that
    // follows is needed.
    gpiod_line* l = request(line, Use::Output, level);
    return l ? gpiod_line_set_value(l, level) : -1;
  }
  // The descriptor belongs to the line request. A later set() on the same line releases that
  // request, so a descriptor fetched earlier must not be polled after it.
  int edge_fd(int line) override {
    gpiod_line* l = request(line, Use::Edges);
    return l ? gpiod_line_event_get_fd(l) : -1;
  }
  void drain(int line) override {
    auto it = lines_.find(line);
    // Draining does not request anything: a line that is unknown or held for another use has no
    // event queue to empty.
    if (it == lines_.end() || it->second.use != Use::Edges) return;
    timespec none{0, 0};
    gpiod_line_event ev;
    // The zero timeout makes the wait a plain check: 1 means an event is queued, 0 that the queue
    // is empty and -1 an error, and the last two end the loop. The events themselves are
    // discarded.
    while (gpiod_line_event_wait(it->second.line, &none) == 1 && gpiod_line_event_read(it->second.line, &ev) == 0) {
    }
  }

 private:
  enum class Use { Input, Output, Edges };
  struct Held {
    gpiod_line* line;
    Use use;
  };

  // A line is requested once for what it is first used as; an input asked for as an edge source
  // keeps its edges (reading the level of an edge line works as well).
  gpiod_line* request(int offset, Use use, int level = 0) {
    auto it = lines_.find(offset);
    if (it != lines_.end()) {
      // Input on a line held for edges is the one mixed case that reuses the request. The reverse,
      // edges on a plain input, falls through to release and request again, because an input
      // request delivers no events.
      if (it->second.use == use || (use == Use::Input && it->second.use == Use::Edges)) return it->second.line;
      gpiod_line_release(it->second.line);
      // The entry goes before the new request is tried, so if that fails no released line stays in
      // the map and the next call starts afresh.
      lines_.erase(it);
    }
    gpiod_line* l = gpiod_chip_get_line(chip_, static_cast<unsigned>(offset));
    if (!l) return nullptr;
    int r = use == Use::Input    ? gpiod_line_request_input(l, kConsumer)
            : use == Use::Output ? gpiod_line_request_output(l, kConsumer, level)
                                 : gpiod_line_request_rising_edge_events(l, kConsumer);
    // A failed request is not remembered, so a line that is busy now can still be obtained by a
    // later call.
    if (r != 0) return nullptr;
    lines_[offset] = {l, use};
    return l;
  }

  gpiod_chip* chip_;
  std::map<int, Held> lines_;
};

}  // namespace

std::vector<GpioChipInfo> gpiod_list_chips(const std::string& tree_root) {
  std::vector<GpioChipInfo> chips;
  // "/" becomes empty so that the pattern reads "/dev/gpiochip*" and not "//dev/gpiochip*"; a root
  // of "/tmp/t" gives "/tmp/t/dev/gpiochip*".
  std::string root = tree_root == "/" ? "" : tree_root;
  // Zeroed so that globfree below is valid even when glob found nothing or failed.
  glob_t g{};
  if (glob((root + "/dev/gpiochip*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      gpiod_chip* c = gpiod_chip_open(g.gl_pathv[i]);
      // A chip that cannot be opened, for example for lack of permission, is left out of the list
      // and does not end the scan.
      if (!c) continue;
      // The label and line count are read from the open handle, so this has to come before the
      // close.
      chips.push_back({g.gl_pathv[i], gpiod_chip_label(c), static_cast<int>(gpiod_chip_num_lines(c))});
      gpiod_chip_close(c);
    }
  }
  globfree(&g);
  return chips;
}

std::unique_ptr<GpioChip> gpiod_open_chip(const std::string& path) {
  gpiod_chip* c = gpiod_chip_open(path.c_str());
  if (!c) return nullptr;
  // Ownership of the handle passes to the object here; its destructor does the closing.
  return std::make_unique<GpiodChip>(c);
}

#else

std::vector<GpioChipInfo> gpiod_list_chips(const std::string&) { return {}; }

std::unique_ptr<GpioChip> gpiod_open_chip(const std::string&) {
  // Without the library the list is empty and opening fails with ENOSYS, which lets a caller tell
  // a build without support from a device that would not open.
  errno = ENOSYS;
  return nullptr;
}

#endif

}  // namespace io
