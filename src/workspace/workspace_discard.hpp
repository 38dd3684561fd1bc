// Discarding a working copy: deletes exactly `working.raw` and
// `workspace.json` of the recorded directory, then the empty directory, and
// only when it can prove that it made them. Anything unexpected (another
// entry, a link, a folder, a name in other letter case, the original image
// under the copy's identity, a copy still open elsewhere) refuses and leaves
// everything in place.
//
// Not here: the job runner (workspace_job.hpp).
#pragma once

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "workspace/workspace_job.hpp"
#include "workspace/workspace_manifest.hpp"

namespace morva::workspace {

struct WorkspaceDirEntry {
  std::string name;
  bool is_directory = false;
  bool is_link = false;
};

// Every entry of an open listing but "." and "..", in listing order.
Result<std::vector<WorkspaceDirEntry>> workspace_dir_entries_collect(DIR* listing);

Status workspace_discard(const ImageWorkspace& workspace);

void workspace_discard_run(WorkspaceReplySender sender, const ImageWorkspace& workspace, WorkspaceJobShared shared);

}  // namespace morva::workspace
