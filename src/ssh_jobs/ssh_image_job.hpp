// The image destination step of an SSH job: resolve the output, refuse a
// replacement stuck half-way, plan the image from the remote partition table,
// set the remote stream, create or re-check the journal, and run the
// resumable image with this folder's capture callbacks; then commit an image
// replacement and delete the saved state.
#pragma once

#include "core/error.hpp"
#include "ssh_jobs/ssh_job_step.hpp"

namespace morva::ssh_jobs {

Result<SshJobOutcome> ssh_image_job_execute(DestinationStepInputs inputs,
                                            const transfer::ImageDestination& destination);

// The path the resumable image writes: the plan's staging image, else the
// resolved output path. Discard and resume name the same text.
std::filesystem::path image_job_target(const std::filesystem::path& resolved_output,
                                       const std::optional<ReplacementPlan>& plan);

}  // namespace morva::ssh_jobs
