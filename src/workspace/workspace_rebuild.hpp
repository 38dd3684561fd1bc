// Rebuilding a working copy into a new image set: written into a private
// staging directory beside the target, verified there (stored digest, then a
// full decode through the seek-indexed reader with every frame's digest), and
// only then moved to the target by renames that never replace.
//
// The working copy and its manifest are only read. A failure inside the
// rebuild keeps what was published in the staging directory and says where.
// Not here: the writers themselves (rebuild_writers.hpp, the capture pipeline).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "core/shared_progress.hpp"
#include "imaging/image_create.hpp"
#include "imaging/format/image_format.hpp"
#include "platform/file_handle.hpp"
#include "workspace/workspace_job.hpp"
#include "workspace/working_copy.hpp"

namespace morva::workspace {

// 2 x size + 64 MiB, or "Rebuild space estimate overflows." (invalid input).
Result<std::uint64_t> rebuild_space_estimate(std::uint64_t size);

// "{error}; working copy retained at {workspace}; any unpublished rebuild files retained at {stage}".
Error rebuild_error_retained_note(const Error& error, const std::filesystem::path& workspace_dir,
                                  const std::filesystem::path& stage);

// The staged image decoded whole through its seek index in 1 MiB reads, the
// cancel flag checked before each ("Operation cancelled; original image
// unchanged.", interrupted); its length and digest must be the copy's
// ("Rebuilt image failed decoded-data verification.").
Status rebuild_staged_decode_verify(const std::filesystem::path& staged, const ImageWorkspace& workspace,
                                    const std::atomic<bool>& cancel);

Result<imaging::ImageWriteReport> workspace_rebuild_image(platform::FileHandle& working_raw,
                                                          const ImageWorkspace& workspace,
                                                          const std::filesystem::path& staged,
                                                          imaging::ImageFormat format,
                                                          const std::filesystem::path& output,
                                                          const std::atomic<bool>& cancel, SharedProgress& progress);

// The rebuild job's work: the published image's path.
Result<std::filesystem::path> workspace_rebuild(const ImageWorkspace& workspace, const std::filesystem::path& output,
                                                imaging::ImageFormat format, const std::atomic<bool>& cancel,
                                                SharedProgress& progress, const WorkspaceServices& services = {});

void workspace_rebuild_run(WorkspaceReplySender sender, const ImageWorkspace& workspace,
                           const std::filesystem::path& output, imaging::ImageFormat format, WorkspaceJobShared shared);

}  // namespace morva::workspace
