// labels: unit
#include "imaging/job_progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/cancellation.hpp"

namespace morva::imaging {
namespace {

using namespace std::chrono_literals;

// Feeds hand-made samples into a JobProgress and checks what job_progress_snapshot returns: the
// history rows, the slot for a phase and the index of the current phase. Where elapsed time
// matters, the progress object's clock is replaced by one that moves when the test changes t. The
// installed lambda holds a pointer to the FakeClock, so the clock must stay alive and in place
// while samples are still being reported.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  void install(JobProgress& p) {
    p.now = [this] { return t; };
  }
};

JobSample sample(JobPhase phase, std::uint64_t done, std::uint64_t total, bool finished = false) {
  return JobSample{std::nullopt, done, total, finished, phase};
}

TEST(JobProgress, FirstBodySampleClosesThePreparationRow) {
  JobProgress progress;
  FakeClock clock;
  clock.install(progress);
  JobProgressSink sink(progress);
  sink.report(JobSample{std::uint64_t{0}, 0, 100, false, JobPhase::ImageWrite});
  // The test sends no preparation sample itself, yet the history starts with a finished one at 1
  // of 1. Both image-write samples share the second row, which keeps the later values, 50 and 10.
  sink.report(JobSample{std::uint64_t{10}, 50, 100, false, JobPhase::ImageWrite});
  auto s = *job_progress_snapshot(progress);
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history[0].first, sample(JobPhase::PrepareEndpoints, 1, 1, true));
  EXPECT_EQ(s.history[1].first.done, 50u);
  EXPECT_EQ(s.history[1].first.secondary, 10u);
  EXPECT_EQ(s.current_phase, 4);
}

TEST(JobProgress, RunsOfOnePhaseShareAnEntryAndARestartOpensANewOne) {
  JobProgress progress;
  FakeClock clock;
  clock.install(progress);
  job_progress_update(progress, sample(JobPhase::Flush, 0, 1));
  clock.t += 2s;
  job_progress_update(progress, sample(JobPhase::Flush, 1, 1, true));
  clock.t += 5s;
  // Finished: later finished samples keep the frozen time.
  job_progress_update(progress, sample(JobPhase::Flush, 1, 1, true));
  auto s = *job_progress_snapshot(progress);
  ASSERT_EQ(s.history.size(), 1u);
  // Started at 0 s, finished at 2 s, reported finished again at 7 s: the row says 2 s, not 7 s.
  EXPECT_EQ(s.history[0].second, 2s);
  EXPECT_EQ(s.phases[12].frozen, JobElapsed(2s));

  // An unfinished sample after a finished one restarts the phase.
  job_progress_update(progress, sample(JobPhase::Flush, 0, 1));
  clock.t += 1s;
  job_progress_update(progress, sample(JobPhase::Flush, 0, 1));
  s = *job_progress_snapshot(progress);
  ASSERT_EQ(s.history.size(), 2u);
  // The second run began at 7 s and is sampled at 8 s, so it counts from its own start.
  EXPECT_EQ(s.history[1].second, 1s);
  EXPECT_FALSE(s.phases[12].frozen);

  // A clock that goes backwards gives zero.
  clock.t -= 10s;
  job_progress_update(progress, sample(JobPhase::Flush, 0, 1));
  EXPECT_EQ(job_progress_snapshot(progress)->history[1].second, 0s);
}

TEST(JobProgress, HistoryKeepsTheFirst64Entries) {
  JobProgress progress;
  // The phases alternate because two samples in a row of one phase would share an entry, and 64
  // samples would not fill 64 rows.
  for (int i = 0; i < 64; ++i)
    job_progress_update(progress, sample(i % 2 ? JobPhase::ImageWrite : JobPhase::Flush, static_cast<std::uint64_t>(i), 100));
  // The 65th distinct entry is not recorded; the per-phase slot still updates.
  job_progress_update(progress, sample(JobPhase::Publish, 7, 9));
  auto s = *job_progress_snapshot(progress);
  ASSERT_EQ(s.history.size(), 64u);
  EXPECT_EQ(s.history.back().first.done, 63u);
  EXPECT_EQ(s.phases[2].last->first.done, 7u);
  EXPECT_EQ(s.current_phase, 2);
}

TEST(JobProgress, PoisonedLockMakesUpdatesNoOps) {
  JobProgress progress;
  job_progress_update(progress, sample(JobPhase::ImageWrite, 1, 2));
  progress.state.lock().poison();
  job_progress_update(progress, sample(JobPhase::ImageWrite, 2, 2));
  EXPECT_FALSE(job_progress_snapshot(progress));
  progress.state.clear_poison();
  // Still 1 and not 2: the update made under the poisoned lock was dropped, not kept for later.
  EXPECT_EQ(job_progress_snapshot(progress)->history.back().first.done, 1u);
}

TEST(JobProgress, PhaseNamesAndCancellation) {
  EXPECT_EQ(job_phase_name(JobPhase::ImageWrite), "Image write");
  EXPECT_EQ(job_phase_name(JobPhase::WriteMetadata), "Write metadata, index and partition reference");
  EXPECT_EQ(job_phase_name(JobPhase::Complete), "Complete");
  std::atomic<bool> cancel{false}, stop{false};
  JobCancelFlags flags{&cancel, &stop};
  EXPECT_TRUE(job_cancel_check(flags));
  // The flags hold pointers to the atomics, so this change is seen without building them again.
  stop = true;
  EXPECT_TRUE(job_should_stop(flags));
  auto r = job_cancel_check(flags);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_operation_cancelled(r.error()));
  EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
}

}  // namespace
}  // namespace morva::imaging
