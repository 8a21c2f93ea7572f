// The USB stick a technician plugs in, on the real board: when /dev/sda1 is not a vfat stick (an
// exFAT or NTFS stick, an unpartitioned one, or a Pi booted from a USB disk whose sda1 is the boot
// partition), the stick is the first partition, or the whole device, of a removable disk that
// holds neither / nor /boot.
//
// Main thread or the player's mount loop; no shared state.
#pragma once

#include <string>

#include "base/result.h"

namespace io {

struct Stick {
  std::string device;  // player path, e.g. "/dev/sdb1" ("" : none found)
  std::string disk;    // its disk, e.g. "sdb"
};

// Looks through <tree_root>/sys/block/sd*: removable, a medium in it (size > 0), not the disk
// of a mount point "/", "/boot" or "/boot/firmware" in <tree_root>/proc/mounts. Result: the
// first such disk's first partition (or the disk itself without partitions), or an empty device.
Stick find_stick(const std::string& tree_root);

// True when `device` ("/dev/sda1") is on a disk holding /, /boot or /boot/firmware.
bool on_system_disk(const std::string& tree_root, const std::string& device);

// The filesystem on `device` (read under `tree_root`) as libblkid reports it: "vfat", "exfat",
// "ntfs", ... Result: the type, or a line saying why there is none.
vt::Result<std::string> stick_filesystem(const std::string& tree_root, const std::string& device);

// The kernel filesystem that mounts a reported type: vfat, exfat, ntfs3 (for "ntfs"). Result: ""
// for a type the player does not mount.
std::string stick_mount_type(const std::string& blkid_type);

// Mounts the stick read-only, nosuid, nodev, noexec (plus `flags`) on `host_target` by its
// reported type. Result: a line naming the device, its type and the reason when it fails.
vt::Status mount_stick(const std::string& tree_root, const Stick& stick, const std::string& host_target,
                       unsigned long flags);

}  // namespace io
