// lsblk's device tree (JSON) turned into Linux disk records, one per node of
// type "disk", with the mount, swap and transport facts that protect them;
// and the finishing of a record from sysfs and the kernel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_linux_disk.hpp"

namespace morva::helper {

// Records of lsblk's JSON text, in the order the walk meets disk nodes. Only
// JSON errors fail.
Result<std::vector<disk::LocalDisk>> lsblk_records_build(std::string_view text);

// Marks every record as protected (system flag set, device mapping unknown).
void records_mark_protected(std::vector<disk::LocalDisk>& records);

// Rewrites serial and model from sysfs; false when the serial could not be
// confirmed.
bool inventory_serial_refresh(disk::LocalDisk& record);

enum class IdentityCheck { Verified, Mismatch, AccessDenied };
// Whether the kernel's view of the device matches the record. AccessDenied
// when the device could not be opened for lack of rights.
IdentityCheck inventory_identity_verify(const disk::LocalDisk& record);

// Finishes one record: serial refresh, identity check and USB facts (sysfs
// root "/sys"). Returns the identity check's outcome.
IdentityCheck inventory_record_finish(disk::LocalDisk& record);

bool mount_source_on_disk(std::string_view source, std::string_view disk_path);
void executable_host_mark(std::vector<disk::LocalDisk>& records, std::string_view findmnt_output);

}  // namespace morva::helper
