// The dirty state of an NTFS volume as its recognition reads it: the flags of
// $VOLUME_INFORMATION in record 3 ($Volume) of the $MFT, found from the boot
// sector (bytes per sector, sectors per cluster, the $MFT cluster and the
// record size). The boot sector's own bytes after the BPB are boot code and
// say nothing about the volume's state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "browse/partition_reader.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::uint16_t kNtfsVolumeIsDirty = 0x0001;
inline constexpr const char* kNtfsDirtyReason = "NTFS volume is marked dirty and needs recovery";

// The byte offset and length of MFT record `record` from an NTFS boot sector,
// or nullopt when the boot sector's geometry cannot be used (length above 4 KiB included).
struct NtfsRecordPlace {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
std::optional<NtfsRecordPlace> ntfs_record_place(std::span<const std::uint8_t> boot, std::uint64_t record);

// The flags of $VOLUME_INFORMATION in one MFT record (fixups applied to a
// copy), or nullopt when the record cannot be parsed.
std::optional<std::uint16_t> ntfs_record_volume_flags(std::span<const std::uint8_t> record);

// Whether the volume whose boot sector is `boot` is marked dirty: one read of
// record 3 through `reader`. A record that cannot be located or parsed reads
// as clean; errors of the reader end the call.
Result<bool> ntfs_volume_dirty(PartitionReader& reader, std::span<const std::uint8_t> boot);

}  // namespace morva::browse
