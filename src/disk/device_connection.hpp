// Finding a chosen disk again before a job touches it: a fresh inventory, the
// one record with the same identity, and the source or destination checks on
// it. Refuses Force Bulk (only the Linux helper can switch a USB transport)
// and a clone whose two ends are one disk.
#pragma once

#include <utility>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"

namespace morva::disk {

bool selected_disk_matches(const LocalDisk& fresh, const LocalDisk& selected);
Result<LocalDisk> selected_source_resolve(const LocalDisk& selected, const DiskSystem& sys = default_disk_system());
Result<LocalDisk> selected_destination_resolve(const LocalDisk& selected, const DiskSystem& sys = default_disk_system());
Result<LocalDisk> local_source_resolve(const LocalDisk& selected, bool force_bulk,
                                       const DiskSystem& sys = default_disk_system());
Result<LocalDisk> local_destination_resolve(const LocalDisk& selected, bool force_bulk,
                                            const DiskSystem& sys = default_disk_system());
Result<std::pair<LocalDisk, LocalDisk>> local_source_destination_resolve(const LocalDisk& source, bool source_force_bulk,
                                                                         const LocalDisk& destination,
                                                                         bool destination_force_bulk,
                                                                         const DiskSystem& sys = default_disk_system());
bool local_disk_source_eligible(const LocalDisk& disk);

}  // namespace morva::disk
