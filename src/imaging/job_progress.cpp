/*
 * Folds the samples of a running job into the shared progress record and tests the two
 * cancellation flags. A body reports through the sink, which passes each sample to the update;
 * there the slot of the phase, the current phase and the history change under one lock, so a
 * snapshot taken under the same lock sees them in step.
 */
#include "imaging/job_progress.hpp"

#include "core/cancellation.hpp"

namespace morva::imaging {

std::string_view job_phase_name(JobPhase phase) {
  switch (phase) {
    case JobPhase::PrepareEndpoints: return "Prepare endpoints and safety checks";
    case JobPhase::WriteMetadata: return "Write metadata, index and partition reference";
    case JobPhase::Publish: return "Publish image and sidecars";
    case JobPhase::CommitReplacement: return "Commit image replacement";
    case JobPhase::ImageWrite: return "Image write";
    case JobPhase::HashVerify: return "Hash verify";
    case JobPhase::ImageCopy: return "Image copy";
    case JobPhase::HashRecheck: return "Hash recheck";
    case JobPhase::ImageValidation: return "Image validation";
    case JobPhase::DiskWrite: return "Disk write";
    case JobPhase::GptFinalization: return "GPT finalization";
    case JobPhase::Flush: return "Flush";
    case JobPhase::ReadBackVerify: return "Read-back verify";
    case JobPhase::Complete: return "Complete";
  }
  return "";
}

void job_progress_update(JobProgress& progress, const JobSample& sample) {
  auto guard = progress.state.lock_unpoisoned();
  if (!guard) return;
  JobProgressState& s = **guard;
  const auto now = progress.now();
  const auto p = static_cast<std::size_t>(sample.phase);
  // The phase is used as an array index, so a value of 15 or more is dropped before it can reach
  // past the last slot.
  if (p >= kJobPhaseSlots) return;
  JobPhaseSlot& slot = s.phases[p];

  bool append = true;
  if (!s.history.empty() && s.history.back().first.phase == sample.phase) {
    // An unfinished sample after a finished one opens a new run with its own entry. A second
    // finished sample stays in the old run and keeps the frozen time.
    if (s.history.back().first.finished && !sample.finished) {
      slot.started = now;  // the phase starts again
      slot.frozen.reset();
    } else {
      append = false;
      if (!slot.started) slot.started = now;
    }
  } else {
    slot.started = now;
    slot.frozen.reset();
  }

  // Stays zero when the clock has not moved past the start; the branches above have set the start
  // by now.
  JobElapsed elapsed{0};
  if (slot.frozen) {
    elapsed = *slot.frozen;
  } else if (now > *slot.started) {
    elapsed = std::chrono::duration_cast<JobElapsed>(now - *slot.started);
  }
  if (sample.finished) slot.frozen = elapsed;

  slot.last = std::make_pair(sample, elapsed);
  s.current_phase = static_cast<std::uint8_t>(sample.phase);
  if (append) {
    if (s.history.size() < kJobHistoryMaxEntries) s.history.emplace_back(sample, elapsed);
  } else {
    s.history.back() = std::make_pair(sample, elapsed);
  }
}

std::optional<JobProgressState> job_progress_snapshot(JobProgress& progress) {
  auto guard = progress.state.lock_unpoisoned();
  if (!guard) return std::nullopt;
  return **guard;
}

void JobProgressSink::report(const JobSample& sample) {
  // The exchange lets one caller alone see true, even when threads report at once.
  if (phase_zero_pending_.exchange(false))
    job_progress_update(*progress_, JobSample{std::nullopt, 1, 1, true, JobPhase::PrepareEndpoints});
  job_progress_update(*progress_, sample);
}

bool job_should_stop(const JobCancelFlags& flags) {
  // A null flag counts as not set.
  return (flags.cancel && flags.cancel->load()) || (flags.stop_checksum && flags.stop_checksum->load());
}

Status job_cancel_check(const JobCancelFlags& flags) {
  if (job_should_stop(flags)) return fail(operation_cancelled_error(ErrorKind::Interrupted));
  return {};
}

}  // namespace morva::imaging
