/*
 * Passes samples and resume stages from a running job to the page; a missing record or stage
 * sender turns the call into a no-op, so jobs also run unobserved.
 */
#include "ssh_jobs/ssh_job_progress.hpp"

namespace morva::ssh_jobs {

void ssh_job_progress_store(const SshProgressHandle& handle, SshTransferSample sample) {
  if (!sample.cipher_name) sample.cipher_name = handle.cipher_name;
  if (!sample.cipher_note) sample.cipher_note = handle.cipher_note;
  if (!handle.progress) return;
  auto guard = handle.progress->sample.lock_unpoisoned();
  if (!guard) return;
  **guard = std::move(sample);
}

void resume_stage_send(std::optional<StageSender>& stages, ResumeStage stage) {
  if (stages) (void)stages->send(stage);
}

void ssh_job_progress_publish(ImageProgressContext& context, SshTransferSample sample) {
  if (context.resuming && !context.resumed_sent && context.stages && sample.phase == SshProgressPhase::transfer_data) {
    resume_stage_send(context.stages, ResumeStage::resuming);
    context.resumed_sent = true;
  }
  ssh_job_progress_store(context.handle, std::move(sample));
}

// Joins both parts with a bar: "d1" and "ff" give "d1|ff". Preflight compares this text with the
// journal's, so a changed format would make saved jobs refuse to resume.
std::string source_identity_text(std::string_view source_id, std::string_view prefix_fingerprint) {
  std::string text(source_id);
  text += '|';
  text += prefix_fingerprint;
  return text;
}

}  // namespace morva::ssh_jobs
