// The Linux disk inventory: lsblk (JSON) and findmnt run under one 10-second
// deadline with bounded output, the fallback for an lsblk without the
// MOUNTPOINTS column (mount and swap tables from /proc), and the finishing of
// every record from sysfs and the kernel.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_linux_disk.hpp"
#include "helper/helper_lsblk_records.hpp"

namespace morva::helper {

inline constexpr size_t kCommandOutputLimit = 4'194'304;

struct CommandOutput {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when ended by a signal
};

Result<CommandOutput> inventory_command_run(const std::vector<std::string>& argv,
                                            std::chrono::steady_clock::time_point deadline);

// The records for an lsblk that printed MAJ:MIN and MOUNTPOINT, with the mount
// and swap facts taken from the two /proc texts.
Result<std::vector<disk::LocalDisk>> lsblk_fallback_records_build(std::string_view lsblk, std::string_view mountinfo,
                                                                  std::string_view swaps);

struct InventoryRecord {
  disk::LocalDisk disk;
  IdentityCheck identity = IdentityCheck::Mismatch;
};

Result<std::vector<InventoryRecord>> linux_disk_inventory();

// "9.99s", "150ms", "12.5µs", "7ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace morva::helper
