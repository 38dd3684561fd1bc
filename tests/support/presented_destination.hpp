// A local loop device presented as an offline SATA disk under a sysfs root of
// its own (<dir>/sys), for the jobs that read a remote disk through the helper
// disk fixture (which covers the real /sys in the same mount namespace) and
// write a local one. The product is pointed at that root and at <dir>/state
// through its platform roots. Call it inside a private mount namespace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "disk/windows_storage.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::test {

// The presented disk as the local inventory lists it; nullopt with the reason
// in `why`.
std::optional<disk::LocalDisk> presented_destination(const std::filesystem::path& dir, const std::string& loop_name,
                                                     const std::string& serial, std::string* why);

// The job configuration's selection of a listed local disk.
transfer::LocalDiskSelection local_disk_selection(const disk::LocalDisk& disk);

}  // namespace morva::test
