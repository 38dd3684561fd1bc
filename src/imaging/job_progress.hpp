// The progress of a local job as the window reads it every frame, the
// reporter a job body writes it through, and the two cancellation flags.
//
// JobProgress keeps, per phase, the last sample with its elapsed time, the
// instant the phase started and its frozen elapsed time once finished, the
// current phase, and a history of at most 64 entries: one per run of samples
// of one phase, updated in place while the phase continues. It sits behind a
// poisoning lock; a poisoned lock makes updates no-ops.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/poison_lock.hpp"

namespace morva::imaging {

enum class JobPhase : std::uint8_t {
  PrepareEndpoints = 0,
  WriteMetadata = 1,
  Publish = 2,
  CommitReplacement = 3,
  ImageWrite = 4,
  HashVerify = 5,
  ImageCopy = 6,
  HashRecheck = 7,
  ImageValidation = 8,
  DiskWrite = 9,
  GptFinalization = 10,
  Flush = 12,
  ReadBackVerify = 13,
  Complete = 14,
};
inline constexpr std::size_t kJobPhaseSlots = 15;
inline constexpr std::uint8_t kNoJobPhase = 255;
inline constexpr std::size_t kJobHistoryMaxEntries = 64;

// The name the window shows for a phase ("Image write", ...).
std::string_view job_phase_name(JobPhase phase);

struct JobSample {
  std::optional<std::uint64_t> secondary;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
  JobPhase phase = JobPhase::PrepareEndpoints;

  bool operator==(const JobSample&) const = default;
};

using JobElapsed = std::chrono::nanoseconds;

struct JobPhaseSlot {
  std::optional<std::pair<JobSample, JobElapsed>> last;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<JobElapsed> frozen;
};

struct JobProgressState {
  std::array<JobPhaseSlot, kJobPhaseSlots> phases;
  std::uint8_t current_phase = kNoJobPhase;
  std::vector<std::pair<JobSample, JobElapsed>> history;
};

struct JobProgress {
  PoisonLock<JobProgressState> state;
  // The steady clock; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Records one sample (a poisoned lock is ignored).
void job_progress_update(JobProgress& progress, const JobSample& sample);

// A copy of the record, for the window; nothing when the lock is poisoned.
std::optional<JobProgressState> job_progress_snapshot(JobProgress& progress);

// The reporter of one job: the first sample of a body first closes the
// preparation phase (PrepareEndpoints, 1 of 1, finished).
class JobProgressSink {
 public:
  explicit JobProgressSink(JobProgress& progress) : progress_(&progress) {}
  void report(const JobSample& sample);
  JobProgress& progress() { return *progress_; }

 private:
  JobProgress* progress_;
  std::atomic<bool> phase_zero_pending_{true};
};

// The window's cancel and stop-checksum flags; the engine treats them alike.
struct JobCancelFlags {
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop_checksum = nullptr;
};

// True when either flag is set.
bool job_should_stop(const JobCancelFlags& flags);
// The cancellation error (kind interrupted) when either flag is set.
Status job_cancel_check(const JobCancelFlags& flags);

}  // namespace morva::imaging
