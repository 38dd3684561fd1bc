// The partition-table artifact: the exact sectors that define an image's
// partition table (MBR and EBRs, or protective MBR, both GPT headers and both
// entry arrays), each at its byte offset; its validation; and its rendering as
// sfdisk dump text for the image's ".sfdisk" file and ".meta.ini".
//
// The MBR/EBR rules of the renderer are its own (with its own messages); only
// the raw entry decoding is shared with the MBR reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/partition_source.hpp"

namespace morva::disk {

struct CompactGptPlan;
struct MbrLayout;

struct PartitionTableRecord {
  Bytes data;
  std::uint64_t offset = 0;
};

struct PartitionTableArtifact {
  std::vector<PartitionTableRecord> records;  // sorted by offset
  std::uint32_t logical_sector_bytes = 0;
};

inline constexpr std::size_t kPartitionTableRecordsMax = 4097;
inline constexpr std::uint64_t kPartitionTableBytesMax = 64ull << 20;
inline constexpr std::size_t kSfdiskTextMax = 128u << 20;

Status partition_table_records_validate(std::uint64_t sector_bytes, std::uint64_t image_bytes,
                                        std::span<const PartitionTableRecord> records);

// The five records of a GPT image described by `plan`, sorted and validated
// against the plan's target size.
Result<PartitionTableArtifact> gpt_table_records_collect(const CompactGptPlan& plan, std::uint64_t sector_bytes);

// The MBR and EBR sectors of a layout as records sorted by offset (not validated).
PartitionTableArtifact mbr_table_records(const MbrLayout& layout, std::uint32_t sector_bytes);

// The sfdisk text of an artifact for an image of `image_bytes`.
Result<std::string> partition_table_artifact_build(const PartitionTableArtifact& artifact, std::uint64_t image_bytes);

// The image path's full text followed by ".sfdisk".
std::filesystem::path sfdisk_reference_path(const std::filesystem::path& image_path);

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" from the 16 on-disk bytes.
std::string gpt_guid_text(std::span<const std::uint8_t> guid);
Result<std::string> gpt_attributes_text(std::uint64_t attributes);
// The 72-byte UTF-16LE name field, escaped for the sfdisk text.
Result<std::string> gpt_name_text(std::span<const std::uint8_t> name);

}  // namespace morva::disk
