#include "browse/disk_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morva::browse {

std::size_t SectorCache::copy_out(std::uint64_t position, std::uint64_t capacity,
                                  std::span<std::uint8_t> out) const {
  const std::uint64_t within = position % sector_bytes_;
  const std::uint64_t n = std::min<std::uint64_t>({out.size(), sector_bytes_ - within, capacity - position});
  std::memcpy(out.data(), buffer_.data() + within, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> disk_seek_target(SeekFrom whence, std::int64_t offset, std::uint64_t position,
                                       std::uint64_t size) {
  const std::uint64_t base = whence == SeekFrom::Start ? 0 : whence == SeekFrom::End ? size : position;
  if (base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, "seek outside disk");
  std::int64_t target = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(base), offset, &target) || target < 0 ||
      static_cast<std::uint64_t>(target) > size)
    return fail(ErrorKind::InvalidInput, "seek outside disk");
  return static_cast<std::uint64_t>(target);
}

Result<DiskReader> DiskReader::make(disk::RawDisk disk) {
  const std::uint64_t sector = disk.logical_sector_bytes;
  if ((sector != 512 && sector != 4096) || disk.capacity_bytes == 0 || disk.capacity_bytes % sector != 0)
    return fail(ErrorKind::InvalidData, "invalid disk geometry");
  DiskReader reader;
  reader.size_bytes_ = disk.capacity_bytes;
  reader.sector_bytes_ = sector;
  reader.cache_ = SectorCache(sector);
  reader.disk_ = std::move(disk);
  return reader;
}

Result<std::uint64_t> DiskReader::seek(SeekFrom whence, std::int64_t offset) {
  position_ = MORVA_TRY(disk_seek_target(whence, offset, position_, size_bytes_));
  return position_;
}

Result<std::size_t> DiskReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= size_bytes_) return std::size_t{0};
  MORVA_CHECK(disk::raw_disk_revalidate(disk_));
  const auto fetch = [this](std::uint64_t sector, std::span<std::uint8_t> into) -> Status {
    MORVA_CHECK(disk::raw_disk_seek_to(disk_, sector * sector_bytes_));
    MORVA_CHECK(disk::raw_disk_read_exact(disk_, into));
    ++disk_reads_;
    return {};
  };
  std::size_t done = 0;
  while (done < buffer.size() && position_ < size_bytes_) {
    const std::size_t n = MORVA_TRY(cache_.copy_pass(position_, size_bytes_, buffer.subspan(done), fetch));
    done += n;
    position_ += n;
  }
  return done;
}

}  // namespace morva::browse
