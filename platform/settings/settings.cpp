// The settings file: parsing, writing, and keeping a damaged file aside.
#include "settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"

namespace vt::settings {

namespace {

// Turns settings into text and back, and moves that text to and from disk. load() reads the file
// once and hands it to parse(); a bad line throws away the whole result, so the caller gets either
// a complete set or empty values with a note. Saves go the other way: save() leaves the latest
// values in a slot under the mutex, and the Writer's thread takes them out, formats them and
// writes with the mutex released. Texts pass through escape() and unescape(), which must stay
// inverses.
constexpr std::string_view kMagic = "vistrane-settings 1";
// The three texts hold at most 32 + 17 + 63 = 112 bytes, or 448 characters with every byte
// escaped, so format() stays far below this for values in range.
constexpr size_t kMaxFile = 4096;  // a valid file is a few hundred bytes

// The backslash is escaped too (\x5c), or unescape() would take it for the start of an escape. A
// newline becomes \x0a, so a value can never break its line.
std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// Accepts only \x with two lowercase hex digits, as escape() writes them: \x5c gives 5 * 16 + 12 =
// 92, the backslash. Anything else after a backslash fails the whole value.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return std::nullopt;
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int hi = hex(s[i + 2]), lo = hex(s[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi << 4 | lo));
    i += 3;
  }
  return out;
}

// Digits only, so signs and spaces fail. The limit of five characters is checked first, which
// keeps v at 99999 or less and the sum free of overflow.
std::optional<int> number(std::string_view s, int lo, int hi) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

const char* to_string(Origin o) {
  switch (o) {
    case Origin::kFile: return "file";
    case Origin::kOption: return "option";
    default: return "default";
  }
}

// The first line must match exactly, so even a trailing carriage return makes the file foreign.
// Blank lines are skipped but counted, and the last of several equal keys wins.
Result<Values> parse(std::string_view text) {
  if (text.size() > kMaxFile) return fail("larger than a settings file can be");
  Values v;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read; a final newline does not produce an extra empty
    // line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    const std::string where = "line " + std::to_string(line_no);
    if (line_no == 1) {
      if (line != kMagic) return fail("not a Vistrane settings file (first line)");
      continue;
    }
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(where + " has no '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The limit applies to the decoded bytes, so a label of 32 bytes may take 128 characters in
    // the file. An empty value is valid and differs from a missing key.
    auto text_value = [&](size_t max) -> std::optional<std::string> {
      auto s = unescape(value);
      if (!s || s->size() > max) return std::nullopt;
      return s;
    };
    bool ok = true;
    if (key == "address") {
      ok = (v.address = number(value, 1, 497)).has_value();
    } else if (key == "port_address") {
      ok = (v.port_address = number(value, 0, 32767)).has_value();
    } else if (key == "personality") {
      ok = (v.personality = number(value, 1, 4)).has_value();
    } else if (key == "label") {
      ok = (v.label = text_value(32)).has_value();
    } else if (key == "short_name") {
      ok = (v.short_name = text_value(17)).has_value();
    } else if (key == "long_name") {
      ok = (v.long_name = text_value(63)).has_value();
    } else {
      // The key comes from the file, so it is cut and escaped to keep the message on one short
      // line.
      return fail(where + ": unknown key '" + escape(key.substr(0, 32)) + "'");
    }
    if (!ok) return fail(where + ": bad value for " + std::string(key));
  }
  if (line_no == 0) return fail("empty");
  return v;
}

std::string format(const Values& v) {
  std::string out(kMagic);
  out += '\n';
  if (v.address) out += "address=" + std::to_string(*v.address) + "\n";
  if (v.port_address) out += "port_address=" + std::to_string(*v.port_address) + "\n";
  if (v.personality) out += "personality=" + std::to_string(*v.personality) + "\n";
  if (v.label) out += "label=" + escape(*v.label) + "\n";
  if (v.short_name) out += "short_name=" + escape(*v.short_name) + "\n";
  if (v.long_name) out += "long_name=" + escape(*v.long_name) + "\n";
  return out;
}

Loaded load(const std::string& dir, bool set_aside) {
  const std::string path = dir + "/" + kFileName;
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not regular, and the rename below
  // moves the link and not its target.
  if (lstat(path.c_str(), &st) != 0) return {};  // none yet
  std::string error;
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (st.st_size > off_t(kMaxFile)) {
    error = "larger than a settings file can be";
  } else {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (!in) {
      error = std::string("cannot read it: ") + strerror(errno);
    } else {
      auto parsed = parse(s.str());
      if (parsed) return {*parsed, ""};
      error = parsed.error();
    }
  }
  if (!set_aside)
    return {{}, "settings: " + path + ": " + error + "; the player will use defaults and keep the file aside"};
  // Keep it for a look, under a name nothing writes to.
  std::string aside;
  // Takes the first free number, because rename() would replace an earlier kept file. With all 999
  // taken, aside stays empty and the file is left in place.
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = path + ".bad-" + std::to_string(n);
    struct stat other {};
    if (lstat(candidate.c_str(), &other) != 0) {
      aside = candidate;
      break;
    }
  }
  std::string kept = !aside.empty() && rename(path.c_str(), aside.c_str()) == 0 ? "kept as " + aside
                                                                                : "left in place (cannot rename it)";
  return {{}, "settings: " + path + ": " + error + "; using defaults, the file is " + kept};
}

// The thread uses the other members at once; it is declared last in the class, so they are ready
// before it starts.
Writer::Writer(std::string dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Writer::save(const Values& v) {
  {
    std::lock_guard lock(mutex_);
    pending_ = v;
  }
  wake_.notify_all();
}

// A failed write also ends the wait, since run() clears writing_ either way.
void Writer::flush() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return !pending_ && !writing_; });
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || pending_; });
    // Pending values are checked before stop_ matters, so a save made just before destruction is
    // still written.
    if (!pending_) return;  // stopping with nothing left
    const Values v = *pending_;
    pending_.reset();
    // Set before the unlock: otherwise flush() could see an empty slot and return while the write
    // is still under way.
    writing_ = true;
    lock.unlock();
    Status s = write_file_atomically(dir_ + "/" + kFileName, format(v), 0644);
    if (!s) fprintf(stderr, "settings: cannot keep the desk's settings in %s: %s\n", dir_.c_str(), s.error().c_str());
    // A save() made during the write has filled pending_ again, and the next wait then returns at
    // once.
    lock.lock();
    writing_ = false;
    done_.notify_all();
  }
}

}  // namespace vt::settings
