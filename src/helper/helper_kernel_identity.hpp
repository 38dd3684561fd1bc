// What the kernel says about a whole block device: its device number text,
// stable serial (the USB device's serial above the disk wins over anything
// the disk reports itself), optional model, size and logical sector size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace morva::helper {

struct KernelDiskIdentity {
  std::string device_number;  // sysfs "dev", e.g. "8:16"
  std::string stable_serial;  // never empty
  std::optional<std::string> model;
  uint64_t size_bytes = 0;
  uint32_t logical_sector_bytes = 0;
  dev_t rdev = 0;
};

struct SysfsDiskIdentity {
  std::string device_number;
  std::string stable_serial;
  std::optional<std::string> model;
};

Result<KernelDiskIdentity> kernel_disk_identity_read(const std::string& device_path);
Result<SysfsDiskIdentity> sysfs_disk_identity_read(const std::string& sysfs_dir);
Result<std::string> stable_disk_serial_read(const std::string& sysfs_dir);

struct DiskGeometry {
  uint64_t size_bytes = 0;
  uint32_t logical_sector_bytes = 0;
};
Result<DiskGeometry> block_device_geometry_read(int fd);

// "/sys/dev/block/<major>:<minor>" resolved to its canonical directory.
Result<std::string> sysfs_block_dir(dev_t rdev);

}  // namespace morva::helper
