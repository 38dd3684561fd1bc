// A held whole-disk device, opened as a read-only source or as an exclusive,
// offline destination under the destination lock. Every read proves again
// that the handle is the disk that was chosen; the first write proves it once
// more. All I/O is sector aligned and inside the proved capacity.
//
// On Linux a destination is opened O_RDWR|O_EXCL (the kernel refuses while a
// partition is mounted or held) in addition to the destination lock. Data read
// back after raw_disk_flush comes from the device: the flush writes through
// (fsync) and drops the block device's buffers (BLKFLSBUF), so a verification
// pass after it never sees this process's cached writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "disk/destination_lock.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"
#include "platform/disk_handle.hpp"

namespace morva::disk {

class RawDisk {
 public:
  RawDisk() = default;
  RawDisk(RawDisk&&) noexcept = default;
  RawDisk& operator=(RawDisk&& other) noexcept;
  RawDisk(const RawDisk&) = delete;
  RawDisk& operator=(const RawDisk&) = delete;
  // Closing: the handle first, then the lock.
  ~RawDisk();

  std::string path;
  std::string identity;  // "windows:" + path + ":" + descriptor serial
  std::optional<DestinationLock> lock;
  std::unique_ptr<platform::DeviceHandle> handle;
  uint64_t capacity_bytes = 0;
  uint32_t logical_sector_bytes = 0;
  bool writable = false;
  bool destination = false;
  bool revalidated_for_write = false;
  DiskKind kind = DiskKind::Unknown;
  uint64_t position = 0;  // the handle's file pointer

  void close();
};

enum class SeekFrom { Start, End, Current };

Result<RawDisk> raw_disk_open(const LocalDisk& disk, bool writable, bool destination,
                              const DiskSystem& sys = default_disk_system());
Result<size_t> raw_disk_read(RawDisk& disk, std::span<uint8_t> buffer);
Result<size_t> raw_disk_write(RawDisk& disk, std::span<const uint8_t> bytes);
// `offset` is unsigned for Start (pass it as a value up to 2^63-1 here or use
// raw_disk_seek_to), signed for End and Current.
Result<uint64_t> raw_disk_seek(RawDisk& disk, SeekFrom from, int64_t offset);
Result<uint64_t> raw_disk_seek_to(RawDisk& disk, uint64_t target);
Result<uint64_t> raw_disk_stream_len(RawDisk& disk);
Status raw_disk_flush(RawDisk& disk);
Status raw_disk_read_exact(RawDisk& disk, std::span<uint8_t> buffer);
Status raw_disk_write_all(RawDisk& disk, std::span<const uint8_t> bytes, uint64_t& written);
Status raw_disk_revalidate(RawDisk& disk);

Result<DiskProtectionFacts> disk_protection_facts_by_number(uint32_t number, const DiskSystem& sys = default_disk_system());
Status destination_disk_eligibility_check(const LocalDisk& disk);
Status held_disk_identity_verify(platform::DeviceHandle& handle, const std::string& identity, uint64_t capacity,
                                 uint32_t logical_sector_bytes, bool destination, DiskKind kind);
Status disk_offline_attribute_require(platform::DeviceHandle& handle);
Status disk_io_range_check(uint64_t capacity, uint32_t sector, uint64_t offset, uint64_t length);
// Whether a descriptor bus code is accepted for a disk kind.
bool bus_type_accepted(DiskKind kind, uint32_t bus_type);

}  // namespace morva::disk
