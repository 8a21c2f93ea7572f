// video_render: renderer component (input port 90). One compositor element per renderer,
// shown only while the component is Executing, filled by libswscale straight at its on-screen
// size into one of two resources (the other stays on screen until the new one is complete).
// While the GPU composes, frames in a format it draws (8-bit 4:2:0, 4:2:2 and NV12, 10-bit 4:2:0
// and 4:2:2) are copied in their planes at their own size instead, without libswscale; the
// resource then goes to the screen scaled by the GPU.
// Layer, opacity, full screen and destination come from OMX_IndexConfigDisplayRegion, applied at
// once in any state. A frame flagged OMX_BUFFERFLAG_EOS is reported with
// OMX_EventBufferFlag(90, OMX_BUFFERFLAG_EOS) once it is on screen, and stays there.
#pragma once

#include "dispmanx/dispmanx.h"
#include "omx/component.h"

namespace vt::omx {

// The largest rectangle with the picture's aspect (width x height pixels of sample aspect
// sar_num:sar_den) centred inside `area`; at least 1x1. Pure function; any thread.
VC_RECT_T letterbox(int width, int height, int sar_num, int sar_den, const VC_RECT_T& area);

// The current display size; false (and 1920x1080) when the display cannot be opened.
bool display_size(int* width, int* height);

}  // namespace vt::omx
