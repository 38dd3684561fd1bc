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

// A device that fails every read with an error of its own.
class FailingDevice final : public Ext4BlockDevice {
 public:
  Ext4Status read_at(std::uint64_t, std::span<std::uint8_t>) override {
    return std::unexpected(ext4_io_error(Error(ErrorKind::PermissionDenied, "device says no")));
  }
  Ext4Status write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  std::uint64_t size() const override { return 1 << 20; }
  Ext4Status flush() override { return {}; }
};

TEST(Ext4Library, ErrorsReachTheCallerAsTheyWere) {
  // A device error comes back unchanged, kind and text.
  auto failed = Ext4Fs::open(std::make_shared<FailingDevice>(), false);
  ASSERT_FALSE(failed);
  const Error io = ext4_write_error_to_io(failed.error());
  EXPECT_EQ(io.kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(io.message(), "device says no");

  TempDir dir;
  fs::create_directories(dir / "content");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);
  auto device = test::partition_device(*disk);
  // The read-only view refuses writes with the library's corruption error.
  Ext4ReadOnlyView view(device);
  const std::uint8_t byte[1] = {0};
  auto write = view.write_at(0, byte);
  ASSERT_FALSE(write);
  EXPECT_EQ(ext4_write_error_to_io(write.error()).message(), "corrupt: block device is read-only (no write_at impl)");
  EXPECT_EQ(ext4_write_error_to_io(write.error()).kind(), ErrorKind::Other);
  // The window refuses what leaves the partition, and overflowing offsets.
  std::uint8_t buffer[16];
  EXPECT_FALSE(device->read_at(disk->partition_bytes - 8, buffer));
  EXPECT_FALSE(device->read_at(~0ull - 4, buffer));
  EXPECT_TRUE(device->read_at(disk->partition_bytes - 16, buffer));
  // A library error is kind other with the library's text.
  auto fs = Ext4Fs::open(device, false);
  ASSERT_TRUE(fs);
  auto missing = (*fs)->lookup(kExt4RootInode, "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(ext4_write_error_to_io(missing.error()).kind(), ErrorKind::Other);
  EXPECT_FALSE(ext4_write_error_to_io(missing.error()).message().empty());
}

}  // namespace
}  // namespace morva::workspace
