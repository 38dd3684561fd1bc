// labels: unit root
// Journal recovery on journals written by debugfs's journal writer and by the
// kernel, against e2fsck's own replay (-E journal_only on the partition copied
// out), and the journals it must refuse with nothing written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext2fs/ext2fs.h>

#include <cstring>
#include <cstdio>
#include <fstream>

#include "support/loop_device.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace/ext4_journal_recovery.hpp"
#include "workspace/ext4_wrapped_log_fixture.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Must equal the "-b 4096" that the tests pass to mkfs, because filesystem block n is looked up at
// disk->offset + n * kBlock. Block 300, for example, starts at byte 1,048,576 + 300 * 4096 =
// 2,277,376 of the disk file.
constexpr std::uint64_t kBlock = 4096;

// The result has exactly `length` bytes; whatever the read does not fill stays zero.
std::string bytes_at(const fs::path& file, std::uint64_t offset, std::size_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  return out;
}

// Opening with both in and out keeps the file's contents, where out alone would truncate it, so
// only the given bytes change.
void bytes_put(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// e2fsck's own replay of a copy: the partition copied out (it refuses
// "?offset=" names for a journal replay), replayed, and put back.
void oracle_replay(const fs::path& disk, const fs::path& copy, std::uint64_t partition_bytes) {
  // Work on a copy leaves `disk` with its journal still pending. Callers must therefore run this
  // before recover(), or there would be nothing left for e2fsck to replay.
  fs::copy_file(disk, copy, fs::copy_options::overwrite_existing);
  const fs::path part = copy.string() + ".part";
  // With 1 MiB blocks, skip=1 is the fixture's partition offset of 1,048,576 bytes, so this works
  // only for a partition starting there. A 30 MiB partition gives count=30.
  ASSERT_TRUE(test::run_ok({"dd", "if=" + copy.string(), "of=" + part.string(), "bs=1M", "skip=1",
                            "count=" + std::to_string(partition_bytes >> 20), "status=none"}));
  const auto r = test::run_child({"e2fsck", "-E", "journal_only", "-y", part.string()});
  // e2fsck exits 1 when it corrected something, which a replay may count as, so both 0 and 1 are
  // success.
  ASSERT_LE(r.exit_code, 1) << r.out << r.err;
  // notrunc keeps what follows the partition in the copy, such as the backup GPT at the end of the
  // disk; dd would otherwise cut the file at the seek point.
  ASSERT_TRUE(test::run_ok({"dd", "if=" + part.string(), "of=" + copy.string(), "bs=1M", "seek=1", "conv=notrunc",
                            "status=none"}));
  fs::remove(part);
}

// The script with its data file names (d1, d2) made absolute.
std::string with_paths(std::string script, const fs::path& dir) {
  // The leading space and the newline limit a match to a whole last word. With dir /tmp/x, "jw -b
  // 300 d1\n" becomes "jw -b 300 /tmp/x/d1\n".
  for (const char* name : {" d1\n", " d2\n"}) {
    const std::string from = name;
    const std::string to = " " + (dir / from.substr(1, 2)).string() + "\n";
    // The search resumes behind the inserted path, so replaced text is not scanned again.
    for (std::size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
      script.replace(at, from.size(), to);
  }
  return script;
}

// Runs the engine's recovery in place on the disk file through a freshly opened device. The cancel
// flag stays false throughout.
Result<Ext4EditOutcome> recover(const test::Ext4Disk& disk) {
  std::atomic<bool> cancel{false};
  return ext4_edit_apply(test::partition_device(disk), RecoverJournal{}, cancel, {});
}

// debugfs prints the superblock's feature names in "stats", and needs_recovery is listed there as
// long as a journal waits for replay.
bool needs_recovery(const fs::path& disk) {
  return test::debugfs(disk, "stats").find("needs_recovery") != std::string::npos;
}

// Inode 8 is the ext4 journal, so this maps a block of the log to its filesystem block. The result
// counts blocks from the start of the partition; callers multiply by kBlock and add the partition
// offset. std::stoull throws if debugfs printed no number.
std::uint64_t journal_physical(const fs::path& disk, unsigned log_block) {
  const std::string out = test::debugfs(disk, "bmap <8> " + std::to_string(log_block));
  return std::stoull(out);
}

// Each row writes transactions into the log without touching the target blocks, then demands the
// same result from recover() and from e2fsck. In "revoked later" the second transaction revokes
// 301, so its earlier copy must be skipped while 300 is still replayed. In the last row a copy
// logged after the revoke counts again.
TEST(Ext4JournalRecovery, DebugfsJournalsReplayAsE2fsckReplaysThem) {
  struct Row {
    const char* name;
    std::string script;
    // "d1+" stands for the second 4096 bytes of d1: "jw -b 300,301 d1" logs the first block of the
    // file for 300 and the second for 301.
    std::vector<std::pair<std::uint64_t, const char*>> expect;  // block, data file ("" = as before)
  } rows[] = {
      {"one transaction", "jo -c\njw -b 300,301 d1\njc\n", {{300, "d1"}, {301, "d1+"}}},
      {"revoked later", "jo -c\njw -b 300,301 d1\njc\njo -c\njw -r 301\njc\n", {{300, "d1"}, {301, ""}}},
      {"a later copy wins", "jo -c\njw -b 300 d1\njc\njo -c\njw -b 300 d2\njc\n", {{300, "d2"}}},
      {"logged again after a revoke", "jo -c\njw -b 302 d1\njw -r 302\njc\njo -c\njw -b 302 d2\njc\n", {{302, "d2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto disk = test::ext4_disk_make(dir / "disk.raw", {}, {"-b", "4096"});
    ASSERT_TRUE(disk);
    test::write_file(dir / "d1", test::random_bytes(2 * kBlock, 11));
    test::write_file(dir / "d2", test::random_bytes(kBlock, 12));
    // Read before the journal is written, as the reference for a revoked block that replay must
    // leave alone.
    const std::string before_301 = bytes_at(disk->raw, disk->offset + 301 * kBlock, kBlock);
    test::write_file(dir / "cmds", with_paths(row.script, dir.path()));
    const auto wrote = test::run_child({"debugfs", "-w", "-f", (dir / "cmds").string(), test::offset_name(disk->raw)},
                                       {}, {});
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    // Guards the test itself: without a pending journal the comparisons below would prove nothing
    // about replay.
    ASSERT_TRUE(needs_recovery(disk->raw));
    oracle_replay(disk->raw, dir / "oracle.raw", disk->partition_bytes);

    auto outcome = recover(*disk);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->message, "Journal replay and orphan recovery completed");
    EXPECT_FALSE(needs_recovery(disk->raw));
    test::expect_fsck_clean(disk->raw);
    for (const auto& [block, file] : row.expect) {
      const std::string ours = bytes_at(disk->raw, disk->offset + block * kBlock, kBlock);
      const std::string theirs = bytes_at(dir / "oracle.raw", disk->offset + block * kBlock, kBlock);
      EXPECT_EQ(ours, theirs) << "block " << block;
      // Made a std::string so that the comparisons below look at the text and not at pointers.
      const std::string name = file;
      if (name.empty()) {
        EXPECT_EQ(ours, before_301);
      }
      if (name == "d1" || name == "d2") {
        EXPECT_EQ(ours, test::read_file(dir / name).substr(0, kBlock));
      }
      if (name == "d1+") {
        EXPECT_EQ(ours, test::read_file(dir / "d1").substr(kBlock, kBlock));
      }
    }
    EXPECT_EQ(test::rdump_tree(disk->raw, dir / "ours"), test::rdump_tree(dir / "oracle.raw", dir / "theirs"));
  }
}

// A refusal must give the exact message and leave every byte of the disk file as it was. The first
// row opens its journal with plain "jo", without the -c that turns checksums on in the other rows.
TEST(Ext4JournalRecovery, JournalsItRefusesAreLeftUnwritten) {
  struct Row {
    const char* name;
    std::string script;
    std::string message;
  } rows[] = {
      {"no checksum v3", "jo\njw -b 300 d1\njc\n", "journal recovery refused: missing required journal features: 16"},
      {"a flipped byte in a logged block", "jo -c\njw -b 300 d1\njc\n",
       "journal recovery refused: a logged block of a committed transaction fails its checksum"},
      {"a recorded journal error", "jo -c\njw -b 300 d1\njc\n", "journal recovery refused: the journal records an error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto disk = test::ext4_disk_make(dir / "disk.raw", {}, {"-b", "4096"});
    ASSERT_TRUE(disk);
    test::write_file(dir / "d1", test::random_bytes(kBlock, 13));
    test::write_file(dir / "cmds", with_paths(row.script, dir.path()));
    ASSERT_EQ(test::run_child({"debugfs", "-w", "-f", (dir / "cmds").string(), test::offset_name(disk->raw)}).exit_code, 0);
    ASSERT_TRUE(needs_recovery(disk->raw));
    const std::string name = row.name;
    if (name == "a flipped byte in a logged block") {
      // Log block 1 is the descriptor, 2 the logged copy of block 300.
      const std::uint64_t at = disk->offset + journal_physical(disk->raw, 2) * kBlock + 100;
      std::string b = bytes_at(disk->raw, at, 1);
      // Flipping one bit always changes the byte, and the log's structure stays intact, so only
      // the logged block's checksum can reveal it.
      b[0] = static_cast<char>(b[0] ^ 0x40);
      bytes_put(disk->raw, at, b);
    }
    if (name == "a recorded journal error") {
      // Log block 0 is the journal superblock, whose first 1024 bytes hold the fields changed
      // here.
      const std::uint64_t sb = disk->offset + journal_physical(disk->raw, 0) * kBlock;
      std::string jsb = bytes_at(disk->raw, sb, 1024);
      // Bytes 32 to 35 are the journal's error number, stored big-endian like all journal fields;
      // ff ff ff fb reads as -5.
      jsb[32] = '\xff';
      jsb[33] = '\xff';
      jsb[34] = '\xff';
      jsb[35] = '\xfb';
      // The checksum at byte 252 is computed over all 1024 bytes with its own field zero. It has
      // to be renewed, or recovery could refuse the superblock for its checksum and the recorded
      // error would go untested.
      std::memset(jsb.data() + 252, 0, 4);
      const std::uint32_t c = ext2fs_crc32c_le(~0u, reinterpret_cast<const unsigned char*>(jsb.data()), 1024);
      // Stored most significant byte first: 0x12345678 becomes 12 34 56 78.
      jsb[252] = static_cast<char>(c >> 24);
      jsb[253] = static_cast<char>(c >> 16);
      jsb[254] = static_cast<char>(c >> 8);
      jsb[255] = static_cast<char>(c);
      bytes_put(disk->raw, sb, jsb);
    }
    // Taken after the damage above, so the later comparison covers only what recover() does.
    const std::string before = test::sha256_of(disk->raw);
    auto outcome = recover(*disk);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), row.message);
    EXPECT_EQ(test::sha256_of(disk->raw), before);
  }
  {
    // Kept apart from the rows because there is no journal here for debugfs to write into.
    SCOPED_TRACE("no journal");
    TempDir dir;
    auto disk = test::ext4_disk_make(dir / "disk.raw", {}, {"-b", "4096", "-O", "^has_journal"});
    ASSERT_TRUE(disk);
    const std::string before = test::sha256_of(disk->raw);
    auto outcome = recover(*disk);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "journal recovery refused: the filesystem has no internal journal");
    EXPECT_EQ(test::sha256_of(disk->raw), before);
  }
}


TEST(Ext4JournalRecovery, KernelJournalsWithAnOrphan) {
  MORVA_REQUIRE_ROOT();
  TempDir dir;
  fs::create_directories(dir / "content/keep");
  test::write_file(dir / "content/keep/old.txt", "old");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);
  {
    // The inner scope bounds the mount's lifetime; the crash image has to be copied before it
    // ends.
    auto mount = test::KernelMount::make(*disk, dir / "mnt");
    ASSERT_TRUE(mount);
    for (int i = 0; i < 20; ++i)
      test::write_file(mount->at() / ("file-" + std::to_string(i)), test::random_bytes(50'000 + i, 20 + i));
    fs::create_directories(mount->at() / "made/deeper");
    fs::remove(mount->at() / "keep/old.txt");
    test::write_file(mount->at() / "orphan.bin", test::random_bytes(300'000, 5));
    // An open descriptor keeps the inode alive after its name is removed, which puts it on the
    // filesystem's orphan list until the last close.
    const int held = ::open((mount->at() / "orphan.bin").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    fs::remove(mount->at() / "orphan.bin");
    ::sync();
    // Copied while the filesystem is mounted and the file still held. Closing first would let the
    // kernel free the orphan, and a clean unmount would empty the journal.
    fs::copy_file(disk->raw, dir / "crashed.raw");
    ::close(held);
  }
  test::Ext4Disk crashed{dir / "crashed.raw", disk->offset, disk->partition_bytes};
  ASSERT_TRUE(needs_recovery(crashed.raw));
  oracle_replay(crashed.raw, dir / "oracle.raw", crashed.partition_bytes);
  auto outcome = recover(crashed);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // journal_only makes e2fsck replay the log and repair nothing more, and an orphan has no name in
  // either tree. The tree comparison therefore cannot show whether the orphan was dealt with; this
  // check looks at the filesystem as a whole.
  test::expect_fsck_clean(crashed.raw);
  const std::string ours = test::rdump_tree(crashed.raw, dir / "ours");
  EXPECT_EQ(ours, test::rdump_tree(dir / "oracle.raw", dir / "theirs"));
  // The trailing space matches the separator tree_listing puts before a regular file's hash. These
  // three checks also rule out two trees that agree only because both replays missed the changes.
  EXPECT_NE(ours.find("file-19 "), std::string::npos);
  EXPECT_EQ(ours.find("orphan.bin"), std::string::npos);
  EXPECT_EQ(ours.find("old.txt"), std::string::npos);
}

// No file names are fixed here: the expected tree comes wholly from e2fsck's replay, so a replay
// that stopped where the log wraps would differ in whatever the later transactions changed.
TEST(Ext4JournalRecovery, AWrappedKernelLogIsReplayedWhole) {
  MORVA_REQUIRE_ROOT();
  TempDir dir;
  auto made = test::wrapped_log_crash_make(dir.path());
  ASSERT_TRUE(made);
  const test::Ext4Disk crashed = *made;
  oracle_replay(crashed.raw, dir / "oracle.raw", crashed.partition_bytes);
  auto outcome = recover(crashed);
  ASSERT_TRUE(outcome) << outcome.error().message();
  test::expect_fsck_clean(crashed.raw);
  EXPECT_EQ(test::rdump_tree(crashed.raw, dir / "ours"), test::rdump_tree(dir / "oracle.raw", dir / "theirs"));
}

}  // namespace
}  // namespace morva::workspace

namespace morva::workspace {
namespace {

TEST(Ext4JournalRecovery, AWorkingCopyIsRecoveredThroughTheEditJob) {
  TempDir dir;
  auto disk = test::ext4_disk_make(dir / "disk.raw", {}, {"-b", "4096"});
  ASSERT_TRUE(disk);
  test::write_file(dir / "d1", test::random_bytes(kBlock, 21));
  test::write_file(dir / "cmds", with_paths("jo -c\njw -b 300 d1\njc\n", dir.path()));
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-f", (dir / "cmds").string(), test::offset_name(disk->raw)}).exit_code, 0);
  // Stored after the journal was written, so the working copy made from the image starts with the
  // replay still pending.
  ASSERT_TRUE(test::store_image(disk->raw, dir / "disk.dd.gz", imaging::ImageFormat::Gzip));
  fs::create_directory(dir / "work");
  auto ready = test::working_copy_make(dir / "disk.dd.gz", dir / "work");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->partitions.at(0).filesystem.tag, browse::FilesystemKind::Tag::Ext4NeedsRecovery);

  // Any other change is refused on a volume that needs recovery.
  WorkspaceJobShared shared;
  // Run before the recovery on the same workspace, so the test also shows that a refused edit
  // leaves the copy recoverable.
  auto refused = workspace_ext4_edit_execute(ready->workspace, CreateDirectory{"/x"}, 1, *shared.cancel, *shared.progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ext4 write preflight: FilesystemNotClean(\"filesystem state or journal requires recovery\"); original "
            "archive unchanged; working copy retained and may need journal recovery");

  auto [tx, rx] = channel<WorkspaceReply>();
  workspace_ext4_edit_run(std::move(tx), ready->workspace, RecoverJournal{}, 1, shared);
  // try_recv does not wait, so the reply must already be queued when workspace_ext4_edit_run
  // returns.
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().message();
  // The two dereferences strip the received message and its success result, both asserted above,
  // and leave the variant that must hold Edited.
  const auto* edited = std::get_if<Edited>(&**reply);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->outcome, "Journal replay and orphan recovery completed");
  EXPECT_EQ(edited->partitions.at(0).filesystem.tag, browse::FilesystemKind::Tag::Ext4);
  const fs::path copy = ready->workspace.working_raw_path();
  // The working copy has the layout of the whole disk, so the partition offset applies here too;
  // d1 is one block long and must fill block 300 exactly.
  EXPECT_EQ(bytes_at(copy, disk->offset + 300 * kBlock, kBlock), test::read_file(dir / "d1"));
  test::expect_fsck_clean(copy);
}

}  // namespace
}  // namespace morva::workspace
