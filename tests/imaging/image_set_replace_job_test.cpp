// labels: unit
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/local_job.hpp"
#include "imaging/local_job_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

// Runs whole jobs that image a file over an existing image set, then checks the outcome value and
// what is left on disk after success, cancellation, a missing source and a refused cleanup. The
// fixture writes an old set and a source file and allocates a plan, which creates the staging and
// backup folders before the job starts. request() copies that plan into the job, so plan_ still
// names the folders the job worked in once it has returned.
JobOutcome run_job(LocalJobRequest request, LocalJobHandles handles) {
  return test::local_job_run(std::move(request), std::move(handles));
}

class ReplacingJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because consent paths that run through a link are rejected, and the temporary
    // directory may lie behind one.
    image_ = fs::canonical(dir_.path()) / "disk.img.zst";
    test::write_file(image_, "old image");
    test::write_file(image_.string() + ".meta.ini", "old metadata");
    source_bytes_ = test::random_bytes(3 << 20, 7);
    test::write_file(dir_ / "source.bin", source_bytes_);
    auto plan = replacement_directories_allocate(*replacement_consent_capture(image_));
    ASSERT_TRUE(plan) << plan.error().message();
    plan_ = std::make_shared<const ReplacementPlan>(*plan);
  }
  FileImageReplacingRequest request() const {
    return FileImageReplacingRequest{dir_ / "source.bin", ImageFormat::Zstandard, 1 << 20, *plan_};
  }
  test::TempDir dir_;
  fs::path image_;
  std::string source_bytes_;
  std::shared_ptr<const ReplacementPlan> plan_;
};

TEST_F(ReplacingJobTest, WritesIntoStagingAndCommitsOverTheOldSet) {
  LocalJobHandles handles;
  // The job gets a copy of the handles; this pointer leads to the same progress state, so the
  // history can be read after the job ends.
  auto progress = handles.progress;
  JobOutcome outcome = run_job(request(), handles);
  auto* written = std::get_if<ImageWritten>(&outcome);
  // The streamed std::get runs only when the assertion fails, so it cannot throw on the success
  // path.
  ASSERT_TRUE(written) << std::get<JobFailed>(outcome).error.message();
  EXPECT_FALSE(fs::exists(plan_->stage_dir));
  // Backed-up members are named old plus their suffix, so disk.img.zst.meta.ini becomes
  // old.meta.ini.
  EXPECT_EQ(test::read_file(plan_->backup_dir / "old"), "old image");
  EXPECT_EQ(test::read_file(plan_->backup_dir / "old.meta.ini"), "old metadata");
  // SetUp writes no .seek file, so this one must come from the new set.
  EXPECT_TRUE(fs::exists(image_.string() + ".seek"));
  if (test::have_program("zstd")) {
    auto decoded = test::run_ok({"zstd", "-dc", image_.string()});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, source_bytes_);
  }
  auto record = replacement_transaction_parse(plan_->backup_dir / "transaction.txt");
  // Two layers are checked: parsing succeeded, and it found a record.
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->state, "COMMITTED");
  auto s = *job_progress_snapshot(*progress);
  std::vector<JobPhase> phases;
  for (const auto& [sample, elapsed] : s.history) phases.push_back(sample.phase);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), JobPhase::CommitReplacement);
  EXPECT_EQ(s.history.back().first, (JobSample{std::nullopt, 1, 1, true, JobPhase::CommitReplacement}));
}

TEST_F(ReplacingJobTest, CancelledOrFailedJobRemovesItsStaging) {
  {
    LocalJobHandles handles;
    *handles.cancel = true;
    JobOutcome outcome = run_job(request(), handles);
    auto* failed = std::get_if<JobFailed>(&outcome);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(is_operation_cancelled(failed->error));
    EXPECT_FALSE(fs::exists(plan_->stage_dir));
    EXPECT_FALSE(fs::exists(plan_->backup_dir));
  }
  // The cancelled run removed both folders, so a second plan is allocated before the next job.
  SetUp();
  fs::remove(dir_ / "source.bin");
  LocalJobHandles handles;
  JobOutcome outcome = run_job(request(), handles);
  auto* failed = std::get_if<JobFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(plan_->stage_dir));
  EXPECT_EQ(test::read_file(image_), "old image");
}

TEST_F(ReplacingJobTest, FailedCleanupIsNamedAfterTheJobError) {
  // A staging folder whose marker was made anew is not the plan's: the
  // cleanup refuses; the job's error comes first.
  fs::remove(dir_ / "source.bin");
  const fs::path marker = plan_->stage_dir / ".morva-identity";
  const std::string content = test::read_file(marker);
  fs::remove(marker);
  test::write_file(marker, content);
  LocalJobHandles handles;
  JobOutcome outcome = run_job(request(), handles);
  auto* failed = std::get_if<JobFailed>(&outcome);
  ASSERT_TRUE(failed);
  // The missing source alone gives NotFound, as the test above shows; joined with a cleanup
  // failure the kind becomes Other.
  EXPECT_EQ(failed->error.kind(), ErrorKind::Other);
  EXPECT_NE(failed->error.message().find("; replacement staging cleanup failed: staging directory identity changed"),
            std::string::npos)
      << failed->error.message();
  EXPECT_TRUE(fs::exists(plan_->stage_dir));
}

}  // namespace
}  // namespace morva::imaging
