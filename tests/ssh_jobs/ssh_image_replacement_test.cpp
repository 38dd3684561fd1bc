// labels: unit
// SSH image jobs that replace an existing image set: the staged capture is
// committed over the old set; a record of another replacement refuses the
// job, one of this plan's commit stopped half-way is rolled back; a crash
// before the commit resumes to the same set, and a crash after the commit
// but before the saved state is deleted resumes as committed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "ssh_jobs/job_harness.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr int kCrashed = 77;

const char* g_point = nullptr;
int g_left = 0;
void crash_hook(const char* name) {
  if (g_point && std::string_view(name) == g_point && --g_left == 0) ::_exit(kCrashed);
}

// An image set at the output made by a first job, and a plan to replace it.
class ReplacingJob : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string first = morva::test::random_bytes(8 * kMiB, 30);
    h.disk_->bytes.assign(first.begin(), first.end());
    config = h.image_config(imaging::ImageFormat::Zstandard, "set.img.zst");
    const JobRun made = h.run(config);
    ASSERT_TRUE(transfer_outcome(made) && *transfer_outcome(made));
    const std::string second = morva::test::random_bytes(12 * kMiB, 31);
    h.disk_->bytes.assign(second.begin(), second.end());
    config.source.size_bytes = h.disk_->bytes.size();
    image = h.out_ / "set.img.zst";
    auto consent = imaging::replacement_consent_capture(image);
    ASSERT_TRUE(consent) << consent.error().message();
    auto plan = imaging::replacement_directories_allocate(std::move(*consent));
    ASSERT_TRUE(plan) << plan.error().message();
    std::get<transfer::ImageDestination>(config.destination).replacement_plan = *plan;
    this->plan = *plan;
  }
  std::string decoded() const { return morva::test::run_ok({"zstd", "-dc", image.string()}).value_or(""); }
  std::string expected() const { return std::string(h.disk_->bytes.begin(), h.disk_->bytes.end()); }
  int crash_at(const char* point, int occurrence, std::optional<std::string> resume = std::nullopt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_point = point;
      g_left = occurrence;
      imaging::fault_point_hook_set(crash_hook);
      const JobRun run = h.run(config, resume);
      ::_exit(transfer_outcome(run) && *transfer_outcome(run) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  JobHarness h;
  transfer::SshJobConfig config;
  fs::path image;
  imaging::ReplacementPlan plan;
};

TEST_F(ReplacingJob, TheStagedCaptureReplacesTheSet) {
  const JobRun run = h.run(config);
  ASSERT_TRUE(transfer_outcome(run));
  ASSERT_TRUE(*transfer_outcome(run)) << transfer_outcome(run)->error().message();
  EXPECT_TRUE(decoded() == expected());
  EXPECT_TRUE(h.saved_ids().empty());
}

TEST_F(ReplacingJob, TransactionRecordsOfAnotherReplacementRefuseTheJob) {
  struct Case {
    const char* state;
    fs::path image;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"COMMITTED", plan.consent.image, "image replacement is COMMITTED before this job ran: "},
      {"PREPARED", h.out_ / "another.img.zst", "replacement transaction record is invalid: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(imaging::replacement_transaction_write(plan.backup_dir, c.state, c.image));
    const JobRun run = h.run(config);
    ASSERT_TRUE(transfer_outcome(run));
    ASSERT_FALSE(*transfer_outcome(run));
    // The refusal names the record.
    EXPECT_TRUE(transfer_outcome(run)->error().message().starts_with(
        c.message + (plan.backup_dir / "transaction.txt").string()))
        << transfer_outcome(run)->error().message();
    EXPECT_EQ(transfer_outcome(run)->error().kind(), ErrorKind::InvalidInput);
    EXPECT_TRUE(h.saved_ids().empty());
  }
}

// A PREPARED record of this plan's own commit is rolled back (here there is
// nothing to undo), and the job runs.
TEST_F(ReplacingJob, APreparedRecordIsRolledBackAndTheJobRuns) {
  ASSERT_TRUE(imaging::replacement_transaction_write(plan.backup_dir, "PREPARED", plan.consent.image));
  const JobRun run = h.run(config);
  ASSERT_TRUE(transfer_outcome(run));
  ASSERT_TRUE(*transfer_outcome(run)) << transfer_outcome(run)->error().message();
  EXPECT_TRUE(decoded() == expected());
}

TEST_F(ReplacingJob, CrashDuringTheCaptureResumesToTheSameSet) {
  ASSERT_EQ(crash_at("resumable.journal_stored", 2), kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  const JobRun resumed = h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(resumed));
  ASSERT_TRUE(*transfer_outcome(resumed)) << transfer_outcome(resumed)->error().message();
  EXPECT_TRUE(decoded() == expected());
}

// The replacement was committed before the saved state was deleted: the
// resume finds it committed and only finishes the job.
TEST_F(ReplacingJob, CrashAfterTheCommitResumesAsCommitted) {
  ASSERT_EQ(crash_at("image_job.committed", 1), kCrashed);
  EXPECT_TRUE(decoded() == expected());
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  const JobRun resumed = h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(resumed));
  ASSERT_TRUE(*transfer_outcome(resumed)) << transfer_outcome(resumed)->error().message();
  EXPECT_TRUE(decoded() == expected());
  EXPECT_TRUE(h.saved_ids().empty());
  EXPECT_FALSE(fs::exists(plan.stage_dir));
}

}  // namespace
}  // namespace morva::ssh_jobs
