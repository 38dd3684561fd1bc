// The deletion on an opened partition, through a device that starts failing
// its writes: whatever fails leaves the volume either exactly as it was or
// marked as not checked, so that the write preflight refuses it; a refusal
// after the writable open writes nothing.
#include <gtest/gtest.h>

#include "workspace/disk_file_delete.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace/ext4_placement_fixture.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Passes the first `allowed` writes to the partition, refuses the rest.
class WritesFailAfter final : public test::ForwardingDevice {
 public:
  WritesFailAfter(std::shared_ptr<Ext4BlockDevice> inner, int allowed)
      : ForwardingDevice(std::move(inner)), allowed_(allowed) {}
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (writes++ >= allowed_) return std::unexpected(ext4_io_error(Error(ErrorKind::BrokenPipe, "test device write failed")));
    return ForwardingDevice::write_at(offset, bytes);
  }
  int writes = 0;

 private:
  int allowed_;
};

// Whether the write preflight refuses the volume as not clean.
bool marked_unchecked(const test::Ext4Disk& disk) {
  auto device = test::partition_device(disk);
  auto superblock = ext4_superblock_read(*device);
  EXPECT_TRUE(superblock);
  if (!superblock) return false;
  auto checked = ext4_write_preflight_check(*superblock, device->size(), false);
  return !checked && checked.error().kind == Ext4PreflightFailure::Kind::FilesystemNotClean;
}

TEST(DiskFileDeleteOnDevice, AFailingDeviceLeavesTheVolumeAsItWasOrMarkedUnchecked) {
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  TempDir dir;
  fs::create_directories(dir / "content" / "a");
  test::write_file(dir / "content" / "a" / "hello.txt", test::random_bytes(70000, 3));
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  ASSERT_TRUE(disk);
  const std::string before = test::sha256_of(disk->raw);
  // The device lets one more write through on each attempt, on a fresh copy,
  // until the deletion gets through.
  bool unchanged_seen = false, marked_seen = false, deleted = false;
  for (int allowed = 0; allowed < 64 && !deleted; ++allowed) {
    SCOPED_TRACE("writes allowed: " + std::to_string(allowed));
    fs::copy_file(disk->raw, dir / "copy.raw", fs::copy_options::overwrite_existing);
    const test::Ext4Disk copy{dir / "copy.raw", disk->offset, disk->partition_bytes};
    auto device = std::make_shared<WritesFailAfter>(test::partition_device(copy), allowed);
    auto r = disk_file_delete_on_device(device, "/a/hello.txt");
    if (r) {
      deleted = true;
      EXPECT_EQ(*r, 70000u);
      test::expect_fsck_clean(copy.raw);
      EXPECT_FALSE(marked_unchecked(copy));
      break;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::BrokenPipe);
    EXPECT_TRUE(r.error().message().starts_with("test device write failed")) << r.error().message();
    if (test::sha256_of(copy.raw) == before) {
      unchanged_seen = true;
    } else {
      // Part written: never passed for a clean volume.
      EXPECT_TRUE(marked_unchecked(copy));
      marked_seen = true;
    }
  }
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(unchanged_seen);
  EXPECT_TRUE(marked_seen);
  {
    SCOPED_TRACE("a file that is not there: nothing written");
    auto device = std::make_shared<WritesFailAfter>(test::partition_device(*disk), 1 << 30);
    auto r = disk_file_delete_on_device(device, "/a/none");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "file entry is missing or ambiguous");
    EXPECT_EQ(test::sha256_of(disk->raw), before);
    EXPECT_FALSE(marked_unchecked(*disk));
  }
}

}  // namespace
}  // namespace morva::workspace
