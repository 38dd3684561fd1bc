// labels: unit root
// Every edit on filesystems made by mkfs.ext4 with the features a volume may
// have, each proven by e2fsck and debugfs, and the refusals that must leave
// the volume as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <ext2fs/ext2fs.h>

#include <fstream>

#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_edit_steps.hpp"
#include "workspace/ext4_image_fixture.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t kFolderSize = ~0ull;  // the folder's own size, which the layout decides

struct Fixture {
  const char* name;
  std::vector<std::string> mkfs;
  bool htree = false;
};

const Fixture kFixtures[] = {
    {"4k 64bit metadata_csum", {"-b", "4096", "-O", "64bit,metadata_csum,extents"}},
    {"1k blocks", {"-b", "1024"}},
    {"without metadata_csum", {"-b", "4096", "-O", "^metadata_csum"}},
    {"without journal", {"-b", "4096", "-O", "^has_journal"}},
    {"inline data", {"-b", "4096", "-I", "256", "-O", "inline_data"}},
    {"htree folders", {"-b", "1024"}, true},
};

void content_make(const fs::path& root, bool many) {
  fs::create_directories(root / "docs");
  fs::create_directories(root / "tree/inner");
  fs::create_directories(root / "other");
  fs::create_directories(root / "emptydir");
  test::write_file(root / "docs/readme.txt", "read me\n");
  test::write_file(root / "docs/old.txt", "old contents\n");
  test::write_file(root / "tree/inner/leaf.txt", "leaf\n");
  test::write_file(root / "blob.bin", test::random_bytes(700'000, 9));
  if (many)
    for (int i = 0; i < 400; ++i) test::write_file(root / "docs" / ("entry-with-a-long-name-" + std::to_string(i)), "x");
}

Result<Ext4EditOutcome> run_edit(const test::Ext4Disk& disk, const Ext4EditOperation& op,
                              const Ext4EditProgress& progress = {}) {
  std::atomic<bool> cancel{false};
  return ext4_edit_apply(test::partition_device(disk), op, cancel, progress);
}

// The file's bytes as debugfs dumps them, cut at the size its inode records
// (debugfs dumps the whole inline area of an inline-data file).
std::string dump(const test::Ext4Disk& disk, const std::string& path, const fs::path& out) {
  test::debugfs(disk.raw, "dump " + path + " " + out.string());
  const std::string stat = test::debugfs(disk.raw, "stat " + path);
  const auto at = stat.find("Size: ");
  EXPECT_NE(at, std::string::npos);
  const std::size_t size = std::stoull(stat.substr(at + 6));
  std::string bytes = test::read_file(out);
  EXPECT_GE(bytes.size(), size);
  EXPECT_EQ(bytes.find_first_not_of('\0', size), std::string::npos);
  bytes.resize(std::min(bytes.size(), size));
  return bytes;
}

TEST(Ext4Edit, EveryOperationOnEveryFixture) {
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    TempDir dir;
    content_make(dir / "content", fixture.htree);
    auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", fixture.mkfs);
    ASSERT_TRUE(disk);
    if (fixture.htree) {
      const auto r = test::run_child({"e2fsck", "-fyD", test::offset_name(disk->raw)});
      ASSERT_LE(r.exit_code, 1) << r.out;
      EXPECT_NE(test::debugfs(disk->raw, "htree /docs").find("Root node dump"), std::string::npos);
    }
    test::expect_fsck_clean(disk->raw);
    test::write_file(dir / "new.bin", test::random_bytes(2'500'000, 4));
    test::write_file(dir / "replacement.txt", "replaced contents, longer than before\n");
    const std::string mode_before = test::debugfs(disk->raw, "stat /docs/old.txt");

    struct Step {
      Ext4EditOperation op;
      std::string message;
      std::uint64_t bytes;
    } steps[] = {
        {CreateDirectory{"/docs/newdir"}, "Created folder /docs/newdir", 0},
        {Rename{"/docs/readme.txt", "/docs/README"}, "Moved /docs/readme.txt to /docs/README", 0},
        {Rename{"/tree/inner", "/other/inner"}, "Moved /tree/inner to /other/inner", 0},
        {Import{dir / "new.bin", "/other/new.bin", false}, "Saved /other/new.bin", 2'500'000},
        {Import{dir / "replacement.txt", "/docs/old.txt", true}, "Saved /docs/old.txt", 38},
        {Delete{"/blob.bin"}, "Deleted /blob.bin", 700'000},
        {Delete{"/emptydir"}, "Deleted /emptydir", kFolderSize},
    };
    std::get<Import>(steps[4].op).source = dir / "replacement.txt";
    steps[4].bytes = fs::file_size(dir / "replacement.txt");
    for (const auto& step : steps) {
      SCOPED_TRACE(step.message);
      auto outcome = run_edit(*disk, step.op);
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->message, step.message);
      if (step.bytes != kFolderSize) {
        EXPECT_EQ(outcome->bytes, step.bytes);
      }
      EXPECT_TRUE(outcome->verified);
      test::expect_fsck_clean(disk->raw);
    }
    const auto docs = test::debugfs_names(disk->raw, "/docs");
    EXPECT_NE(std::find(docs.begin(), docs.end(), "README"), docs.end());
    EXPECT_NE(std::find(docs.begin(), docs.end(), "newdir"), docs.end());
    EXPECT_EQ(std::find(docs.begin(), docs.end(), "readme.txt"), docs.end());
    EXPECT_EQ(test::debugfs_names(disk->raw, "/"),
              (std::vector<std::string>{"docs", "lost+found", "other", "tree"}));
    EXPECT_EQ(test::debugfs_names(disk->raw, "/other"), (std::vector<std::string>{"inner", "new.bin"}));
    EXPECT_EQ(test::debugfs_names(disk->raw, "/other/inner"), (std::vector<std::string>{"leaf.txt"}));
    EXPECT_TRUE(test::debugfs_names(disk->raw, "/tree").empty()) << test::debugfs(disk->raw, "ls -l /tree");
    EXPECT_EQ(dump(*disk, "/other/new.bin", dir / "d1"), test::read_file(dir / "new.bin"));
    EXPECT_EQ(dump(*disk, "/docs/old.txt", dir / "d2"), test::read_file(dir / "replacement.txt"));
    EXPECT_EQ(dump(*disk, "/other/inner/leaf.txt", dir / "d3"), "leaf\n");
    // The moved folder's ".." names its new parent.
    const std::string inner = test::debugfs(disk->raw, "ls -p /other/inner");
    EXPECT_NE(inner.find("/..//"), std::string::npos);
    // The replacement kept owner, group and mode.
    const std::string mode_after = test::debugfs(disk->raw, "stat /docs/old.txt");
    const auto field = [](const std::string& stat, const char* key, const char* until) {
      const auto at = stat.find(key);
      return at == std::string::npos ? std::string() : stat.substr(at, stat.find(until, at) - at);
    };
    EXPECT_FALSE(field(mode_before, "Mode:", "Flags").empty());
    EXPECT_EQ(field(mode_before, "Mode:", "Flags"), field(mode_after, "Mode:", "Flags"));
    EXPECT_EQ(field(mode_before, "User:", "Project"), field(mode_after, "User:", "Project"));
    // The kernel sees the same tree (debugfs's rdump pads inline-data files,
    // so there the kernel is checked against the files themselves).
    if (auto kernel = test::kernel_tree(*disk, dir / "mnt")) {
      EXPECT_NE(kernel->find("docs/old.txt " + test::sha256_of(dir / "replacement.txt")), std::string::npos);
      EXPECT_NE(kernel->find("other/new.bin " + test::sha256_of(dir / "new.bin")), std::string::npos);
      if (std::string_view(fixture.name) != "inline data") {
        EXPECT_EQ(*kernel, test::rdump_tree(disk->raw, dir / "rdump"));
      }
    }
  }
}

// Adds a second entry of `name` in the root through libext2fs itself: the
// state a damaged volume may be in, which the edits must refuse.
void duplicate_entry(const test::Ext4Disk& disk, const char* name) {
  auto device = test::partition_device(disk);
  auto fs = Ext4Fs::open(device, true);
  ASSERT_TRUE(fs);
  auto ino = (*fs)->lookup(kExt4RootInode, name);
  ASSERT_TRUE(ino);
  ASSERT_EQ(ext2fs_link((*fs)->raw(), kExt4RootInode, name, *ino, EXT2_FT_REG_FILE), 0);
  ASSERT_TRUE((*fs)->close());
}

TEST(Ext4Edit, RefusalsLeaveTheVolumeAsItWas) {
  TempDir dir;
  fs::create_directories(dir / "content/full");
  fs::create_directories(dir / "content/real");
  test::write_file(dir / "content/full/one", "1");
  test::write_file(dir / "content/plain.txt", "plain");
  test::write_file(dir / "content/linked.txt", "linked");
  test::write_file(dir / "content/real/target.txt", "target");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", "ln /linked.txt /real/second-link", test::offset_name(disk->raw)})
                .exit_code,
            0);
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", "sif /linked.txt links_count 2", test::offset_name(disk->raw)})
                .exit_code,
            0);
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", "symlink /via /real", test::offset_name(disk->raw)}).exit_code, 0);
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", "ea_set -f /dev/stdin /plain.txt user.big", test::offset_name(disk->raw)},
                            std::string(3000, 'v'))
                .exit_code,
            0);
  test::expect_fsck_clean(disk->raw);
  test::write_file(dir / "src.txt", "source");
  const std::string before = test::sha256_of(disk->raw);

  struct Row {
    const char* name;
    Ext4EditOperation op;
    std::string message;
  } rows[] = {
      {"folder not empty", Delete{"/full"}, "Directory is not empty."},
      {"missing entry", Delete{"/nothing"}, "Entry is missing or ambiguous."},
      {"existing folder", CreateDirectory{"/full"}, "Destination already exists or is ambiguous."},
      {"import onto an existing name", Import{dir / "src.txt", "/plain.txt", false},
       "Destination already exists or is ambiguous."},
      {"replace a missing file", Import{dir / "src.txt", "/absent.txt", true}, "Entry is missing or ambiguous."},
      {"replace a hard-linked file", Import{dir / "src.txt", "/linked.txt", true},
       "Replacement requires a regular file with one link and no external ACL/xattrs."},
      {"replace a file with an attribute block", Import{dir / "src.txt", "/plain.txt", true},
       "Replacement requires a regular file with one link and no external ACL/xattrs."},
      {"replace a folder", Import{dir / "src.txt", "/full", true},
       "Replacement requires a regular file with one link and no external ACL/xattrs."},
      {"path through a symlink to a folder", CreateDirectory{"/via/new"},
       "file path traverses a non-directory or symlink component"},
      {"path through a file", CreateDirectory{"/plain.txt/new"},
       "file path traverses a non-directory or symlink component"},
      {"move a folder into itself", Rename{"/real", "/real/inside"},
       "cannot move a directory into its own subtree"},
      {"move a symlink", Rename{"/via", "/elsewhere"}, "Only regular files and directories can be moved."},
      {"delete a symlink", Delete{"/via"}, "Only regular files and empty directories can be deleted."},
      {"rename onto itself", Rename{"/plain.txt", "/plain.txt"}, "Choose a different destination path."},
      {"bad path", CreateDirectory{"/a//b"}, "file path contains an empty, dot, or oversized component"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_edit(*disk, row.op);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(row.message), std::string::npos) << r.error().message();
    if (std::string_view(row.name) != "move a folder into itself") {
      EXPECT_EQ(r.error().message(), row.message);
    }
    EXPECT_EQ(test::sha256_of(disk->raw), before);
  }

  // Duplicate names: every change that names them is refused.
  duplicate_entry(*disk, "plain.txt");
  const std::string with_duplicate = test::sha256_of(disk->raw);
  struct Dup {
    Ext4EditOperation op;
    const char* message;
  } dups[] = {{Delete{"/plain.txt"}, "Entry is missing or ambiguous."},
              {Rename{"/plain.txt", "/renamed"}, "Entry is missing or ambiguous."},
              {Import{dir / "src.txt", "/plain.txt", true}, "Entry is missing or ambiguous."},
              {CreateDirectory{"/plain.txt"}, "Destination already exists or is ambiguous."}};
  for (const auto& d : dups) {
    auto r = run_edit(*disk, d.op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), d.message);
    EXPECT_EQ(test::sha256_of(disk->raw), with_duplicate);
  }
}

TEST(Ext4Edit, ImportEdgesKeepAConsistentVolume) {
  TempDir dir;
  fs::create_directories(dir / "content/in");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);

  {
    SCOPED_TRACE("empty file");
    test::write_file(dir / "empty", "");
    auto r = run_edit(*disk, Import{dir / "empty", "/in/empty", false});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes, 0u);
    test::expect_fsck_clean(disk->raw);
  }
  const auto hidden_names = [&] {
    std::vector<std::string> hidden;
    for (const auto& n : test::debugfs_names(disk->raw, "/in"))
      if (n.starts_with(".morva-import-")) hidden.push_back(n);
    return hidden;
  };
  {
    SCOPED_TRACE("source grows while copied");
    test::write_file(dir / "growing", test::random_bytes(3 << 20, 5));
    auto r = run_edit(*disk, Import{dir / "growing", "/in/growing", false}, [&](std::uint64_t, std::uint64_t) {
      std::ofstream more(dir / "growing", std::ios::app | std::ios::binary);
      more << std::string(1 << 20, 'g');
    });
    ASSERT_FALSE(r);
    ASSERT_EQ(hidden_names().size(), 1u);
    EXPECT_EQ(r.error().message(), "Imported source grew during copying; partial hidden file retained.; hidden file "
                                   "retained at /in/" + hidden_names()[0] + "; Delete removes it");
    test::expect_fsck_clean(disk->raw);
  }
  {
    SCOPED_TRACE("cancel between blocks");
    test::write_file(dir / "long", test::random_bytes(3 << 20, 6));
    std::atomic<bool> cancel{false};
    auto r = ext4_edit_apply(test::partition_device(*disk), Import{dir / "long", "/in/long", false}, cancel,
                             [&](std::uint64_t, std::uint64_t) { cancel = true; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Operation cancelled; original image unchanged.; hidden file retained "
                                                "at /in/.morva-import-"))
        << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(hidden_names().size(), 2u);
    test::expect_fsck_clean(disk->raw);
  }
  {
    SCOPED_TRACE("preset cancel writes nothing");
    const std::string before = test::sha256_of(disk->raw);
    std::atomic<bool> cancel{true};
    auto r = ext4_edit_apply(test::partition_device(*disk), CreateDirectory{"/x"}, cancel, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Operation cancelled; original image unchanged.");
    EXPECT_EQ(test::sha256_of(disk->raw), before);
  }
}

TEST(Ext4Edit, FolderEntryBounds) {
  TempDir dir;
  fs::create_directories(dir / "content/at-limit");
  fs::create_directories(dir / "content/over-limit");
  // "." and ".." count: 16,382 names make 16,384 entries.
  for (int i = 0; i < 16'382; ++i) test::write_file(dir / "content/at-limit" / std::to_string(i), "");
  for (int i = 0; i < 16'383; ++i) test::write_file(dir / "content/over-limit" / std::to_string(i), "");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096", "-N", "40000"}, 80, 64);
  ASSERT_TRUE(disk);
  auto deleted = run_edit(*disk, Delete{"/at-limit/0"});
  EXPECT_TRUE(deleted) << deleted.error().message();
  auto created = run_edit(*disk, CreateDirectory{"/at-limit/new"});
  EXPECT_TRUE(created) << created.error().message();
  const std::string before = test::sha256_of(disk->raw);
  for (const Ext4EditOperation& op : {Ext4EditOperation(CreateDirectory{"/over-limit/new"}),
                                      Ext4EditOperation(Delete{"/over-limit/0"})}) {
    auto refused = run_edit(*disk, op);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "directory exceeds the bounded deletion entry limit");
  }
  EXPECT_EQ(test::sha256_of(disk->raw), before);
  test::expect_fsck_clean(disk->raw);
}

TEST(Ext4Edit, PoisonedDeviceLockIsTheLibrarysCorruptionError) {
  TempDir dir;
  fs::create_directories(dir / "content");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);
  const int fd = ::open(disk->raw.c_str(), O_RDWR);
  auto file = std::make_shared<PoisonLock<platform::FileHandle>>(platform::FileHandle(fd));
  file->lock().poison();
  std::atomic<bool> cancel{false};
  auto r = ext4_edit_apply(workspace_partition_device(file, disk->offset, disk->partition_bytes),
                           CreateDirectory{"/x"}, cancel, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt: workspace lock poisoned");
}

TEST(Ext4Edit, VolumesTheWriterRefuses) {
  struct Row {
    const char* name;
    std::vector<std::string> mkfs;
    std::string program;
    std::string message;
  } rows[] = {
      {"encrypt", {"-O", "encrypt"}, "mkfs.ext4",
       "ext4 write preflight: EncryptedFilesystem(\"ext4 fscrypt feature is enabled; encrypted paths are never opened\")"},
      {"casefold", {"-O", "casefold"}, "mkfs.ext4",
       "ext4 write preflight: UnsupportedFilesystem(\"filesystem has unsupported write-breaking incompat features "
       "0x20000\")"},
      {"mmp", {"-O", "mmp"}, "mkfs.ext4",
       "ext4 write preflight: UnsupportedFilesystem(\"filesystem has unsupported write-breaking incompat features "
       "0x100\")"},
      {"quota", {"-O", "quota"}, "mkfs.ext4",
       "ext4 write preflight: UnsupportedFilesystem(\"filesystem has unmaintained read-only-compatible features "
       "0x100\")"},
      {"bigalloc", {"-O", "bigalloc", "-C", "16384"}, "mkfs.ext4",
       "ext4 write preflight: UnsupportedFilesystem(\"filesystem has unmaintained read-only-compatible features "
       "0x200\")"},
      {"ext3", {}, "mkfs.ext3",
       "ext4 write preflight: UnsupportedFilesystem(\"only clean ext4 volumes with extents are supported\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto disk = test::ext4_disk_make(dir / "disk.raw", {}, row.mkfs, 40, 30, row.program);
    ASSERT_TRUE(disk);
    const std::string before = test::sha256_of(disk->raw);
    auto r = run_edit(*disk, CreateDirectory{"/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(test::sha256_of(disk->raw), before);
  }
  TempDir dir;
  auto disk = test::ext4_disk_make(dir / "disk.raw", {}, {"-b", "4096"});
  ASSERT_TRUE(disk);
  ASSERT_EQ(test::run_child({"debugfs", "-w", "-R", "ssv state 0", test::offset_name(disk->raw)}).exit_code, 0);
  auto r = run_edit(*disk, CreateDirectory{"/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ext4 write preflight: FilesystemNotClean(\"filesystem state or journal requires recovery\")");
}

}  // namespace
}  // namespace morva::workspace
