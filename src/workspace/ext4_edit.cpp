/*
 * Applies one ext4 operation to a block device and checks the result, and runs that on a partition
 * inside an image workspace's working copy. ext4_edit_apply opens the volume three times:
 * read-only to precheck, writable to change, and read-only again to compare with what the step
 * expected. workspace_ext4_edit_execute first verifies the original image, then locates the
 * partition in the working copy and gives ext4_edit_apply a WorkspacePartitionDevice over that
 * range. The partition reader and the device share one locked file handle, which is released
 * before the working copy is reopened. workspace_ext4_edit_run turns the outcome into a job reply.
 */
#include "workspace/ext4_edit.hpp"

#include <unistd.h>

#include <cerrno>

#include "imaging/format/image_sidecars.hpp"
#include "imaging/stored_image_verify.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "workspace/ext4_edit_steps.hpp"
#include "workspace/ext4_journal_recovery.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidInput, message); }

Error library(const Ext4Error& error) { return ext4_write_error_to_io(error); }

// The second open for the operation.
Ext4Result<std::unique_ptr<Ext4Fs>> writable_open(const std::shared_ptr<Ext4BlockDevice>& device,
                                                  const Ext4EditOperation& operation) {
  // The only operation accepted on a volume that needs recovery, matching the flag that
  // ext4_edit_apply gives the preflight.
  if (std::holds_alternative<RecoverJournal>(operation)) return ext4_open_with_recovery(device);
  return Ext4Fs::open(device, true);
}

}  // namespace

// A failed change is discarded: the volume is left as it was before the
// writable open (or, for an import, as its last checkpoint made it); a
// failure of the discard itself is appended.
Error ext4_discard_after_failure(Ext4Fs& fs, const Error& error) {
  // The first error's kind is kept, so callers that branch on it see the same one whether or not
  // the discard worked.
  if (auto discarded = fs.discard(); !discarded)
    return Error(error.kind(),
                 error.message() + "; discarding the change also failed: " + library(discarded.error()).message());
  return error;
}

// An import's local source is not looked at here, and an operation with no path, such as
// RecoverJournal, passes.
Status ext4_edit_operation_paths_check(const Ext4EditOperation& operation) {
  if (const auto* op = std::get_if<CreateDirectory>(&operation)) return ext4_edit_file_path_validate(op->path);
  if (const auto* op = std::get_if<Delete>(&operation)) return ext4_edit_file_path_validate(op->path);
  if (const auto* op = std::get_if<Import>(&operation)) return ext4_edit_file_path_validate(op->destination);
  if (const auto* op = std::get_if<Rename>(&operation)) {
    MORVA_CHECK(ext4_edit_file_path_validate(op->from));
    MORVA_CHECK(ext4_edit_file_path_validate(op->to));
    if (op->from == op->to) return invalid("Choose a different destination path.");
  }
  return {};
}

// The kind is Other, where the preflight before the change gives Unsupported: by now the change is
// written, so this is a bad result and not a refused volume.
Error ext4_final_state_error(const Ext4PreflightFailure& failure) {
  return Error(ErrorKind::Other, "Final filesystem state not clean: " + failure.display());
}

Result<Ext4EditOutcome> workspace_edit_error_retained_note(Result<Ext4EditOutcome> result) {
  if (result) return result;
  return fail(Error(result.error().kind(), result.error().message() +
                                               "; original archive unchanged; working copy retained and may need "
                                               "journal recovery"));
}

Result<Ext4EditOutcome> ext4_edit_apply(const std::shared_ptr<Ext4BlockDevice>& device,
                                        const Ext4EditOperation& operation, const std::atomic<bool>& cancel,
                                        const Ext4EditProgress& progress) {
  MORVA_CHECK(ext4_edit_operation_paths_check(operation));
  // Checked once here and then left to the step; after the close nothing looks at cancel, so a
  // written change is carried through to its checks.
  if (cancel.load()) return fail(ErrorKind::Interrupted, kExt4EditCancelledText);
  auto superblock = ext4_superblock_read(*device);
  if (!superblock) return fail(library(superblock.error()));
  const bool recovery = std::holds_alternative<RecoverJournal>(operation);
  if (auto ok = ext4_write_preflight_check(*superblock, device->size(), recovery); !ok)
    return fail(ErrorKind::Unsupported, "ext4 write preflight: " + ok.error().display());

  {
    // The block ends the read-only file system before the writable one opens; a precheck failure
    // needs no discard because nothing was opened for writing.
    auto first = Ext4Fs::open(std::make_shared<Ext4ReadOnlyView>(device), false);
    if (!first) return fail(library(first.error()));
    MORVA_CHECK(ext4_edit_precheck(**first, operation));
  }

  Ext4StepResult step;
  {
    auto second = writable_open(device, operation);
    if (!second) return fail(library(second.error()));
    Ext4Fs& fs = **second;
    auto changed = ext4_edit_step(fs, operation, cancel, progress);
    if (!changed) return fail(ext4_discard_after_failure(fs, changed.error()));
    step = std::move(*changed);
    if (auto closed = fs.close(); !closed) return fail(library(closed.error()));
  }
  // The close must come first, so that the flush covers what it wrote and the third open reads a
  // finished volume.
  if (auto flushed = device->flush(); !flushed) return fail(library(flushed.error()));

  auto third = Ext4Fs::open(std::make_shared<Ext4ReadOnlyView>(device), false);
  if (!third) return fail(library(third.error()));
  auto final_superblock = ext4_superblock_read(*device);
  if (!final_superblock) return fail(library(final_superblock.error()));
  // Recovery is no longer allowed, even after RecoverJournal: the superblock is read afresh and
  // must now pass as a volume without pending recovery.
  if (auto ok = ext4_write_preflight_check(*final_superblock, device->size(), false); !ok)
    return fail(ext4_final_state_error(ok.error()));
  MORVA_CHECK(ext4_edit_reopen_verify(**third, step.expectation));
  return Ext4EditOutcome{std::move(step.message), step.bytes, true};
}

Ext4Status WorkspacePartitionDevice::range_check(std::uint64_t offset, std::size_t length) const {
  // The sum is tested for overflow, since offset 2^64 - 1 with length 2 would wrap to 1 and pass.
  // A range ending exactly at length_ is accepted; a longer one would reach past the partition
  // into other bytes of the working copy.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(length), &end) || end > length_)
    return std::unexpected(ext4_out_of_bounds_error());
  return {};
}

Ext4Status WorkspacePartitionDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  MORVA_EXT4_CHECK(range_check(offset, buffer.size()));
  auto guard = file_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error("workspace lock poisoned"));
  std::size_t done = 0;
  // pread may return less than asked: if 5000 of 8192 bytes arrive, the next call asks for 3192 at
  // 5000 further on. An interrupted call is repeated, and 0 means the file ends inside the
  // partition.
  while (done < buffer.size()) {
    const ssize_t n = ::pread(guard->fd(), buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset_ + offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ext4_io_error(Error::from_errno(errno, "working copy read")));
    }
    if (n == 0) return std::unexpected(ext4_io_error(Error(ErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Ext4Status WorkspacePartitionDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  MORVA_EXT4_CHECK(range_check(offset, bytes.size()));
  auto guard = file_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error("workspace lock poisoned"));
  std::size_t done = 0;
  // Short writes continue from done; on an error the first done bytes stay written. A result of 0
  // is an error, as repeating it could loop forever.
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(guard->fd(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset_ + offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ext4_io_error(Error::from_errno(errno, "working copy write")));
    }
    if (n == 0) return std::unexpected(ext4_io_error(Error(ErrorKind::WriteZero, "failed to write whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  // The file system starts writing the bytes now, so that the flush has little left.
  platform::file_writeback_start(*guard, offset_ + offset, bytes.size());
  return {};
}

// Makes earlier writes durable; write_at only starts their write-back.
Ext4Status WorkspacePartitionDevice::flush() {
  auto guard = file_->lock();
  if (guard.was_poisoned()) return std::unexpected(ext4_corrupt_error("workspace lock poisoned"));
  if (::fsync(guard->fd()) != 0) return std::unexpected(ext4_io_error(Error::from_errno(errno, "working copy flush")));
  return {};
}

std::shared_ptr<Ext4BlockDevice> workspace_partition_device(SharedWorkFile file, std::uint64_t offset,
                                                            std::uint64_t length) {
  return std::make_shared<WorkspacePartitionDevice>(std::move(file), offset, length);
}

void workspace_edit_progress_set(SharedProgress& progress, std::uint64_t done, std::uint64_t total) {
  shared_progress_set(progress, done, total);
}

Result<Ext4EditOutcome> workspace_ext4_edit_execute(const ImageWorkspace& workspace, const Ext4EditOperation& operation,
                                                    std::uint32_t partition_number, const std::atomic<bool>& cancel,
                                                    SharedProgress& progress) {
  constexpr const char* kOriginalChanged = "Original backup image identity or SHA-256 changed; editing is refused.";
  std::string source_identity;
  {
    platform::FileHandle source = MORVA_TRY(platform::input_file_open_regular(workspace.source));
    source_identity = MORVA_TRY(platform::image_file_identity(source));
    // The identity comes from the open handle and is compared before the longer work of verifying
    // the stored image. Below, a missing digest is refused like a wrong one.
    if (source_identity != workspace.source_identity) return invalid(kOriginalChanged);
    MORVA_CHECK(imaging::sfdisk_reference_reject_as_image(workspace.source.string()));
    imaging::StoredImageVerification verified =
        MORVA_TRY(imaging::stored_image_verify_workspace(workspace.source, source.fd(), cancel, progress));
    if (!verified.stored_sha256 || *verified.stored_sha256 != workspace.source_sha256) return invalid(kOriginalChanged);
  }
  // If both were the same file, the edit would write into the original.
  if (source_identity == workspace.raw_identity) return invalid("Working copy and original must be different files.");

  Result<Ext4EditOutcome> result = [&]() -> Result<Ext4EditOutcome> {
    platform::FileHandle raw = MORVA_TRY(workspace_raw_open(workspace, true));
    auto file = std::make_shared<PoisonLock<platform::FileHandle>>(std::move(raw));
    std::uint64_t offset = 0, length = 0;
    {
      // The reader's share of the file goes away with this block. chosen points into
      // opened.partitions, so the offset and length are copied out before it ends.
      auto reader = std::make_unique<WorkspaceFileReader>(file, workspace.decoded_bytes);
      auto opened = MORVA_TRY(
          browse::image_browser_open(std::move(reader), workspace.decoded_bytes, workspace.sector_bytes.value_or(512)));
      const browse::BrowsePartition* chosen = nullptr;
      std::size_t matches = 0;
      for (const auto& p : opened.partitions)
        if (p.number == partition_number) {
          chosen = &p;
          ++matches;
        }
      // Zero matches is a missing number and two an ambiguous one; without the count, the last
      // match would be edited.
      if (matches != 1) return invalid("Partition number is missing or ambiguous.");
      using Tag = browse::FilesystemKind::Tag;
      // Both tags pass for every operation; the preflight in ext4_edit_apply then decides whether
      // the operation may meet pending recovery.
      if (chosen->filesystem.tag != Tag::Ext4 && chosen->filesystem.tag != Tag::Ext4NeedsRecovery)
        return invalid("Selected partition is not ext4.");
      offset = chosen->offset_bytes;
      length = chosen->length_bytes;
    }
    // Errors of the partition choice are returned without the note.
    auto device = workspace_partition_device(file, offset, length);
    // Leaves the device as the last owner of the handle, so that device.reset() closes it before
    // the reopen.
    file.reset();
    auto applied = ext4_edit_apply(device, operation, cancel, [&progress](std::uint64_t done, std::uint64_t total) {
      workspace_edit_progress_set(progress, done, total);
    });
    device.reset();
    // Checks that the working copy can still be opened; a failure replaces applied, whatever it
    // held.
    auto reopened = workspace_raw_open(workspace, false);
    if (!reopened) applied = fail(reopened.error());
    return workspace_edit_error_retained_note(std::move(applied));
  }();
  return result;
}

void workspace_ext4_edit_run(WorkspaceReplySender sender, const ImageWorkspace& workspace,
                             const Ext4EditOperation& operation, std::uint32_t partition_number,
                             WorkspaceJobShared shared) {
  workspace_job_run(std::move(sender), [&]() -> WorkspaceReply {
    auto outcome = workspace_ext4_edit_execute(workspace, operation, partition_number, *shared.cancel, *shared.progress);
    if (!outcome) return fail(outcome.error());
    // Listed again after the edit, so the reply shows the working copy as it is now; if this
    // fails, the reply is that error even though the edit was made.
    auto partitions = workspace_partitions_list(workspace);
    if (!partitions) return fail(partitions.error());
    return WorkspaceReplyValue(Edited{std::move(outcome->message), std::move(*partitions)});
  });
}

}  // namespace morva::workspace
