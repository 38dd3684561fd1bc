// Free space on the volume holding a path (stands in for GetDiskFreeSpaceExW's
// bytes available to the caller; Linux: statvfs f_bavail * f_frsize, which
// leaves out the blocks reserved for root just as Windows leaves out quota).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace morva::platform {

Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

}  // namespace morva::platform
