// vistrane-mkshow DIR: writes the demo show (DIR/root for --root, DIR/usb for --usb).
#include <cstdio>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "media_show.h"

// Reads one DIR and two options into ShowOptions, lets make_show write the files and prints how
// many were made and the command that plays them. A failed write gives status 1; a parse that ends
// the run gives its own status.
int main(int argc, char** argv) {
  vt::media::ShowOptions options;
  std::string dir;
  bool small = false;
  vt::cmdline::Program program;
  program.name = "vistrane-mkshow";
  program.version = VT_VERSION;
  program.operands = "DIR";
  program.description = "Writes a demo show: DIR/root (use as vistrane --root) and DIR/usb (vistrane --usb).";
  program.options = {
      vt::cmdline::flag("small", "small stills and short clips (for tests)", &small),
      vt::cmdline::integer("folders", "N", "folders on the stick, 1-255", &options.usb_folders, 1, 255),
  };
  // An already filled dir marks the operand as taken, so a second one is refused instead of
  // replacing the first.
  program.operand = [&dir](const std::string& a) -> vt::Status {
    if (!dir.empty()) return vt::fail("unexpected argument '" + a + "' (one DIR; see --help)");
    dir = a;
    return {};
  };
  const vt::cmdline::Outcome parsed = vt::cmdline::parse(program, argc, argv);
  if (!parsed.run) return parsed.status;
  if (dir.empty()) return vt::cmdline::refuse(program, "missing DIR (see --help)");
  // Applied after parsing, so --small works the same before or after --folders and leaves the
  // folder count alone.
  if (small) {
    options.full_size_stills = false;
    options.clip_width = 320, options.clip_height = 180, options.clip_frames = 25;
  }
  std::string error;
  std::vector<std::string> made;
  if (!vt::media::make_show(dir, options, &error, &made)) {
    fprintf(stderr, "vistrane-mkshow: %s\n", error.c_str());
    return 1;
  }
  printf("vistrane-mkshow: %zu files in %s\n", made.size(), dir.c_str());
  printf("run: vistrane --root %s/root --usb %s/usb\n", dir.c_str(), dir.c_str());
  return 0;
}
