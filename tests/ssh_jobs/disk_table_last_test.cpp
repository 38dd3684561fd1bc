// labels: root slow
// resource_lock: loop_devices
// A remote-to-disk copy stopped anywhere before its end leaves no partition
// table: a GPT disk (made by sgdisk) is copied through the real runner onto a
// presented loop device that held another GPT; a child ends at one named
// fault point; the destination's first sectors then hold no valid MBR or GPT
// (the project's readers and sgdisk agree, the old backup GPT is gone too).
// The resumed job ends byte-identical to an uninterrupted copy.
#include <gtest/gtest.h>

#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/fixtures.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using morva::test::DiskSet;
using morva::test::run_in_private_mounts;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kDiskBytes = 16 * kMiB;
constexpr int kCrashed = 77;

const char* g_point = nullptr;
int g_left = 0;
void crash_hook(const char* name) {
  if (g_point && std::string_view(name) == g_point && --g_left == 0) ::_exit(kCrashed);
}

// What the destination holds once the job ended at the point.
enum class Left { Untouched, NoTable, Table };

struct TablePoint {
  const char* name;
  int occurrence;
  Left left;
};

const TablePoint kTablePoints[] = {
    {"runner.first_journal_stored", 1, Left::Untouched},
    {"disk.batch_written", 1, Left::NoTable},
    {"disk.batch_flushed", 1, Left::NoTable},
    {"journal.temporary_written", 3, Left::NoTable},
    {"disk.batch_written", 6, Left::NoTable},
    {"disk.last_batch_stored", 1, Left::NoTable},
    {"disk.table_written", 1, Left::Table},
    {"disk.gpt_finalized", 1, Left::Table},
    {"disk.publishing_stored", 1, Left::Table},
};

transfer::SshJobConfig disk_config(const JobHarness& h, const disk::LocalDisk& d) {
  auto c = h.image_config(imaging::ImageFormat::Raw, "unused.img");
  c.destination = transfer::DiskDestination{transfer::LocalDiskSelection{
      d.path, d.size_bytes, d.logical_sector_bytes.value_or(0), d.model, d.serial.value_or(""),
      d.connection ? std::optional(d.connection->bus) : std::nullopt}};
  c.repair_gpt = true;
  return c;
}

// The partitions `sgdisk -p` lists: the lines under its table heading.
int sgdisk_rows(const std::string& device) {
  const auto r = morva::test::run_child({"sgdisk", "-p", device});
  const std::size_t heading = r.out.find("Number  Start (sector)");
  if (heading == std::string::npos) return 0;
  int rows = 0;
  std::size_t at = r.out.find('\n', heading);
  while (at != std::string::npos && at + 1 < r.out.size()) {
    const std::size_t end = r.out.find('\n', at + 1);
    const std::string line = r.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (line.find_first_not_of(' ') != std::string::npos) ++rows;
    at = end;
  }
  return rows;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// No valid MBR in LBA 0 and no valid GPT header in LBA 1 (the disk readers'
// checks), and sgdisk finds no partition, in the backup GPT either.
void expect_no_partition_table(const std::string& device) {
  EXPECT_FALSE(disk::mbr_signature_valid(bytes_of(morva::test::pread_file(device, 0, 512))));
  EXPECT_FALSE(disk::gpt_header_check(bytes_of(morva::test::pread_file(device, 512, 512))));
  EXPECT_EQ(sgdisk_rows(device), 0);
}

// Runs the disk job onto disk `i` of the set in a child of its own, ending it
// at the `occurrence`th pass of the fault point `point` (none: to its end, or
// resuming the saved transfer `resume_id`); the child's exit status.
int job_child(DiskSet& set, std::size_t i, JobHarness& h, const char* point = nullptr, int occurrence = 0,
              const std::optional<std::string>& resume_id = std::nullopt) {
  return run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(i);
    ASSERT_TRUE(d);
    g_point = point;
    g_left = occurrence;
    if (point) imaging::fault_point_hook_set(crash_hook);
    const JobRun run = h.run(disk_config(h, *d), resume_id);
    if (point) ADD_FAILURE() << "the job did not reach " << point;
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().message();
  });
}

// Resumes the one saved transfer onto disk `i` to its end.
void resumed_to_the_end(DiskSet& set, std::size_t i, JobHarness& h) {
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(job_child(set, i, h, nullptr, 0, ids[0]), 0);
  EXPECT_TRUE(h.saved_ids().empty());
}

class DiskTableLast : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DiskTableLast, NoTableBeforeTheEndAndTheResumeEndsAsAnUnbrokenCopy) {
  MORVA_REQUIRE_ROOT();
  if (!morva::test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  const TablePoint& point = kTablePoints[GetParam()];
  DiskSet set;
  // Both destinations hold another disk's GPT (one partition over most of it).
  for (const char* name : {"dst", "ref"}) {
    const std::string backing = set.add(name, kDiskBytes, true);
    ASSERT_TRUE(morva::test::run_ok({"sgdisk", "-o", "-n", "1:2048:+14M", backing}));
  }
  ASSERT_TRUE(set.attach());
  ASSERT_EQ(sgdisk_rows(set.device(0)), 1);
  const std::string before = morva::test::sha256_of_file(set.device(0));
  JobHarness h;
  h.disk_->bytes = gpt_disk(h.dir_.path() / "source.img", 12 * kMiB);

  // The uninterrupted copy the resumed one must equal.
  ASSERT_EQ(job_child(set, 1, h), 0);
  EXPECT_EQ(sgdisk_rows(set.device(1)), 2);

  ASSERT_EQ(job_child(set, 0, h, point.name, point.occurrence), kCrashed);
  switch (point.left) {
    case Left::Untouched:
      // Nothing was written yet (and without "job.json" there is nothing to resume).
      EXPECT_EQ(morva::test::sha256_of_file(set.device(0)), before);
      return;
    case Left::NoTable: expect_no_partition_table(set.device(0)); break;
    case Left::Table: EXPECT_EQ(sgdisk_rows(set.device(0)), 2); break;
  }
  ASSERT_NO_FATAL_FAILURE(resumed_to_the_end(set, 0, h));
  EXPECT_EQ(morva::test::sha256_of_file(set.device(0)), morva::test::sha256_of_file(set.device(1)));
  const auto verify = morva::test::run_child({"sgdisk", "-v", set.device(0)});
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Points, DiskTableLast, ::testing::Range<std::size_t>(0, std::size(kTablePoints)),
                         [](const auto& info) {
                           std::string n = kTablePoints[info.param].name;
                           for (char& c : n)
                             if (c == '.') c = '_';
                           return n + "_" + std::to_string(kTablePoints[info.param].occurrence);
                         });

// An MBR source: its sector 0 is what is held back; a stopped copy leaves a
// destination without a valid MBR, the resumed one ends with the source's.
TEST(DiskTableLastMbr, AStoppedCopyOfAnMbrDiskHasNoMbr) {
  MORVA_REQUIRE_ROOT();
  if (!morva::test::have_program("sfdisk")) GTEST_SKIP() << "no sfdisk";
  DiskSet set;
  set.add("dst", kDiskBytes, true);
  ASSERT_TRUE(set.attach());
  JobHarness h;
  const fs::path source = h.dir_.path() / "mbr.img";
  morva::test::write_file(source, morva::test::random_bytes(8 * kMiB, 9));
  ASSERT_TRUE(morva::test::run_ok({"sfdisk", "-q", source.string()}, "label: dos\n2048,8192,83\n10240,4096,83\n"));
  const std::string bytes = morva::test::read_file(source);
  h.disk_->bytes.assign(bytes.begin(), bytes.end());

  ASSERT_EQ(job_child(set, 0, h, "disk.batch_flushed", 3), kCrashed);
  EXPECT_FALSE(disk::mbr_signature_valid(bytes_of(morva::test::pread_file(set.device(0), 0, 512))));
  // Past the held sector the first batches are the source's.
  EXPECT_TRUE(morva::test::pread_file(set.device(0), 512, 3 * kMiB - 512) == bytes.substr(512, 3 * kMiB - 512));
  ASSERT_NO_FATAL_FAILURE(resumed_to_the_end(set, 0, h));
  const std::uint64_t boundary = 14336ull * 512;  // the end of the last partition
  EXPECT_TRUE(morva::test::pread_file(set.device(0), 0, boundary) == bytes.substr(0, boundary));
}

}  // namespace
}  // namespace morva::ssh_jobs
