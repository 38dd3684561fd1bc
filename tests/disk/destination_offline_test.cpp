// labels: unit root
#include "disk/destination_offline.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "disk/raw_disk.hpp"
#include "platform/platform_roots.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

std::optional<LocalDisk> by_serial(const std::string& serial) {
  auto disks = windows_disk_inventory();
  EXPECT_TRUE(disks) << disks.error().message();
  if (!disks) return std::nullopt;
  for (const auto& d : *disks)
    if (d.serial == serial) return d;
  ADD_FAILURE() << "no disk with serial " << serial;
  return std::nullopt;
}

TEST(DestinationOffline, MountedVolumeBlocksUntilUnmounted) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("mkfs.ext4")) GTEST_SKIP() << "no mkfs.ext4";
  test::TempDir dir, mnt;
  auto file = dir / "disk.img";
  test::make_sparse_file(file, 64ull << 20);
  ASSERT_TRUE(test::mkfs("ext4", file, {"-q"}));
  std::string serial = "OFFLINE-" + std::to_string(::getpid());
  int status = test::run_in_private_mounts([&] {
    std::optional<test::LoopDevice> loop;
    if (auto l = test::LoopDevice::attach(file)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop);
    std::string why;
    ASSERT_TRUE(test::present_disks({{loop->name(), test::PresentedBus::Sata, serial, "Offline Fixture"}}, &why)) << why;
    auto roots = platform::platform_roots();
    roots.state = (dir / "state").string();
    platform::set_platform_roots(roots);
    ASSERT_TRUE(test::run_ok({"mount", loop->device(), mnt.path().string()}));

    auto disk = by_serial(serial);
    ASSERT_TRUE(disk);
    auto assessment = windows_destination_assess(*disk);
    ASSERT_TRUE(assessment) << assessment.error().message();
    EXPECT_TRUE(assessment->needs_offline);
    EXPECT_EQ(assessment->bus, "Sata");
    EXPECT_EQ(assessment->identity, "windows:" + disk->path + ":" + serial);
    EXPECT_FALSE(assessment->requires_elevation);
    auto plan = windows_destination_offline_plan(*assessment);
    ASSERT_TRUE(plan);

    auto blocked = windows_destination_take_offline(*disk, *plan);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message().rfind("Cannot lock destination volume; close open files and retry: ", 0), 0u)
        << blocked.error().message();
    auto still = disk_protection_facts_by_number(assessment->disk_number);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->offline);
    EXPECT_FALSE(*destination_lock_probe_key(*destination_lock_key(serial)));

    ASSERT_TRUE(test::run_ok({"umount", mnt.path().string()}));
    auto done = windows_destination_take_offline(*disk, *plan);
    ASSERT_TRUE(done) << done.error().message();
    auto offline = disk_protection_facts_by_number(assessment->disk_number);
    ASSERT_TRUE(offline);
    EXPECT_TRUE(offline->offline);
    // Offline now: no plan, and taking it offline again changes nothing.
    auto again = windows_destination_assess(*disk);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->needs_offline);
    EXPECT_FALSE(windows_destination_offline_plan(*again));
    EXPECT_TRUE(windows_destination_take_offline(*disk, *plan));
    // And it opens as a destination.
    auto raw = raw_disk_open(*disk, true, true);
    EXPECT_TRUE(raw) << raw.error().message();
    ::umount("/sys/class/block");
  });
  EXPECT_EQ(status, 0);
}

TEST(DestinationOffline, ReattachedBetweenPlanAndTakeIsRefused) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto file = dir / "disk.img";
  test::make_sparse_file(file, 32ull << 20);
  std::string serial = "REPLUG-" + std::to_string(::getpid());
  int status = test::run_in_private_mounts([&] {
    std::optional<test::LoopDevice> loop;
    if (auto l = test::LoopDevice::attach(file)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop);
    std::string why;
    ASSERT_TRUE(test::present_disks({{loop->name(), test::PresentedBus::Nvme, serial, "Replug"}}, &why)) << why;
    auto roots = platform::platform_roots();
    roots.state = (dir / "state").string();
    platform::set_platform_roots(roots);
    auto disk = by_serial(serial);
    ASSERT_TRUE(disk);
    auto assessment = windows_destination_assess(*disk);
    ASSERT_TRUE(assessment) << assessment.error().message();
    auto plan = windows_destination_offline_plan(*assessment);
    ASSERT_TRUE(plan);

    ASSERT_EQ(::umount("/sys/class/block"), 0);
    loop.reset();
    if (auto l = test::LoopDevice::attach(file)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop);
    ASSERT_TRUE(test::present_disks({{loop->name(), test::PresentedBus::Nvme, serial, "Replug"}}, &why)) << why;
    auto refused = windows_destination_take_offline(*disk, *plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "selected disk is missing or ambiguous in fresh native inventory");
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    auto fresh = by_serial(serial);
    ASSERT_TRUE(fresh);
    auto facts = disk_protection_facts_by_number(*platform::parse_physical_drive_number(fresh->path));
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->offline);
    ::umount("/sys/class/block");
  });
  EXPECT_EQ(status, 0);
}

TEST(DestinationOffline, PlanMatchingRules) {
  LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive4";
  d.serial = "S";
  d.size_bytes = 4096;
  d.logical_sector_bytes = 512;
  WindowsOfflinePlan p{"windows:\\\\.\\PhysicalDrive4:S", "S", "Sata", 4096, 512, 4, {}, false};
  EXPECT_TRUE(destination_assessment_matches_disk(d, p));
  for (auto change : std::vector<std::function<void(WindowsOfflinePlan&)>>{
           [](auto& x) { x.identity = "  "; }, [](auto& x) { x.serial = "s"; }, [](auto& x) { x.size_bytes = 0; },
           [](auto& x) { x.logical_sector_bytes = 4096; }, [](auto& x) { x.disk_number = 5; },
           [](auto& x) { x.bus = ""; }}) {
    WindowsOfflinePlan q = p;
    change(q);
    auto r = destination_assessment_matches_disk(d, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Windows destination identity or geometry is unknown or changed");
  }
  d.path = "\\\\.\\PhysicalDriveX";
  EXPECT_EQ(destination_assessment_matches_disk(d, p).error().message(), "invalid Windows physical disk path");
}

}  // namespace
}  // namespace morva::disk
