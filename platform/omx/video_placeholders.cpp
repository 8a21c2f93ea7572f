// Stand-ins until the video components exist: creating them fails, so a video player takes its
// set-up failure path.
#include "omx/component.h"

namespace vt::omx {

std::shared_ptr<Component> make_video_decode() { return nullptr; }
std::shared_ptr<Component> make_clock() { return nullptr; }
std::shared_ptr<Component> make_video_scheduler() { return nullptr; }

}  // namespace vt::omx
