// A held local disk shared by the readers and writers of one disk change: the
// byte reader through which its partitions are listed (LockedDiskReader), the
// ext4 device over one of its partitions (DiskPartitionDevice), and that
// device as the partition backup reads it.
//
// Every read, write and flush takes the disk's one lock for one sector read
// or one partition transfer at a time. A poisoned lock refuses: "disk lock
// poisoned". The disk's identity is proved again on every pass of the reader
// and by every partition transfer (queries on the held handle); the device's
// metadata cache answers only from what such a transfer brought.
// Not here: opening the disk and choosing the partition (disk_ext4_edit.hpp).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "browse/browse_stream.hpp"
#include "browse/disk_reader.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"
#include "disk/raw_disk.hpp"
#include "imaging/partition_backup.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::workspace {

using SharedRawDisk = std::shared_ptr<PoisonLock<disk::RawDisk>>;

SharedRawDisk shared_raw_disk(disk::RawDisk disk);

// A read-only byte stream of the whole held disk with a one-sector cache; it
// never writes. Needs a 512 or 4096-byte sector dividing the capacity.
class LockedDiskReader final : public browse::BrowseStream {
 public:
  LockedDiskReader(SharedRawDisk disk, std::uint64_t capacity_bytes, std::uint64_t sector_bytes)
      : cache_(sector_bytes), disk_(std::move(disk)), capacity_(capacity_bytes), sector_bytes_(sector_bytes) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::uint64_t> seek(browse::SeekFrom whence, std::int64_t offset) override;
  Status rewind();
  Result<std::uint64_t> stream_len();

 private:
  browse::SectorCache cache_;
  SharedRawDisk disk_;
  std::uint64_t capacity_;
  std::uint64_t sector_bytes_;
  std::uint64_t position_ = 0;
};

// The partition's metadata as last read or written while the disk is held: up
// to 1,024 pieces of 4 KiB (offsets from the partition's start), the least
// recently used going first. Only what a small read fetched is kept.
class PartitionPieceCache {
 public:
  static constexpr std::uint64_t kPieceBytes = 4096;
  static constexpr std::size_t kPieces = 1024;

  // Copies [offset, offset + out.size()) when every piece of it is kept.
  bool copy_out(std::uint64_t offset, std::span<std::uint8_t> out);
  // Keeps the pieces that `bytes` (read at `offset`) holds whole; with
  // `refresh_only`, only updates the pieces already kept (a write's bytes,
  // which may cover pieces in part).
  void put(std::uint64_t offset, std::span<const std::uint8_t> bytes, bool refresh_only);
  void drop(std::uint64_t offset, std::uint64_t length);

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::list<std::uint64_t>::iterator age;
  };
  std::unordered_map<std::uint64_t, Piece> pieces_;
  std::list<std::uint64_t> ages_;  // most recently used first
};

// One partition of the held disk as an ext4 device (offsets from the
// partition's start). Every call that reaches the disk is one partition read
// or write (which proves the disk's identity again); a read of up to 64 KiB
// is answered from the piece cache when it holds all of it, and otherwise
// fetches the whole 64 KiB window around it. Writes go to the disk and then
// refresh what the cache holds. Flush writes the disk's buffers through and
// then flushes the handle once more.
class DiskPartitionDevice final : public Ext4BlockDevice {
 public:
  static constexpr std::uint64_t kCachedReadBytes = 65536;

  DiskPartitionDevice(SharedRawDisk disk, std::uint64_t offset, std::uint64_t length)
      : disk_(std::move(disk)), offset_(offset), length_(length) {}
  Ext4Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::uint64_t size() const override { return length_; }
  Ext4Status flush() override;

  std::uint64_t offset_bytes() const { return offset_; }

 private:
  SharedRawDisk disk_;
  std::uint64_t offset_;
  std::uint64_t length_;
  PartitionPieceCache cache_;
};

// An ext4 device as the partition backup reads it: errors converted with
// ext4_write_error_to_io.
class Ext4DeviceBackupView final : public imaging::PartitionBlockDevice {
 public:
  explicit Ext4DeviceBackupView(std::shared_ptr<Ext4BlockDevice> device) : device_(std::move(device)) {}
  std::uint64_t size_bytes() const override { return device_->size(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

 private:
  std::shared_ptr<Ext4BlockDevice> device_;
};

}  // namespace morva::workspace
