// The workspace job runner: every slow step on a working copy is one job on a
// thread of its own named "morva-image-workspace", and sends exactly one reply.
//
// Holds: the reply variants, the cancel flag and progress record every job
// receives, the guard that turns an abnormal end (anything thrown, whatever
// its type) into the reply "Workspace operation panicked; original archive
// unchanged; working files retained." (kind other), and the thread start.
// Not here: the page's worker slot and how replies are applied.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "browse/image_browser_open.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "core/shared_progress.hpp"
#include "workspace/workspace_manifest.hpp"

namespace morva::workspace {

inline constexpr std::string_view kWorkspaceThreadName = "morva-image-workspace";
inline constexpr std::string_view kWorkspacePanicText =
    "Workspace operation panicked; original archive unchanged; working files retained.";

struct Planned {
  WorkspaceSpacePlan plan;
};
struct Ready {
  ImageWorkspace workspace;
  std::vector<browse::BrowsePartition> partitions;
};
struct Edited {
  std::string outcome;
  std::vector<browse::BrowsePartition> partitions;
};
struct Rebuilt {
  std::filesystem::path image;
};
struct Discarded {};

using WorkspaceReplyValue = std::variant<Planned, Ready, Edited, Rebuilt, Discarded>;
using WorkspaceReply = Result<WorkspaceReplyValue>;
using WorkspaceReplySender = Sender<WorkspaceReply>;

// What every job shares with the window: the cancel flag and the progress record.
struct WorkspaceJobShared {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedProgress> progress = std::make_shared<SharedProgress>();
};

// Runs `body` under the guard and sends its one reply (dropped when the
// receiver is gone), then drops the sender.
void workspace_job_run(WorkspaceReplySender sender, const std::function<WorkspaceReply()>& body);

// Starts `job` on a new "morva-image-workspace" thread.
Result<WorkerHandle<Status>> workspace_job_spawn(std::function<void()> job);

// The progress pair of the workspace record (present from then on).
void workspace_progress_set(SharedProgress& progress, std::uint64_t done, std::uint64_t total);

}  // namespace morva::workspace
