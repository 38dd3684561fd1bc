// Reopening a working copy: the open job, the checked open of `working.raw`,
// the partitions of the copy, and the shared bounded reader the image browser
// reads the copy through.
//
// The checked open proves the copy by path (size and identity against the
// manifest), opens it a second time without following a link, and proves the
// new handle again, so what is returned is a handle that was itself checked.
// A read-only handle holds the shared share lock, a writable one the exclusive
// lock: a copy being read is never edited or discarded.
// Not here: the manifest format (workspace_manifest.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "browse/browse_stream.hpp"
#include "browse/image_browser_open.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"
#include "platform/file_handle.hpp"
#include "workspace/workspace_job.hpp"
#include "workspace/workspace_manifest.hpp"

namespace morva::workspace {

using SharedWorkFile = std::shared_ptr<PoisonLock<platform::FileHandle>>;

// Failures: "transfer state path contains a symlink"; the input-file errors;
// "Working image identity or size changed."; "Working image changed while
// acquiring its handle."; the share lock's would-block error.
Result<platform::FileHandle> workspace_raw_open(const ImageWorkspace& workspace, bool writable);

// A reader over `working.raw` that several holders share; each has its own
// position, and every read holds the file's lock for its positioned read.
class WorkspaceFileReader final : public browse::BrowseStream {
 public:
  WorkspaceFileReader(SharedWorkFile file, std::uint64_t length) : file_(std::move(file)), length_(length) {}
  // `workspace_file_read`: 0 at or beyond the length; "Workspace file lock
  // poisoned" (kind other) when a holder failed inside the lock.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // `workspace_file_seek`: "Seek outside workspace." (invalid input) below 0,
  // beyond the length or on overflow; the position is then unchanged.
  Result<std::uint64_t> seek(browse::SeekFrom whence, std::int64_t offset) override;

  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }

 private:
  SharedWorkFile file_;
  std::uint64_t position_ = 0;
  std::uint64_t length_;
};

// The partitions found in `working.raw` (opened read-only for the listing).
Result<std::vector<browse::BrowsePartition>> workspace_partitions_list(const ImageWorkspace& workspace);

// The open job's work: the manifest of the chosen folder, proven against the
// folder and the copy, with the copy's partitions.
Result<Ready> workspace_open(const std::filesystem::path& folder);

// The open job: one reply, `Ready` or the error.
void workspace_open_run(const std::filesystem::path& folder, WorkspaceReplySender sender, WorkspaceJobShared shared);

}  // namespace morva::workspace
