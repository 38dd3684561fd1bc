// Progress samples of an SSH job into the page's record, and the resume
// stage reports that go with them.
#pragma once

#include <optional>

#include "core/channel.hpp"
#include "ssh_jobs/ssh_job_types.hpp"

namespace morva::ssh_jobs {

using StageSender = Sender<ResumeStage>;

// Fills the sample's cipher name and note from the handle when it has none
// and stores it; a poisoned lock skips the store.
void ssh_job_progress_store(const SshProgressHandle& handle, SshTransferSample sample);

// Sends a stage when a stage sender exists (a closed page is ignored).
void resume_stage_send(std::optional<StageSender>& stages, ResumeStage stage);

// Given to the resumable image and passed back to the callbacks.
struct ImageProgressContext {
  bool resuming = false;
  bool resumed_sent = false;
  std::optional<StageSender> stages;
  SshProgressHandle handle;
  std::uint64_t reused_frames = 0;  // frames stored as the helper encoded them
};

// A resumed job's first transfer_data sample sends ResumeStage::resuming once;
// then the sample is stored.
void ssh_job_progress_publish(ImageProgressContext& context, SshTransferSample sample);

}  // namespace morva::ssh_jobs
