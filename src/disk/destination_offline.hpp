// Taking a destination offline: a fresh assessment of the chosen disk, the
// plan the user confirms, and, after the confirmation, proof that the disk is
// still the same, locks on every volume that lies on it, the persistent
// offline attribute, and proof that the same disk is now offline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"

namespace morva::disk {

struct WindowsDestinationAssessment {
  std::string identity;
  std::string serial;
  std::string bus;  // "Usb", "Nvme", "Sata", "Scsi", "Other" or "Unknown"
  uint64_t size_bytes = 0;
  uint64_t logical_sector_bytes = 0;
  uint32_t disk_number = 0;
  std::vector<char> drive_letters;
  bool needs_offline = false;
  bool requires_elevation = false;
};

struct WindowsOfflinePlan {
  std::string identity;
  std::string serial;
  std::string bus;
  uint64_t size_bytes = 0;
  uint64_t logical_sector_bytes = 0;
  uint32_t disk_number = 0;
  std::vector<char> drive_letters;
  bool requires_elevation = false;
};

Result<WindowsDestinationAssessment> windows_destination_assess(const LocalDisk& disk,
                                                                const DiskSystem& sys = default_disk_system());
std::optional<WindowsOfflinePlan> windows_destination_offline_plan(const WindowsDestinationAssessment& assessment);
Status windows_destination_take_offline(const LocalDisk& disk, const WindowsOfflinePlan& plan,
                                        const DiskSystem& sys = default_disk_system());

Result<WindowsDestinationAssessment> destination_assessment_build(const LocalDisk& disk,
                                                                  const DiskSystem& sys = default_disk_system());
Status destination_assessment_matches_disk(const LocalDisk& disk, const WindowsDestinationAssessment& assessment);
Status destination_assessment_matches_disk(const LocalDisk& disk, const WindowsOfflinePlan& plan);
Status destination_reopen_and_revalidate(const LocalDisk& disk, uint32_t disk_number,
                                         const DiskSystem& sys = default_disk_system());
Status destination_volumes_lock_and_offline(const LocalDisk& disk, const WindowsOfflinePlan& plan,
                                            const DiskSystem& sys = default_disk_system());
Result<uint32_t> volume_single_disk_number(platform::DeviceHandle& volume);

}  // namespace morva::disk
