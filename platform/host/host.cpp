// Host library and TV service of the board, on our own display model: forcing an HDMI mode makes
// its size the compositor's current mode.
#include <cstdio>
#include <mutex>

#include "host/bcm_host.h"

namespace {

struct ModeEntry {
  int group;
  uint32_t code;
  int width;
  int height;
  int refresh_hz;
  const char* name;
};

// A lookup needs both group and code, because the two groups number their modes separately. A mode
// without a row here is refused by vc_tv_hdmi_power_on_explicit() and makes mode_size() return
// false.
constexpr ModeEntry kModes[] = {
    {HDMI_RES_GROUP_CEA, HDMI_CEA_720p60, 1280, 720, 60, "CEA 4"},
    {HDMI_RES_GROUP_DMT, HDMI_DMT_1280x800_60, 1280, 800, 60, "DMT 28"},
    {HDMI_RES_GROUP_DMT, HDMI_DMT_SXGA_60, 1280, 1024, 60, "DMT 35"},
    {HDMI_RES_GROUP_DMT, HDMI_DMT_SVGA_60, 800, 600, 60, "DMT 9"},
    {HDMI_RES_GROUP_CEA, HDMI_CEA_480p60H, 720, 480, 60, "CEA 3"},
    {HDMI_RES_GROUP_DMT, HDMI_DMT_XGA_60, 1024, 768, 60, "DMT 16"},
    {HDMI_RES_GROUP_CEA, HDMI_CEA_1080p24, 1920, 1080, 24, "CEA 32"},
};

const ModeEntry* find_mode(int group, uint32_t code) {
  for (const auto& m : kModes)
    if (m.group == group && m.code == code) return &m;
  return nullptr;
}

// State shared by the calls below, guarded by `mutex`. The start-up flags form a chain:
// vchi_initialise() sets vchi_ready, vchi_connect() needs it and sets connected, vc_vchi_tv_init()
// needs that and sets tv_ready, without which no mode can be forced. A call out of order returns
// -1 and changes no flag.
struct HostState {
  std::mutex mutex;
  bool host_ready = false;
  bool vchi_ready = false;
  bool connected = false;
  bool tv_ready = false;
  vt::host::ForcedMode forced;
};

HostState& state() {
  static HostState* s = new HostState;  // kept for the life of the process
  return *s;
}

}  // namespace

// The instance handle only has to be non-null and recognisable.
struct opaque_vchi_instance_handle_t {
  int magic = 0x56434849;
};
static opaque_vchi_instance_handle_t g_instance;

void bcm_host_init() {
  std::lock_guard lock(state().mutex);
  state().host_ready = true;
}

VCOS_STATUS_T vcos_init() { return VCOS_SUCCESS; }

int32_t vchi_initialise(VCHI_INSTANCE_T* instance_handle) {
  if (!instance_handle) return -1;
  std::lock_guard lock(state().mutex);
  *instance_handle = &g_instance;
  state().vchi_ready = true;
  return 0;
}

// Only the handle given out by vchi_initialise() is accepted; the connection arguments are not
// looked at.
int32_t vchi_connect(VCHI_CONNECTION_T** connections, const uint32_t num_connections, VCHI_INSTANCE_T instance_handle) {
  if (instance_handle != &g_instance) return -1;
  std::lock_guard lock(state().mutex);
  if (!state().vchi_ready) return -1;
  state().connected = true;
  return 0;
}

int vc_vchi_tv_init(VCHI_INSTANCE_T initialise_instance, VCHI_CONNECTION_T** connections, uint32_t num_connections) {
  if (initialise_instance != &g_instance || num_connections < 1) return -1;
  std::lock_guard lock(state().mutex);
  if (!state().connected) return -1;
  state().tv_ready = true;
  return 0;
}

int vc_tv_hdmi_power_on_explicit(HDMI_MODE_T mode, HDMI_RES_GROUP_T group, uint32_t code) {
  // The table is constant, so it is searched before the lock is taken. A null result is refused
  // further down, after the call has been counted.
  const ModeEntry* m = find_mode(group, code);
  {
    std::lock_guard lock(state().mutex);
    // Counted before the checks, so refused calls raise the number too.
    ++state().forced.calls;
    if (!state().tv_ready) {
      fprintf(stderr, "tv: HDMI mode change refused: TV service not started\n");
      return -1;
    }
    if (!m || (mode != HDMI_MODE_DVI && mode != HDMI_MODE_HDMI)) {
      fprintf(stderr, "tv: unknown HDMI mode group %d code %u\n", static_cast<int>(group), code);
      return -1;
    }
    // Recorded only once all checks have passed, so after a refused call the last accepted group
    // and code remain.
    state().forced.group = group;
    state().forced.code = code;
  }
  // The lock is released by now: std::mutex is not recursive, so a compositor path that came back
  // to last_forced_mode() while it was held would deadlock. For HDMI_DMT_1280x800_60 the two calls
  // pass 60, then 1280 and 800.
  vt::dispmanx::set_output_refresh(m->refresh_hz);
  vt::dispmanx::set_mode(m->width, m->height);
  fprintf(stderr, "tv: HDMI mode %s %dx%d forced\n", m->name, m->width, m->height);
  return 0;
}

namespace vt::host {

// Reads only the constant table, so it needs no lock and works before the TV service is started.
// Either pointer may be null; for an unknown mode neither target is written.
bool mode_size(int group, uint32_t code, int* width, int* height) {
  const ModeEntry* m = find_mode(group, code);
  if (!m) return false;
  if (width) *width = m->width;
  if (height) *height = m->height;
  return true;
}

// Returns a copy made under the lock, so group, code and call count belong together.
ForcedMode last_forced_mode() {
  std::lock_guard lock(state().mutex);
  return state().forced;
}

}  // namespace vt::host
