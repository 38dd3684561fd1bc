#include "browse/disk_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morva::browse {

Result<DiskReader> DiskReader::make(RawDisk disk) {
  const std::uint64_t sector = disk.logical_sector_bytes;
  if ((sector != 512 && sector != 4096) || disk.capacity_bytes == 0 || disk.capacity_bytes % sector != 0)
    return fail(ErrorKind::InvalidData, "invalid disk geometry");
  DiskReader reader;
  reader.size_bytes_ = disk.capacity_bytes;
  reader.sector_bytes_ = sector;
  reader.sector_buffer_.resize(static_cast<std::size_t>(sector));
  reader.disk_ = std::move(disk);
  return reader;
}

Result<std::uint64_t> DiskReader::seek(SeekFrom whence, std::int64_t offset) {
  const std::uint64_t base = whence == SeekFrom::Start ? 0 : whence == SeekFrom::End ? size_bytes_ : position_;
  std::int64_t signed_base = 0;
  if (base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, "seek outside disk");
  signed_base = static_cast<std::int64_t>(base);
  std::int64_t target = 0;
  if (__builtin_add_overflow(signed_base, offset, &target) || target < 0 ||
      static_cast<std::uint64_t>(target) > size_bytes_)
    return fail(ErrorKind::InvalidInput, "seek outside disk");
  position_ = static_cast<std::uint64_t>(target);
  return position_;
}

Result<std::size_t> DiskReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= size_bytes_) return std::size_t{0};
  MORVA_CHECK(raw_disk_revalidate(disk_));
  std::size_t done = 0;
  while (done < buffer.size() && position_ < size_bytes_) {
    const std::uint64_t sector = position_ / sector_bytes_;
    if (!cache_valid_ || cached_sector_ != sector) {
      cache_valid_ = false;
      MORVA_CHECK(raw_disk_seek_to(disk_, sector * sector_bytes_));
      MORVA_CHECK(raw_disk_read_exact(disk_, sector_buffer_));
      ++disk_reads_;
      cached_sector_ = sector;
      cache_valid_ = true;
    }
    const std::uint64_t within = position_ % sector_bytes_;
    const std::uint64_t n =
        std::min<std::uint64_t>({buffer.size() - done, sector_bytes_ - within, size_bytes_ - position_});
    std::memcpy(buffer.data() + done, sector_buffer_.data() + within, static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
    position_ += n;
  }
  return done;
}

}  // namespace morva::browse
