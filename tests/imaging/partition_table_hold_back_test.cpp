// labels: unit root
// A restore or clone that ends early leaves the destination without a
// partition table: the table's sectors are written last. A finished job still
// writes every byte of the source.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string_view>

#include "support/disk_write_fixture.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/image_create.hpp"
#include "imaging/restore_to_disk.hpp"

namespace morva::imaging {
namespace {

using test::DiskSet;

// Judges a destination by how many partitions sgdisk lists on it after a job, taking 0 rows as no
// usable table. The first test stops jobs through StopAfter, whose sink watches write progress and
// whose check answers the job's stop question, then runs both jobs to the end on the same disks
// and compares them with the source. The second lets the destination's backing store run out of
// space. Disks are addressed by the order in which they joined the DiskSet, so the source is 0 in
// both tests.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kDiskBytes = 48 * kMiB;

// A source that cannot be opened gives an empty path; a failed capture still returns the path,
// with the expectation already marked as failed.
std::string zstd_image_of(const std::string& file, const std::filesystem::path& out) {
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  ImageJobContext ctx;
  auto report = partition_boundary_image_of_source(*source, 512, out, ImageFormat::Zstandard, kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return out.string();
}

// A row of sgdisk's partition list: spaces, then the number, the start and
// the end sector, each followed by spaces.
bool sgdisk_partition_row(std::string_view line) {
  std::size_t at = 0;
  auto skip_spaces = [&] {
    const std::size_t from = at;
    while (at < line.size() && line[at] == ' ') ++at;
    return at > from;
  };
  auto digits = [&] {
    const std::size_t from = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > from;
  };
  // Each step must consume at least one character and && stops at the first that does not, so "
  // 1   2048   43007   " passes, while a heading that starts with a letter fails at once. Text
  // after the last spaces is not looked at.
  return skip_spaces() && digits() && skip_spaces() && digits() && skip_spaces() && digits() && skip_spaces();
}

// The partitions sgdisk finds on a device: none means no usable table.
int sgdisk_partition_rows(const std::string& device) {
  auto r = test::run_child({"sgdisk", "-p", device});
  int rows = 0;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    if (sgdisk_partition_row(std::string_view(r.out).substr(at, end - at))) ++rows;
    // Steps over the newline. For a last line without one, end is the output's size, so at becomes
    // size + 1 and the loop ends.
    at = end + 1;
  }
  return rows;
}

// Stops the job once a write sample has reached `after` bytes.
struct StopAfter {
  // With 0 the first DiskWrite sample already stops the job.
  std::uint64_t after;
  // Never goes back to false, so each job needs a StopAfter of its own.
  bool stop = false;
  DiskJobStop check() {
    // This lambda and the sink's hold a pointer to the object, which must stay alive and in place
    // until the job returns.
    return [this] { return stop; };
  }
  DiskJobReport sink() {
    return [this](const JobSample& s) {
      if (s.phase == JobPhase::DiskWrite && s.done >= after) stop = true;
    };
  }
};

TEST(PartitionTableHoldBack, StoppedRestoreAndCloneLeaveNoTable) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("hold-src", kDiskBytes, false);
  set.add("hold-restore", kDiskBytes, true);
  set.add("hold-clone", kDiskBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  // The baseline: the source's two partitions are seen, so a later 0 on a destination is not just
  // a row format the parser misses.
  ASSERT_EQ(sgdisk_partition_rows(set.device(0)), 2);
  const std::string image = zstd_image_of(src, set.dir.path() / "hold.dd.zst");
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    // The partitions end at 41 MiB, so even the last stop, at 40 MiB, comes before the copy has
    // passed them.
    for (std::uint64_t after : {std::uint64_t{0}, 2 * kMiB, 12 * kMiB, 40 * kMiB}) {
      SCOPED_TRACE("stop after " + std::to_string(after));
      {
        auto d = set.local(1);
        ASSERT_TRUE(d);
        StopAfter stop{after};
        auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {true, true, true}, stop.check(), stop.sink());
        ASSERT_FALSE(r);
        // Ties the failure to the stop request; another error would also leave r false.
        EXPECT_NE(r.error().message().find("image operation cancelled"), std::string::npos) << r.error().message();
        EXPECT_EQ(sgdisk_partition_rows(set.device(1)), 0);
      }
      {
        auto s = set.local(0);
        auto d = set.local(2);
        ASSERT_TRUE(s && d);
        StopAfter stop{after};
        auto r = disk_clone(*s, *d, kMiB, {true, true}, stop.check(), stop.sink());
        ASSERT_FALSE(r);
        EXPECT_EQ(sgdisk_partition_rows(set.device(2)), 0);
      }
    }
    // Run to the end, the same disks hold the source's table and partitions.
    {
      auto d = set.local(1);
      ASSERT_TRUE(d);
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, true, true}, [] { return false; }, {});
      ASSERT_TRUE(r) << r.error().message();
      auto s = set.local(0);
      auto c = set.local(2);
      ASSERT_TRUE(s && c);
      auto cloned = disk_clone(*s, *c, kMiB, {false, true}, [] { return false; }, {});
      ASSERT_TRUE(cloned) << cloned.error().message();
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(sgdisk_partition_rows(set.device(1)), 2);
  EXPECT_EQ(sgdisk_partition_rows(set.device(2)), 2);
  const std::string whole = test::sha256_of_file(src);
  // The clone must equal the source file byte for byte. The restored disk is checked through its
  // table and file system instead, because the image holds a partition boundary capture and not
  // the whole disk.
  EXPECT_EQ(test::sha256_of_file(set.disks[2].backing), whole);
  test::expect_gpt_source_ext4_clean(set.disks[1].backing, 512);
}

// A destination whose backing store fills up fails at some block: the table
// it would have described was never written.
TEST(PartitionTableHoldBack, DestinationThatFailsMidCopyHasNoTable) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  test::TempDir tmpfs;
  ASSERT_EQ(::mount("tmpfs", tmpfs.path().c_str(), "tmpfs", 0, "size=12m"), 0);
  // Declared after the temporary directory and before the DiskSet, so destruction runs loop
  // devices first, then the unmount, then the directory. MNT_DETACH lets the unmount succeed even
  // if something still holds the mount.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{tmpfs.path().string()};
  DiskSet set;
  const std::string src = set.add("full-src", kDiskBytes, false);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  const std::string backing = (tmpfs.path() / "full.img").string();
  // The file claims 48 MiB on a 12 MiB tmpfs; blocks are taken only as they are written, so the
  // shortage shows up in the middle of the copy.
  test::make_sparse_file(backing, kDiskBytes);
  // Joins after set.attach() has run, so its loop device is attached by hand below. It becomes
  // disk 1.
  set.disks.push_back({backing, std::nullopt, "MV-holdfull-" + std::to_string(::getpid()), true});
  {
    auto l = test::LoopDevice::attach(backing);
    ASSERT_TRUE(l);
    set.disks[1].loop.emplace(std::move(*l));
  }
  // The image goes to the set's own directory, so it takes no space from the small tmpfs.
  const std::string image = zstd_image_of(src, set.dir.path() / "full.dd.zst");
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(1);
    ASSERT_TRUE(d);
    auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Skip, {false, false, true}, [] { return false; }, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(" bytes were written before failure: "), std::string::npos)
        << r.error().message();
    EXPECT_EQ(sgdisk_partition_rows(set.device(1)), 0);
  });
  set.disks[1].loop.reset();
  ASSERT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::imaging
