/*
 * Converts a block size in MiB to bytes through a fixed list, and checks a byte size against a
 * sector size.
 */
#include "core/block_size.hpp"

namespace morva {

Result<std::uint64_t> block_size_mib_to_bytes(std::uint32_t mib) {
  switch (mib) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      return static_cast<std::uint64_t>(mib) * 1048576u;
    default:
      return fail(ErrorKind::InvalidInput, "block size must be 1, 2, 4, 8, or 16 MiB");
  }
}

Status block_size_sector_check(std::uint64_t block_bytes, std::uint64_t sector) {
  // Zero must fail here: 0 & (0 - 1) is also 0, and the remainder below would divide by it.
  bool power_of_two = sector != 0 && (sector & (sector - 1)) == 0;
  if (!power_of_two || block_bytes < sector || block_bytes % sector != 0)
    return fail(ErrorKind::InvalidInput, "block size is not compatible with logical sector size");
  return {};
}

}  // namespace morva
