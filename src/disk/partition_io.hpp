// Byte-granular reads and writes relative to a partition of a held disk, over
// the disk's sector-aligned I/O, with a one-sector bounce buffer for partial
// head and tail sectors (read-modify-write when writing).
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "disk/raw_disk.hpp"

namespace morva::disk {

Result<uint32_t> partition_range_check(uint64_t capacity, uint32_t sector, uint64_t start, uint64_t length,
                                       uint64_t offset, uint64_t count);
Status partition_read_at(RawDisk& disk, uint64_t start, uint64_t length, uint64_t offset, std::span<uint8_t> buffer);
Status partition_write_at(RawDisk& disk, uint64_t start, uint64_t length, uint64_t offset,
                          std::span<const uint8_t> bytes);

}  // namespace morva::disk
