/*
 * Adapts a held RawDisk to the source and destination interfaces of the generic partition-table
 * code and runs that code on it. Each wrapper builds a short-lived adapter that borrows the disk,
 * so the disk must outlive the call and its position is shared with the caller. The artifact
 * builder chains these wrappers, trying GPT before MBR and rewinding between passes.
 */
#include "disk/raw_disk_partition_io.hpp"

#include "disk/gpt_finalize.hpp"

namespace morva::disk {

Result<std::uint64_t> RawDiskPartitionSource::size() { return raw_disk_stream_len(*disk_); }

// An unaligned offset is accepted here and refused by the next read.
Status RawDiskPartitionSource::seek(std::uint64_t offset) {
  MORVA_CHECK(raw_disk_seek_to(*disk_, offset));
  return {};
}

Result<std::size_t> RawDiskPartitionSource::read(std::span<std::uint8_t> buffer) {
  return raw_disk_read(*disk_, buffer);
}

Result<std::uint64_t> RawDiskGptDestination::stream_len() { return raw_disk_stream_len(*disk_); }

Status RawDiskGptDestination::seek(std::uint64_t offset) {
  MORVA_CHECK(raw_disk_seek_to(*disk_, offset));
  return {};
}

Result<std::size_t> RawDiskGptDestination::read(std::span<std::uint8_t> buffer) {
  return raw_disk_read(*disk_, buffer);
}

Result<std::size_t> RawDiskGptDestination::write(std::span<const std::uint8_t> bytes) {
  return raw_disk_write(*disk_, bytes);
}

Status RawDiskGptDestination::flush() { return raw_disk_flush(*disk_); }

Status RawDiskGptDestination::flush_buffers() {
  // This path calls the handle directly, without the identity proof, so a closed disk has to be
  // caught before the pointer is used.
  if (!disk_->handle) return fail(ErrorKind::NotConnected, "raw disk handle is closed");
  return disk_->handle->flush();
}

Result<std::optional<MbrLayout>> mbr_layout_read_native(RawDisk& disk, std::uint64_t source_bytes,
                                                        std::uint64_t sector_bytes) {
  RawDiskPartitionSource source(disk);
  return mbr_layout_read(source, source_bytes, sector_bytes);
}

Result<std::optional<ValidatedGpt>> gpt_read_validated_native(RawDisk& disk, std::uint64_t sector_bytes,
                                                              std::uint64_t total_lbas) {
  RawDiskPartitionSource source(disk);
  return gpt_read_validated(source, sector_bytes, total_lbas);
}

Result<std::optional<CompactGptPlan>> gpt_compact_plan_native(RawDisk& disk, std::uint64_t target_bytes,
                                                              std::uint64_t sector_bytes) {
  RawDiskPartitionSource source(disk);
  return gpt_compact_plan(source, target_bytes, sector_bytes);
}

Result<PartitionBoundaryPlan> partition_boundary_plan_native(RawDisk& disk, std::uint64_t source_bytes,
                                                             std::uint64_t target_bytes, std::uint64_t sector_bytes,
                                                             bool repair_gpt) {
  RawDiskPartitionSource source(disk);
  return partition_boundary_plan(source, source_bytes, target_bytes, sector_bytes, repair_gpt);
}

Result<NativeDiskArtifact> partition_table_artifact_native(RawDisk& disk) {
  const std::uint64_t sector = disk.logical_sector_bytes;
  // Also keeps a zero sector size away from the division below.
  if (sector != 512 && sector != 4096)
    return fail(ErrorKind::InvalidData, "logical sector size must be 512 or 4096 bytes");
  const std::uint64_t length = MORVA_TRY(raw_disk_stream_len(disk));
  MORVA_CHECK(raw_disk_seek_to(disk, 0));
  // GPT is tried first because a GPT disk normally carries a protective MBR too, which the MBR
  // reader could otherwise meet first. An error here ends the call; only an empty result moves on
  // to MBR.
  auto gpt = MORVA_TRY(gpt_read_validated_native(disk, sector, length / sector));
  if (gpt) {
    const std::uint64_t sectors = MORVA_TRY(gpt_compact_size_lbas(*gpt));
    std::uint64_t target = 0;
    // Converts the compact size from sectors to bytes: 2048 sectors of 512 bytes give 1048576. The
    // product is checked because a wrapped value would pass for a small target.
    if (__builtin_mul_overflow(sectors, sector, &target))
      return fail(ErrorKind::InvalidData, "compact GPT size overflow");
    // Each reading pass starts from byte 0, since the one before may leave the shared position
    // anywhere.
    MORVA_CHECK(raw_disk_seek_to(disk, 0));
    auto plan = MORVA_TRY(gpt_compact_plan_native(disk, target, sector));
    // Without a plan, control falls through to the MBR attempt even though a GPT was found.
    if (plan) {
      auto artifact = MORVA_TRY(gpt_table_records_collect(*plan, sector));
      return NativeDiskArtifact{std::move(artifact), plan->target_bytes};
    }
  }
  MORVA_CHECK(raw_disk_seek_to(disk, 0));
  auto layout = MORVA_TRY(mbr_layout_read_native(disk, length, sector));
  // No table is a valid outcome, not an error: the image then spans the whole disk.
  if (!layout) return NativeDiskArtifact{std::nullopt, length};
  return NativeDiskArtifact{mbr_table_records(*layout, static_cast<std::uint32_t>(sector)), layout->boundary_bytes};
}

// The cast selects the generic overload of the same name, which does the work; written is passed
// through by reference, so the caller's count is updated in place.
Status gpt_finalize_destination_local(RawDisk& destination, std::uint64_t& written, const CompactGptPlan& plan) {
  RawDiskGptDestination target(destination);
  return gpt_finalize_destination_local(static_cast<GptDestination&>(target), written, plan);
}

Status gpt_finalize_destination_ssh(RawDisk& destination, const CompactGptPlan& plan) {
  RawDiskGptDestination target(destination);
  return gpt_finalize_destination_ssh(static_cast<GptDestination&>(target), plan);
}

Status stale_backup_gpt_header_clear(RawDisk& destination, std::uint64_t copied, std::uint64_t capacity,
                                     std::uint64_t sector_bytes, std::uint64_t& written) {
  RawDiskGptDestination target(destination);
  return stale_backup_gpt_header_clear(static_cast<GptDestination&>(target), copied, capacity, sector_bytes,
                                       written);
}

}  // namespace morva::disk
