#include "disk/partition_table_artifact.hpp"

#include <algorithm>

#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_mbr.hpp"

namespace morva::disk {
namespace {

std::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::InvalidData, std::move(message)); }

void sort_by_offset(std::vector<PartitionTableRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const PartitionTableRecord& a, const PartitionTableRecord& b) { return a.offset < b.offset; });
}

}  // namespace

Status partition_table_records_validate(std::uint64_t s, std::uint64_t image_bytes,
                                        std::span<const PartitionTableRecord> records) {
  if (s != 512 && s != 4096) return invalid("unsupported partition-table sector size");
  if (records.empty() || records.size() > kPartitionTableRecordsMax)
    return invalid("invalid partition-table record count");
  std::uint64_t previous_end = 0, total = 0;
  for (const auto& r : records) {
    const std::uint64_t length = r.data.size();
    if (length == 0 || r.offset % s != 0 || length % s != 0) return invalid("partition-table record is empty or unaligned");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(r.offset, length, &end)) return invalid("partition-table record range overflow");
    if (r.offset < previous_end) return invalid("partition-table records are unsorted or overlap");
    if (end > image_bytes) return invalid("partition-table record extends beyond image");
    total += length;
    if (total > kPartitionTableBytesMax) return invalid("partition-table artifact exceeds size limit");
    previous_end = end;
  }
  return {};
}

Result<PartitionTableArtifact> gpt_table_records_collect(const CompactGptPlan& plan, std::uint64_t s) {
  PartitionTableArtifact artifact;
  artifact.logical_sector_bytes = static_cast<std::uint32_t>(s);
  artifact.records.push_back({plan.mbr, 0});
  artifact.records.push_back({plan.primary_header, s});
  artifact.records.push_back({plan.source.entries_padded, 2 * s});
  artifact.records.push_back({plan.source.entries_padded, plan.backup_array_lba * s});
  artifact.records.push_back({plan.backup_header, plan.target_bytes - s});
  sort_by_offset(artifact.records);
  MORVA_CHECK(partition_table_records_validate(s, plan.target_bytes, artifact.records));
  return artifact;
}

PartitionTableArtifact mbr_table_records(const MbrLayout& layout, std::uint32_t sector_bytes) {
  PartitionTableArtifact artifact;
  artifact.logical_sector_bytes = sector_bytes;
  for (const auto& r : layout.records) artifact.records.push_back({r.data, r.offset});
  sort_by_offset(artifact.records);
  return artifact;
}

std::filesystem::path sfdisk_reference_path(const std::filesystem::path& image_path) {
  return std::filesystem::path(image_path.native() + ".sfdisk");
}

}  // namespace morva::disk
