// The image destination step of an SSH job: resolve the output, find where an
// image replacement of an earlier run stands (a commit stopped half-way is
// rolled back; one found committed only finishes the job), plan the image
// from the remote partition table, set the remote stream, create the job file
// and journal or re-check the journal, and run the resumable image with this
// folder's capture callbacks; then commit an image replacement and delete the
// saved state.
#pragma once

#include "core/error.hpp"
#include "ssh_jobs/ssh_job_step.hpp"

namespace morva::ssh_jobs {

Result<SshJobOutcome> ssh_image_job_execute(DestinationStepInputs inputs,
                                            const transfer::ImageDestination& destination);

// The path the resumable image writes: the plan's staging image, else the
// resolved output path. Discard and resume name the same text.
std::filesystem::path image_job_target(const std::filesystem::path& resolved_output,
                                       const std::optional<imaging::ReplacementPlan>& plan);

// The image a COMMITTED replacement published is the very file the journal
// bound (a rename and a hard link keep a file's identity); else a refusal
// that names it.
Status committed_image_check(const imaging::ReplacementPlan& plan, const imaging::TransferJournal& journal);

}  // namespace morva::ssh_jobs
