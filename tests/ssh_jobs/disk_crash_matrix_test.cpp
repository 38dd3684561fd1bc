// labels: root slow
// resource_lock: loop_devices
// Crash injection over a disk job with batch hashes onto a presented loop
// device: a child in its own mount namespace runs the job through the real
// runner and ends at one named fault point; the parent checks that the
// journal loads, another child resumes the job to the end, and the disk then
// holds the source up to the boundary.
#include <gtest/gtest.h>

#include "imaging/resumable_fault_point.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/fixtures.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using morva::test::DiskSet;
using morva::test::run_in_private_mounts;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr int kCrashed = 77;

const char* g_point = nullptr;
int g_left = 0;
void crash_hook(const char* name) {
  if (g_point && std::string_view(name) == g_point && --g_left == 0) ::_exit(kCrashed);
}

struct DiskPoint {
  const char* name;
  int occurrence;
};

const DiskPoint kDiskPoints[] = {
    {"disk.batch_written", 3},     {"disk.batch_flushed", 3}, {"journal.temporary_written", 4},
    {"disk.last_batch_stored", 1}, {"disk.gpt_finalized", 1}, {"disk.publishing_stored", 1},
};

transfer::SshJobConfig disk_job(const JobHarness& h, const disk::LocalDisk& d) {
  auto c = h.disk_config(d);
  c.repair_gpt = true;
  return c;
}

// Runs `body` with the destination disk in a child that sees `set` presented
// as real disks; the child's exit status.
template <typename Body>
int with_presented_disk(DiskSet& set, Body body) {
  return run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(0);
    ASSERT_TRUE(d);
    body(*d);
  });
}

// Runs the disk job in such a child until its `occurrence`-th pass of the
// fault point `point`, where the child ends with kCrashed; the child's exit
// status (another one when the job never got there).
int run_until(DiskSet& set, JobHarness& h, const char* point, int occurrence) {
  return with_presented_disk(set, [&](const disk::LocalDisk& d) {
    g_point = point;
    g_left = occurrence;
    imaging::fault_point_hook_set(crash_hook);
    (void)h.run(disk_job(h, d));
    ADD_FAILURE() << "the job did not reach " << point;
  });
}

class DiskCrashMatrix : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DiskCrashMatrix, DiskJobResumesToTheSourceBytes) {
  MORVA_REQUIRE_ROOT();
  const DiskPoint& point = kDiskPoints[GetParam()];
  DiskSet set;
  set.add("dst", 16 * kMiB, true);
  ASSERT_TRUE(set.attach());
  JobHarness h;
  const std::string content = morva::test::random_bytes(6 * kMiB + 4096, 40);
  h.disk_->bytes.assign(content.begin(), content.end());
  h.disk_->chunk = kMiB;

  const int crashed = run_until(set, h, point.name, point.occurrence);
  ASSERT_EQ(crashed, kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  auto journal = transfer::transfer_journal_load(h.state_root(), ids[0]);
  ASSERT_TRUE(journal) << journal.error().message();

  const int resumed = with_presented_disk(set, [&](const disk::LocalDisk& d) {
    const JobRun run = h.run(disk_job(h, d), ids[0]);
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().message();
    EXPECT_EQ(run.stages.size(), 3u);
    EXPECT_TRUE(morva::test::read_file(set.device(0)).substr(0, content.size()) == content);
  });
  EXPECT_EQ(resumed, 0);
  EXPECT_TRUE(h.saved_ids().empty());
}

INSTANTIATE_TEST_SUITE_P(Points, DiskCrashMatrix, ::testing::Range<std::size_t>(0, std::size(kDiskPoints)),
                         [](const auto& info) {
                           std::string n = kDiskPoints[info.param].name;
                           for (char& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

// A crash between the first journal and "job.json" of a disk job: resume
// refuses for want of "job.json"; removal deletes only the folder.
TEST(DiskCrashStates, CrashBeforeTheJobFile) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  set.add("dst", 16 * kMiB, true);
  ASSERT_TRUE(set.attach());
  JobHarness h;
  h.disk_->bytes.assign(4 * kMiB, 7);
  const int crashed = run_until(set, h, "runner.first_journal_stored", 1);
  ASSERT_EQ(crashed, kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(fs::exists(h.state_root() / ids[0] / "job.json"));
  EXPECT_TRUE(transfer::transfer_journal_load(h.state_root(), ids[0]));
  auto config = h.image_config(imaging::ImageFormat::Zstandard, "unused.img.zst");
  const JobRun resumed = h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(resumed));
  ASSERT_FALSE(*transfer_outcome(resumed));
  EXPECT_EQ(transfer_outcome(resumed)->error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(transfer::transfer_state_remove(h.exe_, ids[0]));
  EXPECT_TRUE(h.saved_ids().empty());
}

// The last committed batch changed on the source: the resume refuses before
// it writes anything.
TEST(DiskCrashStates, ChangedLastBatchRefusesTheResume) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  set.add("dst", 16 * kMiB, true);
  ASSERT_TRUE(set.attach());
  JobHarness h;
  const std::string content = morva::test::random_bytes(6 * kMiB, 41);
  h.disk_->bytes.assign(content.begin(), content.end());
  const int crashed = run_until(set, h, "disk.batch_written", 4);
  ASSERT_EQ(crashed, kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  const auto journal = *transfer::transfer_journal_load(h.state_root(), ids[0]);
  ASSERT_EQ(journal.committed_source_bytes, 3 * kMiB);
  const std::string before = morva::test::read_file(h.state_root() / ids[0] / "resume.json");
  h.disk_->bytes[3 * kMiB - 10] ^= 0x5a;
  const int refused = with_presented_disk(set, [&](const disk::LocalDisk& d) {
    const JobRun run = h.run(disk_job(h, d), ids[0]);
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(),
              "last committed disk batch no longer matches the remote source and destination");
  });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(morva::test::read_file(h.state_root() / ids[0] / "resume.json"), before);
}

}  // namespace
}  // namespace morva::ssh_jobs
