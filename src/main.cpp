// Start-up and supervision: brings the player up in its fixed order, then keeps trying to mount
// the USB stick.
#include "main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "check.h"
#include "defines.h"
#include "dim_color.h"
#include "dim_color720.h"
#include "dmxnet/dmxnet.h"
#include "gpio.h"
#include "host/bcm_host.h"
#include "host/cli.h"
#include "host/output_queue.h"
#include "host/signals.h"
#include "host/startup_checks.h"
#include "host/watchdog.h"
#include "image.h"
#include "io/board.h"
#include "io/board_map.h"
#include "monitor/monitor.h"
#include "monitor/status.h"
#include "monitor_publisher.h"
#include "png_overlay.h"
#include "showcard/identify.h"
#include "spi.h"
#include "time.h"

namespace {

// The stick is untrusted removable media: nothing on it may run, be a device or gain privileges.
constexpr unsigned long kMountFlags = MS_NOATIME | MS_NOSUID | MS_NODEV | MS_NOEXEC;

int mount_stick() {
  const int rc = io::mount("/dev/sda1", "/vistrane", "vfat", kMountFlags, "");
  if (rc == 0) vt::publish_stick_mounted();
  return rc;
}

// Sleeps the whole time, even when a signal interrupts the sleep.
void pause_us(long long us) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  long long ns = until.tv_nsec + us * 1000;
  until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Never joined.
[[maybe_unused]] pthread_t spi_thread, gpio_thread, image_thread, dim_color_thread, png_thread;

// Test hook: with VISTRANE_TRACE set, the display variant start-up chose goes to stderr.
void trace(const char* what) {
  if (getenv("VISTRANE_TRACE")) fprintf(stderr, "trace: %s\n", what);
}

void start_display_threads() {
  trace(resolution_val == 0 ? "display threads 1080" : "display threads 720");
  if (resolution_val == 0) {
    pthread_create(&image_thread, nullptr, update_image, nullptr);
    pthread_create(&dim_color_thread, nullptr, update_dim_color, nullptr);
    pthread_create(&png_thread, nullptr, update_png, nullptr);
  } else {
    pthread_create(&image_thread, nullptr, update_image720, nullptr);
    pthread_create(&dim_color_thread, nullptr, update_dim_color720, nullptr);
    pthread_create(&png_thread, nullptr, update_png_720, nullptr);
  }
}

// What SIGUSR1, SIGTERM and SIGINT do: SIGUSR1 asks the compositor's snapshot worker (requests
// coalesce there), the end discards a snapshot being written so none is left half written.
vt::host::SignalActions signal_actions() {
  return {vt::dispmanx::request_snapshot, vt::dispmanx::discard_partial_snapshot};
}

// What the player does when a desk changes it over RDM. The start address is the node's own; a
// new personality takes effect as the setting lines would at start.
// What the identify picture says; the hooks below keep it current as the desk changes it.
struct DeskView {
  std::mutex mutex;
  vt::showcard::IdentifyInfo info;
};

std::string first_address(const std::string& bind) {
  if (!bind.empty() && bind != "0.0.0.0") return bind;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

vt::rdm::Hooks desk_hooks(bool emulated, bool display_missing, const vt::host::Options& options) {
  auto view = std::make_shared<DeskView>();
  view->info.name = !options.label.empty() ? options.label : options.name.empty() ? "Vistrane" : options.name;
  view->info.ip = first_address(options.bind);
  view->info.universe = options.universe < 0 ? 0 : options.universe;
  view->info.address = options.address;
  view->info.personality = profile_val;
  view->info.resolution = resolution_val;
  auto redraw = [view] {
    if (!vt::showcard::identify_on()) return;
    std::lock_guard lock(view->mutex);
    vt::showcard::set_identify(true, view->info);
  };
  vt::rdm::Hooks h;
  h.status = [emulated, display_missing] {
    std::vector<vt::rdm::StatusMessage> now;
    if (emulated && !io::emu_mounted()) now.push_back({vt::rdm::status::kStickMissing, vt::rdm::kWarning, 0, 0});
    // The cue on the desk now names no file: the error picture shows.
    const vt::monitor::ControlStatus cue = vt::monitor::control_status();
    if (cue.file != 0 && !cue.file_found)
      now.push_back({vt::rdm::status::kFileNotFound, vt::rdm::kWarning, int16_t(cue.folder), int16_t(cue.file)});
    if (display_missing) now.push_back({vt::rdm::status::kDisplayMissing, vt::rdm::kWarning, 0, 0});
    return now;
  };
  h.identify = [view](bool on) {
    fprintf(stderr, "rdm: identify %s\n", on ? "on" : "off");
    std::lock_guard lock(view->mutex);
    view->info.personality = profile_val;
    vt::showcard::set_identify(on, view->info);
  };
  h.test_picture = [](int index) {
    fprintf(stderr, "rdm: test picture %d\n", index);
    const auto names = vt::showcard::test_picture_names();
    if (index <= 0 || size_t(index) > names.size()) {
      vt::showcard::hide_test_picture();
      return;
    }
    (void)vt::showcard::show_test_picture(names[size_t(index) - 1]);
  };
  h.start_address = [view, redraw](int a) {
    {
      std::lock_guard lock(view->mutex);
      view->info.address = a;
    }
    redraw();
  };
  h.label = [view, redraw](const std::string& l) {
    {
      std::lock_guard lock(view->mutex);
      view->info.name = l;
    }
    redraw();
  };
  h.personality = [view, redraw](int p) {
    profile_val = uint8_t(p);
    xfade_flag = p == 4;
    ORV_flag = p == 4;
    {
      std::lock_guard lock(view->mutex);
      view->info.personality = p;
    }
    redraw();
  };
  return h;
}

// Platform side: command line, board, signals, display output and frame source. Exits on bad
// arguments and on a window without a display (status 2), on a show without its internal media
// and on a source that cannot start (status 1).
// The frame source stays alive for the life of the process.
std::unique_ptr<io::FrameSource> start_platform(int argc, char** argv) {
  vt::host::Options options;
  int status = 0;
  if (vt::host::parse_command_line(argc, argv, &options, &status) == vt::host::Parse::Exit) exit(status);
  vt::settings::Values kept = vt::host::apply_state(&options);
  bool spidev = access("/dev/spidev0.0", F_OK) == 0;
  io::Config config = vt::host::board_config(&options, spidev);
  int board_status = 2;
  if (!io::configure(config, &board_status)) exit(board_status);
  if (config.board == io::Board::Emulated) {
    std::string missing = vt::host::missing_internal_media(options.resolution);
    if (!missing.empty()) {
      fprintf(stderr, "%s\n", vt::host::missing_media_line(missing, options.root).c_str());
      exit(1);
    }
  }
  // On a Pi the display is the board's, also when DMX comes over the network.
  const bool board_display = config.board == io::Board::Real || io::is_raspberry_pi(config.tree_root);
  vt::dispmanx::require_kms_output(board_display);
  if (vt::host::waits_for_kms(options.display, board_display)) {
    auto shown = vt::host::wait_for_kms_output(vt::host::display_wait(config.tree_root));
    if (!shown) {
      fprintf(stderr, "%s\n", shown.error().c_str());
      exit(vt::host::kExitNoDisplay);
    }
  }
  std::string error, note;
  auto output = vt::host::choose_output(options.display, &error, &note);
  if (!output) {
    fprintf(stderr, "%s\n", error.c_str());
    exit(2);
  }
  if (!note.empty()) fprintf(stderr, "%s\n", note.c_str());

  // Before the signal thread, which flushes standard output at exit: the queue replaces stdout.
  vt::host::start_output_queue();
  if (!vt::host::start_signal_thread(signal_actions(), &error)) {
    fprintf(stderr, "vistrane: %s\n", error.c_str());
    exit(1);
  }
  vt::dispmanx::set_mode(options.mode_width, options.mode_height);
  if (!vt::dispmanx::set_render(options.render)) exit(1);
  if (!vt::dispmanx::start_output(*output, options.snapshot))
    exit(*output == vt::dispmanx::Output::Auto ? vt::host::kExitNoDisplay : 1);
  if (!options.test_picture.empty()) (void)vt::showcard::show_test_picture(options.test_picture);
  vt::publish_monitor_status();

  switch (options.dmx) {
    case vt::host::Options::Dmx::Raw: {
      auto source = io::start_raw_source(options.raw_path, &error);
      if (!source) {
        fprintf(stderr, "vistrane: --dmx raw:%s: %s\n", options.raw_path.c_str(), error.c_str());
        exit(1);
      }
      vt::monitor::start_for_player(options, nullptr);
      return source;
    }
    case vt::host::Options::Dmx::ArtNet:
    case vt::host::Options::Dmx::Sacn:
    case vt::host::Options::Dmx::Ola: {
      vt::dmxnet::Options net;
      net.protocol = options.dmx == vt::host::Options::Dmx::ArtNet ? vt::dmxnet::Protocol::ArtNet
                     : options.dmx == vt::host::Options::Dmx::Sacn ? vt::dmxnet::Protocol::Sacn
                                                                   : vt::dmxnet::Protocol::Ola;
      net.universe = options.universe;
      net.address = options.address;
      net.bind = options.bind;
      net.artnet_controller = options.artnet_controller;
      net.name = options.name;
      net.long_name = options.long_name;
      net.default_universe = options.switch_universe < 0 ? 0 : options.switch_universe;
      net.label = options.label;
      net.personality = options.personality;
      net.personality_locked = config.board == io::Board::Real || options.personality_given;
      net.version = vt::host::version();
      net.desk_changed = vt::host::desk_keeper(options, kept);
      net.rdm_hooks = desk_hooks(
          config.board == io::Board::Emulated,
          options.display == vt::dispmanx::Output::Auto && *output == vt::dispmanx::Output::Headless, options);
      auto receiver = vt::dmxnet::start(net, &error);
      if (!receiver) {
        fprintf(stderr, "vistrane: --dmx: %s\n", error.c_str());
        exit(1);
      }
      vt::monitor::start_for_player(options, receiver.get());
      return receiver;
    }
    case vt::host::Options::Dmx::Spi:
    case vt::host::Options::Dmx::Auto: break;
  }
  vt::monitor::start_for_player(options, nullptr);
  return nullptr;
}

}  // namespace

void check_percent_file() {
  FILE* marker = io::fopen("/vistrane/percent_console.txt", "r");
  pthread_mutex_lock(&flag_mutex);
  if (marker) {
    DMXconvert_flag = 1;
    printf("DMX Conversion flag is set.\n");
  } else {
    DMXconvert_flag = 0;
    printf("DMX Conversion flag is NOT set.\n");
  }
  pthread_mutex_unlock(&flag_mutex);
  if (marker) fclose(marker);
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  vt::host::block_signals();
  // Lines must reach a pipe as they are printed, as they reach the console on the board.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto frame_source = start_platform(argc, argv);

  int32_t val = 0;
  uint8_t x, y;
  uint8_t have_usb_drive = 0;
  VCHI_INSTANCE_T vchi_instance = nullptr;
  VCHI_CONNECTION_T* vchi_connection = nullptr;
  uint32_t code = 0;
  HDMI_RES_GROUP_T group = HDMI_RES_GROUP_INVALID;
  int loopcount;

  resolution_val = 0;
  val = GPIO_init();
  VT_CHECK(val == 0);

  printf("DMX Personality setting = %d\n", profile_val.load());
  xfade_flag = 0;
  ORV_flag = 0;
  if (profile_val == 4) {
    xfade_flag = 1;
    ORV_flag = 1;
    printf("Video Crossfades Enabled\n");
    printf("DeVamp Enabled\n");
  }
  printf("Vistrane screen resolution setting = %d\n", resolution_val.load());

  if (resolution_val != 0) {
    vcos_init();
    if (vchi_initialise(&vchi_instance) != 0) printf("vchi didn't initialize\n");
    if (vchi_connect(nullptr, 0, vchi_instance) != 0) printf("vchi did not connect\n");
    vc_vchi_tv_init(vchi_instance, &vchi_connection, 1);
    switch (resolution_val) {
      case RES1280X720:
        group = HDMI_RES_GROUP_CEA;
        code = HDMI_CEA_720p60;
        break;
      case RES1280X800:
        group = HDMI_RES_GROUP_DMT;
        code = HDMI_DMT_1280x800_60;
        break;
      case RES1280X1024:
        group = HDMI_RES_GROUP_DMT;
        code = HDMI_DMT_SXGA_60;
        break;
      case RES800X600:
        group = HDMI_RES_GROUP_DMT;
        code = HDMI_DMT_SVGA_60;
        break;
      case RES_OPT1:
        group = HDMI_RES_GROUP_CEA;
        code = HDMI_CEA_480p60H;
        break;
      case RES_OPT2:
        group = HDMI_RES_GROUP_DMT;
        code = HDMI_DMT_XGA_60;
        break;
      case RES_OPT3:
        group = HDMI_RES_GROUP_CEA;
        code = HDMI_CEA_1080p24;
        resolution_val = 0;
        break;
    }
    if (vc_tv_hdmi_power_on_explicit(HDMI_MODE_DVI, group, code) != 0) printf("resolution change NFG\n");
    pause_us(3'000'000);
  }

  bcm_host_init();

  trace(resolution_val == 0 ? "overlay init 1080" : "overlay init 720");
  if (resolution_val == 0)
    val = dim_color_init();
  else
    val = dim_color_init720();

  TIMER_Init();
  VT_CHECK(val == 0);

  pthread_mutex_init(&dmx_mutex, nullptr);
  pthread_mutex_init(&flag_mutex, nullptr);
  pthread_mutex_init(&spi_mutex, nullptr);

  pthread_create(&spi_thread, nullptr, SPI_thread, nullptr);
  pthread_create(&gpio_thread, nullptr, GPIO_thread, nullptr);

  pause_us(200'000);

  pthread_mutex_lock(&dmx_mutex);
  x = image_source;
  y = png_select;
  pthread_mutex_unlock(&dmx_mutex);
  printf("image_source = %d\n", x);

  if (x != 0 || y > 1) {
    printf("...in hold loop for USB mount\n");
    for (loopcount = 0; loopcount < 10; ++loopcount) {
      pause_us(1'000'000);
      if (mount_stick() == 0) {
        printf("Mount success...\n");
        have_usb_drive = 1;
        check_percent_file();
        break;
      }
      printf("Mount failure\n");
      have_usb_drive = 0;
    }
    start_display_threads();
  } else {
    start_display_threads();
    pause_us(3'000'000);
    if (mount_stick() != 0) {
      printf("Mount failure\n");
      have_usb_drive = 0;
    } else {
      printf("Mount success...\n");
      have_usb_drive = 1;
      check_percent_file();
    }
  }

  printf("All threads created...  entering sleep loop\n");
  // systemd: the threads run; its watchdog is fed from the cue loop's and the compositor's own
  // progress, so a hang in either is killed and restarted.
  vt::host::notify_ready();
  auto watchdog =
      vt::host::Watchdog::start({{"cue loop", cue_loop_passes, {}},
                                 {"compositor", vt::dispmanx::compositor_passes, vt::dispmanx::prompt_compositor}});
  if (!watchdog.ok()) fprintf(stderr, "%s\n", watchdog.error().c_str());

  for (;;) {
    pause_us(10'000'000);
    if (have_usb_drive == 0) {
      if (mount_stick() != 0) {
        have_usb_drive = 0;
      } else {
        printf("Mount success...\n");
        have_usb_drive = 1;
        check_percent_file();
      }
    }
  }
}
