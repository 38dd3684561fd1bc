// The disk reader of browsing and of local partition previews: a BrowseStream
// over a held read-only RawDisk that caches exactly one logical sector, so that
// the small unaligned reads of the table and filesystem readers become whole,
// aligned sector reads of the disk. Each read revalidates the disk once.
#pragma once

#include <cstdint>
#include <vector>

#include "browse/browse_stream.hpp"
#include "disk/raw_disk.hpp"

namespace morva::browse {

class DiskReader final : public BrowseStream {
 public:
  // Needs a nonzero capacity that is a multiple of a 512 or 4096-byte sector
  // ("invalid disk geometry").
  static Result<DiskReader> make(RawDisk disk);

  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  const RawDisk& disk() const { return disk_; }
  std::uint64_t disk_reads() const { return disk_reads_; }

 private:
  DiskReader() = default;
  bool cache_valid_ = false;
  std::uint64_t cached_sector_ = 0;
  RawDisk disk_;
  std::vector<std::uint8_t> sector_buffer_;
  std::uint64_t size_bytes_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t sector_bytes_ = 0;
  std::uint64_t disk_reads_ = 0;
};

}  // namespace morva::browse
