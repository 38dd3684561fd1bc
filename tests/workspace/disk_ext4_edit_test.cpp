// labels: unit root
// ext4 changes on a partition of a local disk (loop devices presented as
// offline SATA disks, 512- and 4096-byte sectors) after a verified LZ4 backup,
// against e2fsck, debugfs, lz4 and e2fsck's own journal replay; and the
// refusals, each of which leaves the disk's bytes as they were.
#include "workspace/disk_ext4_edit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "imaging/format/seek_indexed_reader.hpp"

#include "workspace/disk_edit_fixture.hpp"
#include "workspace/ext4_wrapped_log_fixture.hpp"

namespace morva::workspace {
namespace {

// "ext4-partition-1-backup-" followed by 32 lower-case hexadecimal digits and ".dd.lz4".
bool backup_name_matches(const std::string& name) {
  // The length test comes first, so the prefix, the digits and the suffix can't overlap and each
  // index in the loop is in range. The head has 24 characters and the tail 7, so a match is 63
  // characters long with its digits at indexes 24 to 55. Upper-case digits are refused.
  const std::string head = "ext4-partition-1-backup-", tail = ".dd.lz4";
  if (name.size() != head.size() + 32 + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  for (std::size_t i = head.size(); i < head.size() + 32; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

namespace fs = std::filesystem;
using test::DiskSet;
using test::kDiskPartitionOffset;

// The 64-bit type carries through products such as 40 * kMiB, so sizes and offsets are not
// computed in int.
constexpr unsigned long long kMiB = 1ull << 20;

// Builds the confirmation from the same disk, number and operation as the request, so the two
// agree by construction. The refusal cases start from this matching pair and alter one confirmed
// field at a time.
DiskExt4EditRequest request_for(const disk::LocalDisk& disk, Ext4EditOperation operation, const fs::path& folder,
                                std::uint32_t number = 1) {
  DiskExt4EditRequest r{disk, number, operation, folder, {disk, number, operation}};
  return r;
}

// Bare file names in sorted order. Directory iteration has no specified order, so without the sort
// a comparison with a fixed list could fail by chance. An empty folder gives an empty vector.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs one change end to end, then judges it from the backing file with tools that share no code
// with the edit: lz4 for the backup, e2fsck and debugfs for the volume, and a kernel mount for the
// tree.
TEST(DiskExt4Edit, CreateFolderOnA512ByteDiskAfterAVerifiedBackup) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("lz4") || !test::have_program("sgdisk")) GTEST_SKIP() << "no lz4 or sgdisk";
  DiskSet set;
  // The partition starts at 1 MiB and ends at 31 MiB, which leaves 9 MiB of the 40 MiB disk behind
  // it, where the secondary GPT has its place at the very end.
  const unsigned long long fs_bytes = 30 * kMiB;
  const std::string file = test::ext4_disk_add(set, "edit512", 512, 40 * kMiB, fs_bytes);
  const fs::path backups = set.dir / "backups";
  fs::create_directories(backups);
  // Saved before the disk is attached and changed; the decoded backup is compared with this copy
  // later, when the partition itself already holds /x.
  test::write_file(set.dir / "before.bin", test::pread_file(file, kDiskPartitionOffset, fs_bytes));
  ASSERT_TRUE(set.attach());
  // An ASSERT inside the lambda returns from the lambda alone, not from the test. The status is
  // therefore asserted after the call, before the backing file is examined.
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    std::atomic<bool> cancel{false};
    SharedProgress progress;
    auto edited = disk_ext4_edit_run(request_for(*disk, CreateDirectory{"/x"}, backups), cancel, progress);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(edited->outcome.message, "Created folder /x");
    EXPECT_TRUE(edited->outcome.verified);
    // The run reports the backup under the resolved folder path, so the expected side has to go
    // through canonical too.
    EXPECT_EQ(edited->backup_path.parent_path(), fs::canonical(backups));
    const std::string name = edited->backup_path.filename().string();
    EXPECT_TRUE(backup_name_matches(name)) << name;
    // The backup's own name is a prefix of the other two and sorts first, then ".meta.ini" before
    // ".seek". Comparing the whole list also shows that no temporary file stayed behind.
    EXPECT_EQ(files_in(backups), (std::vector<std::string>{name, name + ".meta.ini", name + ".seek"}));
    // The backup is the partition as it was before the change.
    ASSERT_TRUE(test::run_ok({"lz4", "-d", "-q", edited->backup_path.string(), (set.dir / "decoded.bin").string()}));
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two 30 MiB strings into the test
    // log.
    EXPECT_TRUE(test::read_file(set.dir / "decoded.bin") == test::read_file(set.dir / "before.bin"));
    // The run released the disk and its destination lock.
    auto again = disk_ext4_partition_open(*disk, 1, false);
    EXPECT_TRUE(again) << again.error().message();
  });
  ASSERT_EQ(status, 0);
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // "lost+found" comes from mkfs, "a" and "blob" from the fixture's tree; "x" is the one addition
  // the change may make.
  EXPECT_EQ(test::debugfs_names(file, "/", kDiskPartitionOffset),
            (std::vector<std::string>{"a", "blob", "lost+found", "x"}));
  EXPECT_NE(test::debugfs(file, "stat /x", kDiskPartitionOffset).find("Type: directory"), std::string::npos);
  auto tree = test::kernel_tree(test::Ext4Disk{file, kDiskPartitionOffset, fs_bytes}, set.dir / "mnt");
  ASSERT_TRUE(tree);
  // The last line of the kernel's listing has to be exactly "x": the new folder is visible through
  // a mount and has nothing listed below it.
  EXPECT_TRUE(tree->ends_with("\nx\n")) << *tree;
}

// Here a filesystem block is smaller than a sector: four 1024-byte blocks share one 4096-byte
// sector. Changing a single block must therefore preserve its neighbours in the same sector, which
// the fsck and the dumped file would show if it went wrong.
TEST(DiskExt4Edit, ImportOnA4096ByteSectorDiskWith1KiBBlocks) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const unsigned long long fs_bytes = 30 * kMiB;
  const std::string file = test::ext4_disk_add(set, "edit4k", 4096, 40 * kMiB, fs_bytes, {"-b", "1024"});
  const fs::path backups = set.dir / "backups";
  fs::create_directories(backups);
  const fs::path source = set.dir / "source.bin";
  // A length that is a multiple of neither size: 300,001 bytes are 292 full blocks of 1024, or 73
  // full sectors, plus 993 bytes. The last block is only partly filled, and the fixed seed makes
  // the content repeatable.
  const std::string bytes = test::random_bytes(300'001, 21);
  test::write_file(source, bytes);
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    // If the disk were presented with 512-byte sectors, the rest would pass without touching the
    // case this test is for.
    ASSERT_EQ(disk->logical_sector_bytes, 4096u);
    std::atomic<bool> cancel{false};
    SharedProgress progress;
    auto edited = disk_ext4_edit_run(request_for(*disk, Import{source, "/a/imported.bin", false}, backups), cancel,
                                     progress);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_TRUE(edited->outcome.verified);
    // The outcome counts the bytes of the source, 300,001, not the 300,032 bytes that its 293
    // blocks occupy.
    EXPECT_EQ(edited->outcome.bytes, bytes.size());
  });
  ASSERT_EQ(status, 0);
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // debugfs reads the file through the block map on the backing file, so the comparison doesn't
  // depend on the code that wrote it.
  test::debugfs(file, "dump /a/imported.bin " + (set.dir / "dumped.bin").string(), kDiskPartitionOffset);
  EXPECT_TRUE(test::read_file(set.dir / "dumped.bin") == bytes);
}

// debugfs lists the superblock's feature names in its "stats" output, and needs_recovery is among
// them only while the journal has something to replay. The backing file is read directly at the
// partition's offset.
bool needs_recovery(const std::string& file) {
  return test::debugfs(file, "stats", kDiskPartitionOffset).find("needs_recovery") != std::string::npos;
}

// One pending journal serves two checks: an ordinary change must be refused with nothing written,
// and RecoverJournal must then produce what e2fsck's replay produced on a separate copy.
TEST(DiskExt4Edit, JournalRecoveryMatchesE2fsckAndOtherChangesAreRefused) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const unsigned long long fs_bytes = 30 * kMiB;
  const std::string file = test::ext4_disk_add(set, "journal", 512, 40 * kMiB, fs_bytes);
  const fs::path backups = set.dir / "backups";
  fs::create_directories(backups);
  // Two blocks logged and committed by debugfs's journal writer, not yet replayed.
  test::write_file(set.dir / "d1", test::random_bytes(2 * 4096, 11));
  // The 8192 bytes of d1 are split over the two listed blocks: the first 4096 go to block 300 and
  // the rest to 301. Until a replay the new content exists in the journal only; blocks 300 and 301
  // themselves keep their old bytes.
  test::write_file(set.dir / "cmds", "jo -c\njw -b 300,301 " + (set.dir / "d1").string() + "\njc\n");
  ASSERT_TRUE(test::run_ok({"debugfs", "-w", "-f", (set.dir / "cmds").string(),
                            test::offset_name(file, kDiskPartitionOffset)}));
  // Without a pending journal, the refusal and the recovery below would have nothing to act on.
  ASSERT_TRUE(needs_recovery(file));
  // e2fsck's replay of the same partition, copied out.
  const fs::path oracle = set.dir / "oracle.part";
  test::write_file(oracle, test::pread_file(file, kDiskPartitionOffset, fs_bytes));
  const auto replayed = test::run_child({"e2fsck", "-E", "journal_only", "-y", oracle.string()});
  // e2fsck returns 0 for no errors and 1 for errors corrected; both mean a usable replay. Larger
  // codes report uncorrected errors or a failed run, which would make the copy worthless as a
  // reference.
  ASSERT_LE(replayed.exit_code, 1) << replayed.out << replayed.err;
  ASSERT_TRUE(set.attach());
  const std::string before = test::sha256_of_file(file);
  // Block 300 lies 1,228,800 bytes into the partition. Its old content is kept to show later that
  // the backup was taken before the replay reached it.
  const std::string block_300_before = test::pread_file(file, kDiskPartitionOffset + 300 * 4096, 4096);
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    std::atomic<bool> cancel{false};
    SharedProgress progress;
    auto refused = disk_ext4_edit_run(request_for(*disk, CreateDirectory{"/x"}, backups), cancel, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "selected partition is not clean supported ext4");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
    // The refusal comes before any backup: the folder stays empty and the digest of the whole
    // backing file is unchanged.
    EXPECT_TRUE(files_in(backups).empty());
    EXPECT_EQ(test::sha256_of_file(file), before);

    // Uses the disk as the refusal left it, so this also shows that the refused run did not keep
    // the disk locked.
    auto recovered = disk_ext4_edit_run(request_for(*disk, RecoverJournal{}, backups), cancel, progress);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(recovered->outcome.message, "Journal replay and orphan recovery completed");
    // The backup keeps the partition as it was, journal unreplayed.
    auto reader = imaging::SeekIndexedReader::open(recovered->backup_path);
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> block(4096);
    // Positions in the backup count from the start of the partition, not of the disk, so
    // kDiskPartitionOffset is not added here.
    reader->set_position(300 * 4096);
    ASSERT_TRUE(reader->read_exact(block));
    EXPECT_TRUE(std::string(block.begin(), block.end()) == block_300_before);
  });
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(needs_recovery(file));
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // The same block has two addresses: in the backing file it lies behind the partition offset, in
  // the copied-out oracle it counts from zero.
  for (const unsigned long long b : {300ull, 301ull})
    EXPECT_TRUE(test::pread_file(file, kDiskPartitionOffset + b * 4096, 4096) ==
                test::pread_file(oracle.string(), b * 4096, 4096))
        << "block " << b;
  // Agreement with e2fsck alone would also hold if neither had replayed anything. This ties block
  // 300 to the logged data itself.
  EXPECT_TRUE(test::pread_file(file, kDiskPartitionOffset + 300 * 4096, 4096) ==
              test::read_file(set.dir / "d1").substr(0, 4096));
  EXPECT_EQ(test::rdump_tree(file, set.dir / "ours", kDiskPartitionOffset),
            test::rdump_tree(oracle, set.dir / "theirs", 0));
}

TEST(DiskExt4Edit, AWrappedKernelLogIsRecoveredOnTheDiskAsE2fsckRecoversIt) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  auto crashed = test::wrapped_log_crash_make(set.dir / "crash");
  ASSERT_TRUE(crashed);
  // The disk gets the size of the crash image, so the copy that follows fills it exactly,
  // partition table included.
  const std::string file = set.add("wrapped", fs::file_size(crashed->raw), true, 512);
  // Replaces the empty backing file made by add. It has to happen before attach, so that the loop
  // device is set up over the final bytes.
  fs::copy_file(crashed->raw, file, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(needs_recovery(file));
  const fs::path oracle = set.dir / "oracle.part";
  // e2fsck works on a copy because its replay would clear the pending journal that the run on the
  // disk is meant to recover.
  test::write_file(oracle, test::pread_file(file, kDiskPartitionOffset, crashed->partition_bytes));
  const auto replayed = test::run_child({"e2fsck", "-E", "journal_only", "-y", oracle.string()});
  ASSERT_LE(replayed.exit_code, 1) << replayed.out << replayed.err;
  const fs::path backups = set.dir / "backups";
  fs::create_directories(backups);
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    std::atomic<bool> cancel{false};
    SharedProgress progress;
    auto recovered = disk_ext4_edit_run(request_for(*disk, RecoverJournal{}, backups), cancel, progress);
    ASSERT_TRUE(recovered) << recovered.error().message();
  });
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(needs_recovery(file));
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // Both trees are dumped by debugfs, ours from inside the disk at its partition offset and the
  // oracle from offset 0, so they differ only if the recoveries differ.
  EXPECT_EQ(test::rdump_tree(file, set.dir / "ours", kDiskPartitionOffset),
            test::rdump_tree(oracle, set.dir / "theirs", 0));
}

// Runs a table of requests that must fail, each with its error kind, its message and the number of
// files it may leave in the backup folder. The disk's digest is compared after each one, so a
// stray write is pinned to the case that made it.
TEST(DiskExt4Edit, RefusalsLeaveTheDiskUnchanged) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string file = test::ext4_disk_add(set, "refuse", 512, 40 * kMiB, 30 * kMiB);
  // A 4096-byte-sector disk whose capacity ends half a sector past a boundary.
  const std::string odd = set.add("odd", 16 * kMiB + 512, true, 4096);
  const fs::path backups = set.dir / "backups";
  fs::create_directories(backups);
  test::write_file(set.dir / "a-file", "not a folder");
  ASSERT_TRUE(set.attach());
  const std::string before = test::sha256_of_file(file);
  const std::string odd_before = test::sha256_of_file(odd);
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    auto odd_disk = set.local(1);
    ASSERT_TRUE(disk && odd_disk);
    ASSERT_NE(odd_disk->size_bytes % 4096, 0u);
    // Filled by the backup_published hook while its case runs, and read afterwards by that case's
    // message function.
    fs::path tampered;
    // The request and the message are functions because some values exist only once the case runs:
    // the backup's random name, for one, is known only after publication. The trailing defaults
    // describe a plain refusal: exact message, no backup, standard services, not cancelled.
    struct Case {
      const char* name;
      std::function<DiskExt4EditRequest()> request;
      ErrorKind kind;
      std::function<std::string()> message;  // exact, or the prefix when `prefix` is set
      bool prefix = false;
      bool backup_written = false;
      DiskEditServices services = {};
      bool cancelled = false;
    };
    // Holds its own copy of the text, so the returned function doesn't depend on the argument's
    // lifetime.
    const auto exact = [](std::string text) { return [text] { return text; }; };
    std::vector<Case> cases;
    cases.push_back({"a changed confirmation",
                     [&] {
                       auto r = request_for(*disk, CreateDirectory{"/x"}, backups);
                       r.confirmed.operation = CreateDirectory{"/y"};
                       return r;
                     },
                     ErrorKind::InvalidInput, exact(kDiskEditConfirmationText)});
    cases.push_back({"a confirmation of another partition",
                     [&] {
                       auto r = request_for(*disk, CreateDirectory{"/x"}, backups);
                       r.confirmed.partition_number = 2;
                       return r;
                     },
                     ErrorKind::InvalidInput, exact(kDiskEditConfirmationText)});
    cases.push_back({"a confirmation of another disk record",
                     [&] {
                       auto r = request_for(*disk, CreateDirectory{"/x"}, backups);
                       r.confirmed.disk.model = "Another model";
                       return r;
                     },
                     ErrorKind::InvalidInput, exact(kDiskEditConfirmationText)});
    // The cancel flag is already set when the run begins; the run must stop with Interrupted and
    // leave no backup.
    cases.push_back({"a cancel before the start",
                     [&] { return request_for(*disk, CreateDirectory{"/x"}, backups); }, ErrorKind::Interrupted,
                     exact(kExt4EditCancelledText), false, false, {}, true});
    // The serial is blanked before request_for copies the disk into the confirmation. Both sides
    // then agree, and the refusal comes from the identity check rather than from a mismatch.
    cases.push_back({"a blank identity",
                     [&] {
                       disk::LocalDisk blank = *disk;
                       blank.serial = "   ";
                       return request_for(blank, CreateDirectory{"/x"}, backups);
                     },
                     ErrorKind::InvalidInput, exact("Destination has no bounded stable hardware identity")});
    // The disk layer refuses such a disk when it opens it, before the
    // geometry check of the change itself.
    cases.push_back({"a capacity that is not a multiple of the sector",
                     [&] { return request_for(*odd_disk, CreateDirectory{"/x"}, backups); }, ErrorKind::Other,
                     exact("Windows returned invalid storage alignment data")});
    // Number 2 goes into the request and its confirmation alike, so the confirmation passes and
    // the lookup in the partition table, which has one entry, is what fails.
    cases.push_back({"a missing partition number",
                     [&] { return request_for(*disk, CreateDirectory{"/x"}, backups, 2); }, ErrorKind::InvalidInput,
                     exact("partition number is missing or ambiguous")});
    cases.push_back({"a missing backup folder",
                     [&] { return request_for(*disk, CreateDirectory{"/x"}, set.dir / "nowhere"); },
                     ErrorKind::InvalidInput, exact("Select an existing backup folder.")});
    cases.push_back({"a file as the backup folder",
                     [&] { return request_for(*disk, CreateDirectory{"/x"}, set.dir / "a-file"); },
                     ErrorKind::InvalidInput, exact("Select an existing backup folder.")});
    {
      // The required space is twice the partition plus 64 MiB: 2 * 30 + 64 = 124 MiB, or
      // 130,023,424 bytes.
      Case c{"too little space for the backup", [&] { return request_for(*disk, CreateDirectory{"/x"}, backups); },
             ErrorKind::Other, [&] {
               return "Not enough space in " + fs::canonical(backups).string() + ": " +
                      std::to_string(2 * 30 * kMiB + 64 * kMiB) + " bytes required, 1000 available.";
             }};
      // The stub reports 1000 free bytes, so the case works on a host with plenty of room, and the
      // same figure must turn up in the message.
      c.services.workspace.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 1000; };
      cases.push_back(std::move(c));
    }
    {
      Case c{"a tampered backup", [&] { return request_for(*disk, CreateDirectory{"/x"}, backups); },
             ErrorKind::Other,
             [&] {
               return "Partition backup did not verify; no filesystem changes started. Backup: " + tampered.string();
             },
             false, true};
      // The digest recorded for the partition (in the metadata and, the same
      // bytes, in the seek index) no longer matches the stored frames.
      c.services.backup_published = [&](const fs::path& backup) {
        tampered = backup;
        const fs::path meta = backup.string() + ".meta.ini";
        const fs::path seek = backup.string() + ".seek";
        std::string text = test::read_file(meta);
        // "original_sha256=" is 16 characters long, so this lands on the first of the 64
        // hexadecimal digits.
        const std::size_t at = text.find("original_sha256=") + 16;
        const std::string hex = text.substr(at, 64);
        std::string raw;
        // Turns each pair of digits into one byte, because the index is searched for the digest in
        // its raw 32-byte form.
        for (std::size_t i = 0; i < 64; i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        std::string index = test::read_file(seek);
        const std::size_t in_index = index.find(raw);
        ASSERT_NE(in_index, std::string::npos);
        index[in_index] = static_cast<char>(index[in_index] ^ 0x10);
        // The same bit as in the index: 0x10 in the first byte is the lowest bit of its first
        // hexadecimal digit. A digest starting with a3 becomes b3 in both files.
        text[at] = "0123456789abcdef"[std::stoi(hex.substr(0, 1), nullptr, 16) ^ 1];
        for (const auto& [path, bytes] : {std::pair{meta, text}, std::pair{seek, index}}) {
          fs::remove(path);
          test::write_file(path, bytes);
        }
      };
      cases.push_back(std::move(c));
    }
    // The parent folder doesn't exist, which comes to light only when the change itself is tried.
    // By then the backup is complete and verified, so its three files must stay and the error must
    // say where they are.
    cases.push_back({"a change that fails after a good backup",
                     [&] { return request_for(*disk, CreateDirectory{"/missing/x"}, backups); },
                     ErrorKind::InvalidInput, [&] { return std::string(); }, true, true});

    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Empties the folder first, so the count after the run belongs to this case alone.
      for (const auto& name : files_in(backups)) fs::remove(backups / name);
      std::atomic<bool> cancel{c.cancelled};
      SharedProgress progress;
      auto r = disk_ext4_edit_run(c.request(), cancel, progress, c.services);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
      // For such a case the message function is not called. The backup's random digits can't be
      // known beforehand, so only the fixed ending and the folder with the start of the backup's
      // name are checked.
      if (c.prefix) {
        const std::string suffix = "; destination may need journal recovery";
        EXPECT_TRUE(r.error().message().ends_with(suffix)) << r.error().message();
        EXPECT_NE(r.error().message().find("; verified partition backup retained at " + fs::canonical(backups).string() +
                                           "/ext4-partition-1-backup-"),
                  std::string::npos)
            << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.message());
      }
      // A published backup is three files: the compressed data, its metadata and its seek index.
      EXPECT_EQ(files_in(backups).size(), c.backup_written ? 3u : 0u);
      EXPECT_EQ(test::sha256_of_file(file), before);
    }

    // The disk held by another process.
    test::ForeignLockHolder holder(*disk->serial);
    // Taken only after the table has run; held earlier, the lock would turn those cases' errors
    // into the busy message.
    ASSERT_TRUE(holder.holding());
    std::atomic<bool> cancel{false};
    SharedProgress progress;
    // The last case of the table leaves its backup behind, which would otherwise fail the check
    // for an empty folder below.
    for (const auto& name : files_in(backups)) fs::remove(backups / name);
    auto busy = disk_ext4_edit_run(request_for(*disk, CreateDirectory{"/x"}, backups), cancel, progress);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), disk::kDestinationBusyText);
    EXPECT_TRUE(files_in(backups).empty());
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::sha256_of_file(file), before);
  EXPECT_EQ(test::sha256_of_file(odd), odd_before);
}

}  // namespace
}  // namespace morva::workspace
