// The show check: the player's resolution over every folder, then what each entry is.
#include "stick_check.h"

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "media_resolve.h"
#include "names.h"
#include "omx/h264_stream.h"
#include "omx/video_decode.h"
#include "player_lines.h"

namespace vt::media {

namespace mr = media_resolve;
namespace pl = player_lines;

namespace {

// Maps player paths to places on the host. `usb` is held apart from `root` because the stick may
// be mounted somewhere other than under the root folder.
struct Paths {
  std::string root, usb;
  // The host file a player path stands for, as the emulated board maps it.
  std::string host(const std::string& player) const {
    const std::string stick = "/vistrane";
    // The prefix counts only as a whole path component: "/vistrane/png" becomes usb + "/png" and
    // "/vistrane" becomes usb itself, while "/vistrane2/a" fails the second test and goes under
    // root.
    if (player.compare(0, stick.size(), stick) == 0 && (player.size() == stick.size() || player[stick.size()] == '/'))
      return usb + player.substr(stick.size());
    return root + player;
  }
};

// The folder's names in listing order, or nullopt when it cannot be opened.
std::optional<std::vector<std::string>> listing(const std::string& host_dir) {
  DIR* d = ::opendir(host_dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Left unsorted on purpose: the first match in listing order wins, so sorting here would change
  // which file the report says is played. Hidden names, "." and ".." are in it too, so a folder
  // without files still differs from nullopt.
  return names;
}

// The outcome of one scan. The pointers refer into the vector of names handed to resolve(), so
// that vector must outlive this and stay unchanged.
struct Resolved {
  const std::string* winner = nullptr;
  std::vector<const std::string*> shadowed;  // later matches, never played
  std::vector<const std::string*> too_long;  // skipped by the player's scan
};

// The player's scan for `number` in a folder, plus what it passes over.
Resolved resolve(const std::vector<std::string>& names, uint8_t number, size_t dirname_len) {
  // `number` is a uint8_t, so the index is 0 to 255; number 7 looks for names that start with
  // "007".
  const char* digits = vt::names::three_digits[number].data();
  Resolved r;
  size_t i = 0;
  // The source lambda steps `i` past each name it hands out, so names[i - 1] is the name under
  // test, both in the callback for names that are too long and once the scan has stopped at its
  // match.
  const char* won = mr::first_match([&]() -> const char* { return i < names.size() ? names[i++].c_str() : nullptr; },
                                    digits, dirname_len, [&](const char*) { r.too_long.push_back(&names[i - 1]); });
  // `too_long` may already be filled here, so a number without a winner can still have names to
  // report.
  if (won == nullptr) return r;
  r.winner = &names[i - 1];
  // The scan stopped at the winner, so the rest is classified from `i` on. With "005_a.h264"
  // before "005_b.h264", the first wins with i at 1, and the loop finds the second at k = 1 and
  // files it as shadowed.
  for (size_t k = i; k < names.size(); ++k) {
    const mr::EntryMatch m = mr::match_entry(names[k].c_str(), digits, dirname_len);
    if (m == mr::EntryMatch::Match) r.shadowed.push_back(&names[k]);
    if (m == mr::EntryMatch::TooLong) r.too_long.push_back(&names[k]);
  }
  return r;
}

// Declared apart from the definition because GCC does not accept the attribute after the
// declarator of a definition. It makes the compiler check the arguments against the format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // Anything beyond 511 characters is cut. Text of open-ended length, such as paths and error
  // messages, is therefore joined with + by the callers and not passed through here.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// One of the player's lines for the entry at `path` (its name as the player prints it).
std::string line(const char* format, const std::string& path, long long n = 0) {
  // `format` takes the path as its first argument and may take `n` as its second, read as a long
  // long. A format without a number ignores the extra argument. The result is cut at 1023
  // characters.
  char buf[1024];
  snprintf(buf, sizeof buf, format, vt::names::printable(path.c_str()).c_str(), n);
  return buf;
}

// What the report says of one of the player's lines: `prints "LINE"`.
std::string prints(const std::string& player_line) { return "prints \"" + player_line + "\""; }

// The text becomes the entry's detail, and the messages of its problems begin with it, so it ends
// without a full stop.
std::string describe_still(const JpegInfo& j) {
  std::string s =
      fmt("JPEG %dx%d %s, %s", j.width, j.height, j.progressive ? "progressive" : "baseline", j.colour.c_str());
  // Only 1/1 counts as full size. A 3840x2160 JPEG with a scale of 1/2 gets ", decoded at 1/2
  // (1920x1080)".
  if (j.scale_denom > 1 || j.scale_num > 1)
    s += fmt(", decoded at %d/%d (%dx%d)", j.scale_num, j.scale_denom, j.decoded_width, j.decoded_height);
  else
    s += ", decoded at full size";
  return s;
}

std::string describe_clip(const ClipInfo& c) {
  // %.4g keeps four significant digits, so 30000/1001 fps reads "29.97" and 25 reads "25". A rate
  // that did not come from the stream is marked as such.
  std::string s = fmt("%s %s %s, %dx%d %s, %.4g fps%s, %d frames (%.2f s)", c.codec.c_str(), c.profile.c_str(),
                      level_text(c).c_str(), c.width, c.height, c.pix_fmt.c_str(), c.fps,
                      c.rate_from_stream ? "" : " (none in the stream)", c.frames, c.duration);
  s += c.b_frames ? ", B-frames" : ", no B-frames";
  // There are three outcomes: seamless, not seamless, and nothing at all when there is no note to
  // back a verdict. The note itself is not printed here; clip_entry() reports it as a problem.
  s += c.seamless ? ", loops seamlessly" : c.loop_note.empty() ? "" : ", loop not seamless";
  return s;
}

// The PNG standard defines only these five colour types; 1 and 5 do not exist and fall to "?".
const char* png_colour_name(int t) {
  switch (t) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey+alpha";
    case 6: return "RGBA";
    default: return "?";
  }
}

std::string describe_png(const PngInfo& p) {
  // Bit 4 of the colour type means an alpha channel, and the names of types 4 and 6 already say
  // so. The suffix is for the other types when they carry transparency by different means: type 3
  // with alpha reads "palette with transparency".
  return fmt("PNG %dx%d colour type %d (%s%s), %d bit", p.width, p.height, p.colour_type,
             png_colour_name(p.colour_type), p.alpha && !(p.colour_type & 4) ? " with transparency" : "", p.bit_depth);
}

// Returns a phrase that must read well at the start of a message and after "is ", since
// what_or_missing() puts it there. A width of 0 marks a picture whose size could not be read,
// which is called damaged. For raw streams the container text goes first, because start codes
// inside a container can make it look like a stream.
std::string what_it_is(const FileInfo& f) {
  switch (f.type) {
    case FileType::Unreadable: return "cannot be read: " + f.error;
    case FileType::Folder: return "a folder";
    case FileType::Empty: return "an empty file";
    case FileType::Jpeg: return f.jpeg.width > 0 ? describe_still(f.jpeg) : "a damaged JPEG (" + f.error + ")";
    case FileType::Png: return f.png.width > 0 ? describe_png(f.png) : "a damaged PNG (" + f.error + ")";
    case FileType::RawH264:
    case FileType::RawHevc:
      if (!f.container.empty()) return f.container;
      return f.clip.decodes ? describe_clip(f.clip) : "a damaged " + f.clip.codec + " stream";
    case FileType::Container: return f.container;
    case FileType::Unknown: return "not a media file the player reads";
  }
  return "";
}

// How to turn a file the player cannot play into one it can.
std::string fix_for(const FileInfo& f, mr::CueKind kind) {
  // Advice is given only when a container was recognised; for other files the message ends without
  // any. The kind taken from the name decides between still and clip, and the content is asked
  // only when the name gives no valid kind. A movie named "010_a.jpg" is thus told how to become a
  // still.
  if (f.container.empty()) return "";
  const bool still = kind == mr::CueKind::Still || (kind == mr::CueKind::Invalid && f.picture);
  return still ? " (make a still of it with vistrane-media convert IN OUT.jpg, or vistrane-media build)"
               : " (make a raw clip of it with vistrane-media convert IN OUT.h264, or vistrane-media build)";
}

// Does one check and fills the Report it was given. The same walk() serves to collect the files
// and to judge them, so both passes ask for the same paths by construction. It keeps references to
// the options and the report, which must outlive it.
class Checker {
 public:
  Checker(const CheckOptions& o, Report& r) : options_(o), report_(r) {
    paths_.root = o.root;
    // Without a separate stick folder, the stick is looked for where the player path "/vistrane"
    // would fall under the root.
    paths_.usb = o.usb.empty() ? o.root + "/vistrane" : o.usb;
    // Read from the report, so the display mode has to be filled in before the Checker is
    // constructed.
    variant_ = r.variant720 ? mr::Variant::V720 : mr::Variant::V1080;
  }

  void run() {
    // Resolve everything once to learn which files are looked at, inspect those on every core,
    // then resolve again with what they are.
    collecting_ = true;
    // During this pass inspect() returns empty FileInfo values, so the entries and problems it
    // produces are meaningless and are cleared before the second walk. Only `wanted_` and the
    // cached overlay listings matter afterwards.
    walk();
    collecting_ = false;
    inspect_all();
    report_.entries.clear();
    report_.problems.clear();
    have_blank_ = blank_alpha_ = false;
    walk();
  }

 private:
  void problem(ProblemKind kind, int folder, int number, const std::string& path, const std::string& message,
               const std::string& player) {
    // A folder or number of -1 means that it does not apply. Folder -1 with a number is an
    // overlay; both at -1 is something that no number selects. The printed and JSON reports rely
    // on this.
    report_.problems.push_back({kind, folder, number, path, message, player});
  }

  void walk() {
    // Has to come before the overlays, because it learns whether the blank overlay has
    // transparency and overlay_entry() compares against that. When the internal files are not
    // checked, `have_blank_` stays false and that comparison is skipped.
    if (options_.internal) fixed_pictures();
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // Folder 0 is the internal one and is left out when only the stick is judged.
    for (int folder = options_.internal ? 0 : 1; folder <= 255; ++folder) cue_folder(uint8_t(folder));
    stick_folders();
    for (int n = 0; n <= 255; ++n)
      if (options_.internal || mr::png_folder(variant_, uint8_t(n)) == std::string(mr::kUsbPngFolder))
        overlay(uint8_t(n));
  }

  FileInfo inspect(const std::string& player_path) {
    // emplace() succeeds only the first time a path is met, so a file reached by several routes is
    // queued and inspected once.
    if (collecting_) {
      if (inspected_.emplace(player_path, FileInfo{}).second) wanted_.push_back(player_path);
      return {};
    }
    // A path that was not collected would get an empty FileInfo here. Whether inspect() is called
    // for a file must therefore not depend on what an earlier inspect() returned, since the first
    // walk sees only empty results.
    return inspected_[player_path];
  }

  void inspect_all() {
    // Every clip's decoder takes picture buffers of a few MB: kept in the heap when freed, the next
    // clip's reuse them instead of having fresh pages mapped and zeroed (most of the time otherwise).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Blocks below 32 MiB now come from the heap, and up to 256 MiB of free memory at its top is
    // kept instead of being returned to the system. Both settings hold for the whole process and
    // stay in force after the check.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Hands out the indexes of `wanted_`. Each index goes to exactly one thread, which writes only
    // infos[i]; the vector has its full size beforehand and does not move, so no lock is needed.
    // Files that take long do not hold up the other threads, as nothing is divided in advance.
    std::atomic<size_t> next{0};
    std::vector<FileInfo> infos(wanted_.size());
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < wanted_.size();)
        infos[i] = inspect_file(paths_.host(wanted_[i]), report_.display_width, report_.display_height,
                                options_.loop_check, options_.deep);
    };
    // Counts the processors this thread may run on, which can be fewer than the machine has, for
    // instance under taskset. If the call fails, one is assumed.
    cpu_set_t cpus;
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // Never more threads than files, and at least one: 8 processors and 3 files give 3, and an
    // empty list gives 1, whose work() returns at once.
    const unsigned n = unsigned(std::max(1, std::min<int>(usable, int(wanted_.size()))));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < n; ++i) workers.emplace_back(work);
    // The calling thread is the first worker, which is why the loop above starts at 1: n = 3
    // starts two threads.
    work();
    for (auto& t : workers) t.join();
    // The map is filled only after all threads have been joined, so they never touch it. infos[i]
    // belongs to wanted_[i].
    for (size_t i = 0; i < wanted_.size(); ++i) inspected_[wanted_[i]] = std::move(infos[i]);
  }

  void fixed_pictures() {
    const mr::VariantPaths& v = mr::variant_paths(variant_);
    // The fallback still is added only if it is a different path from the variant's error picture;
    // otherwise one bad file would be reported twice.
    std::vector<std::string> stills{v.error_picture};
    if (std::strcmp(v.error_picture, mr::kStillFallback) != 0) stills.push_back(mr::kStillFallback);
    for (const std::string& p : stills) {
      const FileInfo f = inspect(p);
      // A damaged picture whose size is known passes this test: only a picture that is missing,
      // not a JPEG, without a readable size or over the decoder's limits counts as missing.
      if (f.type != FileType::Jpeg || f.jpeg.width == 0 || f.jpeg.over_limit)
        problem(ProblemKind::MissingErrorPicture, -1, -1, p, "error picture " + what_or_missing(f),
                "a missing or unplayable entry shows no picture in its place");
    }
    for (const char* p : {v.png_error, v.png_blank}) {
      const FileInfo f = inspect(p);
      // Compares pointers, not text. That is enough because the loop runs over copies of these two
      // pointers.
      const bool blank = p == v.png_blank;
      if (f.type != FileType::Png || !f.png.decodes || f.png.width != v.png_width || f.png.height != v.png_height) {
        problem(blank ? ProblemKind::MissingBlank : ProblemKind::MissingErrorPicture, -1, -1, p,
                std::string(blank ? "blank overlay " : "overlay error picture ") + what_or_missing(f) +
                    fmt(" (needs a %dx%d PNG)", v.png_width, v.png_height),
                blank ? "the overlay set-up fails and the player stops at start-up"
                      : "an overlay that cannot be shown leaves the overlay on screen unchanged");
      } else if (blank) {
        // Noted only for a blank overlay that passed every test above. With an unusable one, the
        // transparency of the overlays has nothing to be compared with and is not judged.
        blank_alpha_ = f.png.alpha;
        have_blank_ = true;
      }
    }
  }

  static std::string what_or_missing(const FileInfo& f) {
    if (f.type == FileType::Unreadable) return "is missing or unreadable (" + f.error + ")";
    return "is " + what_it_is(f);
  }

  void names_problems(const Resolved& r, int folder, int number, const std::string& dirname, bool cue) {
    // `winner` may be dereferenced here because resolve() fills `shadowed` only after it has found
    // one.
    for (const std::string* s : r.shadowed)
      problem(ProblemKind::Shadowed, folder, number, dirname + *s,
              "\"" + *s + "\" has the same number as \"" + *r.winner + "\"",
              "plays \"" + *r.winner + "\" (first in the folder listing); \"" + *s + "\" is never played");
    // This list does not depend on a winner, so the loop runs for numbers that have no playable
    // entry too.
    for (const std::string* s : r.too_long)
      problem(ProblemKind::NameTooLong, folder, number, dirname + *s, "path longer than 254 characters",
              cue ? "skips it (" + prints(pl::line(pl::kNameTooLong, s->c_str())) + ")"
                  : std::string("skips it without a message"));
  }

  void cue_folder(uint8_t folder) {
    // `open_path` is what gets opened; `dirname` is the prefix put directly before an entry's name
    // to form its player path, so its length counts towards the limit on the path.
    char open_path[mr::kPathSize], dirname[mr::kPathSize];
    mr::cue_folder(variant_, folder, open_path, dirname);
    const auto names = listing(paths_.host(open_path));
    // A stick need not have all 255 folders, so one that is absent is passed over silently. Only
    // the internal folder 0 is expected to exist.
    if (!names) {
      if (folder == 0)
        problem(ProblemKind::FolderMissing, 0, -1, open_path, "internal folder cannot be opened",
                prints(pl::kNoFolder) + " and shows the error picture for every file number of folder 0");
      return;
    }
    const size_t dirname_len = std::strlen(dirname);
    // The folder is listed once and scanned for each number. File number 0 is not looked up.
    for (int n = 1; n <= 255; ++n) {
      const Resolved r = resolve(*names, uint8_t(n), dirname_len);
      // Called before the test for a winner, so that names too long to play are reported even when
      // they leave the number empty.
      names_problems(r, folder, n, dirname, true);
      if (r.winner == nullptr) continue;
      Entry e;
      e.area = folder == 0 ? Area::Internal : Area::Stick;
      e.folder = folder;
      e.number = n;
      e.name = *r.winner;
      e.path = dirname + e.name;
      cue_entry(e);
      report_.entries.push_back(std::move(e));
    }
  }

  // Records a problem of entry `e` and what it shows.
  void bad(Entry& e, ProblemKind kind, const std::string& message, const std::string& player, Shows shows) {
    // For problems that change what appears on screen. Findings that leave the picture in place,
    // such as a turned or interlaced one, call problem() directly and keep `shows` at Picture.
    problem(kind, e.folder, e.number, e.path, message, player);
    e.shows = shows;
  }

  void cue_entry(Entry& e) {
    // The path picks which player gets the file, whatever its content. A JPEG named .h264 is
    // therefore judged by clip_entry(), as the player would treat it.
    const mr::CueKind kind = mr::cue_kind(e.path.c_str());
    e.info = inspect(e.path);
    e.detail = what_it_is(e.info);
    if (kind == mr::CueKind::Invalid) {
      e.kind = Kind::ErrorPicture;
      bad(e, ProblemKind::NotPlayableType,
          e.detail + ", its name is neither a still (.jpg) nor a clip (.h264)" + fix_for(e.info, kind),
          prints(pl::kInvalidType) + " and shows the error picture", Shows::ErrorPicture);
    } else if (kind == mr::CueKind::Still) {
      still_entry(e);
    } else {
      clip_entry(e);
    }
  }

  // What the still player makes of the entry.
  void still_entry(Entry& e) {
    const FileInfo& f = e.info;
    const mr::CueKind kind = mr::CueKind::Still;
    e.kind = Kind::Still;
    // The first test that applies decides, so each entry gets one verdict and the order matters.
    // Size comes before type: a file over the byte limit is reported as too large even if it is no
    // JPEG. A file of exactly the limit is accepted.
    if (f.type == FileType::Unreadable || f.type == FileType::Folder)
      bad(e, ProblemKind::Unreadable, e.detail,
          prints(line(pl::kNotFound, e.path)) + " and shows " + mr::kStillFallback, Shows::FallbackPicture);
    else if (f.bytes > mr::kMaxStillBytes)
      bad(e, ProblemKind::TooLarge, e.detail + fmt(", %lld bytes: the player reads a still whole", (long long)f.bytes),
          prints(line(pl::kStillTooLarge, e.path, mr::kMaxStillBytes >> 20)) + " and shows " + mr::kStillFallback,
          Shows::FallbackPicture);
    else if (f.type != FileType::Jpeg || f.jpeg.width == 0)
      bad(e, f.container.empty() ? ProblemKind::NotJpeg : ProblemKind::Container,
          e.detail + ", not a JPEG the decoder reads" + fix_for(f, kind),
          "shows no picture; the previous one leaves, so the screen goes black", Shows::Black);
    else if (f.jpeg.over_limit)
      bad(e, ProblemKind::TooLarge, e.detail + ", over the decoder's limits: " + f.error,
          std::string("refuses it with a line on stderr and shows ") + mr::kStillFallback, Shows::FallbackPicture);
    else if (!f.jpeg.damage.empty())
      bad(e, ProblemKind::Damaged, e.detail + ", damaged: " + f.jpeg.damage,
          "shows it with grey or garbage where the data is damaged", Shows::DamagedPicture);
    else
      e.shows = Shows::Picture;
    // Orientation 1 means stored upright. It is looked at only when the picture is shown intact,
    // as the advice would be of little use for a file that fails anyway.
    if (e.shows == Shows::Picture && f.jpeg.orientation != 1) {
      // Indexed by the EXIF orientation, whose values are 1 to 8; the first two strings only fill
      // places 0 and 1. A value of 6 picks "turned a quarter clockwise".
      static const char* const kHow[] = {"",
                                         "",
                                         "mirrored",
                                         "turned upside down",
                                         "mirrored upside down",
                                         "mirrored and turned a quarter",
                                         "turned a quarter clockwise",
                                         "mirrored and turned a quarter",
                                         "turned a quarter anticlockwise"};
      problem(ProblemKind::Turned, e.folder, e.number, e.path,
              fmt("its EXIF orientation (%d) asks for it to be shown ", f.jpeg.orientation) + kHow[f.jpeg.orientation] +
                  " (vistrane-media convert stores it upright)",
              "shows it as stored, not turned");
    }
  }

  // What the video player makes of the entry.
  void clip_entry(Entry& e) {
    const FileInfo& f = e.info;
    const mr::CueKind kind = mr::CueKind::Clip;
    e.kind = Kind::Clip;
    const bool stream = f.type == FileType::RawH264 || f.type == FileType::RawHevc;
    // The tests go from what keeps the file from being opened to what spoils its pictures, and the
    // first that applies wins. The container tests must precede the one on `decodes`, because a
    // container with start codes inside can decode and would otherwise pass as a raw clip.
    if (f.type == FileType::Unreadable || f.type == FileType::Folder) {
      bad(e, ProblemKind::Unreadable, e.detail,
          prints(pl::kVideoOpenFailure[0]) + " (b, c for the other slots); the previous picture stays",
          Shows::PreviousPicture);
    } else if (f.type == FileType::Container) {
      bad(e, ProblemKind::Container, e.detail + ", not a raw H.264 or HEVC stream" + fix_for(f, kind),
          prints(omx::kNotAVideoStream) + "; the previous picture stays", Shows::PreviousPicture);
    } else if (!f.container.empty()) {
      // Start codes inside the container's data: the decoder takes it for a raw stream and fails on it.
      bad(e, ProblemKind::Container, e.detail + ", not a raw H.264 or HEVC stream" + fix_for(f, kind),
          f.clip.decodes
              ? "decodes the " + f.clip.codec + " it finds in it: pictures broken where the container's data cuts in"
              : "shows no picture of it; the previous picture stays",
          f.clip.decodes ? Shows::BrokenPictures : Shows::PreviousPicture);
    } else if (f.type == FileType::Empty) {
      bad(e, ProblemKind::NotH264, e.detail + ", no stream to play",
          "shows no picture of it; the previous picture stays", Shows::PreviousPicture);
    } else if (!stream || !f.clip.decodes) {
      // Two cases meet here. A file of another type, such as a picture named .h264, is turned down
      // with the player's printed line; one that looks like a raw stream but does not decode gives
      // no picture and no line.
      bad(e, ProblemKind::NotH264, e.detail + ", not a raw H.264 or HEVC stream",
          stream ? "shows no picture of it; the previous picture stays"
                 : prints(omx::kNotAVideoStream) + "; the previous picture stays",
          Shows::PreviousPicture);
    } else if (f.clip.over_limit) {
      bad(e, ProblemKind::TooLarge,
          e.detail + fmt(", larger than the decoder's %d pixels", omx::H264Stream::kMaxPixels),
          "shows no picture of it; the previous picture stays", Shows::PreviousPicture);
    } else {
      // The clip plays. The findings below are independent of each other, so one clip can collect
      // several of them while still counting as shown.
      e.shows = Shows::Picture;
      if (!f.clip.damage.empty())
        problem(ProblemKind::Damaged, e.folder, e.number, e.path, f.clip.damage,
                "plays it, with broken pictures where the stream is damaged");
      // Without a note there is no verdict on the loop, so `seamless` being false is not a problem
      // by itself.
      if (!f.clip.seamless && !f.clip.loop_note.empty())
        problem(ProblemKind::NotSeamless, e.folder, e.number, e.path, f.clip.loop_note,
                "plays it, with a jump where it loops");
      if (!f.clip.rate_from_stream)
        problem(ProblemKind::NoFrameRate, e.folder, e.number, e.path, "no frame rate in the stream",
                "plays it at 25 fps");
      if (f.clip.turned)
        problem(ProblemKind::Turned, e.folder, e.number, e.path,
                "its display orientation asks for its pictures to be shown turned or mirrored (vistrane-media "
                "convert stores them upright)",
                "shows it as stored, not turned");
      if (f.clip.interlaced)
        problem(ProblemKind::Interlaced, e.folder, e.number, e.path,
                "interlaced: two fields in each frame (vistrane-media convert deinterlaces it)",
                "shows both fields at once, so moving edges are combed");
    }
  }

  void stick_folders() {
    const auto names = listing(paths_.usb);
    // A stick folder that cannot be opened gives no problem here; it simply adds nothing.
    if (!names) return;
    for (const std::string& n : *names) {
      // Case is ignored at this point so that near misses such as "VISTRANE001" are caught; the
      // exact comparison further down then reports them. Names that do not begin with the word at
      // all are left alone.
      if (n.size() < 8 || strncasecmp(n.c_str(), "vistrane", 8) != 0) continue;
      const std::string digits = n.substr(8);
      const bool three =
          digits.size() == 3 && std::isdigit(digits[0]) && std::isdigit(digits[1]) && std::isdigit(digits[2]);
      // std::stoi runs only on exactly three digits, so it cannot throw. "vistrane000" gives 0 and
      // "vistrane256" gives 256, both outside 1 to 255, and "vistrane1" gives -1; all three are
      // reported.
      const int number = three ? std::stoi(digits) : -1;
      if (n.compare(0, 8, "vistrane") == 0 && three && number >= 1 && number <= 255) continue;
      problem(ProblemKind::FolderOutOfRange, -1, -1, "/vistrane/" + n,
              "no folder number selects it (folders are vistrane001 to vistrane255)", "never plays anything from it");
    }
  }

  void overlay(uint8_t n) {
    const std::string folder = mr::png_folder(variant_, n);
    const std::string dirname = folder + "/";
    // Many overlay numbers lead to the same folder, and both walks ask for it, so its listing is
    // kept. A failure to open is kept as well and is not retried. Map entries do not move, so the
    // pointers resolve() returns stay valid.
    auto cached = listings_.find(folder);
    if (cached == listings_.end()) cached = listings_.emplace(folder, listing(paths_.host(folder))).first;
    const auto& names = cached->second;
    if (!names) return;  // only reported when an overlay number actually leads there (see fixed_pictures)
    // `dirname` includes the slash, so the length passed is that of everything before the entry's
    // name.
    const Resolved r = resolve(*names, n, dirname.size());
    names_problems(r, -1, n, dirname, false);
    if (r.winner == nullptr) return;
    Entry e;
    e.area = Area::Overlay;
    e.folder = -1;
    e.number = n;
    e.name = *r.winner;
    e.path = dirname + e.name;
    e.kind = Kind::Overlay;
    e.info = inspect(e.path);
    e.detail = what_it_is(e.info);
    overlay_entry(e);
    report_.entries.push_back(std::move(e));
  }

  // What the overlay loader makes of the entry.
  void overlay_entry(Entry& e) {
    const mr::VariantPaths& v = mr::variant_paths(variant_);
    const FileInfo& f = e.info;
    const PngInfo& p = f.png;
    const std::string shown = "shows the overlay error picture";
    const Shows error = Shows::ErrorPicture;
    // One verdict per entry, in this order: name, readable, PNG, size, decoding, transparency. A
    // damaged PNG of the wrong size is thus reported for its size only.
    if (!mr::png_kind(e.path.c_str()))
      bad(e, ProblemKind::NotPlayableType, e.detail + ", its name is not a .png",
          prints(pl::kInvalidType) + " and " + shown, error);
    else if (f.type == FileType::Unreadable || f.type == FileType::Folder)
      bad(e, ProblemKind::Unreadable, e.detail, prints(pl::kPngOpenFailure) + " and " + shown, error);
    else if (f.type != FileType::Png || p.width == 0)
      bad(e, ProblemKind::NotPng, e.detail + ", not a PNG", shown, error);
    else if (p.width != v.png_width || p.height != v.png_height)
      bad(e, ProblemKind::PngSize, e.detail + fmt(", overlays must be %dx%d", v.png_width, v.png_height),
          "prints its size and " + shown, error);
    else if (!p.decodes)
      bad(e, ProblemKind::NotPng, e.detail + ", damaged: " + f.error, shown, error);
    else if (have_blank_ && p.alpha && !blank_alpha_)
      bad(e, ProblemKind::PngType, e.detail + ", has transparency but the blank overlay has none",
          "refuses it (the overlay cannot show transparency) and " + shown, error);
    else
      e.shows = Shows::Picture;
  }

  // References, not copies: check_show() owns the report and its caller owns the options.
  const CheckOptions& options_;
  Report& report_;
  Paths paths_;
  mr::Variant variant_;
  bool have_blank_ = false, blank_alpha_ = false;
  bool collecting_ = false;
  // Lines up with the `infos` of inspect_all() by index, so it must not change while files are
  // being inspected.
  std::vector<std::string> wanted_;  // player paths, in the order first met
  std::map<std::string, FileInfo> inspected_;
  std::map<std::string, std::optional<std::vector<std::string>>> listings_;  // overlay folders, read once
};

}  // namespace

// These words appear in both the table and the JSON report, so changing one changes what readers
// of the JSON see. The switch has no default, which lets the compiler warn about an enumerator
// without a word; the return after it covers values outside the enum.
const char* word(Area a) {
  switch (a) {
    case Area::Internal: return "internal";
    case Area::Stick: return "stick";
    case Area::Overlay: return "overlay";
  }
  return "?";
}

const char* word(Kind k) {
  switch (k) {
    case Kind::Still: return "still";
    case Kind::Clip: return "clip";
    case Kind::Overlay: return "overlay";
    case Kind::ErrorPicture: return "error picture";
  }
  return "?";
}

const char* word(Shows s) {
  switch (s) {
    case Shows::Picture: return "picture";
    case Shows::ErrorPicture: return "error picture";
    case Shows::FallbackPicture: return "fallback picture";
    case Shows::Black: return "black";
    case Shows::PreviousPicture: return "previous picture";
    case Shows::BrokenPictures: return "broken pictures";
    case Shows::DamagedPicture: return "damaged picture";
  }
  return "?";
}

// The identifier of a problem, shown in brackets in the text report and as "kind" in the JSON.
// Hyphens keep each one a single word.
const char* word(ProblemKind k) {
  switch (k) {
    case ProblemKind::MissingErrorPicture: return "missing-error-picture";
    case ProblemKind::MissingBlank: return "missing-blank";
    case ProblemKind::Shadowed: return "shadowed";
    case ProblemKind::NameTooLong: return "name-too-long";
    case ProblemKind::FolderMissing: return "folder-missing";
    case ProblemKind::NotJpeg: return "not-jpeg";
    case ProblemKind::Turned: return "turned";
    case ProblemKind::Damaged: return "damaged";
    case ProblemKind::NotSeamless: return "not-seamless";
    case ProblemKind::NoFrameRate: return "no-frame-rate";
    case ProblemKind::Interlaced: return "interlaced";
    case ProblemKind::FolderOutOfRange: return "folder-out-of-range";
    case ProblemKind::NotPlayableType: return "not-playable-type";
    case ProblemKind::Unreadable: return "unreadable";
    case ProblemKind::TooLarge: return "too-large";
    case ProblemKind::Container: return "container";
    case ProblemKind::NotH264: return "not-h264";
    case ProblemKind::NotPng: return "not-png";
    case ProblemKind::PngSize: return "png-size";
    case ProblemKind::PngType: return "png-type";
  }
  return "?";
}

// Turns a resolution number from 0 to 7 into a display size. Numbers 0 and 7 are both 1920x1080
// and use the 1080 variant; the rest use the 720 one, so 5 gives 720x480 with `variant720` set.
bool display_for_resolution(int resolution, int* width, int* height, bool* variant720) {
  static const int kModes[8][2] = {{1920, 1080}, {1280, 720}, {1280, 800}, {1280, 1024},
                                   {800, 600},   {720, 480},  {1024, 768}, {1920, 1080}};
  // Keeps the index inside the table. The outputs are not written when this returns false.
  if (resolution < 0 || resolution > 7) return false;
  *width = kModes[resolution][0];
  *height = kModes[resolution][1];
  *variant720 = resolution != 0 && resolution != 7;
  return true;
}

// The display mode comes first because the Checker takes its variant from the report and hands the
// display size to the inspection of each file. The Checker is a temporary and is gone before the
// report is returned.
Report check_show(const CheckOptions& options) {
  Report report;
  display_for_resolution(options.resolution, &report.display_width, &report.display_height, &report.variant720);
  report.internal_checked = options.internal;
  Checker(options, report).run();
  return report;
}

void print_report(const Report& r, FILE* out) {
  // Paths, details and messages can all contain file names, so each goes through this before
  // printing; a control character in a name then cannot break up the lines.
  auto safe = [](const std::string& s) { return vt::names::printable(s.c_str()); };
  fprintf(out, "display %dx%d, %s variant\n", r.display_width, r.display_height, r.variant720 ? "720" : "1080");
  if (!r.internal_checked) fprintf(out, "internal folder not checked (no --root given): the stick is judged alone\n");
  fprintf(out, "\n%-8s %-6s %-4s %-14s %-16s %s\n", "area", "folder", "no.", "kind", "shows", "entry");
  for (const Entry& e : r.entries) {
    // The number's three digits and two spaces fill the same five columns as "%-4s " in the
    // heading. The text from fmt() lives until the call ends, so its c_str() is valid throughout.
    fprintf(out, "%-8s %-6s %03d  %-14s %-16s %s\n", word(e.area), e.folder < 0 ? "-" : fmt("%03d", e.folder).c_str(),
            e.number, word(e.kind), word(e.shows), safe(e.path).c_str());
    fprintf(out, "%48s%s\n", "", safe(e.detail).c_str());
  }
  if (r.problems.empty()) {
    fprintf(out, "\nclean: no problems found\n");
    return;
  }
  fprintf(out, "\n%zu problem%s:\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
  for (const Problem& p : r.problems) {
    // Folder 3 with number 10 gives "folder 003 number 010 ", an overlay with number 5 gives
    // "overlay number 005 ", and a problem with neither gives nothing before the path.
    std::string where = p.folder >= 0 ? fmt("folder %03d ", p.folder) : p.number >= 0 ? std::string("overlay ") : "";
    if (p.number >= 0) where += fmt("number %03d ", p.number);
    fprintf(out, "  [%s] %s%s: %s\n      player: %s\n", word(p.kind), where.c_str(), safe(p.path).c_str(),
            safe(p.message).c_str(), safe(p.player).c_str());
  }
}

namespace {

// One entry of the JSON report: what it is and what it shows, with what its decoder reads of it.
nlohmann::json entry_json(const Entry& e) {
  using nlohmann::json;
  // These keys are present for every entry; the ones added below depend on what the file is. Names
  // go in unescaped, since the JSON writer escapes control characters itself.
  json j = {{"area", word(e.area)}, {"number", e.number},     {"name", e.name},     {"path", e.path},
            {"kind", word(e.kind)}, {"shows", word(e.shows)}, {"detail", e.detail}, {"bytes", e.info.bytes}};
  // Overlays leave the key out instead of showing the internal value -1.
  if (e.folder >= 0) j["folder"] = e.folder;
  const FileInfo& f = e.info;
  // The section is written only if the size could be read, the same test that separates a
  // described picture from a damaged one in what_it_is().
  if (f.type == FileType::Jpeg && f.jpeg.width > 0)
    j["jpeg"] = {{"width", f.jpeg.width},
                 {"height", f.jpeg.height},
                 {"progressive", f.jpeg.progressive},
                 {"colour", f.jpeg.colour},
                 {"scale", fmt("%d/%d", f.jpeg.scale_num, f.jpeg.scale_denom)},
                 {"decoded_width", f.jpeg.decoded_width},
                 {"decoded_height", f.jpeg.decoded_height},
                 {"orientation", f.jpeg.orientation}};
  if (f.type == FileType::Png && f.png.width > 0)
    j["png"] = {{"width", f.png.width},
                {"height", f.png.height},
                {"colour_type", f.png.colour_type},
                {"bit_depth", f.png.bit_depth},
                {"alpha", f.png.alpha}};
  if ((f.type == FileType::RawH264 || f.type == FileType::RawHevc) && f.clip.decodes)
    j["clip"] = {{"codec", f.clip.codec},
                 {"profile", f.clip.profile},
                 {"level", level_text(f.clip)},
                 {"width", f.clip.width},
                 {"height", f.clip.height},
                 {"pix_fmt", f.clip.pix_fmt},
                 {"fps", f.clip.fps},
                 {"fps_in_stream", f.clip.rate_from_stream},
                 {"frames", f.clip.frames},
                 {"duration", f.clip.duration},
                 {"b_frames", f.clip.b_frames},
                 {"seamless_loop", f.clip.seamless},
                 {"interlaced", f.clip.interlaced},
                 {"turned", f.clip.turned}};
  // Not exclusive with "clip": a container that was taken for a raw stream and decodes gets both
  // sections.
  if (!f.container.empty())
    j["container"] = {{"format", f.format}, {"video_codec", f.video_codec}, {"what", f.container}};
  return j;
}

}  // namespace

void print_report_json(const Report& r, FILE* out) {
  using nlohmann::json;
  json doc;
  doc["display"] = {{"width", r.display_width}, {"height", r.display_height}, {"variant", r.variant720 ? 720 : 1080}};
  // An explicit array, so that a report without entries says [] and not null.
  json entries = json::array();
  for (const Entry& e : r.entries) entries.push_back(entry_json(e));
  json problems = json::array();
  for (const Problem& p : r.problems) {
    json j = {{"kind", word(p.kind)}, {"path", p.path}, {"message", p.message}, {"player", p.player}};
    // As for entries, a folder or number that does not apply is left out of the object.
    if (p.folder >= 0) j["folder"] = p.folder;
    if (p.number >= 0) j["number"] = p.number;
    problems.push_back(std::move(j));
  }
  doc["entries"] = std::move(entries);
  doc["problems"] = std::move(problems);
  doc["clean"] = r.problems.empty();
  // Tells a reader whether "clean" covers the internal files too or the stick alone.
  doc["internal_checked"] = r.internal_checked;
  // Indented by two spaces. The library keeps the keys of an object sorted, so the order of the
  // assignments above does not show in the output.
  fprintf(out, "%s\n", doc.dump(2).c_str());
}

}  // namespace vt::media
