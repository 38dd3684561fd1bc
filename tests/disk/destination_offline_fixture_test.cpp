// labels: unit
// resource_lock: fixture_serials
// The volume walk of taking a destination offline, on scripted volumes.
#include <gtest/gtest.h>

#include "disk/destination_offline.hpp"
#include "disk/disk_reply_bytes.hpp"
#include "platform/storage_fixtures.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using platform::ScriptedHandle;
using platform::WmiObject;
using platform::WmiValue;

constexpr uint64_t kSize = 1ull << 30;

// A disk handle that keeps the offline attribute it is given.
struct DiskState {
  bool offline = false;
  int set_calls = 0;
};

class StatefulDisk : public ScriptedHandle {
 public:
  explicit StatefulDisk(DiskState* s) : state_(s) {}
  Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (code == win::IOCTL_DISK_SET_DISK_ATTRIBUTES) {
      ++state_->set_calls;
      if (in.size() != 40 || win::get_u32(in, 0) != 40 || in[4] != 1 || win::get_u64(in, 8) != 1 ||
          win::get_u64(in, 16) != 1)
        return fail_errno(22, "bad attributes");
      state_->offline = true;
      return 0u;
    }
    if (code == win::IOCTL_DISK_GET_DISK_ATTRIBUTES) {
      std::vector<uint8_t> a(16);
      win::put_u32(a, 0, 16);
      win::put_u64(a, 8, state_->offline ? 1 : 0);
      std::copy(a.begin(), a.begin() + static_cast<long>(std::min(a.size(), out.size())), out.begin());
      return static_cast<uint32_t>(std::min(a.size(), out.size()));
    }
    return ScriptedHandle::io_control(code, in, out);
  }

 private:
  DiskState* state_;
};

std::unique_ptr<platform::DeviceHandle> volume(uint32_t extents, uint32_t disk, bool lock_fails = false) {
  auto h = std::make_unique<ScriptedHandle>();
  std::vector<uint8_t> e(32);
  win::put_u32(e, 0, extents);
  win::put_u32(e, 8, disk);
  h->replies[win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS] = {e};
  h->replies[win::FSCTL_LOCK_VOLUME] = lock_fails ? platform::ScriptedReply{{}, {}, 16} : platform::ScriptedReply{};
  return h;
}

struct Machine {
  platform::ManualClock clock;
  platform::FixtureStorage storage;
  platform::FixtureOpener opener;
  platform::FixtureDeviceTree tree;
  platform::FixtureVolumeSource volumes;
  DiskSystem sys;
  DiskState state;
  std::vector<std::string> locked;

  Machine() {
    sys.storage = &storage;
    sys.opener = &opener;
    sys.tree = &tree;
    sys.volumes = &volumes;
    sys.clock = &clock;
    opener.devices["\\\\.\\PhysicalDrive4"] = [this] { return disk_handle(); };
    script_rows();
  }
  void script_rows() {
    platform::ScriptedQuery d, p, f;
    d.steps.push_back(platform::scripted_object(WmiObject{
        {"Number", WmiValue{uint64_t(4)}}, {"FriendlyName", WmiValue{std::string("Fixture")}},
        {"SerialNumber", WmiValue{std::string("VOL-SER")}}, {"BusType", WmiValue{uint64_t(11)}},
        {"Size", WmiValue{kSize}}, {"LogicalSectorSize", WmiValue{uint64_t(512)}}, {"IsBoot", WmiValue{false}},
        {"IsSystem", WmiValue{false}}, {"IsOffline", WmiValue{false}}}));
    p.steps.push_back(platform::scripted_object(WmiObject{
        {"DiskNumber", WmiValue{uint64_t(0)}}, {"AccessPaths", WmiValue{platform::WmiArray{WmiValue{std::string("C:\\")}}}}}));
    p.steps.push_back(platform::scripted_object(WmiObject{
        {"DiskNumber", WmiValue{uint64_t(4)}}, {"AccessPaths", WmiValue{platform::WmiArray{WmiValue{std::string("E:\\")}}}}}));
    storage.queries[kDiskQuery] = d;
    storage.queries[kPartitionQuery] = p;
    storage.queries[kPageFileQuery] = f;
  }
  std::unique_ptr<platform::DeviceHandle> disk_handle() {
    auto h = std::make_unique<StatefulDisk>(&state);
    h->replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {test::device_number_reply(4)};
    h->replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {test::descriptor_reply("VOL-SER", 11)};
    h->replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {test::alignment_reply(512)};
    h->replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {test::u64_reply(kSize)};
    return h;
  }
  void add_volume(const std::string& name, uint32_t extents, uint32_t disk, bool lock_fails = false) {
    volumes.names.push_back(name + "\\");
    opener.devices[name] = [=, this] {
      locked.push_back(name);
      return volume(extents, disk, lock_fails);
    };
  }
  LocalDisk disk() {
    auto disks = windows_disk_inventory(sys);
    EXPECT_TRUE(disks);
    return disks->at(0);
  }
};

TEST(DestinationOfflineFixture, PlanThenOfflineWithoutVolumes) {
  Machine m;
  LocalDisk d = m.disk();
  auto a = windows_destination_assess(d, m.sys);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->drive_letters, std::vector<char>{'E'});
  EXPECT_EQ(a->identity, "windows:\\\\.\\PhysicalDrive4:VOL-SER");
  auto plan = windows_destination_offline_plan(*a);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(destination_volumes_lock_and_offline(d, *plan, m.sys));
  EXPECT_EQ(m.state.set_calls, 1);
  EXPECT_TRUE(m.state.offline);
}

TEST(DestinationOfflineFixture, VolumeWalkRefusals) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    const char* message;
  };
  std::vector<Case> cases = {
      {"spanning volume of another disk", [](Machine& m) { m.add_volume("\\\\?\\Volume{span}", 2, 0); },
       "Cannot prove a single-disk volume mapping before offlining"},
      {"no trailing backslash", [](Machine& m) { m.volumes.names.push_back("\\\\?\\Volume{x}"); },
       "Invalid Windows volume path"},
      {"locked volume busy", [](Machine& m) { m.add_volume("\\\\?\\Volume{e}", 1, 4, true); },
       "Cannot lock destination volume; close open files and retry: control call failed: Device or resource busy (os "
       "error 16)"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.add_volume("\\\\?\\Volume{c}", 1, 0);
    c.setup(m);
    LocalDisk d = m.disk();
    auto plan = windows_destination_offline_plan(*windows_destination_assess(d, m.sys));
    ASSERT_TRUE(plan);
    auto r = destination_volumes_lock_and_offline(d, *plan, m.sys);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(m.state.set_calls, 0) << c.name;
    EXPECT_FALSE(m.state.offline);
  }
  // A volume on the destination is locked; one on another disk is only queried.
  Machine m;
  m.add_volume("\\\\?\\Volume{c}", 1, 0);
  m.add_volume("\\\\?\\Volume{e}", 1, 4);
  LocalDisk d = m.disk();
  auto plan = windows_destination_offline_plan(*windows_destination_assess(d, m.sys));
  ASSERT_TRUE(destination_volumes_lock_and_offline(d, *plan, m.sys));
  EXPECT_EQ(m.locked, (std::vector<std::string>{"\\\\?\\Volume{c}", "\\\\?\\Volume{e}", "\\\\?\\Volume{e}"}));
  EXPECT_TRUE(m.state.offline);
  // A plan for another disk number is refused at once.
  WindowsOfflinePlan other = *plan;
  other.disk_number = 5;
  EXPECT_EQ(destination_volumes_lock_and_offline(d, other, m.sys).error().message(), "physical disk number changed");
}

TEST(DestinationOfflineFixture, ChangedAfterConfirmation) {
  Machine m;
  LocalDisk d = m.disk();
  auto plan = windows_destination_offline_plan(*windows_destination_assess(d, m.sys));
  ASSERT_TRUE(plan);
  WindowsOfflinePlan changed = *plan;
  changed.bus = "Nvme";
  auto r = windows_destination_take_offline(d, changed, m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message(), "destination identity or protection changed after confirmation");
  EXPECT_EQ(m.state.set_calls, 0);
  // Drive letters alone may change: the procedure goes on and sets the
  // attribute; the scripted storage rows keep reporting the disk online, so
  // the final confirmation refuses.
  WindowsOfflinePlan letters = *plan;
  letters.drive_letters = {'Z'};
  auto after = windows_destination_take_offline(d, letters, m.sys);
  EXPECT_EQ(m.state.set_calls, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Windows did not confirm the same destination is offline");
}

TEST(DestinationOfflineFixture, VolumeCountLimitAndChangedMapping) {
  // 4096 volumes are walked; one more is refused before it is opened.
  for (const std::size_t count : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(count);
    Machine m;
    for (std::size_t i = 0; i < count; ++i) m.add_volume("\\\\?\\Volume{" + std::to_string(i) + "}", 1, 0);
    LocalDisk d = m.disk();
    auto plan = windows_destination_offline_plan(*windows_destination_assess(d, m.sys));
    ASSERT_TRUE(plan);
    auto r = destination_volumes_lock_and_offline(d, *plan, m.sys);
    if (count == 4096) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(m.locked.size(), 4096u);
      EXPECT_TRUE(m.state.offline);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Too many Windows volumes");
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
      EXPECT_EQ(m.locked.size(), 4096u);
      EXPECT_EQ(m.state.set_calls, 0);
    }
  }
  // A volume that lies on the destination when queried and on another disk
  // when opened to be locked.
  Machine m;
  const std::string name = "\\\\?\\Volume{moving}";
  m.volumes.names.push_back(name + "\\");
  int opens = 0;
  m.opener.devices[name] = [&]() -> std::unique_ptr<platform::DeviceHandle> {
    auto h = volume(1, ++opens == 1 ? 4 : 0);
    // Were the volume locked anyway, the lock's own error would show.
    static_cast<ScriptedHandle&>(*h).replies[win::FSCTL_LOCK_VOLUME] = platform::ScriptedReply{{}, {}, 5};
    return h;
  };
  LocalDisk d = m.disk();
  auto plan = windows_destination_offline_plan(*windows_destination_assess(d, m.sys));
  ASSERT_TRUE(plan);
  auto r = destination_volumes_lock_and_offline(d, *plan, m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Windows volume mapping changed");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(m.state.set_calls, 0);
}

}  // namespace
}  // namespace morva::disk
