// Copy block sizes: the user's choice in MiB, and its fit to a disk's sectors.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace morva {

// 1, 2, 4, 8 or 16 MiB in bytes; anything else gives
// "block size must be 1, 2, 4, 8, or 16 MiB" (invalid input).
Result<std::uint64_t> block_size_mib_to_bytes(std::uint32_t mib);

// The sector size must be a power of two and the block a whole multiple of it
// (at least one sector); else "block size is not compatible with logical sector
// size" (invalid input).
Status block_size_sector_check(std::uint64_t block_bytes, std::uint64_t logical_sector_size);

}  // namespace morva
