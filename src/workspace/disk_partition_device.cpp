#include "workspace/disk_partition_device.hpp"

#include <unistd.h>

#include <cerrno>

#include "disk/partition_io.hpp"

namespace morva::workspace {
namespace {

constexpr const char* kPoisoned = "disk lock poisoned";

}  // namespace

SharedRawDisk shared_raw_disk(disk::RawDisk disk) {
  return std::make_shared<PoisonLock<disk::RawDisk>>(std::move(disk));
}

Result<std::size_t> LockedDiskReader::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size() && position_ < capacity_) {
    auto guard = disk_->lock();
    if (guard.was_poisoned()) return fail(ErrorKind::Other, kPoisoned);
    disk::RawDisk& disk = *guard;
    MORVA_CHECK(disk::raw_disk_revalidate(disk));
    const std::size_t n = MORVA_TRY(cache_.copy_pass(
        position_, capacity_, buffer.subspan(done), [&](std::uint64_t sector, std::span<std::uint8_t> into) -> Status {
          MORVA_CHECK(disk::raw_disk_seek_to(disk, sector * sector_bytes_));
          return disk::raw_disk_read_exact(disk, into);
        }));
    done += n;
    position_ += n;
  }
  return done;
}

Result<std::uint64_t> LockedDiskReader::seek(browse::SeekFrom whence, std::int64_t offset) {
  position_ = MORVA_TRY(browse::disk_seek_target(whence, offset, position_, capacity_));
  return position_;
}

Status LockedDiskReader::rewind() {
  position_ = 0;
  return {};
}

Result<std::uint64_t> LockedDiskReader::stream_len() {
  const std::uint64_t back = position_;
  const std::uint64_t end = MORVA_TRY(seek(browse::SeekFrom::End, 0));
  position_ = back;
  return end;
}

Ext4Status DiskPartitionDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto guard = disk_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error(kPoisoned));
  if (auto read = disk::partition_read_at(*guard, offset_, length_, offset, buffer); !read)
    return std::unexpected(ext4_io_error(std::move(read).error()));
  return {};
}

Ext4Status DiskPartitionDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto guard = disk_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error(kPoisoned));
  if (auto written = disk::partition_write_at(*guard, offset_, length_, offset, bytes); !written)
    return std::unexpected(ext4_io_error(std::move(written).error()));
  return {};
}

Ext4Status DiskPartitionDevice::flush() {
  auto guard = disk_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error(kPoisoned));
  disk::RawDisk& disk = *guard;
  if (auto flushed = disk::raw_disk_flush(disk); !flushed)
    return std::unexpected(ext4_io_error(std::move(flushed).error()));
  const int fd = disk.handle ? disk.handle->native_fd() : -1;
  if (fd >= 0) {
    if (::fsync(fd) != 0) return std::unexpected(ext4_io_error(Error::from_errno(errno, "disk flush")));
  } else if (disk.handle) {
    if (auto again = disk.handle->flush(); !again) return std::unexpected(ext4_io_error(std::move(again).error()));
  }
  return {};
}

Status Ext4DeviceBackupView::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (auto read = device_->read_at(offset, buffer); !read) return fail(ext4_write_error_to_io(read.error()));
  return {};
}

}  // namespace morva::workspace
