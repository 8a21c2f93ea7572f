// Building a stick from a folder of media (see stick_build.h).
#include "stick_build.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <tuple>

#include "media_resolve.h"
#include "names.h"

namespace vt::media {

namespace {

namespace mr = media_resolve;

// A name as the player prints it: control characters escaped, so a name cannot forge or hide lines.
std::string safe(const std::string& s) { return vt::names::printable(s.c_str()); }

// Regular, non-hidden files of `dir`, sorted by name.
std::vector<std::string> media_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The source's name without its extension, cut so the player path stays well inside its buffer.
std::string stem(const std::string& name) {
  // Only the last extension goes ("a.b.mp4" gives "a.b"); without a dot rfind returns npos and the
  // whole name is kept.
  std::string s = name.substr(0, name.rfind('.'));
  for (char& c : s)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  // With the number, the underscore and the longest extension a file name has at most 4 + 64 + 5 =
  // 73 bytes.
  return s.substr(0, 64);
}

bool make_dirs(const std::string& path) {
  // Each prefix that ends before a slash is made in turn: "/a/b" makes "/a", then "/a/b". Starting
  // at 1 keeps a leading slash from giving an empty part.
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  return true;
}

// Entries of a stick folder that a planned number would collide with.
std::vector<std::string> same_number(const std::string& dir, int number) {
  // Any entry counts whose first three characters are the digits, whatever follows them. A folder
  // that does not exist yet has none.
  std::vector<std::string> found;
  const char* digits = vt::names::three_digits[number].data();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, digits, 3) == 0) found.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return found;
}

// The number 1..255 a name starts with ("010_phone.mp4", "003"), or 0 without one: three digits,
// then the end of the name or a non-digit.
int own_number(const std::string& name) {
  if (name.size() < 3 || !std::isdigit(static_cast<unsigned char>(name[0])) ||
      !std::isdigit(static_cast<unsigned char>(name[1])) || !std::isdigit(static_cast<unsigned char>(name[2])))
    return 0;
  if (name.size() > 3 && std::isdigit(static_cast<unsigned char>(name[3]))) return 0;
  const int n = std::stoi(name.substr(0, 3));
  return n <= 255 ? n : 0;
}

// Sub-folders of `dir` (not hidden), sorted by name.
std::vector<std::string> sub_folders(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Source {
  std::string path, name;
  int folder;  // the stick folder it goes to (SRC_DIR's own files: 1)
};

// The sources of SRC_DIR: its files for folder 1, each numbered sub-folder's for that folder.
// Other sub-folders are named and skipped. Result: false after a line for a folder that cannot be used.
bool collect_sources(const std::string& src_dir, std::vector<Source>& sources, FILE* err) {
  for (const std::string& name : media_files(src_dir)) sources.push_back({src_dir + "/" + name, name, 1});
  bool ok = true;
  for (const std::string& sub : sub_folders(src_dir)) {
    if (sub == "png") continue;
    const int folder = own_number(sub);
    if (folder == 0) {
      fprintf(err, "vistrane-media: %s/%s: not a numbered folder (001 to 255, or 001_name); skipped\n",
              safe(src_dir).c_str(), safe(sub).c_str());
      ok = false;
      continue;
    }
    for (const std::string& name : media_files(src_dir + "/" + sub))
      sources.push_back({src_dir + "/" + sub + "/" + name, name, folder});
  }
  return ok;
}

// Numbers for the sources: a name's own number is kept, the others take the free numbers of their
// folder in name order (then the next folders'). Result: false after one line per duplicate.
bool number_sources(const std::vector<Source>& sources, std::vector<std::pair<int, int>>& at, FILE* err) {
  std::map<std::pair<int, int>, const Source*> taken;
  bool ok = true;
  at.assign(sources.size(), {0, 0});
  for (size_t i = 0; i < sources.size(); ++i) {
    const int n = own_number(sources[i].name);
    if (n == 0) continue;
    const auto [it, fresh] = taken.emplace(std::pair{sources[i].folder, n}, &sources[i]);
    if (!fresh) {
      fprintf(err, "vistrane-media: %s and %s both ask for folder %03d number %03d; rename one\n",
              safe(it->second->path).c_str(), safe(sources[i].path).c_str(), sources[i].folder, n);
      ok = false;
    }
    at[i] = {sources[i].folder, n};
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (at[i].second != 0) continue;
    std::pair<int, int> slot{sources[i].folder, 1};
    while (slot.first <= 255 && taken.count(slot))
      slot = slot.second == 255 ? std::pair{slot.first + 1, 1} : std::pair{slot.first, slot.second + 1};
    at[i] = slot;
    taken.emplace(slot, &sources[i]);
  }
  return ok;
}

}  // namespace

int build_stick(const std::string& src_dir, const std::string& stick_dir, const BuildOptions& options, FILE* out,
                FILE* err, const std::function<void(const std::string&, const Progress&)>& progress) {
  struct stat st {};
  if (::stat(src_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(err, "vistrane-media: %s: not a folder\n", safe(src_dir).c_str());
    return 1;
  }
  std::vector<Source> sources;
  int status = collect_sources(src_dir, sources, err) ? 0 : 1;
  std::vector<std::pair<int, int>> numbers;
  if (!number_sources(sources, numbers, err)) return 1;
  std::vector<Planned> plan;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& source = sources[i].path;
    bool picture = false, audio = false;
    std::string error;
    if (!is_picture(source, &picture, &error, &audio)) {
      fprintf(err, "vistrane-media: skipped %s\n", safe(error).c_str());
      status = 1;
      continue;
    }
    Planned p;
    p.source = source;
    std::tie(p.folder, p.number) = numbers[i];
    if (p.folder > 255) {
      fprintf(err, "vistrane-media: %s: the stick holds 255 folders of 255 files; not placed\n", safe(source).c_str());
      status = 1;
      continue;
    }
    p.clip = !picture;
    p.audio_dropped = audio && p.clip;
    const std::string folder(vt::names::three_digits[p.folder].data(), 3);
    const std::string number(vt::names::three_digits[p.number].data(), 3);
    const std::string base =
        own_number(sources[i].name) != 0 ? stem(sources[i].name) : number + "_" + stem(sources[i].name);
    const std::string file = base + (p.clip ? (options.convert.codec == "hevc" ? ".h265" : ".h264") : ".jpg");
    p.stick_path = mr::kUsbFolderPrefix + folder + "/" + file;
    p.target = stick_dir + "/vistrane" + folder + "/" + file;
    plan.push_back(std::move(p));
  }
  // Overlays, 1..200 (the stick's overlay numbers), numbered the same way.
  std::vector<Source> overlays;
  for (const std::string& name : media_files(src_dir + "/png")) overlays.push_back({src_dir + "/png/" + name, name, 1});
  std::vector<std::pair<int, int>> overlay_numbers;
  if (!number_sources(overlays, overlay_numbers, err)) return 1;
  for (size_t i = 0; i < overlays.size(); ++i) {
    if (overlay_numbers[i].first != 1 || overlay_numbers[i].second > 200) {
      fprintf(err, "vistrane-media: %s: the stick holds overlays 1 to 200; not placed\n",
              safe(overlays[i].path).c_str());
      status = 1;
      continue;
    }
    Planned p;
    p.source = overlays[i].path;
    p.folder = -1;
    p.number = overlay_numbers[i].second;
    p.overlay = true;
    const std::string& name = overlays[i].name;
    const std::string file =
        (own_number(name) != 0 ? "" : std::string(vt::names::three_digits[p.number].data(), 3) + "_") + stem(name) +
        ".png";
    p.stick_path = std::string(mr::kUsbPngFolder) + "/" + file;
    p.target = stick_dir + "/png/" + file;
    plan.push_back(std::move(p));
  }
  // Nothing is touched while anything would be replaced without --force.
  bool collision = false;
  for (Planned& p : plan) {
    const std::string dir = p.target.substr(0, p.target.rfind('/'));
    p.replaces = same_number(dir, p.number);
    if (!p.replaces.empty() && !options.force) {
      for (const std::string& r : p.replaces)
        fprintf(err, "vistrane-media: %s already has number %03d (%s); use --force to replace it\n", safe(dir).c_str(),
                p.number, safe(r).c_str());
      collision = true;
    }
  }
  if (collision) return 1;

  // The plan is known before anything converts, so the source column lines up under a long name.
  int entry_w = 40;
  for (const Planned& p : plan) entry_w = std::max(entry_w, int(p.stick_path.size()));
  fprintf(out, "%-*s %s\n", 22 + 1 + entry_w, "plays (folder, number: entry)", "from");
  auto line_follows = [&] {
    if (progress) progress(std::string(), Progress{});
  };
  for (const Planned& p : plan) {
    const std::string dir = p.target.substr(0, p.target.rfind('/'));
    if (!make_dirs(dir)) {
      line_follows();
      fprintf(err, "vistrane-media: cannot create %s: %s\n", safe(dir).c_str(), std::strerror(errno));
      return 1;
    }
    ConvertOptions c = options.convert;
    if (!p.clip) c.codec.clear();
    const ConvertResult r = convert(
        p.source, p.target, c,
        progress ? [&](const Progress& pr) { progress(p.source, pr); } : std::function<void(const Progress&)>{});
    line_follows();
    if (!r.ok) {
      fprintf(err, "vistrane-media: %s\n", safe(r.error).c_str());
      if (stop_requested()) return 1;  // the rest would each say "interrupted" too
      status = 1;
      continue;
    }
    for (const std::string& old : p.replaces)
      if (old != p.target) ::unlink(old.c_str());
    char where[32];
    if (p.overlay)
      snprintf(where, sizeof where, "overlay %03d", p.number);
    else
      snprintf(where, sizeof where, "folder %03d file %03d", p.folder, p.number);
    fprintf(out, "%-22s %-*s %s%s\n", where, entry_w, safe(p.stick_path).c_str(), safe(p.source).c_str(),
            p.audio_dropped ? "  (audio dropped: the player plays no sound)" : "");
  }
  return status;
}

}  // namespace vt::media
