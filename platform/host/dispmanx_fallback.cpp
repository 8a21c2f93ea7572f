// Stands in for the compositor's mode setter while platform/dispmanx is not part of the build.
#include "dispmanx/dispmanx.h"

namespace vt::dispmanx {
__attribute__((weak)) void set_mode(int, int) {}
__attribute__((weak)) bool start_output(Output, const std::string&) { return true; }
}  // namespace vt::dispmanx
