// The disk reader of browsing and of local partition previews: a BrowseStream
// over a held read-only RawDisk that caches exactly one logical sector, so that
// the small unaligned reads of the table and filesystem readers become whole,
// aligned sector reads of the disk. Each read revalidates the disk once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "browse/browse_stream.hpp"
#include "disk/raw_disk.hpp"

namespace morva::browse {

// The one-sector cache shared by the readers of a disk: a pass makes the
// sector that holds the position the cached one (reading it whole through
// `fetch` when it is not) and copies the smaller of what the buffer still
// needs, what remains of the sector and what remains before the capacity.
class SectorCache {
 public:
  explicit SectorCache(std::uint64_t sector_bytes = 512)
      : sector_bytes_(sector_bytes), buffer_(static_cast<std::size_t>(sector_bytes)) {}

  // `fetch(sector_index, sector_buffer)` reads one whole sector; a failure
  // leaves the cache empty.
  template <typename Fetch>
  Result<std::size_t> copy_pass(std::uint64_t position, std::uint64_t capacity, std::span<std::uint8_t> out,
                                Fetch&& fetch) {
    const std::uint64_t sector = position / sector_bytes_;
    if (!valid_ || index_ != sector) {
      valid_ = false;
      MORVA_CHECK(fetch(sector, std::span<std::uint8_t>(buffer_)));
      index_ = sector;
      valid_ = true;
    }
    return copy_out(position, capacity, out);
  }

 private:
  std::size_t copy_out(std::uint64_t position, std::uint64_t capacity, std::span<std::uint8_t> out) const;
  bool valid_ = false;
  std::uint64_t index_ = 0;
  std::uint64_t sector_bytes_;
  std::vector<std::uint8_t> buffer_;
};

// The position a seek of a disk reader reaches: from the start, the end
// (`size`) or `position`; negative, overflowing or beyond `size` is invalid
// input "seek outside disk".
Result<std::uint64_t> disk_seek_target(SeekFrom whence, std::int64_t offset, std::uint64_t position,
                                       std::uint64_t size);

class DiskReader final : public BrowseStream {
 public:
  // Needs a nonzero capacity that is a multiple of a 512 or 4096-byte sector
  // ("invalid disk geometry").
  static Result<DiskReader> make(disk::RawDisk disk);

  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  const disk::RawDisk& disk() const { return disk_; }
  std::uint64_t disk_reads() const { return disk_reads_; }

 private:
  DiskReader() = default;
  SectorCache cache_;
  disk::RawDisk disk_;
  std::uint64_t size_bytes_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t sector_bytes_ = 0;
  std::uint64_t disk_reads_ = 0;
};

}  // namespace morva::browse
