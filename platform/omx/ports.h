// Port numbers of the components, as the player and the components both name them. Any thread.
#pragma once

#include "omx/omx.h"

namespace vt::omx {

constexpr OMX_U32 kImageDecodeIn = 320, kImageDecodeOut = 321;
constexpr OMX_U32 kVideoDecodeIn = 130, kVideoDecodeOut = 131;
constexpr OMX_U32 kSchedulerIn = 10, kSchedulerOut = 11, kSchedulerClock = 12;
constexpr OMX_U32 kClockOut = 80;
constexpr OMX_U32 kRenderIn = 90;
constexpr OMX_U32 kAllPorts = 0xFFFFFFFFu;  // OMX_ALL for flush / port commands

}  // namespace vt::omx
