/*
 * Lets several readers and writers use one held disk through a shared lock, as a byte stream of
 * the whole disk or as an ext4 device over one partition. Partition reads of up to 64 KiB try the
 * piece cache first and on a miss load an aligned window into it; larger reads go past it.
 * Successful writes refresh kept pieces and failed ones drop them, which keeps the cache in step
 * with the device's own writes. The cache has no lock of its own and may be used only while the
 * disk's lock is held.
 */
#include "workspace/disk_partition_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disk/partition_io.hpp"

namespace morva::workspace {
namespace {

constexpr const char* kPoisoned = "disk lock poisoned";

}  // namespace

SharedRawDisk shared_raw_disk(disk::RawDisk disk) {
  return std::make_shared<PoisonLock<disk::RawDisk>>(std::move(disk));
}

// Takes the lock anew for each pass, so other users of the disk can run between passes. Returns
// fewer bytes than asked when it meets the capacity, and 0 once the position is there.
Result<std::size_t> LockedDiskReader::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size() && position_ < capacity_) {
    auto guard = disk_->lock();
    if (guard.was_poisoned()) return fail(ErrorKind::Other, kPoisoned);
    disk::RawDisk& disk = *guard;
    MORVA_CHECK(disk::raw_disk_revalidate(disk));
    const std::size_t n = MORVA_TRY(cache_.copy_pass(
        position_, capacity_, buffer.subspan(done), [&](std::uint64_t sector, std::span<std::uint8_t> into) -> Status {
          // The callback gets a sector number: sector 3 of a disk with 512-byte sectors starts at
          // byte 1536.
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

bool PartitionPieceCache::copy_out(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  const std::uint64_t first = offset / kPieceBytes, last = (offset + out.size() - 1) / kPieceBytes;
  // Checks every piece before copying, so a miss leaves out and the ages untouched. For offset
  // 5000 and 4000 bytes the pieces are 1 and 2: 3192 bytes come from piece 1 and 808 from piece 2.
  for (std::uint64_t p = first; p <= last; ++p)
    if (!pieces_.contains(p)) return false;
  for (std::uint64_t p = first; p <= last; ++p) {
    Piece& piece = pieces_.at(p);
    // splice moves the list node without invalidating iterators, so piece.age stays valid.
    ages_.splice(ages_.begin(), ages_, piece.age);
    const std::uint64_t start = p * kPieceBytes;
    const std::uint64_t from = std::max(start, offset), to = std::min(start + kPieceBytes, offset + out.size());
    std::memcpy(out.data() + (from - offset), piece.bytes.data() + (from - start), to - from);
  }
  return true;
}

void PartitionPieceCache::put(std::uint64_t offset, std::span<const std::uint8_t> bytes, bool refresh_only) {
  if (bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  for (std::uint64_t p = offset / kPieceBytes; p * kPieceBytes < end; ++p) {
    const std::uint64_t start = p * kPieceBytes;
    auto kept = pieces_.find(p);
    if (kept == pieces_.end()) {
      // A new piece must be covered whole, or its rest would be zeros instead of disk data: 8192
      // bytes at offset 2048 add only piece 1, not 0 or 2. Pieces already kept take partial
      // updates and keep their age.
      if (refresh_only || start < offset || start + kPieceBytes > end) continue;
      if (pieces_.size() >= kPieces) {
        pieces_.erase(ages_.back());
        ages_.pop_back();
      }
      ages_.push_front(p);
      kept = pieces_.emplace(p, Piece{std::vector<std::uint8_t>(kPieceBytes), ages_.begin()}).first;
    }
    const std::uint64_t from = std::max(start, offset), to = std::min(start + kPieceBytes, end);
    std::memcpy(kept->second.bytes.data() + (from - start), bytes.data() + (from - offset), to - from);
  }
}

// Removes pieces touched even in part: 200 bytes at offset 4000 drop pieces 0 and 1.
void PartitionPieceCache::drop(std::uint64_t offset, std::uint64_t length) {
  for (std::uint64_t p = offset / kPieceBytes; p * kPieceBytes < offset + length; ++p) {
    auto kept = pieces_.find(p);
    if (kept == pieces_.end()) continue;
    ages_.erase(kept->second.age);
    pieces_.erase(kept);
  }
}

Ext4Status DiskPartitionDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto guard = disk_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error(kPoisoned));
  std::uint64_t end = 0;
  // Ranges that overflow or pass the partition's end do not count as small; they go to
  // partition_read_at as they are, so the window arithmetic below can rely on end <= length_.
  const bool small = buffer.size() <= kCachedReadBytes && !__builtin_add_overflow(offset, buffer.size(), &end) &&
                     end <= length_;
  if (small && cache_.copy_out(offset, buffer)) return {};
  if (!small) {
    if (auto read = disk::partition_read_at(*guard, offset_, length_, offset, buffer); !read)
      return std::unexpected(ext4_io_error(std::move(read).error()));
    return {};
  }
  // The aligned window around the request, so that neighbouring metadata
  // comes with it.
  const std::uint64_t from = offset / kCachedReadBytes * kCachedReadBytes;
  // A read of 100 bytes at 70000 loads 65536 to 131072. One of 4096 bytes at 130000 crosses that
  // boundary, so its end, 134096, is rounded up to 135168. The partition's end caps both.
  const std::uint64_t to = std::min(length_, std::max(from + kCachedReadBytes, (end + PartitionPieceCache::kPieceBytes - 1) /
                                                                                   PartitionPieceCache::kPieceBytes *
                                                                                   PartitionPieceCache::kPieceBytes));
  std::vector<std::uint8_t> window(static_cast<std::size_t>(to - from));
  if (auto read = disk::partition_read_at(*guard, offset_, length_, from, window); !read)
    return std::unexpected(ext4_io_error(std::move(read).error()));
  cache_.put(from, window, false);
  std::memcpy(buffer.data(), window.data() + (offset - from), buffer.size());
  return {};
}

Ext4Status DiskPartitionDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto guard = disk_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error(kPoisoned));
  if (auto written = disk::partition_write_at(*guard, offset_, length_, offset, bytes); !written) {
    // Part of a failed write may have reached the disk, so the kept copies can no longer be relied
    // on.
    cache_.drop(offset, bytes.size());
    return std::unexpected(ext4_io_error(std::move(written).error()));
  }
  // Refreshing without adding keeps written file data from pushing metadata out of the cache.
  cache_.put(offset, bytes, true);
  // The disk starts writing the bytes now, so that the flush has little left.
  if (const int fd = guard->handle ? guard->handle->native_fd() : -1; fd >= 0)
    (void)::sync_file_range(fd, static_cast<off_t>(offset_ + offset), static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
  return {};
}

Ext4Status DiskPartitionDevice::flush() {
  auto guard = disk_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error(kPoisoned));
  disk::RawDisk& disk = *guard;
  if (auto flushed = disk::raw_disk_flush(disk); !flushed)
    return std::unexpected(ext4_io_error(std::move(flushed).error()));
  // A negative descriptor means the handle has none, and its own flush is used instead of fsync.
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
