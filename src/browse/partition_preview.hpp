// Partition previews: what a disk holds before it is chosen as a source or a
// destination (table kind, partitions with their device names and
// filesystems, the GPT backup's health, the planned copy end). A worker on the
// thread "morva-disk-preview" reads the disk read-only, stops at its cancel
// flag, and sends exactly one reply tagged with the key it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browse/image_browser_open.hpp"
#include "browse/preview_reader.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "disk/local_disk.hpp"

namespace morva::browse {

inline constexpr const char* kPreviewThreadName = "morva-disk-preview";
inline constexpr std::size_t kPreviewPartitionLimit = 4096;

enum class PreviewTableKind : std::uint8_t { Mbr, Gpt, None };

enum class GptBackupStatus : std::uint8_t {
  Valid = 0,         // at the last sector, identical to the primary
  NotAtEnd = 1,      // valid and identical, at the primary's alternate LBA before the end
  Mismatch = 2,      // malformed, or differs from the primary
  Corrupted = 3,     // a header or entry-array CRC mismatch
  Missing = 4,       // no backup header found
  Unchecked = 5,     // could not be checked
};

struct PreviewPartition {
  std::string device_name;
  std::string filesystem;
  std::string status;
  std::string name;
  std::uint32_t number = 0;
  std::uint64_t length_bytes = 0;
};

struct PartitionPreview {
  std::optional<std::uint64_t> planned_copy_end;
  std::vector<PreviewPartition> partitions;
  std::optional<std::string> gpt_disk_guid;
  PreviewTableKind table_kind = PreviewTableKind::None;
  std::optional<GptBackupStatus> gpt_backup;  // none: not a GPT
};

struct PreviewReply {
  std::string key;
  Result<PartitionPreview> result;
};

using PreviewCancel = std::shared_ptr<std::atomic<bool>>;

// Thread bodies. Each sends one reply; a closed channel is not an error.
void partition_preview_local_run(disk::LocalDisk disk, std::string key, PreviewCancel cancel,
                                 Sender<PreviewReply> reply);
void partition_preview_cleared_run(std::string key, Sender<PreviewReply> reply);

// The steps every worker shares, over a reader of the whole disk.
Result<PartitionPreview> partition_preview_common(PreviewReader& reader, const std::string& disk_path,
                                                  std::uint64_t length_bytes, std::uint32_t sector_bytes,
                                                  const PreviewCancel& cancel);

std::string preview_filesystem_name(const FilesystemKind& kind);
// Refines `current` by the first bytes of the partition (LUKS, BitLocker, swap).
Result<std::string> preview_filesystem_probe(PreviewReader& reader, std::uint64_t offset, std::uint64_t length,
                                             const std::string& current);
// The filesystem and status a preview row shows for a partition's kind and probed name.
std::pair<std::string, std::string> preview_filesystem_status(const FilesystemKind& kind, const std::string& name);
std::string preview_partition_device_name(const std::string& disk_path, std::uint32_t number);
Result<std::string> preview_gpt_disk_guid(PreviewReader& reader, std::uint32_t sector_bytes);
Result<GptBackupStatus> preview_gpt_backup_status(PreviewReader& reader, std::uint32_t sector_bytes,
                                                  std::uint64_t length_bytes);
Result<GptBackupStatus> gpt_backup_header_check(PreviewReader& reader, std::uint32_t sector_bytes,
                                                std::uint64_t length_bytes, std::span<const std::uint8_t> primary,
                                                std::uint64_t candidate_lba);
// Whether a header sector's CRC32 matches over its declared size (at least 92
// bytes and within the buffer) with the CRC field taken as zero.
bool gpt_header_crc_ok(std::span<const std::uint8_t> header);

// A BrowseStream over a preview reader (sharing its lock and cancel flag).
std::unique_ptr<BrowseStream> preview_reader_stream(const PreviewReader& reader);

}  // namespace morva::browse
