// Making a working copy: the space check and the creation job that decodes a
// verified stored image into `working.raw` inside a fresh working directory
// and writes its manifest.
//
// The stored image is read three times (hash, decode, hash again); the
// decoded bytes are hashed on the way and `working.raw` is never read back.
// A failure inside the build names the working directory, which is kept.
// Not here: reopening (workspace_raw.hpp), the decoders and sidecar checks
// (imaging).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "core/shared_progress.hpp"
#include "platform/random.hpp"
#include "workspace/workspace_job.hpp"
#include "workspace/workspace_manifest.hpp"

namespace morva::workspace {

using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// The outside services the jobs ask; tests replace them.
struct WorkspaceServices {
  FreeSpaceQuery free_bytes;             // empty: disk_free_bytes
  const platform::RandomSource* random = nullptr;  // null: the system generator
};

// "Not enough space in {path}: {required} bytes required, {available} available." (kind other).
Status disk_free_bytes_require(const std::filesystem::path& path, std::uint64_t required,
                               const WorkspaceServices& services = {});

// "{error}; incomplete workspace retained at {dir}", same kind.
Error workspace_error_retained_note(const Error& error, const std::filesystem::path& dir);

Result<WorkspaceSpacePlan> workspace_space_plan(const std::filesystem::path& image_path,
                                                const std::filesystem::path& working_folder,
                                                const WorkspaceServices& services = {});

// "morva-image-work-" + 32 hex digits, created as one new folder in `folder`.
Result<std::filesystem::path> workspace_directory_create(const std::filesystem::path& folder,
                                                         const WorkspaceServices& services = {});

Result<ImageWorkspace> workspace_working_copy_build(const WorkspaceSpacePlan& plan,
                                                    const std::filesystem::path& working_raw,
                                                    const std::filesystem::path& directory,
                                                    const std::atomic<bool>& cancel, SharedProgress& progress);

// The creation job's work: the new manifest and the copy's partitions.
Result<Ready> workspace_create(const WorkspaceSpacePlan& plan, const std::atomic<bool>& cancel,
                               SharedProgress& progress, const WorkspaceServices& services = {});

void workspace_space_check_run(const std::filesystem::path& image_path, const std::filesystem::path& working_folder,
                               WorkspaceReplySender sender, WorkspaceJobShared shared);
void workspace_create_run(const WorkspaceSpacePlan& plan, WorkspaceReplySender sender, WorkspaceJobShared shared);

}  // namespace morva::workspace
