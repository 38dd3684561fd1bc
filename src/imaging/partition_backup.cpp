/*
 * Feeds a partition, read as a sequential stream, into the shared image capture as an LZ4 image
 * set. partition_backup_image_create only turns the shared progress pair into a callback and hands
 * over to partition_backup_image_write, which builds the job context and the stream.
 */
#include "imaging/partition_backup.hpp"

#include <algorithm>

#include "imaging/format/image_sidecars.hpp"

namespace morva::imaging {

Result<std::size_t> BlockDeviceStream::read(std::span<std::uint8_t> out) {
  const std::uint64_t size = device_->size_bytes();
  if (out.empty() || position_ >= size) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - position_));
  // The position moves only after a full read, so a failed read can be repeated at the same
  // offset. A 10 MiB device read with a 4 MiB buffer gives 4, 4 and 2 MiB, then 0.
  MORVA_CHECK(device_->read_exact_at(position_, out.first(want)));
  position_ += want;
  return want;
}

Result<ImageWriteReport> partition_backup_image_write(const std::filesystem::path& output,
                                                      PartitionBlockDevice& device, std::uint64_t size,
                                                      const std::optional<disk::PartitionTableArtifact>& artifact,
                                                      const std::atomic<bool>& cancel, const BackupProgress& progress,
                                                      const CaptureSettings& capture) {
  MORVA_CHECK(image_extension_matches_format(output.string(), ImageFormat::Lz4));
  // The context refers to the caller's cancel flag and progress callback without owning them, so
  // both must outlive the capture. An empty callback is allowed and drops the samples.
  ImageJobContext context;
  context.flags = JobCancelFlags{&cancel, nullptr};
  context.report = [&progress](const JobSample& sample) {
    if (progress) progress(sample.done, sample.total);
  };
  context.capture = capture;
  BlockDeviceStream source(device);
  return image_stream_capture_publish(source, size, std::nullopt, output, ImageFormat::Lz4,
                                      kPartitionBackupBlockBytes, artifact, context);
}

Result<ImageWriteReport> partition_backup_image_create(const std::filesystem::path& output,
                                                       PartitionBlockDevice& device, std::uint64_t size,
                                                       const std::optional<disk::PartitionTableArtifact>& artifact,
                                                       const std::atomic<bool>& cancel, SharedProgress& progress,
                                                       const CaptureSettings& capture) {
  return partition_backup_image_write(
      output, device, size, artifact, cancel,
      [&progress](std::uint64_t done, std::uint64_t total) { shared_progress_set(progress, done, total); }, capture);
}

}  // namespace morva::imaging
