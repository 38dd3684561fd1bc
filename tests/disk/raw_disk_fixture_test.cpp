// labels: unit
// resource_lock: fixture_serials
// raw_disk_open's checks on scripted storage rows and handle replies: the
// cases a real machine does not produce on demand.
#include <gtest/gtest.h>

#include "disk/disk_reply_bytes.hpp"
#include "disk/raw_disk.hpp"
#include "platform/storage_fixtures.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using platform::ScriptedHandle;
using platform::WmiObject;
using platform::WmiValue;

constexpr uint64_t kSize = 1ull << 30;

struct Fixture {
  platform::ManualClock clock;
  platform::FixtureStorage storage;
  platform::FixtureOpener opener;
  platform::FixtureDeviceTree tree;
  DiskSystem sys;
  // What the handle reports.
  std::string native_serial = "FIX-SER";
  uint32_t native_bus = 11;
  uint32_t native_number = 4;
  bool attributes_offline = true;
  // What the storage rows report.
  uint16_t row_bus = 11;
  bool row_offline = true;

  Fixture() {
    sys.storage = &storage;
    sys.opener = &opener;
    sys.tree = &tree;
    sys.clock = &clock;
    opener.devices["\\\\.\\PhysicalDrive4"] = [this] { return handle(); };
  }
  void script() {
    platform::ScriptedQuery d, p, f;
    d.steps.push_back(platform::scripted_object(WmiObject{
        {"Number", WmiValue{uint64_t(4)}}, {"FriendlyName", WmiValue{std::string("Fixture")}},
        {"SerialNumber", WmiValue{std::string("FIX-SER")}}, {"BusType", WmiValue{uint64_t(row_bus)}},
        {"Size", WmiValue{kSize}}, {"LogicalSectorSize", WmiValue{uint64_t(512)}}, {"IsBoot", WmiValue{false}},
        {"IsSystem", WmiValue{false}}, {"IsOffline", WmiValue{row_offline}}}));
    p.steps.push_back(platform::scripted_object(
        WmiObject{{"DiskNumber", WmiValue{uint64_t(0)}}, {"AccessPaths", WmiValue{platform::WmiArray{WmiValue{std::string("C:\\")}}}}}));
    storage.queries[kDiskQuery] = d;
    storage.queries[kPartitionQuery] = p;
    storage.queries[kPageFileQuery] = f;
  }
  std::unique_ptr<platform::DeviceHandle> handle() {
    auto h = std::make_unique<ScriptedHandle>();
    h->replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {test::device_number_reply(native_number)};
    h->replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {test::descriptor_reply(native_serial, native_bus)};
    h->replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {test::alignment_reply(512)};
    h->replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {test::u64_reply(kSize)};
    std::vector<uint8_t> attrs(16);
    win::put_u32(attrs, 0, 16);
    win::put_u64(attrs, 8, attributes_offline ? 1 : 0);
    h->replies[win::IOCTL_DISK_GET_DISK_ATTRIBUTES] = {attrs};
    return h;
  }
  LocalDisk disk() {
    script();
    auto disks = windows_disk_inventory(sys);
    EXPECT_TRUE(disks);
    EXPECT_EQ(disks->size(), 1u);
    return disks->at(0);
  }
};

TEST(RawDiskOpenFixture, DestinationNeedsTheOfflineAttributeWhateverTheStorageRowSays) {
  Fixture f;
  LocalDisk d = f.disk();
  ASSERT_EQ(local_disk_protection_class(d), DiskProtection::Eligible);
  auto ok = raw_disk_open(d, true, true, f.sys);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->identity, "windows:\\\\.\\PhysicalDrive4:FIX-SER");
  ok->close();
  f.attributes_offline = false;
  auto online = raw_disk_open(d, true, true, f.sys);
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(online.error().message(),
            "USB disk must remain offline for exclusive access; offline it in Disk Management and retry");
}

TEST(RawDiskOpenFixture, SameNumberNowNamesAnotherDisk) {
  Fixture f;
  LocalDisk d = f.disk();
  f.native_serial = "ANOTHER-DISK";
  auto r = raw_disk_open(d, false, false, f.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "Windows disk identity or geometry changed; refresh inventory");
  f.native_serial = "  FIX-SER  ";  // trimmed before the comparison
  EXPECT_TRUE(raw_disk_open(d, false, false, f.sys));
  f.native_serial = "fix-ser";  // the comparison itself is exact
  EXPECT_FALSE(raw_disk_open(d, false, false, f.sys));
  f.native_serial = "FIX-SER";
  f.native_number = 5;
  EXPECT_EQ(raw_disk_open(d, false, false, f.sys).error().message(),
            "native handle does not identify the selected whole physical disk");
}

TEST(RawDiskOpenFixture, BusMustFitTheKind) {
  Fixture f;
  f.row_bus = 14;  // Virtual: OtherExternal
  LocalDisk other = f.disk();
  ASSERT_EQ(other.kind, DiskKind::OtherExternal);
  f.native_bus = 2;
  EXPECT_EQ(raw_disk_open(other, false, false, f.sys).error().message(),
            "Windows storage descriptor bus does not match the selected disk transport");
  f.row_bus = 11;
  LocalDisk internal = f.disk();
  EXPECT_TRUE(raw_disk_open(internal, false, false, f.sys));
}

TEST(RawDiskOpenFixture, DestinationRefusalsInOrder) {
  {
    Fixture f;
    f.row_offline = false;
    LocalDisk d = f.disk();
    auto r = raw_disk_open(d, true, true, f.sys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ResourceBusy);
    EXPECT_EQ(r.error().message(), "Destination disk is online; take it offline and retry");
  }
  {
    Fixture f;
    LocalDisk d = f.disk();
    f.storage.queries[kPartitionQuery].exec_failure = platform::ComFailure{0x80041001, std::nullopt};
    d.protection_facts_complete = true;  // the record says so; the fresh query cannot prove it
    auto r = raw_disk_open(d, true, true, f.sys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "Windows cannot prove disk protection and executable/pagefile ancestry");
  }
  {
    Fixture f;
    LocalDisk d = f.disk();
    d.path = "\\\\.\\PhysicalDrive7";
    EXPECT_EQ(raw_disk_open(d, true, true, f.sys).error().message(), "Windows storage API: selected disk is missing");
  }
  {
    Fixture f;
    LocalDisk d = f.disk();
    struct Denied : platform::DeviceOpener {
      Result<std::unique_ptr<platform::DeviceHandle>> open(const std::string&, const platform::OpenOptions&) override {
        return fail_errno(13, "open");
      }
    } deny;
    DiskSystem sys = f.sys;
    sys.opener = &deny;
    EXPECT_EQ(raw_disk_open(d, true, true, sys).error().message(),
              "Windows denied exclusive destination disk access; retry as administrator");
    EXPECT_EQ(raw_disk_open(d, false, false, sys).error().message(),
              "Windows denied read-only raw disk access; retry this source read as administrator");
  }
}

TEST(RawDiskOpenFixture, WritesRevalidateOnce) {
  Fixture f;
  LocalDisk d = f.disk();
  auto raw = raw_disk_open(d, true, true, f.sys);
  ASSERT_TRUE(raw);
  struct Counting : ScriptedHandle {
    int* queries;
    Result<size_t> write_at(uint64_t, std::span<const uint8_t> b) override { return b.size(); }
    Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
      if (code == win::IOCTL_STORAGE_GET_DEVICE_NUMBER) ++*queries;
      return ScriptedHandle::io_control(code, in, out);
    }
  };
  int queries = 0;
  auto counting = std::make_unique<Counting>();
  auto* scripted = static_cast<ScriptedHandle*>(f.handle().release());
  counting->replies = scripted->replies;
  counting->replies_by_input = scripted->replies_by_input;
  delete scripted;
  counting->queries = &queries;
  raw->handle = std::move(counting);
  std::vector<uint8_t> sector(512);
  uint64_t written = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw_disk_write_all(*raw, sector, written));
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(written, 3u * 512);
  ASSERT_TRUE(raw_disk_revalidate(*raw));
  EXPECT_EQ(queries, 2);
}

}  // namespace
}  // namespace morva::disk
