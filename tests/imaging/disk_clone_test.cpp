// labels: unit root
// Disk clone between loop devices presented as SATA disks.
#include "imaging/disk_clone.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/cancellation.hpp"
#include "support/disk_write_fixture.hpp"

namespace morva::imaging {
namespace {

using test::DiskSet;

constexpr std::uint64_t kMiB = 1ull << 20;

// The phases in the order they were reported, consecutive samples of one
// phase folded into one entry.
struct PhaseLog {
  std::vector<JobSample> samples;
  // The callback keeps a pointer to this log, so the log must stay in place until the job has made
  // its last report.
  DiskJobReport sink() {
    return [this](const JobSample& s) { samples.push_back(s); };
  }
  // A finished sample closes its entry, so a phase that finishes and then starts again is listed
  // twice: samples 9, 9 finished, 9 give {9, 9}.
  std::vector<int> sequence() const {
    std::vector<int> out;
    bool last_finished = false;
    for (const auto& s : samples) {
      if (out.empty() || out.back() != static_cast<int>(s.phase) || last_finished) out.push_back(int(s.phase));
      last_finished = s.finished;
    }
    return out;
  }
};

TEST(DiskClone, FourKGptOntoSmallerDiskWithRepairAndReadBack) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk") || !test::have_program("e2fsck")) GTEST_SKIP() << "no sgdisk or e2fsck";
  DiskSet set;
  const std::string src = set.add("src", 64 * kMiB, false, 4096);
  const std::string dst = set.add("dst", 48 * kMiB, true, 4096);
  ASSERT_TRUE(test::make_gpt_source(src, 4096));
  // Random content across the destination means that any range the clone fails to write shows up
  // in the comparisons below.
  test::pwrite_file(dst, 0, test::random_bytes(48 * kMiB, 9));
  ASSERT_TRUE(set.attach());
  const std::string source_before = test::sha256_of_file(src);
  // A failed ASSERT in the lambda returns only from the lambda, which is why the status is checked
  // before the backing files are examined.
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto s = set.local(0), d = set.local(1);
    ASSERT_TRUE(s && d);
    PhaseLog log;
    // The two flags ask for GPT repair and for read-back, in that order. The 48 MiB destination is
    // smaller than the 64 MiB source, but only the 41 MiB up to the boundary have to fit.
    auto report = disk_clone(*s, *d, 4 * kMiB, {true, true}, [] { return false; }, log.sink());
    ASSERT_TRUE(report) << report.error().message();
    // The boundary: the end of partition 2 (41 MiB).
    const std::uint64_t boundary = 41 * kMiB;
    EXPECT_EQ(report->source_bytes, boundary);
    ASSERT_TRUE(report->boundary_summary);
    EXPECT_EQ(report->boundary_summary->copy_bytes, boundary);
    EXPECT_EQ(report->boundary_summary->kind, disk::BoundaryKind::GptBoundary);
    EXPECT_TRUE(report->gpt_repaired);
    EXPECT_TRUE(report->complete);
    EXPECT_FALSE(report->image_digest_verified);
    EXPECT_FALSE(report->verification_skipped);
    // The digest is that of the source's first 41 MiB, so it describes the copied bytes and not
    // the table sectors the repair changes. The read-back digest must describe the same bytes to
    // be equal.
    EXPECT_EQ(report->written_sha256, test::sha256_of_file(src, boundary));
    EXPECT_EQ(report->readback_sha256, report->written_sha256);
    // Copy + backup array (4 sectors of 4 KiB) + backup header + primary + MBR.
    EXPECT_EQ(report->written_bytes, boundary + 4 * 4096 + 3 * 4096);
    EXPECT_EQ(log.sequence(), (std::vector<int>{9, 12, 9, 13, 10, 12, 14}));
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::sha256_of_file(src), source_before);
  // Equal apart from the protective MBR and primary header the repair rewrote.
  EXPECT_EQ(test::pread_file(dst, 2 * 4096, 41 * kMiB - 2 * 4096), test::pread_file(src, 2 * 4096, 41 * kMiB - 2 * 4096));
  auto verdict = test::run_child({"sgdisk", "-v", set.device(1)});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out << verdict.err;
  auto src_table = test::run_child({"sgdisk", "-p", set.device(0)});
  auto dst_table = test::run_child({"sgdisk", "-p", set.device(1)});
  // The text before the partition list describes the disk itself, which differs in size between
  // the two, so only the list is compared.
  auto partitions = [](const std::string& text) { return text.substr(text.find("Number")); };
  EXPECT_EQ(partitions(dst_table.out), partitions(src_table.out));
  test::expect_gpt_source_ext4_clean(dst, 4096);
}

TEST(DiskClone, RefusalsBeforeAnyWrite) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("src", 64 * kMiB, false);
  set.add("small", 40 * kMiB, true);
  set.add("k4", 64 * kMiB, true, 4096);
  // Disk 3 shares disk 0's backing file, giving one device under two identities. The order of
  // these calls sets the indexes used below: src 0, small 1, k4 2, alias 3, big 4.
  set.add_alias(0, "alias", true);
  set.add("big", 80 * kMiB, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  // Disk 3 is left out because writing to it would overwrite the source's partition table through
  // the shared backing file.
  for (std::size_t i : {1u, 2u, 4u}) test::pwrite_file(set.disks[i].backing, 0, test::random_bytes(4 * kMiB, i));
  ASSERT_TRUE(set.attach());
  std::vector<std::string> before;
  for (auto& d : set.disks) before.push_back(test::sha256_of_file(d.backing));
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto source = set.local(0);
    ASSERT_TRUE(source);
    struct Case {
      const char* name;
      std::size_t source, destination;
      bool repair_gpt;
      const char* message;
    };
    // Each case names its disks by index. The sector size case pairs 512-byte with 4096-byte
    // sectors at equal capacity, so size cannot be the reason for the refusal. The last case uses
    // disk 4 for both ends.
    const Case cases[] = {
        {"too small", 0, 1, false, "destination cannot fit the selected partition boundary"},
        {"sector sizes", 0, 2, true,
         "source and destination logical sector sizes differ; GPT layout compatibility cannot be proven"},
        {"one backing file", 0, 3, true, "source and destination identify the same device"},
        {"same disk", 4, 4, true, "source and destination have the same endpoint or a missing hardware identity"},
    };
    for (const auto& c : cases) {
      auto s = set.local(c.source), d = set.local(c.destination);
      ASSERT_TRUE(s && d) << c.name;
      bool wrote = false;
      // The report callback notes any sample of the write phase, so a refusal that came only after
      // writing began would be seen here as well as in the hashes.
      auto r = disk_clone(*s, *d, kMiB, {c.repair_gpt, true}, [] { return false; },
                          [&](const JobSample& sample) { wrote = wrote || sample.phase == JobPhase::DiskWrite; });
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.name;
      // All four refusals have the same error kind, so only this check tells a destination that is
      // too small from the others.
      EXPECT_EQ(disk::is_destination_too_small(r.error()), std::string_view(c.name) == "too small") << c.name;
      EXPECT_FALSE(wrote) << c.name;
    }
    // A source with a blank serial: refused before anything is opened.
    auto d = set.local(4);
    ASSERT_TRUE(d);
    // Two spaces count as a missing identity, just as an empty serial would. The change affects
    // only this copy, since each case above fetched its own.
    source->serial = "  ";
    auto r = disk_clone(*source, *d, kMiB, {}, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source and destination have the same endpoint or a missing hardware identity");
  });
  ASSERT_EQ(status, 0);
  // Hashes taken outside the lambda show that no refusal changed any backing file, source and
  // alias included.
  for (std::size_t i = 0; i < set.disks.size(); ++i)
    EXPECT_EQ(test::sha256_of_file(set.disks[i].backing), before[i]) << set.disks[i].serial;
}

TEST(DiskClone, CancellationBeforeAndAfterTheFirstWrite) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const std::string src = set.add("src", 16 * kMiB, false);
  const std::string dst = set.add("dst", 16 * kMiB, true);
  test::pwrite_file(src, 0, test::random_bytes(16 * kMiB, 3));
  ASSERT_TRUE(set.attach());
  const std::string dst_before = test::sha256_of_file(dst);
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto s = set.local(0), d = set.local(1);
    ASSERT_TRUE(s && d);
    // Stopped before the first block: the plain cancellation.
    auto early = disk_clone(*s, *d, kMiB, {false, false}, [] { return true; }, {});
    ASSERT_FALSE(early);
    EXPECT_TRUE(is_operation_cancelled(early.error()));
    EXPECT_EQ(early.error().kind(), ErrorKind::Interrupted);
    // Stopped after three blocks were written: a destination-incomplete text.
    std::atomic<bool> stop{false};
    auto late = disk_clone(*s, *d, kMiB, {false, false}, [&] { return stop.load(); }, [&](const JobSample& sample) {
      // With 1 MiB blocks the flag is set once three are done, and the copy must stop before the
      // fourth: 3 x 1048576 is the 3145728 in the message.
      if (sample.phase == JobPhase::DiskWrite && sample.done >= 3 * kMiB) stop = true;
    });
    ASSERT_FALSE(late);
    // The kind stays Interrupted, but the error no longer counts as a plain cancellation, so a
    // caller can tell a destination left half written from an untouched one.
    EXPECT_FALSE(is_operation_cancelled(late.error()));
    EXPECT_EQ(late.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(late.error().message(),
              "destination is incomplete; 3145728 bytes were written before failure: image operation cancelled");
  });
  ASSERT_EQ(status, 0);
  EXPECT_NE(test::sha256_of_file(dst), dst_before);
  // The copied blocks are there, but the partition-table sector is held back
  // until the end: a stopped copy leaves it zeroed.
  EXPECT_TRUE(test::pread_file(dst, 512, 3 * kMiB - 512) == test::pread_file(src, 512, 3 * kMiB - 512));
  EXPECT_TRUE(test::pread_file(dst, 0, 512) == std::string(512, '\0'));
}

TEST(DiskClone, WholeDiskWithoutTableIsCopiedAndVerified) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const std::string src = set.add("src", 24 * kMiB, false);
  const std::string dst = set.add("dst", 24 * kMiB, true);
  test::pwrite_file(src, 0, test::random_bytes(24 * kMiB, 4));
  ASSERT_TRUE(set.attach());
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto s = set.local(0), d = set.local(1);
    ASSERT_TRUE(s && d);
    PhaseLog log;
    // The empty stop function means the copy is never cancelled. Repair is requested, but random
    // data holds no GPT, so the report must say that none was made.
    auto report = disk_clone(*s, *d, 2 * kMiB, {true, false}, {}, log.sink());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->source_bytes, 24 * kMiB);
    EXPECT_EQ(report->boundary_summary->kind, disk::BoundaryKind::FullCapacity);
    // With read-back switched off there is no second digest, and the report has to say that
    // verification was skipped.
    EXPECT_FALSE(report->readback_sha256);
    EXPECT_TRUE(report->verification_skipped);
    EXPECT_FALSE(report->gpt_repaired);
    EXPECT_EQ(log.sequence(), (std::vector<int>{9, 12, 9, 10, 12, 14}));
  });
  ASSERT_EQ(status, 0);
  // cmp succeeds only if both files have the same length and content, so this covers the whole
  // capacity, including the first sector that is written last.
  EXPECT_EQ(test::run_child({"cmp", src, dst}).exit_code, 0);
}

}  // namespace
}  // namespace morva::imaging
