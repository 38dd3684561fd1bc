// labels: unit slow
// A local capture killed at each of its fault points, or from outside while
// its hidden output grows: the next job that starts in the same folder finds
// what the killed one left and removes it, so the folder then holds the new
// job's image set and, when the killed job had already published its own,
// that set, and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image_set_replace_plan.hpp"
#include "imaging/local_job.hpp"
#include "imaging/local_output_leftovers.hpp"
#include "imaging/local_job_run.hpp"
#include "support/crash_ways_rig.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using crash_ways::FaultPoint;

constexpr std::uint64_t kMiB = 1u << 20;

JobOutcome run_job(LocalJobRequest request) { return test::local_job_run(std::move(request)); }

void expect_written(const JobOutcome& outcome) {
  const auto* written = std::get_if<ImageWritten>(&outcome);
  EXPECT_TRUE(written) << std::get<JobFailed>(outcome).error.message();
}

// The names in a folder, hidden ones too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> set_names(const std::string& image) {
  return {image, image + ".meta.ini", image + ".seek"};
}

class LocalCaptureCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::canonical(scratch_.path()) / "images";
    fs::create_directory(folder_);
    source_ = scratch_ / "source.bin";
    morva::test::write_file(source_, morva::test::random_bytes(9 * kMiB + 100, 12));
  }
  FileImageRequest request(const std::string& name) const {
    return FileImageRequest{source_, folder_ / name, ImageFormat::Zstandard, kMiB};
  }
  morva::test::TempDir scratch_;
  fs::path folder_, source_;
};

TEST_F(LocalCaptureCrash, TheNextJobInTheFolderRemovesWhatAKilledOneLeft) {
  const std::vector<FaultPoint> points =
      crash_ways::fault_points_of([&] { expect_written(run_job(request("first.img.zst"))); });
  ASSERT_FALSE(points.empty());
  for (const FaultPoint& point : points) {
    SCOPED_TRACE(point.label());
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    ASSERT_EQ(crash_ways::run_until(point, [&] { (void)run_job(request("first.img.zst")); }), crash_ways::kCrashed);
    const bool first_published = fs::exists(folder_ / "first.img.zst");
    expect_written(run_job(request("second.img.zst")));
    std::vector<std::string> expected = set_names("second.img.zst");
    if (first_published) {
      for (const std::string& n : set_names("first.img.zst")) expected.push_back(n);
      EXPECT_EQ(morva::test::read_file(folder_ / "first.img.zst"), morva::test::read_file(folder_ / "second.img.zst"));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder_), expected);
  }
}

// Killed from outside while the hidden image grows, as a user ending the
// program would.
TEST_F(LocalCaptureCrash, AHiddenPartialOfACaptureKilledFromOutsideGoes) {
  morva::test::write_file(source_, morva::test::random_bytes(64 * kMiB, 13));
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)run_job(request("first.img.zst"));
    ::_exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    for (auto& e : fs::directory_iterator(folder_)) {
      std::error_code ec;
      const auto size = fs::file_size(e.path(), ec);
      seen = seen || (local_temporary_name_parse(e.path().filename().string()) && !ec && size >= kMiB);
    }
    if (!seen) ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!seen || !WIFSIGNALED(status)) GTEST_SKIP() << "the capture ended before it could be killed";
  ASSERT_EQ(names_in(folder_).size(), 1u) << "the hidden partial output";

  expect_written(run_job(request("second.img.zst")));
  EXPECT_EQ(names_in(folder_), set_names("second.img.zst"));
}

// A local replacement killed while it captures into its staging folder: the
// staging and backup folders go with the next job in the image's folder; the
// old set stays as it was.
TEST_F(LocalCaptureCrash, AKilledReplacementsStagingGoesWithTheNextJob) {
  const fs::path image = folder_ / "set.img.zst";
  morva::test::write_file(image, "old image");
  morva::test::write_file(image.string() + ".meta.ini", "old metadata");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The plan is made in the process that runs the job, as the window does.
    auto plan = replacement_directories_allocate(*replacement_consent_capture(image));
    if (!plan) ::_exit(2);
    crash_ways::crash_at({"capture.progress", 2});
    (void)run_job(FileImageReplacingRequest{source_, ImageFormat::Zstandard, kMiB, *plan});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), crash_ways::kCrashed);
  ASSERT_EQ(names_in(folder_).size(), 4u) << "the set and the plan's two folders";

  expect_written(run_job(request("other.img.zst")));
  std::vector<std::string> expected = set_names("other.img.zst");
  expected.push_back("set.img.zst");
  expected.push_back("set.img.zst.meta.ini");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder_), expected);
  EXPECT_EQ(morva::test::read_file(image), "old image");
}

// Only what name, owner and a finished process show as a leftover is touched.
TEST(LocalOutputLeftovers, OnlyOwnTemporariesOfEndedProcessesGo) {
  morva::test::TempDir dir;
  const fs::path f = dir.path();
  const std::string self = std::to_string(::getpid());
  // A process that has ended: a child reaped at once.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::vector<std::pair<std::string, bool>> entries = {
      {".out.img." + dead + ".0.incomplete", true},          // a killed capture's image
      {".out.img.meta.ini." + dead + ".3.incomplete", true},  // and a sidecar of it
      {".out.img." + self + ".1.incomplete", false},          // this process's own
      {".out.img.1.7.incomplete", false},                     // pid 1 runs
      {"out.img." + dead + ".0.incomplete", false},           // not hidden
      {".out.img." + dead + ".x.incomplete", false},          // no counter
      {".out.img." + dead + ".0.partial", false},             // another ending
      {".out.img.incomplete", false},
  };
  for (const auto& [name, _] : entries) morva::test::write_file(f / name, "x");
  ASSERT_TRUE(interrupted_local_outputs_remove(f));
  for (const auto& [name, goes] : entries) EXPECT_EQ(fs::exists(f / name), !goes) << name;

  // A published sidecar shares its file with the temporary: it goes with it
  // while its image never appeared, and stays beside a published image.
  morva::test::write_file(f / (".a.img.meta.ini." + dead + ".2.incomplete"), "meta a");
  fs::create_hard_link(f / (".a.img.meta.ini." + dead + ".2.incomplete"), f / "a.img.meta.ini");
  morva::test::write_file(f / (".b.img.meta.ini." + dead + ".2.incomplete"), "meta b");
  fs::create_hard_link(f / (".b.img.meta.ini." + dead + ".2.incomplete"), f / "b.img.meta.ini");
  morva::test::write_file(f / "b.img", "image b");
  morva::test::write_file(f / "c.img.meta.ini", "someone's own");
  morva::test::write_file(f / (".c.img.meta.ini." + dead + ".2.incomplete"), "meta c");
  ASSERT_TRUE(interrupted_local_outputs_remove(f));
  EXPECT_FALSE(fs::exists(f / "a.img.meta.ini"));
  EXPECT_TRUE(fs::exists(f / "b.img.meta.ini"));
  EXPECT_EQ(morva::test::read_file(f / "c.img.meta.ini"), "someone's own");
  for (const char* n : {"a", "b", "c"})
    EXPECT_FALSE(fs::exists(f / ("." + std::string(n) + ".img.meta.ini." + dead + ".2.incomplete")));
}

}  // namespace
}  // namespace morva::imaging
