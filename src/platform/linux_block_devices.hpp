// The machine's block devices as sysfs and procfs show them: whole disks with
// their identity files, their partitions, the mounted filesystems and the swap
// areas. This is the raw material of every Linux stand-in of the Windows
// storage facilities; nothing here knows Windows.
//
// A disk is an entry of <sys>/class/block without a "partition" file whose
// sysfs directory does not lie under devices/virtual (loop, zram and device
// mapper nodes are never disks of their own accord). The disk number is the
// kernel's diskseq, which is never reused while the system runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/platform_roots.hpp"

namespace morva::platform {

struct DevNumber {
  unsigned major = 0;
  unsigned minor = 0;
  bool operator==(const DevNumber&) const = default;
};

struct BlockPartition {
  std::string name;       // "sda1"
  DevNumber dev;
  uint32_t number = 0;    // the "partition" file
  uint64_t start_sectors = 0;  // 512-byte units, as sysfs gives them
  uint64_t size_sectors = 0;
  std::string node;       // <dev>/sda1
};

struct BlockDisk {
  std::string name;        // "sda"
  std::string sys_dir;     // canonical sysfs directory of the disk
  DevNumber dev;
  uint64_t diskseq = 0;
  uint64_t size_bytes = 0;
  uint32_t logical_block_bytes = 0;
  bool read_only = false;
  std::optional<std::string> serial;  // as reported (only a final line feed removed)
  std::optional<std::string> model;
  uint16_t bus_type = 0;   // the Windows STORAGE_BUS_TYPE this transport stands for
  std::string node;        // <dev>/sda
  std::vector<BlockPartition> partitions;
};

struct MountEntry {
  DevNumber dev;
  std::string mount_point;
};

// Reads a small sysfs or procfs file whole (at most 64 KiB); nullopt when absent.
std::optional<std::string> read_small_file(const std::string& path);
// The text of a sysfs attribute with one final line feed removed.
std::optional<std::string> read_attribute(const std::string& path);
std::optional<uint64_t> read_u64_attribute(const std::string& path);
std::optional<DevNumber> parse_dev_number(const std::string& text);

// Every whole disk, sorted by diskseq.
Result<std::vector<BlockDisk>> scan_block_disks(const PlatformRoots& roots);
// One disk by its sysfs name, read afresh; nullopt when it is gone.
std::optional<BlockDisk> read_block_disk(const PlatformRoots& roots, const std::string& name);

// The Windows bus code for a disk's sysfs directory, from its ancestry.
uint16_t bus_type_for_sys_dir(const PlatformRoots& roots, const std::string& sys_dir);

// Mounted filesystems on block devices (<proc>/self/mountinfo).
Result<std::vector<MountEntry>> read_mounts(const PlatformRoots& roots);
// Active swap areas (<proc>/swaps): the file names as listed.
Result<std::vector<std::string>> read_swaps(const PlatformRoots& roots);

// The Windows-style volume name of one block device,
// "\\?\Volume{MMMMMMMM-mmmm-0000-0000-000000000000}\" from its numbers.
std::string volume_name_for(DevNumber dev);

}  // namespace morva::platform
