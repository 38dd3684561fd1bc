// labels: root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::platform {
namespace {

namespace fs = std::filesystem;

// Unmounts what it mounted, also when the test fails.
class Mount {
 public:
  Mount(const std::string& device, const fs::path& at) : at_(at) {
    mounted_ = test::run_ok({"mount", device, at.string()}).has_value();
  }
  ~Mount() {
    if (mounted_) test::run_child({"umount", at_.string()});
  }
  bool ok() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

struct Seen {
  std::string identity;
  dev_t device = 0;
};

Seen identity_of(const fs::path& file) {
  Seen seen;
  auto handle = input_file_open_regular(file);
  EXPECT_TRUE(handle) << handle.error().message();
  if (!handle) return seen;
  struct stat st;
  EXPECT_EQ(::fstat(handle->fd(), &st), 0);
  seen.device = st.st_dev;
  auto id = image_file_identity(*handle);
  EXPECT_TRUE(id) << id.error().message();
  if (id) seen.identity = *id;
  return seen;
}

// The same ext4 file system seen through a second block device (as after a
// restart that numbers the disk differently) gives the same identity, although
// st_dev differs.
TEST(ImageFileIdentity, SurvivesTheVolumeComingBackUnderAnotherDevice) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path backing = dir / "volume.ext4";
  test::make_sparse_file(backing, 64ull << 20);
  ASSERT_TRUE(test::mkfs("ext4", backing));
  fs::create_directory(dir / "mnt");

  std::string why;
  auto first = test::LoopDevice::attach(backing, {}, &why);
  ASSERT_TRUE(first) << why;

  Seen before;
  {
    Mount mount(first->device(), dir / "mnt");
    ASSERT_TRUE(mount.ok());
    test::write_file(dir / "mnt" / "disk.img", "image bytes");
    before = identity_of(dir / "mnt" / "disk.img");
  }
  // Attached only now: a device attached before the first mount wrote may
  // hold the volume's old blocks in its cache (the kernel probes a new disk).
  auto second = test::LoopDevice::attach(backing, {}, &why);
  ASSERT_TRUE(second) << why;
  ASSERT_NE(first->device(), second->device());
  Seen after;
  {
    Mount mount(second->device(), dir / "mnt");
    ASSERT_TRUE(mount.ok());
    after = identity_of(dir / "mnt" / "disk.img");
  }
  EXPECT_NE(before.device, after.device);
  EXPECT_FALSE(before.identity.empty());
  EXPECT_EQ(before.identity, after.identity);
}

}  // namespace
}  // namespace morva::platform
