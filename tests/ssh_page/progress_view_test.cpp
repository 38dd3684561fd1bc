// The transfer's progress as the page computes it: the rate from copied
// source bytes over the resume baseline, the remaining time and the finish
// in local time, the unit steps of the rate, the compression ratio, the
// title and fraction, and the phase table of running, failed, cancelled and
// finished jobs.
#include "ssh_page/progress_view.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ssh_page/ssh_page_fixture.hpp"
#include "transfer/ssh_job_samples.hpp"

namespace morva::ssh_page::test {
namespace {

using ui::PhaseStatus;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t GiB = 1ull << 30;

// 2027-01-01 23:50:00 UTC.
constexpr std::time_t kLateEvening = 1798847400;

// The tests fill in the page's fields by hand, with no real transfer behind them, and compute the
// view model from that state. The monotonic `now` and the wall clock are passed in as arguments,
// so durations are offsets from one fixed moment and the expected texts hold however slowly a test
// runs.
struct ProgressView : ::testing::Test {
  World world;
  std::unique_ptr<SshPage> page;
  Clock::time_point now = Clock::now();
  transfer::SshJobConfig job = transfer::test_samples::image_job();

  static void SetUpTestSuite() {
    // Finish times are shown in local time, so the zone is fixed first; tzset makes the C library
    // take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    page = std::make_unique<SshPage>(world.context, world.services());
    page->saved_transfers_loaded = true;
    page->transfer_view = true;
    page->image_mode = true;
  }
  void TearDown() override { page->worker.reset(); }

  // A transfer worker that started `active` ago, with `baseline` bytes
  // already committed when it started.
  void running(std::chrono::seconds active, std::uint64_t baseline = 0, Clock::duration before = {}) {
    SshWorker w;
    w.kind = SshWorkerKind::Transfer;
    w.started = now - active;
    w.elapsed = before;
    w.value = baseline;
    page->worker.emplace(std::move(w));
  }
  // Replaces the whole sample with one in phase 7, the data copy. The returned reference points
  // into page->progress, so a test can set another field in the same statement; the next call
  // overwrites it.
  TransferProgressSample& copying(std::uint64_t copied, std::uint64_t total, std::chrono::seconds in_phase) {
    TransferProgressSample s;
    s.phase = 7;
    s.copied_bytes = copied;
    s.total_bytes = total;
    s.phase_began = now - in_phase;
    page->progress = s;
    return *page->progress;
  }
  // The default wall clock is 22:50:00, an hour before kLateEvening, so an expected finish is
  // 22:50:00 plus the remaining time.
  SshProgressViewModel model(std::time_t wall = kLateEvening - 3600, ui::Language l = ui::Language::English) {
    return ssh_progress_view_model(*page, &job, l, now, wall, page->transfer_view);
  }
};

TEST_F(ProgressView, RateCountsCopiedBytesAboveTheResumeBaseline) {
  running(std::chrono::seconds(300), 2 * GiB);
  copying(3 * GiB, 10 * GiB, std::chrono::seconds(100)).stored_bytes = 123;
  // Of the 3 GiB copied, 2 GiB were there before this run, so the rate is 1 GiB over the phase's
  // 100 s, not the worker's 300 s: about 10.2 MiB/s. The 7 GiB left take 700 s, or 00:11:40, which
  // gives a finish at 23:01:40.
  const SshProgressViewModel m = model();
  ASSERT_TRUE(m.timing);
  EXPECT_EQ(m.speed, "10.2 MiB/s");
  EXPECT_EQ(m.remaining, "00:11:40");
  EXPECT_EQ(m.finish, "23:01:40");
  EXPECT_EQ(m.elapsed_step, "00:01:40");
  EXPECT_EQ(m.total_active, "00:05:00");
  // Stored bytes only fill "Written".
  EXPECT_EQ(m.written_label, "Image written");
  EXPECT_EQ(m.written, "123 B");
  EXPECT_EQ(m.bytes_line, "3.0 GiB / 10.0 GiB");
  EXPECT_EQ(m.title, "Transfer data and save checkpoints");
  ASSERT_TRUE(m.fraction);
  // The fraction covers the whole disk, 3 of 10 GiB with the baseline included; without it the bar
  // would start again from 0 after a resume.
  EXPECT_FLOAT_EQ(*m.fraction, 0.3f);
  // The percentage is the 32-bit product, printed in its shortest form.
  EXPECT_EQ(m.bar_text, "Transfer data and save checkpoints \u00b7 30.000002%");
  EXPECT_EQ(m.source, "Ultra\tDisk\x01\x1B\x7F/\xC3\xA9 \u00b7 8.0 GiB \u00b7 /dev/sdb");
  EXPECT_EQ(m.destination, transfer::test_samples::kImage);
}

TEST_F(ProgressView, RateUnitsAndTimesTable) {
  // With no baseline and 100 s in the phase, the rate is the copied count divided by 100. The
  // first two rows sit on either side of a unit step: 1023 B/s stays in bytes, 1024 becomes 1.0
  // KiB/s. A hundred hours from 22:50:00 crosses five midnights, hence +5d. In the last row 100
  // GiB at 3 GiB/s takes 33.3 s, and the fraction is cut off.
  const struct {
    std::uint64_t copied;
    std::uint64_t total;
    const char* speed;
    const char* remaining;
    const char* finish;
  } cases[] = {
      {102300, 102300 + 1023 * 60, "1023.0 B/s", "00:01:00", "22:51:00"},
      {102400, 102400 + 1024 * 3600, "1.0 KiB/s", "01:00:00", "23:50:00"},
      // 100 hours left, and the finish some days later.
      {100, 100 + 360000, "1.0 B/s", "100:00:00", "02:50:00 (+5d)"},
      // A finish just after midnight.
      {10240000, 10240000 + 102400 * 4200, "100.0 KiB/s", "01:10:00", "00:00:00 (+1d)"},
      {3 * GiB * 100, 4 * GiB * 100, "3.0 GiB/s", "00:00:33", "22:50:33"},
  };
  running(std::chrono::seconds(100));
  for (const auto& c : cases) {
    copying(c.copied, c.total, std::chrono::seconds(100));
    const SshProgressViewModel m = model();
    EXPECT_EQ(m.speed, c.speed) << c.copied;
    EXPECT_EQ(m.remaining, c.remaining) << c.copied;
    EXPECT_EQ(m.finish, c.finish) << c.copied;
  }
}

TEST_F(ProgressView, NoRateShowsCalculating) {
  running(std::chrono::seconds(100), 5 * GiB);
  // Nothing copied beyond the baseline yet.
  copying(5 * GiB, 10 * GiB, std::chrono::seconds(100));
  SshProgressViewModel m = model();
  EXPECT_EQ(m.speed, "--");
  EXPECT_EQ(m.remaining, "Calculating");
  EXPECT_EQ(m.finish, "--");
  EXPECT_EQ(model(kLateEvening, ui::Language::Spanish).remaining, "Calculando");
  // A phase without counts other than the copy has no rate.
  page->progress->phase = 8;
  // These 4 GiB above the baseline would give a rate in the copy phase; in phase 8 they must not.
  page->progress->copied_bytes = 9 * GiB;
  m = model();
  EXPECT_EQ(m.speed, "--");
  EXPECT_FALSE(m.fraction);
  EXPECT_TRUE(m.bar_text.empty());
  EXPECT_EQ(m.title, "Flush copied data");
  // A phase that counts for itself rates from 0.
  page->progress->phase = 3;
  // 100 KiB in 100 s gives 1.0 KiB/s. The 5 GiB baseline counts copied source bytes, so
  // subtracting it from this phase's own count would leave no rate at all.
  page->progress->counts = std::pair<std::uint64_t, std::uint64_t>{1024 * 100, 1024 * 200};
  m = model();
  EXPECT_EQ(m.speed, "1.0 KiB/s");
  EXPECT_EQ(m.bytes_line, "100.0 KiB / 200.0 KiB");
  EXPECT_EQ(m.bar_text, "Verify image file hash \u00b7 50%");
  // A finish that cannot be represented.
  page->progress->counts = std::pair<std::uint64_t, std::uint64_t>{1, ~0ull};
  // One byte in 1000000 s leaves about 1.8e25 s to go, more than a 64-bit time_t can hold, so the
  // finish falls back to dashes.
  page->progress->phase_began = now - std::chrono::seconds(1000000);
  EXPECT_EQ(model().finish, "--");
}

TEST_F(ProgressView, DurationTable) {
  // Fractions of a second are cut off, hours run on past 24, and negative or NaN input counts as
  // 0. A value that is too large is held at the 64-bit maximum, 18446744073709551615 s, which is
  // 5124095576030431 hours and 15 seconds; converting 1e30 straight to an integer would be
  // undefined behaviour.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {-5, "00:00:00"},
      {0, "00:00:00"},
      {59.9, "00:00:59"},
      {3661, "01:01:01"},
      {360000, "100:00:00"},
      {std::nan(""), "00:00:00"},
      {1e30, "5124095576030431:00:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_hms_text(c.seconds), c.text) << c.seconds;
}

TEST_F(ProgressView, CompressionRatioTable) {
  // The source size comes first, then the stored size. Going from 1000 to 125 keeps 12.5%, so the
  // image is 87.5% smaller; going from 100 to 300 gives 0.3:1, with the growth stated the other
  // way round as 3.0. A 0 on either side gives no text.
  EXPECT_EQ(compression_ratio_text(100, 100), "1.0:1 (same size)");
  EXPECT_EQ(compression_ratio_text(200, 100), "2.0:1 (50% smaller)");
  EXPECT_EQ(compression_ratio_text(1000, 125), "8.0:1 (87.5% smaller)");
  EXPECT_EQ(compression_ratio_text(100, 300), "0.3:1 (image 3.0\u00d7 larger)");
  EXPECT_FALSE(compression_ratio_text(0, 10));
  EXPECT_FALSE(compression_ratio_text(10, 0));

  running(std::chrono::seconds(10));
  // The ratio takes the bytes copied so far, 4096 to 4096; using the 8192 total would claim 2.0:1
  // in the middle of a copy.
  copying(4096, 8192, std::chrono::seconds(10)).stored_bytes = 4096;
  EXPECT_EQ(model().compression, "Image compression: 1.0:1 (same size)");
  std::get<transfer::ImageDestination>(job.destination).format = imaging::ImageFormat::Raw;
  EXPECT_FALSE(model().compression);
  page->image_mode = false;
  job = transfer::test_samples::disk_job();
  EXPECT_FALSE(model().compression);
  EXPECT_EQ(model().written_label, "Written");
}

// Keeping the pairs in row order makes a misplaced row fail the comparison as well as a wrong
// status.
std::vector<std::pair<std::uint8_t, PhaseStatus>> statuses(const SshProgressViewModel& m) {
  std::vector<std::pair<std::uint8_t, PhaseStatus>> out;
  for (const auto& r : m.phases) out.emplace_back(r.phase, r.status);
  return out;
}

TEST_F(ProgressView, PhaseTableTable) {
  using P = PhaseStatus;
  // 255 marks the closing row, titled Complete, which follows the numbered phases.
  const std::uint8_t C = 255;
  using Rows = std::vector<std::pair<std::uint8_t, PhaseStatus>>;
  job.hash_image = true;
  job.image_checkpoint.verify_decoded_contents = true;
  TransferProgressSample flushing;
  flushing.phase = 8;

  // A failed image job in phase 8.
  page->progress = flushing;
  // With no worker and neither result flag set, the job counts as failed in its current phase.
  // Rows stand in running order, and a row is done because it comes before the current one, not
  // because its number is smaller: phase 3 follows phase 8 and has not run.
  EXPECT_EQ(statuses(model()), (Rows{{6, P::Done},
                                     {7, P::Done},
                                     {8, P::Failed},
                                     {3, P::NotRun},
                                     {4, P::NotRun},
                                     {5, P::NotRun},
                                     {9, P::NotRun},
                                     {C, P::NotRun}}));
  // Cancelled by the user.
  page->transfer_cancelled = true;
  EXPECT_EQ(statuses(model()), (Rows{{6, P::Done},
                                     {7, P::Done},
                                     {8, P::Cancelled},
                                     {3, P::NotRun},
                                     {4, P::NotRun},
                                     {5, P::NotRun},
                                     {9, P::NotRun},
                                     {C, P::NotRun}}));
  // Still running.
  page->transfer_cancelled = false;
  // With a worker on the page the same sample is live: the current row is in progress, and later
  // rows are pending because they may still run.
  running(std::chrono::seconds(5));
  EXPECT_EQ(statuses(model()), (Rows{{6, P::Done},
                                     {7, P::Done},
                                     {8, P::InProgress},
                                     {3, P::Pending},
                                     {4, P::Pending},
                                     {5, P::Pending},
                                     {9, P::Pending},
                                     {C, P::Pending}}));
  page->worker.reset();
  // Hash checks off: Skipped even after a success.
  job.hash_image = false;
  // The sample still says phase 8, but success marks the later rows done as well. Row 4 is skipped
  // although verify_decoded_contents is still on: turning hash_image off turns off both checks.
  page->transfer_succeeded = true;
  EXPECT_EQ(statuses(model()), (Rows{{6, P::Done},
                                     {7, P::Done},
                                     {8, P::Done},
                                     {3, P::Skipped},
                                     {4, P::Skipped},
                                     {5, P::Done},
                                     {9, P::Done},
                                     {C, P::Done}}));
  // Only the decoded check off.
  job.hash_image = true;
  job.image_checkpoint.verify_decoded_contents = false;
  EXPECT_EQ(statuses(model())[3].second, P::Done);
  EXPECT_EQ(statuses(model())[4].second, P::Skipped);
  // A disk job's rows, failed while finalizing the partitions.
  page->transfer_succeeded = false;
  page->image_mode = false;
  job = transfer::test_samples::disk_job();
  // In a disk job phase 0 runs after phase 8, so the lowest number is the fourth row and the three
  // before it are done.
  page->progress->phase = 0;
  EXPECT_EQ(
      statuses(model()),
      (Rows{{6, P::Done}, {7, P::Done}, {8, P::Done}, {0, P::Failed}, {1, P::NotRun}, {9, P::NotRun}, {C, P::NotRun}}));
  // No snapshot: nothing is current.
  page->progress.reset();
  // Without a sample the failure cannot be placed in a row, so no row is shown as failed.
  const SshProgressViewModel m = model();
  EXPECT_FALSE(m.snapshot_block);
  EXPECT_EQ(statuses(m), (Rows{{6, P::NotRun},
                               {7, P::NotRun},
                               {8, P::NotRun},
                               {0, P::NotRun},
                               {1, P::NotRun},
                               {9, P::NotRun},
                               {C, P::NotRun}}));
  EXPECT_EQ(m.cipher_line, "Negotiated SSH cipher: not reported yet");
  EXPECT_EQ(m.phases[0].title, "Connect, authenticate and validate endpoints/checkpoint");
  EXPECT_EQ(m.phases.back().title, "Complete");
}

TEST_F(ProgressView, SuccessTitlePayloadCipherAndStages) {
  TransferProgressSample s;
  s.phase = 9;
  s.counts = std::pair<std::uint64_t, std::uint64_t>{3, 0};
  s.payload_bytes = 2048;
  s.cipher_name = "aes256-gcm@openssh.com";
  s.note = "Remote helper has no AES hardware; selected ChaCha20-Poly1305.";
  page->progress = s;
  SshProgressViewModel m = model();
  EXPECT_EQ(m.bar_text, "Publish result and finalize transfer state \u00b7 100%") << "a total of 0 is whole";
  EXPECT_EQ(m.payload_line, "SSH payload: 2.0 KiB");
  EXPECT_EQ(m.cipher_line, "Negotiated SSH cipher: aes256-gcm@openssh.com");
  EXPECT_EQ(m.note, s.note);
  EXPECT_FALSE(m.timing) << "no worker: no timing block";
  page->transfer_succeeded = true;
  m = model(kLateEvening, ui::Language::Spanish);
  EXPECT_EQ(m.title, "Completado");
  EXPECT_EQ(m.bar_text, "Completado \u00b7 100%");
  // A missing count is not a count of 0, so it gets its own wording.
  page->progress->payload_bytes.reset();
  EXPECT_EQ(model().payload_line, "SSH payload bytes: unavailable");
  EXPECT_EQ(model(kLateEvening, ui::Language::Spanish).payload_line, "Bytes de carga SSH: no disponibles");

  const struct {
    std::uint8_t stage;
    const char* text;
  } stages[] = {{0, "Validating remote source…"}, {1, "Checking saved checkpoint/image…"}, {2, "Resuming transfer…"}};
  for (const auto& c : stages) {
    page->resume_stage = c.stage;
    EXPECT_EQ(model().resume_heading, c.text);
  }
  page->resume_stage.reset();
  EXPECT_FALSE(model().resume_heading);
}

TEST_F(ProgressView, WorkerLineOutsideTheTransferView) {
  page->transfer_view = false;
  page->progress.reset();
  // A transfer worker gets no line here, and the other kinds get one line naming their work, with
  // no phase table.
  const struct {
    SshWorkerKind kind;
    std::optional<std::string> line;
  } cases[] = {
      {SshWorkerKind::Connect, "Connecting and discovering disks…"},
      {SshWorkerKind::DiskRefresh, "Connecting and discovering disks…"},
      {SshWorkerKind::SavedState, "Loading saved transfers…"},
      {SshWorkerKind::Transfer, std::nullopt},
  };
  for (const auto& c : cases) {
    running(std::chrono::seconds(1));
    page->worker->kind = c.kind;
    const SshProgressViewModel m = model();
    EXPECT_EQ(m.worker_line, c.line);
    EXPECT_FALSE(m.phase_table);
  }
  page->worker.reset();
  EXPECT_FALSE(model().worker_line);
}

TEST_F(ProgressView, PhaseStartFallsBackToTheFirstSightingThenTheWorkerStart) {
  running(std::chrono::seconds(400));
  copying(GiB, 2 * GiB, std::chrono::seconds(0)).phase_began.reset();
  // The first sighting counts if its phase matches the sample's. Phase 7 seen 200 s ago gives
  // 00:03:20; a sighting of phase 6 says nothing about phase 7, so the worker's start 400 s ago is
  // used and gives 00:06:40.
  page->phase_started = std::make_pair(std::uint8_t{7}, now - std::chrono::seconds(200));
  EXPECT_EQ(model().elapsed_step, "00:03:20");
  page->phase_started = std::make_pair(std::uint8_t{6}, now - std::chrono::seconds(200));
  EXPECT_EQ(model().elapsed_step, "00:06:40");
  // Active time before this run counts in the total.
  page->worker->elapsed = std::chrono::hours(2);
  // Two hours from before plus this run's 400 s.
  EXPECT_EQ(model().total_active, "02:06:40");
}

}  // namespace
}  // namespace morva::ssh_page::test
