// labels: unit slow
// Every fault point an SSH image job passes, with and without the replacement
// of an existing image set: a child runs the job through the real runner and
// ends there; then each way forward the user is offered ends well. A saved
// transfer that can be resumed resumes to the image an uninterrupted run
// makes, leaving nothing else beside it; Discard of whatever saved transfer
// the crash left leaves the output folder exactly as it was before the job
// (or, once the image set was published, holding it) and no saved state.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "ssh_jobs/job_harness.hpp"
#include "support/crash_ways_rig.hpp"
#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "transfer/pending_transfers.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using crash_ways::FaultPoint;
using crash_ways::Snapshot;
using crash_ways::snapshot_of;
using crash_ways::snapshot_text;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr const char* kImage = "disk.img.zst";

// A job whose output folder may already hold an image set to replace.
struct Scene {
  JobHarness h;
  transfer::SshJobConfig config;
  Snapshot before;  // the output folder before the job
  std::optional<imaging::ReplacementPlan> plan;

  fs::path image() const { return h.out_ / kImage; }
};

// What every scene starts from, made once: the source disk and the image set
// an earlier job left at the output (for a replacement).
struct Materials {
  std::vector<std::uint8_t> disk;
  std::map<std::string, std::string> old_set;  // member name -> bytes
};

const Materials& materials() {
  static const Materials made = [] {
    Materials m;
    JobHarness h;
    const std::string first = morva::test::random_bytes(5 * kMiB, 30);
    h.disk_->bytes.assign(first.begin(), first.end());
    const JobRun run = h.run(h.image_config(imaging::ImageFormat::Zstandard, kImage));
    EXPECT_TRUE(transfer_outcome(run) && *transfer_outcome(run));
    for (auto& e : fs::directory_iterator(h.out_))
      m.old_set[e.path().filename().string()] = morva::test::read_file(e.path());
    m.disk = gpt_disk(h.dir_ / "source.raw", 12 * kMiB);
    return m;
  }();
  return made;
}

void scene_prepare(Scene& s, bool replacing) {
  const Materials& m = materials();
  if (replacing)
    for (const auto& [name, bytes] : m.old_set) morva::test::write_file(s.h.out_ / name, bytes);
  s.h.disk_->bytes = m.disk;
  s.config = s.h.image_config(imaging::ImageFormat::Zstandard, kImage);
  s.before = snapshot_of(s.h.out_);
  if (replacing) {
    auto consent = imaging::replacement_consent_capture(s.image());
    ASSERT_TRUE(consent) << consent.error().message();
    auto plan = imaging::replacement_directories_allocate(std::move(*consent));
    ASSERT_TRUE(plan) << plan.error().message();
    s.plan = *plan;
    std::get<transfer::ImageDestination>(s.config.destination).replacement_plan = *plan;
  }
}

std::vector<transfer::PendingTransfer> rows_of(const JobHarness& h) {
  auto rows = transfer::pending_transfers_list(h.exe_);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<transfer::PendingTransfer>{};
}

// The entries of the output folder other than the image set's members and,
// after a replacement, its one backup folder of the old set.
std::vector<std::string> strays(const Scene& s) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(s.h.out_)) {
    const std::string name = e.path().filename().string();
    bool member = false;
    for (std::string_view suffix : imaging::kImageSetMemberSuffixes)
      member = member || name == kImage + std::string(suffix);
    const bool backup = s.plan && e.path() == s.plan->backup_dir;
    if (!member && !backup) out.push_back(name);
  }
  return out;
}

// An uninterrupted run of each kind of job, made once: the image set it
// publishes and the fault points it passes.
struct Uninterrupted {
  Scene scene;
  std::vector<FaultPoint> points;
};

const Uninterrupted& uninterrupted(bool replacing) {
  static std::map<bool, std::unique_ptr<Uninterrupted>> made;
  auto& run = made[replacing];
  if (!run) {
    run = std::make_unique<Uninterrupted>();
    scene_prepare(run->scene, replacing);
    run->points = crash_ways::fault_points_of([&] {
      const JobRun job = run->scene.h.run(run->scene.config);
      EXPECT_TRUE(transfer_outcome(job) && *transfer_outcome(job));
    });
  }
  return *run;
}

void expect_the_uninterrupted_set(Scene& s) {
  expect_same_image_set(s.image(), uninterrupted(s.plan.has_value()).scene.image());
  if (s.plan) {
    // The old set is kept in the backup folder, as a finished replacement
    // keeps it.
    auto record = imaging::replacement_transaction_parse(s.plan->backup_dir / "transaction.txt");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->state, "COMMITTED");
    EXPECT_FALSE(fs::exists(s.plan->stage_dir));
    EXPECT_EQ(morva::test::read_file(s.plan->backup_dir / "old"), materials().old_set.at(kImage));
  }
}

using Case = std::tuple<bool, std::size_t>;

const std::vector<FaultPoint>& points_of(bool replacing) { return uninterrupted(replacing).points; }

// The fault points, recorded once per kind of job; cases past the end of the
// shorter list are skipped.
constexpr std::size_t kMaxPoints = 40;

class CrashWays : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    replacing_ = std::get<0>(GetParam());
    const auto& points = points_of(replacing_);
    if (std::get<1>(GetParam()) >= points.size()) GTEST_SKIP() << "no such fault point";
    point_ = points[std::get<1>(GetParam())];
    trace_.emplace(__FILE__, __LINE__, point_.label());
  }
  // The scene, crashed at the point.
  void crash(Scene& s) {
    scene_prepare(s, replacing_);
    const int status = crash_ways::run_until(point_, [&] { (void)s.h.run(s.config); });
    ASSERT_EQ(status, crash_ways::kCrashed) << "the job did not reach " << point_.label();
  }
  bool replacing_ = false;
  FaultPoint point_;
  std::optional<::testing::ScopedTrace> trace_;
};

TEST_P(CrashWays, ResumeEndsWithTheImageOfAnUninterruptedRun) {
  Scene s;
  ASSERT_NO_FATAL_FAILURE(crash(s));
  const auto rows = rows_of(s.h);
  ASSERT_LE(rows.size(), 1u);
  if (rows.empty() || !rows[0].usable()) GTEST_SKIP() << "nothing to resume: Discard is the way forward";
  const JobRun resumed = s.h.run(s.config, rows[0].name);
  ASSERT_TRUE(transfer_outcome(resumed));
  ASSERT_TRUE(*transfer_outcome(resumed)) << transfer_outcome(resumed)->error().message();
  EXPECT_TRUE(s.h.saved_ids().empty());
  EXPECT_EQ(strays(s), std::vector<std::string>{});
  expect_the_uninterrupted_set(s);
}

TEST_P(CrashWays, DiscardLeavesTheFolderAsBeforeOrThePublishedSet) {
  Scene s;
  ASSERT_NO_FATAL_FAILURE(crash(s));
  const auto rows = rows_of(s.h);
  ASSERT_LE(rows.size(), 1u);
  for (const auto& row : rows) {
    const Status discarded = ssh_job_discard(s.h.exe_, row.name);
    ASSERT_TRUE(discarded) << discarded.error().message();
  }
  EXPECT_TRUE(s.h.saved_ids().empty());
  // Once the set was published (renamed into place, or committed over the
  // old one) a discard keeps it; before, nothing of the job is left.
  const bool published = s.plan ? fs::exists(s.plan->backup_dir / "old") : fs::exists(s.image());
  if (published) {
    EXPECT_EQ(strays(s), std::vector<std::string>{});
    expect_the_uninterrupted_set(s);
  } else {
    const Snapshot after = snapshot_of(s.h.out_);
    EXPECT_EQ(after, s.before) << "before:\n" << snapshot_text(s.before) << "after:\n" << snapshot_text(after);
  }
}

// The points themselves, for the record of what the matrix covers.
TEST(CrashWaysPoints, EveryKindPassesItsFaultPoints) {
  for (const bool replacing : {false, true}) {
    const auto& points = points_of(replacing);
    EXPECT_LE(points.size(), kMaxPoints);
    std::string list;
    for (const auto& p : points) list += " " + p.label();
    std::printf("%s job, %zu points:%s\n", replacing ? "replacing" : "new", points.size(), list.c_str());
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const bool replacing : {false, true})
    for (std::size_t i = 0; i < kMaxPoints; ++i) out.emplace_back(replacing, i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Points, CrashWays, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(std::get<0>(info.param) ? "replacing_" : "new_") + std::to_string(std::get<1>(info.param));
});

}  // namespace
}  // namespace morva::ssh_jobs
