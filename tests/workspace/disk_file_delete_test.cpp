// labels: unit root
// Deleting a file on an ext4 partition of a local disk (loop devices presented
// as offline SATA disks), proved by e2fsck, debugfs and a kernel mount; the
// refusals, each of which leaves the disk's bytes as they were; and the
// locked reader through which the disk's partitions are listed.
#include "workspace/disk_file_delete.hpp"

#include <gtest/gtest.h>

#include <random>

#include "workspace/disk_edit_fixture.hpp"
#include "workspace/disk_ext4_edit.hpp"
#include "workspace/disk_partition_device.hpp"
#include "workspace/ext4_placement_fixture.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::DiskSet;
using test::kDiskPartitionOffset;

constexpr unsigned long long kMiB = 1ull << 20;

// The confirmation carries the disk's stable identity rather than the whole disk record, together
// with the same number and path. It matches by construction; the refusal cases then change one of
// its fields.
DiskFileDeleteRequest delete_request(const disk::LocalDisk& disk, const std::string& path, std::uint32_t number = 1) {
  return DiskFileDeleteRequest{disk, number, path, {disk_stable_identity(disk), number, path}};
}

// A number debugfs prints after `label`.
unsigned long long debugfs_number(const std::string& file, const std::string& command, const std::string& label) {
  // Takes the first occurrence of the label. stoull skips the blanks after it and stops at the
  // first character that is not a digit. A missing label is recorded as a failure and yields 0;
  // ASSERT can't be used here because the function returns a value.
  const std::string out = test::debugfs(file, command, kDiskPartitionOffset);
  const std::size_t at = out.find(label);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + label.size()));
}

// Deletes a file with blocks of its own and then one name of a hard-linked file, and checks the
// free block count to tell the two effects apart.
TEST(DiskFileDelete, RemovesOneRegularFileAndItsBlocks) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const unsigned long long fs_bytes = 30 * kMiB;
  const std::string file = test::ext4_disk_add(set, "delete", 512, 40 * kMiB, fs_bytes);
  const unsigned long long free_before = debugfs_number(file, "stats", "Free blocks:");
  // debugfs gives Blockcount in units of 512 bytes, while the free count is in filesystem blocks
  // of 4096. The 70,000 bytes of hello.txt need 18 blocks, shown as 144, and 144 * 512 / 4096 =
  // 18.
  const unsigned long long file_blocks = debugfs_number(file, "stat /a/hello.txt", "Blockcount: ") * 512 / 4096;
  ASSERT_GT(file_blocks, 0u);
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    auto deleted = disk_file_delete_run(delete_request(*disk, "/a/hello.txt"));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(deleted->path, "/a/hello.txt");
    EXPECT_EQ(deleted->identity, *disk->serial);
    EXPECT_EQ(deleted->bytes, 70000u);
    // One name of a file with two.
    auto twin = disk_file_delete_run(delete_request(*disk, "/a/twin1"));
    ASSERT_TRUE(twin) << twin.error().message();
    // The size of "two names\n". It is reported although no data block is freed, since twin2 still
    // refers to the same file.
    EXPECT_EQ(twin->bytes, 10u);
  });
  ASSERT_EQ(status, 0);
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  EXPECT_EQ(test::debugfs_names(file, "/a", kDiskPartitionOffset),
            (std::vector<std::string>{"link", "sub", "twin2"}));
  // The exact sum matters: more would mean that twin1's deletion freed the block twin2 still uses,
  // less that blocks of hello.txt were lost.
  EXPECT_EQ(debugfs_number(file, "stats", "Free blocks:"), free_before + file_blocks);
  EXPECT_EQ(debugfs_number(file, "stat /a/twin2", "Links: "), 1u);
  auto tree = test::kernel_tree(test::Ext4Disk{file, kDiskPartitionOffset, fs_bytes}, set.dir / "mnt");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->find("hello.txt"), std::string::npos) << *tree;
  // The trailing blank makes the whole name match, not just the start of a longer one.
  EXPECT_NE(tree->find("a/twin2 "), std::string::npos) << *tree;
}

// Four disks, each with its own obstacle: a doubled name, a cleared clean state, an orphan list
// and an unreplayed journal. The order of the add calls fixes the indexes used below, disks[0] to
// disks[3].
TEST(DiskFileDelete, RefusalsLeaveTheDiskUnchanged) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const unsigned long long fs_bytes = 16 * kMiB;
  const std::string main = test::ext4_disk_add(set, "refuse", 512, 24 * kMiB, fs_bytes);
  const std::string unclean = test::ext4_disk_add(set, "unclean", 512, 24 * kMiB, fs_bytes);
  const std::string orphan = test::ext4_disk_add(set, "orphan", 4096, 24 * kMiB, fs_bytes);
  const std::string journal = test::ext4_disk_add(set, "journal", 512, 24 * kMiB, fs_bytes);
  const auto debugfs_write = [](const std::string& file, const std::string& command) {
    return test::run_ok({"debugfs", "-w", "-R", command, test::offset_name(file, kDiskPartitionOffset)}).has_value();
  };
  // A second entry named "twin1" in /a (the library links without looking).
  ASSERT_TRUE(debugfs_write(main, "ln /a/twin1 /a"));
  // State 0 removes the mark of a clean volume, with no other damage to the filesystem.
  ASSERT_TRUE(debugfs_write(unclean, "ssv state 0"));
  // Sets only the head of the orphan list; the state still says clean, so the refusal must come
  // from looking at the orphan field as well.
  ASSERT_TRUE(debugfs_write(orphan, "ssv last_orphan 12"));
  test::write_file(set.dir / "d1", test::random_bytes(4096, 5));
  test::write_file(set.dir / "cmds", "jo -c\njw -b 300 " + (set.dir / "d1").string() + "\njc\n");
  ASSERT_TRUE(test::run_ok({"debugfs", "-w", "-f", (set.dir / "cmds").string(),
                            test::offset_name(journal, kDiskPartitionOffset)}));
  ASSERT_TRUE(set.attach());
  std::vector<std::string> before;
  // Taken after the debugfs preparation, so the digests describe the disks as the deletions find
  // them.
  for (const auto& d : set.disks) before.push_back(test::sha256_of_file(d.backing));
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    std::vector<disk::LocalDisk> disks;
    for (std::size_t i = 0; i < set.disks.size(); ++i) {
      auto d = set.local(i);
      ASSERT_TRUE(d);
      disks.push_back(*d);
    }
    const std::string mismatch = "deletion confirmation does not match disk, partition, and path";
    const std::string not_clean =
        "ext4 write preflight failed: FilesystemNotClean(\"filesystem state or journal requires recovery\")";
    struct Case {
      const char* name;
      DiskFileDeleteRequest request;
      ErrorKind kind;
      std::string message;
    };
    std::vector<Case> early;  // refused before the disk is opened
    {
      auto r = delete_request(disks[0], "/a/hello.txt");
      // Differs from the request only in the case of its last letter, so a comparison that ignored
      // case would let it through.
      r.confirmed.path = "/a/hello.txT";
      early.push_back({"a path one byte off", r, ErrorKind::InvalidInput, mismatch});
      // Each case starts again from a fresh matching request; otherwise the previous alteration
      // would remain and hide which field was refused.
      r = delete_request(disks[0], "/a/hello.txt");
      r.confirmed.partition_number = 2;
      early.push_back({"another partition number", r, ErrorKind::InvalidInput, mismatch});
      r = delete_request(disks[0], "/a/hello.txt");
      // A real identity, but that of the neighbouring disk.
      r.confirmed.identity = *disks[1].serial;
      early.push_back({"another disk identity", r, ErrorKind::InvalidInput, mismatch});
      // The relative path stands in the confirmation too, so the confirmation matches and the path
      // rule itself has to refuse.
      early.push_back({"a relative path", delete_request(disks[0], "a/hello.txt"), ErrorKind::InvalidInput,
                       "file path must be a bounded absolute ext4 path to a file"});
    }
    {
      // With the lock held elsewhere, a refusal that opened the disk would say so.
      test::ForeignLockHolder holder(*disks[0].serial);
      ASSERT_TRUE(holder.holding());
      for (const auto& c : early) {
        SCOPED_TRACE(c.name);
        auto r = disk_file_delete_run(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
      }
      // The counterpart to the loop above: a valid request does go on to open the disk and meets
      // the lock, which shows that the lock was effective during the early cases.
      auto busy = disk_file_delete_run(delete_request(disks[0], "/a/hello.txt"));
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error().message(), disk::kDestinationBusyText);
    }
    // Runs after the lock holder's scope has ended, as these refusals depend on reading the disk.
    // A doubled name gets the same error as a missing one, and a pending journal a different text
    // from the other two unclean volumes.
    const Case opened[] = {
        {"a folder", delete_request(disks[0], "/a/sub"), ErrorKind::InvalidInput, "only regular files can be deleted"},
        {"a symbolic link", delete_request(disks[0], "/a/link"), ErrorKind::InvalidInput,
         "only regular files can be deleted"},
        {"a missing name", delete_request(disks[0], "/a/none"), ErrorKind::InvalidInput,
         "file entry is missing or ambiguous"},
        {"a name given twice", delete_request(disks[0], "/a/twin1"), ErrorKind::InvalidInput,
         "file entry is missing or ambiguous"},
        {"a missing partition", delete_request(disks[0], "/a/hello.txt", 3), ErrorKind::InvalidInput,
         "partition number is missing or ambiguous"},
        {"a volume marked not clean", delete_request(disks[1], "/a/hello.txt"), ErrorKind::Unsupported, not_clean},
        {"an orphan list alone", delete_request(disks[2], "/a/hello.txt"), ErrorKind::Unsupported, not_clean},
        {"a journal to replay", delete_request(disks[3], "/a/hello.txt"), ErrorKind::Unsupported,
         "selected partition is not clean supported ext4"},
    };
    for (const auto& c : opened) {
      SCOPED_TRACE(c.name);
      auto r = disk_file_delete_run(c.request);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
      EXPECT_EQ(r.error().message(), c.message);
    }
  });
  ASSERT_EQ(status, 0);
  for (std::size_t i = 0; i < set.disks.size(); ++i)
    EXPECT_EQ(test::sha256_of_file(set.disks[i].backing), before[i]) << set.disks[i].serial;
}

// Covers the end of the volume and a read error at each stage of a deletion. Both files are gone
// at the end, so the free block count must return to its starting value.
TEST(DiskFileDelete, AFileOnThePartitionsLastBlockAndAFailureInsideTheDeletion) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const unsigned long long fs_bytes = 24 * kMiB;
  const std::string file = test::ext4_disk_add(set, "edges", 512, 32 * kMiB, fs_bytes);
  const test::Ext4Disk partition{file, kDiskPartitionOffset, fs_bytes};
  // Read before the files are placed, so free_blocks is the baseline for the last check.
  const test::Geometry g = test::geometry_of(partition);
  // Occupies the final 40 blocks, up to and including the last one; with 6144 blocks these are
  // 6104 to 6143. A bound that is off by one would refuse or miss block 6143.
  test::file_place(partition, "last", g.blocks - 40, 40);
  test::file_place(partition, "pieces", g.blocks - 121, 80, 2);
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // An inode itself has room for four extents. A leaf block shows that this file needs more, so
  // its deletion has to read and free a block of the extent tree in addition to the data.
  ASSERT_NE(test::extent_leaf_block(partition, "pieces"), 0u);
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    {
      // A read that fails inside the deletion leaves the disk as it was.
      auto opened = disk_ext4_partition_open(*disk, 1, false);
      ASSERT_TRUE(opened) << opened.error().message();
      const std::string before = test::read_file(file);
      int n = 1;
      // Fails the first read, then the second, and so on, with the disk compared after each
      // attempt. Once n exceeds the number of reads a deletion makes, nothing fails: that attempt
      // really deletes /pieces and ends the loop. The limit of 500 stops a loop that would not
      // end.
      for (;; ++n) {
        SCOPED_TRACE("failing read " + std::to_string(n));
        ASSERT_LT(n, 500);
        auto r = disk_file_delete_on_device(std::make_shared<test::ReadFailsAt>(opened->device, n), "/pieces");
        if (r) break;
        EXPECT_EQ(r.error().message(), "test read failed");
        ASSERT_TRUE(test::read_file(file) == before);
      }
      // At least one attempt must have failed; a wrapper that didn't intercept reads would succeed
      // at n = 1 and prove nothing.
      EXPECT_GT(n, 1);
    }
    // This run opens the disk itself, so the partition opened for the loop has to go out of scope
    // first.
    auto deleted = disk_file_delete_run(delete_request(*disk, "/last"));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(deleted->bytes, 40 * g.block_size);
  });
  ASSERT_EQ(status, 0);
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // Both files' blocks and the extent tree's leaf are free again.
  EXPECT_EQ(test::geometry_of(partition).free_blocks, g.free_blocks);
}

// Compares reads through the locked reader with the backing file at arbitrary positions, then
// checks the rules for seeking at and beyond the end.
TEST(LockedDiskReader, ReadsA4096ByteSectorDiskAsItsBackingFile) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const unsigned long long capacity = 8 * kMiB;
  const std::string file = set.add("reader", capacity, false, 4096);
  // Random content makes a read from a wrong offset show up, which a disk of zeros would not.
  test::pwrite_file(file, 0, test::random_bytes(capacity, 8));
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    auto raw = disk::raw_disk_open(*disk, false, false);
    ASSERT_TRUE(raw) << raw.error().message();
    LockedDiskReader reader(shared_raw_disk(std::move(*raw)), capacity, 4096);
    // The fixed seed repeats the same positions and lengths on each run, so a failure can be
    // reproduced.
    std::mt19937_64 random(42);
    for (int i = 0; i < 200; ++i) {
      // The remainder keeps the start below the capacity, and it is seldom a multiple of 4096.
      // Lengths run from 0 to 19,999, so the reads include partial sectors and spans of several
      // sectors.
      const std::uint64_t at = random() % capacity;
      const std::size_t length = static_cast<std::size_t>(random() % 20000);
      ASSERT_TRUE(reader.seek(browse::SeekFrom::Start, static_cast<std::int64_t>(at)));
      std::string got(length, '\0');
      auto n = reader.read(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
      ASSERT_TRUE(n) << n.error().message();
      // A read that crosses the end is cut short, not refused: 500 bytes asked for at capacity -
      // 100 must return 100.
      const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(length, capacity - at));
      ASSERT_EQ(*n, expected) << at;
      EXPECT_TRUE(got.substr(0, *n) == test::pread_file(file, at, expected)) << at << " " << length;
    }
    auto len = reader.stream_len();
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, capacity);
    // The position just behind the last byte is allowed; reading there succeeds with 0 bytes, the
    // usual sign of the end.
    auto end = reader.seek(browse::SeekFrom::End, 0);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, capacity);
    std::uint8_t byte = 0;
    auto at_end = reader.read(std::span(&byte, 1));
    ASSERT_TRUE(at_end);
    EXPECT_EQ(*at_end, 0u);
    // One byte further is refused. The step back that follows arrives at capacity - 4096, which
    // shows that the failed seek left the position where it was.
    auto beyond = reader.seek(browse::SeekFrom::Current, 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "seek outside disk");
    auto back = reader.seek(browse::SeekFrom::Current, -4096);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, capacity - 4096);
    ASSERT_TRUE(reader.rewind());
    // An eighth of a sector, so the reader must be able to hand out less than the smallest unit
    // the disk transfers.
    std::string head(512, '\0');
    ASSERT_TRUE(reader.read(std::span(reinterpret_cast<std::uint8_t*>(head.data()), head.size())));
    EXPECT_TRUE(head == test::pread_file(file, 0, 512));
  });
  ASSERT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::workspace
