// labels: unit
// ext4 changes that fail, on filesystems made by mkfs.ext4 and judged by
// e2fsck: a change either happens whole or leaves the volume byte for byte
// as it was; blocks that end on the volume's last block, or sit next to a
// copy of the group descriptors or across a group boundary, are given back;
// an import that cannot fit is refused before anything is written, and one
// that fails later names the hidden file it keeps, which Delete removes; a
// change killed part way leaves the volume refused until it is checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ext2fs/ext2fs.h>

#include <fstream>

#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_edit_steps.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace/ext4_placement_fixture.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::file_place;
using test::geometry_of;
using test::Geometry;
using test::ReadFailsAt;
using test::TempDir;

const std::string kNotClean =
    "ext4 write preflight: FilesystemNotClean(\"filesystem state or journal requires recovery\")";

Result<Ext4EditOutcome> run_edit(const std::shared_ptr<Ext4BlockDevice>& device, const Ext4EditOperation& op,
                                 const Ext4EditProgress& progress = {}) {
  std::atomic<bool> cancel{false};
  return ext4_edit_apply(device, op, cancel, progress);
}

Result<Ext4EditOutcome> run_edit(const test::Ext4Disk& disk, const Ext4EditOperation& op,
                                 const Ext4EditProgress& progress = {}) {
  return run_edit(test::partition_device(disk), op, progress);
}

// Gives a fresh volume's journal the format the recovery reads (64-bit
// tags, checksum version 3), with nothing to replay.
void journal_checksummed(const TempDir& dir, const test::Ext4Disk& disk) {
  test::write_file(dir / "journal-cmds", "jo -c\njc\n");
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-f", (dir / "journal-cmds").string(), test::offset_name(disk.raw)})
                .exit_code,
            0);
}

void sparse_copy(const fs::path& from, const fs::path& to) {
  ASSERT_TRUE(test::run_ok({"cp", "--sparse=always", from.string(), to.string()}));
}

bool volume_refused(const test::Ext4Disk& disk) {
  auto r = run_edit(disk, CreateDirectory{"/refused-probe"});
  return !r && r.error().message() == kNotClean;
}

TEST(Ext4EditFailure, FilesOnTheVolumesEdgesAreDeletedWhole) {
  struct Volume {
    const char* name;
    std::vector<std::string> mkfs;
  } volumes[] = {
      {"1k 64bit metadata_csum", {"-b", "1024", "-O", "64bit,metadata_csum"}},
      {"1k 64bit", {"-b", "1024", "-O", "64bit,^metadata_csum"}},
      {"1k metadata_csum", {"-b", "1024", "-O", "^64bit,metadata_csum"}},
      {"1k", {"-b", "1024", "-O", "^64bit,^metadata_csum"}},
      {"4k 64bit metadata_csum", {"-b", "4096", "-g", "8192", "-O", "64bit,metadata_csum"}},
      {"4k 64bit", {"-b", "4096", "-g", "8192", "-O", "64bit,^metadata_csum"}},
      {"4k metadata_csum", {"-b", "4096", "-g", "8192", "-O", "^64bit,metadata_csum"}},
      {"4k", {"-b", "4096", "-g", "8192", "-O", "^64bit,^metadata_csum"}},
  };
  for (const auto& volume : volumes) {
    SCOPED_TRACE(volume.name);
    TempDir dir;
    const bool small_blocks = volume.mkfs[1] == "1024";
    auto disk = test::ext4_disk_make(dir / "disk.raw", {}, volume.mkfs, small_blocks ? 44 : 164,
                                     small_blocks ? 40 : 160);
    ASSERT_TRUE(disk);
    const Geometry g = geometry_of(*disk);
    ASSERT_GE(g.blocks, g.first_data_block + 4 * g.per_group);
    // A group boundary with free blocks on both sides (the journal sits in
    // a middle group).
    std::uint64_t boundary = 0;
    for (std::uint64_t group = 4; group > 1 && boundary == 0; --group) {
      const std::uint64_t start = g.first_data_block + group * g.per_group;
      if (test::range_free(*disk, start - 20, 40)) boundary = start;
    }
    ASSERT_NE(boundary, 0u);
    struct Placed {
      const char* name;
      std::uint64_t first, count, step;
    } files[] = {
        {"ends-on-the-last-block", g.blocks - 40, 40, 1},
        {"ends-on-the-last-block-in-pieces", g.blocks - 79, 79, 2},
        {"after-the-backup-descriptors", g.first_data_block + g.per_group + 1 + g.descriptor_blocks, 40, 1},
        {"across-a-group-boundary", boundary - 20, 40, 1},
    };
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      file_place(*disk, f.name, f.first, f.count, f.step);
      test::expect_fsck_clean(disk->raw);
      if (f.step > 1) {
        EXPECT_NE(test::extent_leaf_block(*disk, f.name), 0u);
      }
      auto deleted = run_edit(*disk, Delete{std::string("/") + f.name});
      ASSERT_TRUE(deleted) << deleted.error().message();
      EXPECT_EQ(deleted->bytes, (f.count + f.step - 1) / f.step * g.block_size);
      test::expect_fsck_clean(disk->raw);
      EXPECT_EQ(geometry_of(*disk).free_blocks, g.free_blocks);
    }
  }
}

TEST(Ext4EditFailure, EveryReadFailureInsideAChangeLeavesTheVolumeAsItWas) {
  TempDir dir;
  fs::create_directories(dir / "content/docs");
  fs::create_directories(dir / "content/other/inner");
  fs::create_directories(dir / "content/empty");
  test::write_file(dir / "content/docs/a.txt", test::random_bytes(9000, 1));
  for (int i = 0; i < 40; ++i) test::write_file(dir / "content/docs" / ("n" + std::to_string(i)), "x");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "1024"}, 20, 16);
  ASSERT_TRUE(disk);
  file_place(*disk, "pieces", geometry_of(*disk).blocks - 81, 80, 2);
  test::expect_fsck_clean(disk->raw);
  const Geometry g = geometry_of(*disk);
  test::write_file(dir / "small.bin", test::random_bytes(5000, 2));
  const Ext4EditOperation ops[] = {
      Delete{"/pieces"},
      Delete{"/empty"},
      Rename{"/docs/a.txt", "/other/a.txt"},
      Rename{"/other/inner", "/docs/inner"},
      CreateDirectory{"/docs/made"},
      Import{dir / "small.bin", "/docs/n3", true},
  };
  for (const auto& op : ops) {
    const std::string before = test::read_file(disk->raw);
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE("failing read " + std::to_string(n));
      ASSERT_LT(n, 2000);
      auto r = run_edit(std::make_shared<ReadFailsAt>(test::partition_device(*disk), n), op);
      if (r) break;
      ASSERT_NE(r.error().message().find("test read failed"), std::string::npos) << r.error().message();
      if (r.error().message().find("; hidden file retained at /docs/.morva-import-") != std::string::npos) {
        // An import keeps its hidden file once it exists; the rest is whole.
        test::expect_fsck_clean(disk->raw);
        ASSERT_TRUE(std::holds_alternative<Import>(op));
        const std::size_t at = r.error().message().find("/docs/.morva-import-");
        auto removed = run_edit(*disk, Delete{r.error().message().substr(at, 6 + 46)});
        ASSERT_TRUE(removed) << removed.error().message();
        ASSERT_EQ(geometry_of(*disk).free_blocks, g.free_blocks);
        fs::remove(disk->raw);
        test::write_file(disk->raw, before);
        continue;
      }
      ASSERT_TRUE(test::read_file(disk->raw) == before) << r.error().message();
    }
    EXPECT_GT(n, 1);
    test::expect_fsck_clean(disk->raw);
  }
}

TEST(Ext4EditFailure, AVolumeFilledByOneImportGetsItsBlocksBack) {
  for (const char* block : {"1024", "4096"}) {
    SCOPED_TRACE(block);
    TempDir dir;
    fs::create_directories(dir / "content/in");
    auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", block}, 40, 30);
    ASSERT_TRUE(disk);
    const Geometry g = geometry_of(*disk);
    test::write_file(dir / "fill.bin", test::random_bytes(g.free_blocks * g.block_size, 3));
    auto imported = run_edit(*disk, Import{dir / "fill.bin", "/in/fill.bin", false});
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(geometry_of(*disk).free_blocks, 0u);
    test::expect_fsck_clean(disk->raw);
    auto deleted = run_edit(*disk, Delete{"/in/fill.bin"});
    ASSERT_TRUE(deleted) << deleted.error().message();
    test::expect_fsck_clean(disk->raw);
    EXPECT_EQ(geometry_of(*disk).free_blocks, g.free_blocks);
  }
}

TEST(Ext4EditFailure, AnImportThatCannotFitIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directories(dir / "content/in");
  test::write_file(dir / "content/in/old.bin", "old");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"}, 40, 30);
  ASSERT_TRUE(disk);
  const Geometry g = geometry_of(*disk);
  const std::uint64_t size = g.free_blocks * g.block_size + 1;
  test::write_file(dir / "big.bin", std::string(size, 'b'));
  const std::string expected = "not enough free space: the file needs " +
                               std::to_string((g.free_blocks + 1) * g.block_size) + " bytes, the file system has " +
                               std::to_string(g.free_blocks * g.block_size) + " free";
  const std::string before = test::sha256_of(disk->raw);
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "new");
    auto r = run_edit(*disk, Import{dir / "big.bin", replace ? "/in/old.bin" : "/in/big.bin", replace});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(test::sha256_of(disk->raw), before);
  }
  // What fits exactly is not refused.
  fs::resize_file(dir / "big.bin", size - 1);
  auto fits = run_edit(*disk, Import{dir / "big.bin", "/in/big.bin", false});
  EXPECT_TRUE(fits) << fits.error().message();
  test::expect_fsck_clean(disk->raw);
}

TEST(Ext4EditFailure, AFailedImportNamesItsHiddenFileWhichDeleteRemoves) {
  TempDir dir;
  fs::create_directories(dir / "content/in");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"}, 40, 30);
  ASSERT_TRUE(disk);
  const Geometry g = geometry_of(*disk);
  // The source fills what is free and grows while it is copied.
  test::write_file(dir / "growing", test::random_bytes(g.free_blocks * g.block_size - (1 << 20), 5));
  bool grown = false;
  auto r = run_edit(*disk, Import{dir / "growing", "/in/growing", false}, [&](std::uint64_t, std::uint64_t) {
    if (std::exchange(grown, true)) return;
    std::ofstream more(dir / "growing", std::ios::app | std::ios::binary);
    more << std::string(2 << 20, 'g');
  });
  ASSERT_FALSE(r);
  const auto names = test::debugfs_names(disk->raw, "/in");
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].starts_with(".morva-import-"));
  EXPECT_EQ(r.error().message(), "Imported source grew during copying; partial hidden file retained.; hidden file "
                                 "retained at /in/" + names[0] + "; Delete removes it");
  test::expect_fsck_clean(disk->raw);
  EXPECT_LT(geometry_of(*disk).free_blocks * g.block_size, 2u << 20);
  auto deleted = run_edit(*disk, Delete{"/in/" + names[0]});
  ASSERT_TRUE(deleted) << deleted.error().message();
  test::expect_fsck_clean(disk->raw);
  EXPECT_EQ(geometry_of(*disk).free_blocks, g.free_blocks);
  EXPECT_TRUE(test::debugfs_names(disk->raw, "/in").empty());
}

TEST(Ext4EditFailure, AReplacementKeepsOwnerGroupAndPermissionsButNoAttributes) {
  TempDir dir;
  fs::create_directories(dir / "content");
  test::write_file(dir / "content/old.txt", "old");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096", "-I", "256"});
  ASSERT_TRUE(disk);
  for (const char* command : {"sif /old.txt uid 1234", "sif /old.txt gid 4321", "sif /old.txt mode 0100640",
                              "ea_set /old.txt user.note small"})
    ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", command, test::offset_name(disk->raw)}).exit_code, 0);
  ASSERT_NE(test::debugfs(disk->raw, "ea_list /old.txt").find("user.note"), std::string::npos);
  test::write_file(dir / "new.txt", "new contents");
  auto r = run_edit(*disk, Import{dir / "new.txt", "/old.txt", true});
  ASSERT_TRUE(r) << r.error().message();
  const std::string stat = test::debugfs(disk->raw, "stat /old.txt");
  EXPECT_NE(stat.find("Mode:  0640"), std::string::npos) << stat;
  EXPECT_NE(stat.find("User:  1234"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Group:  4321"), std::string::npos) << stat;
  EXPECT_EQ(test::debugfs(disk->raw, "ea_list /old.txt").find("user.note"), std::string::npos);
  test::expect_fsck_clean(disk->raw);
}

TEST(Ext4EditFailure, AnOrphanEndingOnTheLastBlockIsTruncatedByTheRecovery) {
  TempDir dir;
  auto disk = test::ext4_disk_make(dir / "disk.raw", {}, {"-b", "4096"}, 40, 30);
  ASSERT_TRUE(disk);
  journal_checksummed(dir, *disk);
  const Geometry g = geometry_of(*disk);
  file_place(*disk, "orphan", g.blocks - 40, 40);
  const std::string ino = test::debugfs(disk->raw, "stat /orphan").substr(7);
  const std::string number = ino.substr(0, ino.find_first_not_of("0123456789"));
  for (const std::string& command : {std::string("sif /orphan size 40000"), "ssv last_orphan " + number})
    ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", command, test::offset_name(disk->raw)}).exit_code, 0);
  auto r = run_edit(*disk, RecoverJournal{});
  ASSERT_TRUE(r) << r.error().message();
  test::expect_fsck_clean(disk->raw);
  EXPECT_EQ(geometry_of(*disk).free_blocks, g.free_blocks - 10);
}

// Kills its own process at its n-th write, the way a crash or a power cut
// ends a change.
class KilledAtWrite final : public test::ForwardingDevice {
 public:
  KilledAtWrite(std::shared_ptr<Ext4BlockDevice> inner, int n) : ForwardingDevice(std::move(inner)), n_(n) {}
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (++writes == n_) ::kill(::getpid(), SIGKILL);
    return ForwardingDevice::write_at(offset, bytes);
  }
  int writes = 0;

 private:
  int n_;
};

TEST(Ext4EditFailure, AnImportKilledAtAnyWriteIsRefusedUntilTheVolumeIsChecked) {
  TempDir dir;
  fs::create_directories(dir / "content/in");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"}, 20, 16);
  ASSERT_TRUE(disk);
  journal_checksummed(dir, *disk);
  test::write_file(dir / "source.bin", test::random_bytes(3 << 20, 7));
  const Ext4EditOperation import = Import{dir / "source.bin", "/in/source.bin", false};
  sparse_copy(disk->raw, dir / "pristine.raw");
  const std::string pristine = test::read_file(disk->raw);
  const auto restore = [&] {
    fs::remove(disk->raw);
    sparse_copy(dir / "pristine.raw", disk->raw);
  };
  // The writes a whole import makes (none of them kills).
  int total = 0;
  {
    auto counting = std::make_shared<KilledAtWrite>(test::partition_device(*disk), 0);
    ASSERT_TRUE(run_edit(counting, import));
    total = counting->writes;
    restore();
  }
  ASSERT_GT(total, 4);
  int damaged = 0;
  for (int kill_at = 1; kill_at <= total; ++kill_at) {
    SCOPED_TRACE("killed at write " + std::to_string(kill_at) + " of " + std::to_string(total));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)run_edit(std::make_shared<KilledAtWrite>(test::partition_device(*disk), kill_at), import);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (kill_at == 1) {
      // Killed before its first write: the volume is as it was.
      EXPECT_TRUE(test::read_file(disk->raw) == pristine);
      continue;
    }
    if (test::run_child({"e2fsck", "-fn", test::offset_name(disk->raw)}).exit_code == 4) ++damaged;
    EXPECT_TRUE(volume_refused(*disk));
    // A journal replay does not make it clean either (where the library can
    // open it at all, the final check refuses it).
    auto recovered = run_edit(*disk, RecoverJournal{});
    ASSERT_FALSE(recovered);
    if (recovered.error().message().starts_with("Final")) {
      EXPECT_EQ(recovered.error().message(), "Final filesystem state not clean: FilesystemNotClean(\"filesystem state "
                                             "or journal requires recovery\")");
    }
    EXPECT_TRUE(volume_refused(*disk));
    // Checked by e2fsck, the volume takes changes again.
    EXPECT_LE(test::run_child({"e2fsck", "-fy", test::offset_name(disk->raw)}).exit_code, 1);
    test::expect_fsck_clean(disk->raw);
    EXPECT_FALSE(volume_refused(*disk));
    restore();
  }
  // Some kills land between the writes of one step (the proof that the
  // volume was really torn, not only marked).
  EXPECT_GT(damaged, 0);
}

}  // namespace
}  // namespace morva::workspace
