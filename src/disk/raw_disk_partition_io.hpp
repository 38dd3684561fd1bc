// A held raw disk seen by the partition-table code: as a PartitionSource for
// the MBR/EBR reader, the GPT validation and the plans, and as a
// GptDestination for the finalisation. Every read goes through raw_disk_read,
// so it is sector aligned, inside the proved capacity and preceded by the
// identity proof; writes go through raw_disk_write (proved before the first).
//
// The *_native operations are the local-disk instances of the generic table
// code: the same rules, order and messages, with the held disk as the source
// or destination.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "disk/gpt.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/gpt_destination.hpp"
#include "disk/partition_boundary_plan.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/partition_source.hpp"
#include "disk/partition_table_artifact.hpp"
#include "disk/raw_disk.hpp"

namespace morva::disk {

// Size by raw_disk_stream_len (the position is kept), positioning by
// raw_disk_seek_to, reads by raw_disk_read.
class RawDiskPartitionSource final : public PartitionSource {
 public:
  explicit RawDiskPartitionSource(RawDisk& disk) : disk_(&disk) {}
  Result<std::uint64_t> size() override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  RawDisk* disk_;
};

// flush() is raw_disk_flush (its error names the disk); flush_buffers() is the
// plain flush of the device handle, whose error is the system's own.
class RawDiskGptDestination final : public GptDestination {
 public:
  explicit RawDiskGptDestination(RawDisk& disk) : disk_(&disk) {}
  Result<std::uint64_t> stream_len() override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  Status flush() override;
  Status flush_buffers() override;

 private:
  RawDisk* disk_;
};

// MBR and EBR layout of a held disk; `source_bytes` is the size planned with
// (the disk's capacity).
Result<std::optional<MbrLayout>> mbr_layout_read_native(RawDisk& disk, std::uint64_t source_bytes,
                                                        std::uint64_t sector_bytes);

// The validated GPT of a held disk; `total_lbas` = capacity / sector size.
Result<std::optional<ValidatedGpt>> gpt_read_validated_native(RawDisk& disk, std::uint64_t sector_bytes,
                                                              std::uint64_t total_lbas);

// The compact GPT plan of a held disk for a target size; the source size is
// taken from the disk.
Result<std::optional<CompactGptPlan>> gpt_compact_plan_native(RawDisk& disk, std::uint64_t target_bytes,
                                                              std::uint64_t sector_bytes);

// The boundary plan of a held source disk (clone).
Result<PartitionBoundaryPlan> partition_boundary_plan_native(RawDisk& disk, std::uint64_t source_bytes,
                                                             std::uint64_t target_bytes, std::uint64_t sector_bytes,
                                                             bool repair_gpt);

// The partition-table artifact an image of a held disk carries, and the size
// of that image: for a GPT disk the five records of the compact plan at the
// compact size; for an MBR disk the MBR and EBR sectors sorted by offset, with
// the MBR boundary as the size; none (with the capacity) for a disk with
// neither table.
struct NativeDiskArtifact {
  std::optional<PartitionTableArtifact> artifact;
  std::uint64_t image_bytes = 0;
};
Result<NativeDiskArtifact> partition_table_artifact_native(RawDisk& disk);

// GPT finalisation on a held destination (clone and restore: with the count of
// bytes written; SSH disk transfer: without).
Status gpt_finalize_destination_local(RawDisk& destination, std::uint64_t& written, const CompactGptPlan& plan);
Status gpt_finalize_destination_ssh(RawDisk& destination, const CompactGptPlan& plan);
Status stale_backup_gpt_header_clear(RawDisk& destination, std::uint64_t copied, std::uint64_t capacity,
                                     std::uint64_t sector_bytes, std::uint64_t& written);

}  // namespace morva::disk
