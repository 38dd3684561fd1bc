/*
 * Edits an ext4 partition directly on a disk, after a backup of it has been written and read back.
 * disk_ext4_edit_run compares the request with what was confirmed, opens the disk, turns the
 * partition number into a byte range, makes the backup and then applies the operation through the
 * same partition device the backup was read from. That order is the safeguard: a failure before
 * the last step returns without calling ext4_edit_apply, and a failure in it returns an error that
 * names the backup.
 */
#include "workspace/disk_ext4_edit.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "browse/image_browser_open.hpp"
#include "core/sha256.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/partition_backup.hpp"
#include "imaging/stored_image_verify.hpp"
#include "platform/random.hpp"
#include "workspace/ext4_edit.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBackupSlackBytes = 64ull * 1024 * 1024;
constexpr std::size_t kReadBackBlockBytes = 1024 * 1024;

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidInput, message); }

Status confirmation_matches(const DiskExt4EditRequest& request) {
  const auto& confirmed = request.confirmed;
  // Disk, partition number and operation must each equal the confirmed copy, so a request changed
  // after the confirmation is refused before the disk is opened.
  if (!(request.disk == confirmed.disk) || request.partition_number != confirmed.partition_number ||
      !ext4_edit_operation_eq(request.operation, confirmed.operation))
    return invalid(kDiskEditConfirmationText);
  return {};
}

Result<fs::path> backup_folder_resolve(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  // Tests ec twice because is_directory sets it anew: the first test covers a path that canonical
  // could not resolve, the last a folder whose type could not be read.
  if (ec || !fs::is_directory(canonical, ec) || ec) return invalid("Select an existing backup folder.");
  return canonical;
}

// Asks for twice the partition's length plus 64 MiB: a 10 GiB partition needs 20 GiB + 64 MiB
// free. The checked arithmetic stops a huge length from wrapping to a small budget that would
// pass; doubling already overflows from 2^63 bytes on.
Status backup_space_require(const fs::path& folder, std::uint64_t length, const WorkspaceServices& services) {
  std::uint64_t doubled = 0, budget = 0;
  if (__builtin_mul_overflow(length, std::uint64_t{2}, &doubled) ||
      __builtin_add_overflow(doubled, kBackupSlackBytes, &budget))
    return fail(ErrorKind::Other, "Partition backup budget overflows.");
  return disk_free_bytes_require(folder, budget, services);
}

// The random id keeps repeated backups of one partition apart in the same folder. A random source
// in the services replaces the system's.
Result<fs::path> backup_path_make(const fs::path& folder, std::uint32_t number, const WorkspaceServices& services) {
  const std::string id =
      MORVA_TRY(platform::random_hex_id(services.random ? *services.random : platform::system_random()));
  return folder / ("ext4-partition-" + std::to_string(number) + "-backup-" + id + ".dd.lz4");
}

// The backup decoded whole through its seek index must be the partition's
// length and carry the digest its metadata recorded for the partition.
Status backup_read_back_verify(const fs::path& backup, std::uint64_t length, const std::atomic<bool>& cancel) {
  auto metadata = MORVA_TRY(imaging::image_sidecars_load_optional(backup.string()));
  // The loader treats absent metadata as a valid answer, but without the recorded digest there is
  // nothing to compare against, so here it is an error.
  if (!metadata) return fail(ErrorKind::Other, "Partition backup metadata is missing.");
  imaging::SeekIndexedReader reader = MORVA_TRY(imaging::SeekIndexedReader::open(backup));
  Sha256 digest;
  std::vector<std::uint8_t> block(kReadBackBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    // Checked once per block, so a cancel waits for at most one read of up to 1 MiB.
    if (cancel.load()) return fail(ErrorKind::Interrupted, kExt4EditCancelledText);
    const std::size_t n = MORVA_TRY(reader.read(block));
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), n));
    total += n;
  }
  if (total != length || sha256_digest_hex(digest.finish()) != metadata->original_sha256)
    return fail(ErrorKind::Other,
                "Partition backup did not verify; no filesystem changes started. Backup: " + backup.string());
  return {};
}

// Folder and free space are checked before the backup is created, so those refusals leave no file
// behind. The path is returned once both the stored-image check and the full read-back have
// passed; a backup that fails either is not deleted here.
Result<fs::path> partition_backup_make(const DiskExt4EditRequest& request, const DiskExt4Partition& partition,
                                       const std::atomic<bool>& cancel, SharedProgress& progress,
                                       const DiskEditServices& services) {
  const std::uint64_t length = partition.device->size();
  const fs::path folder = MORVA_TRY(backup_folder_resolve(request.backup_folder));
  MORVA_CHECK(backup_space_require(folder, length, services.workspace));
  const fs::path backup = MORVA_TRY(backup_path_make(folder, request.partition_number, services.workspace));
  Ext4DeviceBackupView view(partition.device);
  MORVA_CHECK(imaging::partition_backup_image_create(backup, view, length, std::nullopt, cancel, progress));
  // Runs before the two verifications, so the callback may be given a backup that then fails them.
  if (services.backup_published) services.backup_published(backup);
  MORVA_CHECK(imaging::stored_image_verify_backup(backup, cancel));
  MORVA_CHECK(backup_read_back_verify(backup, length, cancel));
  return backup;
}

// Returns null both when no partition has the number and when several do, as picking one of two
// could edit the wrong data. The pointer refers into `opened` and is valid no longer than its
// partition list.
const browse::BrowsePartition* partition_numbered(const browse::OpenedImage& opened, std::uint32_t number) {
  const browse::BrowsePartition* chosen = nullptr;
  std::size_t matches = 0;
  for (const auto& p : opened.partitions)
    if (p.number == number) {
      chosen = &p;
      ++matches;
    }
  return matches == 1 ? chosen : nullptr;
}

}  // namespace

bool ext4_edit_operation_eq(const Ext4EditOperation& a, const Ext4EditOperation& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        // The index comparison above guarantees that b holds the same alternative, so this get
        // cannot throw.
        const T& right = std::get<T>(b);
        if constexpr (std::is_same_v<T, RecoverJournal>) return true;
        if constexpr (std::is_same_v<T, CreateDirectory> || std::is_same_v<T, Delete>) return left.path == right.path;
        if constexpr (std::is_same_v<T, Rename>) return left.from == right.from && left.to == right.to;
        // Compares the source path as spelled: "a//b" and "a/b" are equal as paths but differ
        // here, and so count as a different import.
        if constexpr (std::is_same_v<T, Import>)
          return left.source.native() == right.source.native() && left.destination == right.destination &&
                 left.replace == right.replace;
        // An operation type without a branch above compares unequal even to itself, so
        // confirmation_matches refuses it until one is added.
        return false;
      },
      a);
}

// A missing serial and one of white space both give an empty string, which
// disk_ext4_partition_open refuses.
std::string disk_stable_identity(const disk::LocalDisk& disk) {
  return std::string(disk::trim_white(disk.serial.value_or("")));
}

Result<DiskExt4Partition> disk_ext4_partition_open(const disk::LocalDisk& disk, std::uint32_t number,
                                                   bool recovery_allowed) {
  disk::RawDisk raw = MORVA_TRY(disk::raw_disk_open(disk, true, true));
  MORVA_CHECK(disk::raw_disk_revalidate(raw));
  std::string identity = disk_stable_identity(disk);
  if (identity.empty()) return invalid("disk stable identity is unavailable");
  // Copied out here because `raw` is moved into the shared disk below, while the reader still
  // needs both values.
  const std::uint64_t sector = raw.logical_sector_bytes;
  const std::uint64_t capacity = raw.capacity_bytes;
  if ((sector != 512 && sector != 4096) || capacity % sector != 0) return invalid("invalid disk geometry");

  SharedRawDisk shared = shared_raw_disk(std::move(raw));
  // These two outlive the block below; the opened image, its reader and the `chosen` pointer end
  // with it, before the partition device is built.
  std::uint64_t offset = 0, length = 0;
  {
    auto reader = std::make_unique<LockedDiskReader>(shared, capacity, sector);
    const browse::OpenedImage opened =
        MORVA_TRY(browse::image_browser_open(std::move(reader), capacity, static_cast<std::uint32_t>(sector)));
    const browse::BrowsePartition* chosen = partition_numbered(opened, number);
    if (!chosen) return invalid("partition number is missing or ambiguous");
    using Tag = browse::FilesystemKind::Tag;
    const Tag tag = chosen->filesystem.tag;
    // A filesystem that needs recovery is accepted just for the recover-journal operation; a clean
    // ext4 passes for any operation.
    if (tag != Tag::Ext4 && !(recovery_allowed && tag == Tag::Ext4NeedsRecovery))
      return fail(ErrorKind::Unsupported, "selected partition is not clean supported ext4");
    offset = chosen->offset_bytes;
    length = chosen->length_bytes;
  }
  return DiskExt4Partition{std::make_shared<DiskPartitionDevice>(std::move(shared), offset, length),
                           std::move(identity)};
}

// Keeps the error's kind, so a cancelled edit can still be told from a failed one, and extends its
// message with the backup's path. A success passes through unchanged.
Result<Ext4EditOutcome> disk_ext4_edit_error_with_backup(Result<Ext4EditOutcome> result, const fs::path& backup) {
  if (result) return result;
  return fail(Error(result.error().kind(), result.error().message() + "; verified partition backup retained at " +
                                               backup.string() + "; destination may need journal recovery"));
}

Result<DiskExt4Edited> disk_ext4_edit_run(const DiskExt4EditRequest& request, const std::atomic<bool>& cancel,
                                          SharedProgress& progress, const DiskEditServices& services) {
  MORVA_CHECK(confirmation_matches(request));
  if (cancel.load()) return fail(ErrorKind::Interrupted, kExt4EditCancelledText);
  // Decides whether the open below accepts a partition whose journal still needs recovery.
  const bool recovery = std::holds_alternative<RecoverJournal>(request.operation);
  DiskExt4Partition partition = MORVA_TRY(disk_ext4_partition_open(request.disk, request.partition_number, recovery));
  const fs::path backup = MORVA_TRY(partition_backup_make(request, partition, cancel, progress, services));

  std::shared_ptr<Ext4BlockDevice> device = partition.device;
  // Reports into the same progress object that the backup used before it.
  auto applied = ext4_edit_apply(device, request.operation, cancel, [&progress](std::uint64_t done, std::uint64_t total) {
    workspace_edit_progress_set(progress, done, total);
  });
  // The backup's path is added before MORVA_TRY returns the error; past this point the caller
  // would have no other way to learn it.
  Ext4EditOutcome outcome = MORVA_TRY(disk_ext4_edit_error_with_backup(std::move(applied), backup));
  return DiskExt4Edited{std::move(outcome), backup};
}

}  // namespace morva::workspace
