// Applying one ext4 change, and the working-copy form of it.
//
// ext4_edit_apply checks the paths, the cancel flag and the volume (preflight)
// before anything is opened; checks the change on a first open through a
// read-only view; makes it on a second, writable open; closes and flushes;
// and proves it on a third open (preflight with recovery not allowed, then
// the expected result). A failure on the second open discards the change, so
// the volume is as it was before (an import that failed once its hidden file
// existed keeps that file, complete or partial, and names it).
//
// The working-copy form first proves that the original image is the one the
// copy was made from (identity, stored digest), then edits one partition of
// `working.raw` through a window device over the shared handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "core/shared_progress.hpp"
#include "workspace/ext4_edit_types.hpp"
#include "workspace/ext4_library.hpp"
#include "workspace/workspace_job.hpp"
#include "workspace/workspace_manifest.hpp"
#include "workspace/workspace_raw.hpp"

namespace morva::workspace {

// After a failure on a writable open: discards the change; returns `error`
// with a failure of the discard appended (same kind).
Error ext4_discard_after_failure(Ext4Fs& fs, const Error& error);

// Nothing or an invalid-input error ("Choose a different destination path."
// for a rename onto itself, and the path rules).
Status ext4_edit_operation_paths_check(const Ext4EditOperation& operation);

// "Final filesystem state not clean: {kind}(\"{message}\")" (kind other).
Error ext4_final_state_error(const struct Ext4PreflightFailure& failure);

// The error with "; original archive unchanged; working copy retained and may
// need journal recovery" appended; a success passes.
Result<Ext4EditOutcome> workspace_edit_error_retained_note(Result<Ext4EditOutcome> result);

Result<Ext4EditOutcome> ext4_edit_apply(const std::shared_ptr<Ext4BlockDevice>& device,
                                        const Ext4EditOperation& operation, const std::atomic<bool>& cancel,
                                        const Ext4EditProgress& progress);

// One partition of the working copy: reads and writes at the partition offset
// under the shared file's lock ("workspace lock poisoned" as the corruption
// error when a holder failed inside it).
class WorkspacePartitionDevice final : public Ext4BlockDevice {
 public:
  WorkspacePartitionDevice(SharedWorkFile file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  Ext4Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::uint64_t size() const override { return length_; }
  Ext4Status flush() override;

 private:
  Ext4Status range_check(std::uint64_t offset, std::size_t length) const;
  SharedWorkFile file_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

std::shared_ptr<Ext4BlockDevice> workspace_partition_device(SharedWorkFile file, std::uint64_t offset,
                                                            std::uint64_t length);

void workspace_edit_progress_set(SharedProgress& progress, std::uint64_t done, std::uint64_t total);

Result<Ext4EditOutcome> workspace_ext4_edit_execute(const ImageWorkspace& workspace, const Ext4EditOperation& operation,
                                                    std::uint32_t partition_number, const std::atomic<bool>& cancel,
                                                    SharedProgress& progress);

void workspace_ext4_edit_run(WorkspaceReplySender sender, const ImageWorkspace& workspace,
                             const Ext4EditOperation& operation, std::uint32_t partition_number,
                             WorkspaceJobShared shared);

}  // namespace morva::workspace
