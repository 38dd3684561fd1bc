// A held local disk shared by the readers and writers of one disk change: the
// byte reader through which its partitions are listed (LockedDiskReader), the
// ext4 device over one of its partitions (DiskPartitionDevice), and that
// device as the partition backup reads it.
//
// Every read, write and flush takes the disk's one lock for one sector read
// or one partition transfer at a time. A poisoned lock refuses: "disk lock
// poisoned". The disk's identity is proved again on every pass of the reader
// and by every partition transfer (queries on the held handle).
// Not here: opening the disk and choosing the partition (disk_ext4_edit.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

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

// One partition of the held disk as an ext4 device (offsets from the
// partition's start). Flush writes the disk's buffers through and then flushes
// the handle once more.
class DiskPartitionDevice final : public Ext4BlockDevice {
 public:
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
};

// An ext4 device as the partition backup reads it: errors converted with
// ext4_write_error_to_io.
class Ext4DeviceBackupView final : public PartitionBlockDevice {
 public:
  explicit Ext4DeviceBackupView(std::shared_ptr<Ext4BlockDevice> device) : device_(std::move(device)) {}
  std::uint64_t size_bytes() const override { return device_->size(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

 private:
  std::shared_ptr<Ext4BlockDevice> device_;
};

}  // namespace morva::workspace
