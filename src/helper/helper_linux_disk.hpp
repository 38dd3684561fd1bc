// The helper's use of the shared disk record (disk/local_disk.hpp) on Linux:
// the source check as an error value, and the destination check.
//
// Field meanings on Linux: hosts_page_file is an active swap area on the disk,
// protection_facts_complete says the mount and swap facts could be mapped to
// devices, executable_host_known that the helper's own filesystem was mapped
// to exactly one disk.
#pragma once

#include "core/error.hpp"
#include "disk/local_disk.hpp"

namespace morva::helper {

// The first reason a disk cannot be read as a source (kind permission denied).
Status local_disk_source_check(const disk::LocalDisk& disk);
// Whether a disk may be written as a destination (kind permission denied).
Status local_disk_destination_check(const disk::LocalDisk& disk);

}  // namespace morva::helper
