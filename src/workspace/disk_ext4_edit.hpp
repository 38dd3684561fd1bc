// One ext4 change made directly on a partition of a local disk, after a
// verified backup of that partition.
//
// The disk is held as a destination (the destination lock, an exclusive open,
// the offline state) for the whole run. Before anything is written: the
// confirmation must match the request, the disk's identity and geometry are
// proved again, the partition must be the one ext4 partition of that number,
// the backup folder must exist and hold twice the partition plus 64 MiB, and
// an LZ4 backup of the whole partition is written, verified on its stored
// bytes, and read back whole against its recorded digest. Only then is the
// change applied (ext4_edit_apply); its failures name the retained backup.
//
// Not here: the change itself (ext4_edit.hpp), the held disk's devices
// (disk_partition_device.hpp), the deletion of a file (disk_file_delete.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/shared_progress.hpp"
#include "disk/local_disk.hpp"
#include "workspace/disk_partition_device.hpp"
#include "workspace/ext4_edit_types.hpp"
#include "workspace/working_copy.hpp"

namespace morva::workspace {

// The same variant with equal fields (paths byte for byte; for an import the
// local source, the ext4 destination and the replace flag).
bool ext4_edit_operation_eq(const Ext4EditOperation& a, const Ext4EditOperation& b);

// The disk's stable identity text: its serial, trimmed; empty when it has none.
std::string disk_stable_identity(const disk::LocalDisk& disk);

// What the user confirmed for a disk change.
struct DiskExt4EditConfirmation {
  disk::LocalDisk disk;
  std::uint32_t partition_number = 0;
  Ext4EditOperation operation;
};

struct DiskExt4EditRequest {
  disk::LocalDisk disk;
  std::uint32_t partition_number = 0;
  Ext4EditOperation operation;
  std::filesystem::path backup_folder;
  DiskExt4EditConfirmation confirmed;
};

struct DiskExt4Edited {
  Ext4EditOutcome outcome;
  std::filesystem::path backup_path;
};

// An opened ext4 partition of a held disk.
struct DiskExt4Partition {
  std::shared_ptr<DiskPartitionDevice> device;
  std::string identity;  // the stable identity text, trimmed
};

// The outside services of a disk change; tests replace them.
struct DiskEditServices {
  WorkspaceServices workspace;  // free space and the random backup name
  // Called once the backup set is published, before it is verified.
  std::function<void(const std::filesystem::path& backup)> backup_published;
};

inline constexpr const char* kDiskEditConfirmationText = "Confirmation does not match disk, partition and operation.";

// Holds the disk as a destination and returns the device of partition
// `number`, which must be ext4 (or need recovery, when that is allowed).
Result<DiskExt4Partition> disk_ext4_partition_open(const disk::LocalDisk& disk, std::uint32_t number,
                                                   bool recovery_allowed);

// "{error}; verified partition backup retained at {backup}; destination may
// need journal recovery" (same kind); a success passes.
Result<Ext4EditOutcome> disk_ext4_edit_error_with_backup(Result<Ext4EditOutcome> result,
                                                         const std::filesystem::path& backup);

// The whole disk change; the progress pair carries the backup's progress, then
// the change's.
Result<DiskExt4Edited> disk_ext4_edit_run(const DiskExt4EditRequest& request, const std::atomic<bool>& cancel,
                                          SharedProgress& progress, const DiskEditServices& services = {});

}  // namespace morva::workspace
