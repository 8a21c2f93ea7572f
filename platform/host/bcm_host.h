// Host library init and the TV service (HDMI mode changes), as start-up calls them.
//
// Threads: called from the main thread during start-up. Results: 0 for success unless stated.
// A forced mode becomes the display's current mode (vt::dispmanx::set_mode), so the compositor
// follows it.
#pragma once

#include <cstdint>

#include "dispmanx/dispmanx.h"

// Must run before any compositor or media component call.
void bcm_host_init();

enum VCOS_STATUS_T : int { VCOS_SUCCESS = 0, VCOS_EINVAL = 1 };
VCOS_STATUS_T vcos_init();

struct opaque_vchi_instance_handle_t;
using VCHI_INSTANCE_T = opaque_vchi_instance_handle_t*;
struct opaque_vchi_connection_api_t;
struct VCHI_CONNECTION_T;

int32_t vchi_initialise(VCHI_INSTANCE_T* instance_handle);
int32_t vchi_connect(VCHI_CONNECTION_T** connections, const uint32_t num_connections, VCHI_INSTANCE_T instance_handle);
int vc_vchi_tv_init(VCHI_INSTANCE_T initialise_instance, VCHI_CONNECTION_T** connections, uint32_t num_connections);

enum HDMI_MODE_T : int { HDMI_MODE_OFF = 0, HDMI_MODE_DVI = 1, HDMI_MODE_HDMI = 2 };
enum HDMI_RES_GROUP_T : int { HDMI_RES_GROUP_INVALID = 0, HDMI_RES_GROUP_CEA = 1, HDMI_RES_GROUP_DMT = 2 };

enum HDMI_CEA_RES_CODE_T : uint32_t {
  HDMI_CEA_480p60H = 3,
  HDMI_CEA_720p60 = 4,
  HDMI_CEA_1080p24 = 32,
};
enum HDMI_DMT_RES_CODE_T : uint32_t {
  HDMI_DMT_SVGA_60 = 9,
  HDMI_DMT_XGA_60 = 16,
  HDMI_DMT_1280x800_60 = 28,
  HDMI_DMT_SXGA_60 = 35,
};

// Switches the display to (group, code). Result 0 on success; an unknown mode fails and leaves
// the current mode unchanged.
int vc_tv_hdmi_power_on_explicit(HDMI_MODE_T mode, HDMI_RES_GROUP_T group, uint32_t code);

namespace vt::host {
// Size of a known (group, code) mode; false for an unknown one.
bool mode_size(int group, uint32_t code, int* width, int* height);
// The last mode forced through the TV service, for tests (group 0 when none).
struct ForcedMode {
  int group = 0;
  uint32_t code = 0;
  int calls = 0;
};
ForcedMode last_forced_mode();
}  // namespace vt::host
