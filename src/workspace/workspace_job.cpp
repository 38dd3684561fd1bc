/*
 * Runs a job body under a catch-all guard, sends its one reply, and starts jobs on a named thread.
 */
#include "workspace/workspace_job.hpp"

namespace morva::workspace {

void workspace_job_run(WorkspaceReplySender sender, const std::function<WorkspaceReply()>& body) {
  std::optional<WorkspaceReply> reply;
  // The send stays outside the try, so the guard covers the body alone and cannot produce a second
  // reply.
  try {
    reply.emplace(body());
  } catch (...) {
    reply.emplace(fail(ErrorKind::Other, std::string(kWorkspacePanicText)));
  }
  (void)sender.send(std::move(*reply));
}

Result<WorkerHandle<Status>> workspace_job_spawn(std::function<void()> job) {
  return spawn_named(std::string(kWorkspaceThreadName), [job = std::move(job)]() -> Status {
    job();
    return {};
  });
}

void workspace_progress_set(SharedProgress& progress, std::uint64_t done, std::uint64_t total) {
  shared_progress_set(progress, done, total);
}

}  // namespace morva::workspace
