// labels: unit root
// The clone's same-device refusal over real loop devices, including a loop
// device whose backing file is the other disk's device node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "imaging/disk_clone.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

constexpr const char* kSameDevice = "source and destination identify the same device";

struct Fd {
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST(HeldDisksDistinct, ALoopDeviceOverTheOtherDisksNodeIsTheSameDevice) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  test::make_sparse_file(dir / "a.img", 8ull << 20);
  test::make_sparse_file(dir / "b.img", 8ull << 20);
  auto a = test::LoopDevice::attach(dir / "a.img");
  auto b = test::LoopDevice::attach(dir / "b.img");
  ASSERT_TRUE(a && b);
  // A second loop device whose backing "file" is disk A's device node.
  auto over_a = test::LoopDevice::attach(a->device());
  ASSERT_TRUE(over_a);

  Fd fa(a->device()), fb(b->device()), fo(over_a->device());
  ASSERT_GE(fa.fd, 0);
  ASSERT_GE(fb.fd, 0);
  ASSERT_GE(fo.fd, 0);
  for (auto [source, destination] : {std::pair{fo.fd, fa.fd}, std::pair{fa.fd, fo.fd}}) {
    auto r = held_disks_distinct_check(source, destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), kSameDevice);
  }
  // Two disks over different files are distinct, and so is the node loop
  // against an unrelated disk.
  EXPECT_TRUE(held_disks_distinct_check(fa.fd, fb.fd));
  EXPECT_TRUE(held_disks_distinct_check(fo.fd, fb.fd));
}

}  // namespace
}  // namespace morva::imaging
