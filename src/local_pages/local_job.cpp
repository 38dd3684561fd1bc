/*
 * Starts, cancels and queries the single job of a LocalJobController. A spawn wipes the previous
 * result and lowers both flags before the thread begins, and a cancel reaches the body through
 * those same flags. The ends of a running job are set elsewhere, by local_job_poll.
 */
#include "local_pages/local_job.hpp"

#include "core/cancellation.hpp"

namespace morva::local_pages {

Status local_job_spawn(LocalJobController& job, const page_parts::ThreadSpawner& spawn, LocalJobBody body,
                       bool is_restore) {
  job.last_outcome.reset();
  job.failure_text.reset();
  job.failure_kind = 255;
  job.failure_manifest_missing = false;
  job.flags.cancel->store(false);
  job.flags.stop_checksum->store(false);
  // Copies the shared pointers, not the atomics, so a flag raised on job.flags is seen by the
  // running body.
  LocalJobFlags flags = job.flags;
  MORVA_CHECK(job.worker.start(
      spawn, "morva-image-job",
      [flags, body = std::move(body)]() -> std::optional<Result<LocalJobOutcome>> { return body(flags); },
      flags.cancel));
  job.restore_running = is_restore;
  job.state = LocalJobState::Running;
  return {};
}

void local_job_cancel(LocalJobController& job) {
  if (job.state == LocalJobState::Running) job.flags.cancel->store(true);
  if (job.state == LocalJobState::AwaitingSkipConfirmation) job.state = LocalJobState::Cancelled;
}

bool local_job_is_active(const LocalJobController& job) {
  return job.state == LocalJobState::Running || job.state == LocalJobState::AwaitingSkipConfirmation;
}

}  // namespace morva::local_pages
