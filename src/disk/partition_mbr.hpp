// MBR and EBR reading: the partition boundary of a classic MBR disk and the
// sectors that hold its table (the MBR and every EBR of the extended chain).
// Strict: every entry, container and link is checked and nothing is skipped.
// A signed sector with no used entry, or one holding the GPT protective type,
// gives no layout rather than an error. The rendering rules of the sfdisk text
// live in partition_table_artifact.hpp; only the raw entry decoding is shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "disk/partition_source.hpp"

namespace morva::disk {

inline constexpr std::size_t kMbrEntryOffset = 446;
inline constexpr std::size_t kMbrEntrySize = 16;

// The fields of a 16-byte MBR partition entry as stored, without any rule.
struct MbrEntryFields {
  std::uint8_t status = 0;
  std::array<std::uint8_t, 3> chs_first{};
  std::uint8_t type = 0;
  std::array<std::uint8_t, 3> chs_last{};
  std::uint32_t first_lba = 0;
  std::uint32_t sector_count = 0;
};
// `entry` must hold at least 16 bytes.
MbrEntryFields mbr_entry_fields(std::span<const std::uint8_t> entry);
// True when bytes 510 and 511 of `sector` are 0x55 0xAA (false when shorter).
bool mbr_signature_valid(std::span<const std::uint8_t> sector);
bool mbr_type_is_extended(std::uint8_t type);
inline constexpr std::uint8_t kGptProtectiveType = 0xEE;

// A parsed entry: empty, or used.
struct MbrEntry {
  bool used = false;
  std::uint8_t status = 0;
  std::uint8_t type = 0;
  std::uint32_t first_lba = 0;
  std::uint32_t sector_count = 0;
};

// Half-open LBA range [start, end).
struct Extent {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool overlaps(const Extent& other) const { return start < other.end && other.start < end; }
  bool contains(std::uint64_t lba) const { return start <= lba && lba < end; }
};

// One captured metadata sector: its byte offset and bytes.
struct MbrRecord {
  std::uint64_t offset = 0;
  Bytes data;
};

struct MbrLayout {
  std::vector<MbrRecord> records;  // MBR first, then each EBR in chain order
  std::uint64_t boundary_bytes = 0;
};

Result<MbrEntry> mbr_entry_parse(std::span<const std::uint8_t> entry);

// End LBA of [first, first + count); `label` is "primary partition",
// "logical partition" or "EBR link".
Result<std::uint64_t> partition_extent_end(std::uint64_t first_lba, std::uint64_t sector_count,
                                           std::uint64_t total_sectors, std::string_view label);

Result<Bytes> mbr_sector_read(PartitionSource& source, std::uint64_t lba, std::uint64_t sector_bytes,
                              std::uint64_t source_bytes);

// nullopt: the source has no usable MBR layout.
Result<std::optional<MbrLayout>> mbr_layout_read(PartitionSource& source, std::uint64_t source_bytes,
                                                 std::uint64_t sector_bytes);

Status ebr_chain_walk(PartitionSource& source, std::uint64_t source_bytes, std::uint64_t sector_bytes,
                      std::uint64_t total_sectors, const Extent& container,
                      const std::vector<Extent>& primaries, std::vector<MbrRecord>& records);

// Boundary of the MBR in the captured first bytes of an image; reads no EBR.
Result<std::optional<std::uint64_t>> mbr_boundary_from_prefix(std::span<const std::uint8_t> prefix,
                                                              std::uint64_t source_bytes,
                                                              std::uint64_t sector_bytes);

}  // namespace morva::disk
