// labels: unit root
#include "disk/device_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using namespace std::chrono_literals;

std::string uevent(const std::string& action, const std::string& subsystem, const std::string& devtype) {
  std::string m = action + "@/devices/x";
  m += '\0';
  m += "ACTION=" + action;
  m += '\0';
  m += "SUBSYSTEM=" + subsystem;
  m += '\0';
  if (!devtype.empty()) {
    m += "DEVTYPE=" + devtype;
    m += '\0';
  }
  return m;
}

TEST(DeviceNotices, OnlyBlockDisksAndPartitionsCount) {
  struct Case {
    std::string action, subsystem, devtype;
    bool counts;
  };
  std::vector<Case> cases = {
      {"add", "block", "disk", true},      {"remove", "block", "partition", true}, {"change", "block", "disk", true},
      {"add", "input", "", false},         {"add", "usb", "usb_device", false},   {"bind", "block", "disk", false},
      {"change", "mem", "", false},
  };
  for (const auto& c : cases) {
    auto n = platform::parse_uevent(uevent(c.action, c.subsystem, c.devtype));
    ASSERT_TRUE(n);
    EXPECT_EQ(device_notice_counts(*n), c.counts) << c.action << " " << c.subsystem;
  }
  platform::DeviceNotice overflow;
  overflow.overflow = true;
  EXPECT_TRUE(device_notice_counts(overflow));
  EXPECT_FALSE(platform::parse_uevent("libudev\0junk"));
  EXPECT_FALSE(platform::parse_uevent(""));
}

TEST(DeviceEventWatcher, BlockChangeSetsTheFlagAndASecondStartIsRefused) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto file = dir / "disk.img";
  test::make_sparse_file(file, 8 << 20);
  std::optional<test::LoopDevice> loop;
  if (auto l = test::LoopDevice::attach(file)) loop.emplace(std::move(*l));
  ASSERT_TRUE(loop);

  auto watcher = device_event_watcher_start();
  ASSERT_TRUE(watcher) << watcher.error().message();
  EXPECT_TRUE(device_watcher_active());
  auto second = device_event_watcher_start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(second.error().message(), "disk event watcher already active");
  EXPECT_TRUE(device_watcher_active());

  devices_changed_take();
  { std::ofstream("/sys/block/" + loop->name() + "/uevent") << "change"; }
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = devices_changed_take();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);

  device_event_watcher_stop(std::move(*watcher));
  EXPECT_FALSE(device_watcher_active());
  EXPECT_FALSE(devices_changed_take());
  // After the thread ended a new start is possible.
  auto again = device_event_watcher_start();
  ASSERT_TRUE(again);
  device_event_watcher_stop(std::move(*again));
}

}  // namespace
}  // namespace morva::disk
