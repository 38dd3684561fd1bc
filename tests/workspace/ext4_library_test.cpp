// labels: unit
// The libext2fs adapter on filesystems made by mkfs.ext4, checked by e2fsck
// and debugfs: listings, the operations libext2fs lacks, and error routing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> names_of(const std::vector<Ext4DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Ext4Library, ListsAndChangesWhatMkfsMade) {
  TempDir dir;
  fs::create_directories(dir / "content/sub");
  test::write_file(dir / "content/a.txt", "alpha");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);
  auto device = test::partition_device(*disk);
  auto fs = Ext4Fs::open(device, true);
  ASSERT_TRUE(fs) << fs.error().text;
  auto root = (*fs)->dir_list(kExt4RootInode);
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_EQ(names_of(*root), (std::vector<std::string>{".", "..", "a.txt", "lost+found", "sub"}));
  auto made = (*fs)->mkdir(kExt4RootInode, "made", 0755);
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_TRUE((*fs)->close());
  test::expect_fsck_clean(disk->raw);
  EXPECT_EQ(test::debugfs_names(disk->raw, "/"), (std::vector<std::string>{"a.txt", "lost+found", "made", "sub"}));
}

}  // namespace
}  // namespace morva::workspace
