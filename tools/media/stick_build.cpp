// Building a stick from a folder of media (see stick_build.h).
#include "stick_build.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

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
  std::string s = name.substr(0, name.rfind('.'));
  for (char& c : s)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return s.substr(0, 64);
}

bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  return true;
}

// Entries of a stick folder that a planned number would collide with.
std::vector<std::string> same_number(const std::string& dir, int number) {
  std::vector<std::string> found;
  const char* digits = vt::names::three_digits[number].data();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, digits, 3) == 0) found.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return found;
}

}  // namespace

int build_stick(const std::string& src_dir, const std::string& stick_dir, const BuildOptions& options, FILE* out,
                FILE* err, const std::function<void(const std::string&, const Progress&)>& progress) {
  struct stat st {};
  if (::stat(src_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(err, "vistrane-media: %s: not a folder\n", safe(src_dir).c_str());
    return 1;
  }
  int status = 0;
  std::vector<Planned> plan;
  // Stills and clips, numbered 1..255 per folder.
  int index = 0;
  for (const std::string& name : media_files(src_dir)) {
    const std::string source = src_dir + "/" + name;
    bool picture = false;
    std::string error;
    if (!is_picture(source, &picture, &error)) {
      fprintf(err, "vistrane-media: skipped %s\n", safe(error).c_str());
      status = 1;
      continue;
    }
    Planned p;
    p.source = source;
    p.folder = 1 + index / 255;
    p.number = 1 + index % 255;
    ++index;
    if (p.folder > 255) {
      fprintf(err, "vistrane-media: %s: the stick holds 255 folders of 255 files; not placed\n", safe(source).c_str());
      status = 1;
      continue;
    }
    p.clip = !picture;
    const std::string folder(vt::names::three_digits[p.folder].data(), 3);
    const std::string number(vt::names::three_digits[p.number].data(), 3);
    const std::string file =
        number + "_" + stem(name) + (p.clip ? (options.convert.codec == "hevc" ? ".h265" : ".h264") : ".jpg");
    p.stick_path = mr::kUsbFolderPrefix + folder + "/" + file;
    p.target = stick_dir + "/vistrane" + folder + "/" + file;
    plan.push_back(std::move(p));
  }
  // Overlays, 1..200 (the stick's overlay numbers).
  int overlay = 0;
  for (const std::string& name : media_files(src_dir + "/png")) {
    if (++overlay > 200) {
      fprintf(err, "vistrane-media: %s/png/%s: the stick holds overlays 1 to 200; not placed\n", safe(src_dir).c_str(),
              safe(name).c_str());
      status = 1;
      continue;
    }
    Planned p;
    p.source = src_dir + "/png/" + name;
    p.folder = -1;
    p.number = overlay;
    p.overlay = true;
    const std::string file = std::string(vt::names::three_digits[p.number].data(), 3) + "_" + stem(name) + ".png";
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
    fprintf(out, "%-22s %-*s %s\n", where, entry_w, safe(p.stick_path).c_str(), safe(p.source).c_str());
  }
  return status;
}

}  // namespace vt::media
