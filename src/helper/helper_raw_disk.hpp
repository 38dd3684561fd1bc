// The Linux raw whole-disk handle: opened from an inventory record after the
// protection and identity checks, read at sector-aligned positions, and
// revalidated against the kernel before every read. It has no write
// operation; a destination handle only holds the device and its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "helper/helper_destination_lock.hpp"
#include "helper/helper_devices.hpp"
#include "helper/helper_linux_disk.hpp"

namespace morva::helper {

enum class SeekFrom { Start, End, Current };

class RawDisk : public BlockSource {
 public:
  ~RawDisk() override;
  RawDisk(const RawDisk&) = delete;
  RawDisk& operator=(const RawDisk&) = delete;

  const std::string& identity() const override { return identity_; }
  uint64_t capacity() const override { return capacity_; }
  uint32_t logical_sector_bytes() const override { return sector_; }
  const std::string& path() const { return path_; }

  Status revalidate() override;
  Status seek(uint64_t offset) override;
  Result<uint64_t> seek_to(SeekFrom from, int64_t offset);
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  friend Result<std::unique_ptr<RawDisk>> raw_disk_open(const disk::LocalDisk& record, bool write, bool destination);
  RawDisk() = default;
  std::string path_;
  std::string identity_;
  std::optional<DestinationLock> lock_;
  uint64_t capacity_ = 0;
  uint32_t sector_ = 0;
  int fd_ = -1;
  bool write_ = false;
  bool destination_ = false;
};

Result<std::unique_ptr<RawDisk>> raw_disk_open(const disk::LocalDisk& record, bool write, bool destination);

// Whether the disk (by its device number text and canonical sysfs directory)
// or one of its partitions is mounted, swapped, stacked on or claimed.
Result<bool> disk_busy_check(const std::string& device_number, const std::string& sysfs_dir,
                             const std::string& device_path);

// "linux:<dev>:<serial>:<model>".
std::string held_identity_text(const std::string& device_number, const std::string& serial,
                               const std::optional<std::string>& model);

}  // namespace morva::helper
