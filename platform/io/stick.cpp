/*
 * Finds a removable USB disk by reading sysfs, works out its filesystem with libblkid and mounts
 * it read-only. find_stick() skips the disks that /proc/mounts shows under the system's own mount
 * points, and on_system_disk() applies the same test to a device the caller names. mount_stick()
 * then takes the Stick found, probes its type and maps that to a kernel driver. All paths are
 * taken below tree_root, and no state is kept between calls.
 */
#include "io/stick.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "io/board_fs.h"

#ifdef VT_HAVE_BLKID
#include <blkid.h>
#endif

namespace io {

namespace {

// The disk a device node belongs to: "/dev/sda2" -> "sda" when <root>/sys/block/sda/sda2 exists.
std::string disk_of(const std::string& root, const std::string& device) {
  // Mount sources such as "proc" or "tmpfs" are not device nodes and belong to no disk.
  if (device.rfind("/dev/", 0) != 0) return {};
  const std::string name = device.substr(5);
  for (const std::string& disk : list_dir(under(root, "/sys/block"))) {
    // The name prefix alone is not enough: "sdaa" starts with "sda", but /sys/block/sda/sdaa does
    // not exist.
    if (name == disk || (name.rfind(disk, 0) == 0 && path_exists(under(root, "/sys/block/" + disk + "/" + name))))
      return disk;
  }
  return {};
}

// Disks holding the system: the sources of /, /boot and /boot/firmware.
std::set<std::string> boot_disks(const std::string& root) {
  std::set<std::string> disks;
  std::string mounts;
  if (!read_small_file(under(root, "/proc/mounts"), &mounts)) return disks;
  std::istringstream in(mounts);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target != "/" && target != "/boot" && target != "/boot/firmware") continue;
    std::string disk = disk_of(root, source);
    if (!disk.empty()) disks.insert(disk);
  }
  return disks;
}

}  // namespace

bool on_system_disk(const std::string& tree_root, const std::string& device) {
  const std::string disk = disk_of(tree_root, device);
  return !disk.empty() && boot_disks(tree_root).count(disk) > 0;
}

Stick find_stick(const std::string& tree_root) {
  const std::set<std::string> system = boot_disks(tree_root);
  for (const std::string& disk : list_dir(under(tree_root, "/sys/block"))) {
    // Skipping the system disks here keeps a Pi's USB boot disk from being offered as the stick.
    if (disk.rfind("sd", 0) != 0 || system.count(disk)) continue;
    const std::string dir = under(tree_root, "/sys/block/" + disk);
    std::string removable, size;
    if (!read_small_file(dir + "/removable", &removable) || trimmed(removable) != "1") continue;
    if (read_small_file(dir + "/size", &size) && trimmed(size) == "0") continue;  // a reader without a card
    std::string first;
    long first_number = 0;
    for (const std::string& part : list_dir(dir)) {
      std::string number;
      if (part.rfind(disk, 0) != 0 || !read_small_file(dir + "/" + part + "/partition", &number)) continue;
      long n = std::strtol(trimmed(number).c_str(), nullptr, 10);
      // Keeps the lowest partition number whatever the listing order: sda2 followed by sda1 ends
      // with sda1.
      if (n > 0 && (first.empty() || n < first_number)) {
        first = part;
        first_number = n;
      }
    }
    // The first disk that passes is returned. One without partitions is used whole, as "/dev/sda".
    return Stick{"/dev/" + (first.empty() ? disk : first), disk};
  }
  return {};
}

vt::Result<std::string> stick_filesystem(const std::string& tree_root, const std::string& device) {
#ifdef VT_HAVE_BLKID
  const std::string path = under(tree_root, device);
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (!probe) return vt::fail("cannot read " + device + ": " + strerror(errno ? errno : EIO));
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
  blkid_probe_enable_partitions(probe, 0);
  // Returns 0 for one clear match, 1 for none, -2 for conflicting signatures and -1 for an error;
  // the values 1 and -1 both end as "no filesystem found".
  const int rc = blkid_do_safeprobe(probe);
  const char* type = nullptr;
  std::string result;
  // The value belongs to the probe, so it is copied before the probe is freed.
  if (rc == 0 && blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) == 0 && type) result = type;
  blkid_free_probe(probe);
  if (rc == -2) return vt::fail("more than one filesystem signature on " + device);
  if (result.empty()) return vt::fail("no filesystem found on " + device);
  return result;
#else
  (void)tree_root;
  return vt::fail("cannot tell the filesystem on " + device + " (built without libblkid)");
#endif
}

// Translates libblkid's name to the kernel driver's; an empty result, as for "ext4", makes
// mount_stick() refuse the stick.
std::string stick_mount_type(const std::string& blkid_type) {
  if (blkid_type == "vfat" || blkid_type == "exfat") return blkid_type;
  if (blkid_type == "ntfs") return "ntfs3";
  return {};
}

vt::Status mount_stick(const std::string& tree_root, const Stick& stick, const std::string& host_target,
                       unsigned long flags) {
  const std::string where = "io: stick " + stick.device + ": ";
  auto type = stick_filesystem(tree_root, stick.device);
  if (!type) return vt::fail(where + type.error() + "; format it as exFAT or FAT32");
  const std::string fstype = stick_mount_type(*type);
  if (fstype.empty()) return vt::fail(where + *type + " is not mounted; format it as exFAT or FAT32");
  // The caller's flags can only add to these: the stick is mounted read-only, with no set-uid,
  // device or executable files honoured.
  const unsigned long all = flags | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
  const std::string device = under(tree_root, stick.device);
  if (::mount(device.c_str(), host_target.c_str(), fstype.c_str(), all, "") != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    std::string fix = err == ENODEV ? "; the kernel lacks " + fstype + " (modprobe " + fstype + ")"
                                    : "; check the stick on another computer";
    return vt::fail(where + "cannot mount " + *type + " on " + host_target + ": " + strerror(err) + fix);
  }
  return {};
}

}  // namespace io
