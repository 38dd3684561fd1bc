// The backup image of one partition, taken before the partition is changed:
// the partition's bytes become an LZ4 image set (the image, ".seek" and
// ".meta.ini", and ".sfdisk" when an artifact is given) through the same
// output checks, capture and publication as a disk image, without a logical
// sector size in the metadata.
//
// The partition is read through a PartitionBlockDevice, sequentially from its
// first byte; the device belongs to the caller, which shares it with whatever
// else reads or writes the partition.
// Not here: the disk the partition lies on, and what is done after the backup.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "core/shared_progress.hpp"
#include "disk/partition_table_artifact.hpp"
#include "imaging/image_create.hpp"

namespace morva::imaging {

// The partition as the backup sees it: its length, and reads at a byte offset
// that fill the whole buffer or fail. A device over a filesystem library hands
// its errors over already converted to error values.
class PartitionBlockDevice {
 public:
  virtual ~PartitionBlockDevice() = default;
  virtual std::uint64_t size_bytes() const = 0;
  virtual Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

// A readable stream over a PartitionBlockDevice from byte 0 to its size
// (block_device_stream_read): each read asks for the smaller of the buffer and
// what is left; 0 at the end.
class BlockDeviceStream final : public ByteReader {
 public:
  explicit BlockDeviceStream(PartitionBlockDevice& device) : device_(&device) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::uint64_t position() const { return position_; }

 private:
  PartitionBlockDevice* device_;
  std::uint64_t position_ = 0;
};

// The backup's capture block (and frame) size.
inline constexpr std::uint64_t kPartitionBackupBlockBytes = 4 * 1024 * 1024;

// Saves `size` bytes of the partition to `output` (LZ4; another compressed
// ending is refused). Progress goes to the shared pair as (0, size), (bytes
// consumed, size) per frame, (bytes captured, size), then (0, 1), (1, 1) for
// the flush, the sidecars and the publication. A set cancel flag stops it
// until the sidecars are written. Nothing is left behind on failure but what
// the publication messages name.
// (done, total) of the backup, in the order given above.
using BackupProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The backup with its progress handed to `progress` as it happens.
Result<ImageWriteReport> partition_backup_image_write(const std::filesystem::path& output,
                                                      PartitionBlockDevice& device, std::uint64_t size,
                                                      const std::optional<disk::PartitionTableArtifact>& artifact,
                                                      const std::atomic<bool>& cancel, const BackupProgress& progress,
                                                      const CaptureSettings& capture = CaptureSettings{
                                                          capture_default_encoder_threads()});

Result<ImageWriteReport> partition_backup_image_create(const std::filesystem::path& output,
                                                       PartitionBlockDevice& device, std::uint64_t size,
                                                       const std::optional<disk::PartitionTableArtifact>& artifact,
                                                       const std::atomic<bool>& cancel, SharedProgress& progress,
                                                       const CaptureSettings& capture = CaptureSettings{
                                                           capture_default_encoder_threads()});

}  // namespace morva::imaging
