// labels: root slow
// resource_lock: loop_devices
// Discard after a disk job was killed at each fault point it passes, the
// first checkpoint and the job file among them, onto a presented loop device:
// whatever saved transfer the crash left is discarded and no saved state
// stays; the data already written to the disk remains, as a discard says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "ssh_jobs/job_harness.hpp"
#include "support/crash_ways_rig.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/fixtures.hpp"
#include "transfer/pending_transfers.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using crash_ways::FaultPoint;
using morva::test::DiskSet;
using morva::test::run_in_private_mounts;

constexpr std::uint64_t kMiB = 1u << 20;

TEST(DiskCrashDiscard, EveryPointLeavesASavedTransferThatDiscards) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  set.add("dst", 16 * kMiB, true);
  ASSERT_TRUE(set.attach());
  const std::string content = morva::test::random_bytes(3 * kMiB + 4096, 42);

  // The points of one uninterrupted run.
  std::vector<FaultPoint> points;
  {
    JobHarness h;
    h.disk_->bytes.assign(content.begin(), content.end());
    h.disk_->chunk = kMiB;
    const int status = run_in_private_mounts([&] {
      ASSERT_TRUE(set.present());
      auto d = set.local(0);
      ASSERT_TRUE(d);
      points = crash_ways::fault_points_of([&] {
        const JobRun run = h.run(h.disk_config(*d));
        ASSERT_TRUE(transfer_outcome(run) && *transfer_outcome(run));
      });
      // The child reports the points through a file of the harness.
      std::string list;
      for (const auto& p : points) list += p.name + " " + std::to_string(p.occurrence) + "\n";
      morva::test::write_file(h.dir_ / "points", list);
    });
    ASSERT_EQ(status, 0);
    std::istringstream in(morva::test::read_file(h.dir_ / "points"));
    std::string name;
    int occurrence = 0;
    while (in >> name >> occurrence) points.push_back({name, occurrence});
  }
  ASSERT_FALSE(points.empty());
  std::string list;
  for (const auto& p : points) list += " " + p.label();
  std::printf("disk job, %zu points:%s\n", points.size(), list.c_str());
  EXPECT_TRUE(std::any_of(points.begin(), points.end(),
                          [](const FaultPoint& p) { return p.name == "runner.first_journal_stored"; }));

  for (const FaultPoint& point : points) {
    SCOPED_TRACE(point.label());
    JobHarness h;
    h.disk_->bytes.assign(content.begin(), content.end());
    h.disk_->chunk = kMiB;
    const int crashed = run_in_private_mounts([&] {
      ASSERT_TRUE(set.present());
      auto d = set.local(0);
      ASSERT_TRUE(d);
      crash_ways::crash_at(point);
      (void)h.run(h.disk_config(*d));
      ADD_FAILURE() << "the job did not reach " << point.label();
    });
    ASSERT_EQ(crashed, crash_ways::kCrashed);
    auto rows = transfer::pending_transfers_list(h.exe_);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_LE(rows->size(), 1u);
    for (const auto& row : *rows) {
      if (point.name == "runner.first_journal_stored") {
        EXPECT_EQ(row.problem, std::string(transfer::kNoJobFileProblem));
      }
      const Status discarded = ssh_job_discard(h.exe_, row.name);
      EXPECT_TRUE(discarded) << discarded.error().message();
    }
    EXPECT_TRUE(h.saved_ids().empty());
  }
}

}  // namespace
}  // namespace morva::ssh_jobs
