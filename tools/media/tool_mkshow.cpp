// vistrane-mkshow DIR: writes the demo show (DIR/root for --root, DIR/usb for --usb).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media_show.h"

// Turns the arguments into show options, has make_show write the files and prints the command that
// plays the result. Arguments are handled from left to right, so --help ends the run before
// anything is written unless an earlier argument was already refused. Bad usage exits with 2, a
// failure of make_show with 1.
int main(int argc, char** argv) {
  vt::media::ShowOptions options;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printf(
          "usage: vistrane-mkshow [--small] [--folders N] DIR\n"
          "Writes a demo show: DIR/root (use as vistrane --root) and DIR/usb (vistrane --usb).\n"
          "--small: small stills and short clips (for tests).\n");
      return 0;
    } else if (a == "--small") {
      options.full_size_stills = false;
      options.clip_width = 320, options.clip_height = 180, options.clip_frames = 25;
    } else if (a == "--folders" && i + 1 < argc) {
      // atoi gives 0 for text without a leading number, which the range test then refuses. A
      // trailing --folders without a value never gets here; it ends as an unexpected argument.
      options.usb_folders = atoi(argv[++i]);
      if (options.usb_folders < 1 || options.usb_folders > 255) {
        fprintf(stderr, "vistrane-mkshow: --folders takes 1..255\n");
        return 2;
      }
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      fprintf(stderr, "vistrane-mkshow: unexpected argument \"%s\" (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (dir.empty()) {
    fprintf(stderr, "usage: vistrane-mkshow [--small] [--folders N] DIR\n");
    return 2;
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
