// labels: unit root
#include "disk/device_connection.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "platform/storage_fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using platform::WmiObject;
using platform::WmiValue;

WmiObject row(uint32_t number, uint16_t bus, const std::string& serial, const std::string& model = "M",
              uint64_t size = 1ull << 30) {
  return WmiObject{{"Number", WmiValue{uint64_t(number)}}, {"FriendlyName", WmiValue{model}},
                   {"SerialNumber", WmiValue{serial}},     {"BusType", WmiValue{uint64_t(bus)}},
                   {"Size", WmiValue{size}},               {"LogicalSectorSize", WmiValue{uint64_t(512)}},
                   {"IsBoot", WmiValue{number == 0}},      {"IsSystem", WmiValue{number == 0}},
                   {"IsOffline", WmiValue{false}}};
}

struct Machine {
  platform::ManualClock clock;
  platform::FixtureStorage storage;
  platform::FixtureOpener opener;
  platform::FixtureDeviceTree tree;
  DiskSystem sys;
  explicit Machine(std::vector<WmiObject> disks, std::vector<std::string> page_files = {}) {
    sys.storage = &storage;
    sys.opener = &opener;
    sys.tree = &tree;
    sys.clock = &clock;
    platform::ScriptedQuery d, p, f;
    for (auto& r : disks) d.steps.push_back(platform::scripted_object(r));
    std::vector<std::pair<uint32_t, std::string>> parts = {{0, "C:\\"}, {1, "D:\\"}, {2, "E:\\"}, {3, "F:\\"}};
    for (auto& [n, path] : parts)
      p.steps.push_back(platform::scripted_object(WmiObject{
          {"DiskNumber", WmiValue{uint64_t(n)}}, {"AccessPaths", WmiValue{platform::WmiArray{WmiValue{path}}}}}));
    for (auto& name : page_files) f.steps.push_back(platform::scripted_object(WmiObject{{"Name", WmiValue{name}}}));
    storage.queries[kDiskQuery] = d;
    storage.queries[kPartitionQuery] = p;
    storage.queries[kPageFileQuery] = f;
  }
  LocalDisk disk(int number) {
    auto disks = windows_disk_inventory(sys);
    EXPECT_TRUE(disks);
    for (auto& d : *disks)
      if (d.path == "\\\\.\\PhysicalDrive" + std::to_string(number)) return d;
    ADD_FAILURE() << "no disk " << number;
    return {};
  }
};

LocalDisk selected_sata() {
  LocalDisk s;
  s.kind = DiskKind::Internal;
  s.connection = ConnectionInfo{ConnectionBus::Sata};
  s.serial = std::string("AbC-1");
  s.model = std::string("M");
  s.size_bytes = 4096;
  s.logical_sector_bytes = 512;
  return s;
}

TEST(SelectedDiskMatches, IdentityRules) {
  const LocalDisk s = selected_sata();
  struct Case {
    const char* name;
    std::function<void(LocalDisk& fresh, LocalDisk& selected)> change;
    bool matches;
  };
  std::vector<Case> cases = {
      {"case and blanks", [](LocalDisk& f, LocalDisk&) { f.path = "\\\\.\\PhysicalDrive9"; f.serial = "  abc-1 "; }, true},
      {"other serial", [](LocalDisk& f, LocalDisk&) { f.serial = "abc-2"; }, false},
      {"model case", [](LocalDisk& f, LocalDisk&) { f.model = "m"; }, false},
      {"sector absent", [](LocalDisk& f, LocalDisk&) { f.logical_sector_bytes.reset(); }, false},
      {"no connection", [](LocalDisk& f, LocalDisk&) { f.connection.reset(); }, false},
      {"non-ASCII case", [](LocalDisk& f, LocalDisk& sel) { sel.serial = "\u00c9X"; f.serial = "\u00e9X"; }, false},
      {"blank selection", [](LocalDisk&, LocalDisk& sel) { sel.serial = "  "; }, false},
      {"usb unverified", [](LocalDisk& f, LocalDisk& sel) { sel.kind = f.kind = DiskKind::ExternalUsb; }, false},
      {"usb verified",
       [](LocalDisk& f, LocalDisk& sel) {
         sel.kind = f.kind = DiskKind::ExternalUsb;
         f.usb_identity_verified = true;
       },
       true},
  };
  for (const auto& c : cases) {
    LocalDisk fresh = s, selected = s;
    c.change(fresh, selected);
    EXPECT_EQ(selected_disk_matches(fresh, selected), c.matches) << c.name;
  }
}

TEST(EndpointResolution, SourceDestinationAndClone) {
  Machine m({row(0, 11, "SYS"), row(1, 11, "DATA-1"), row(2, 17, "DATA-2")});
  LocalDisk system = m.disk(0), data1 = m.disk(1), data2 = m.disk(2);
  // A system disk may be a source but not a destination.
  EXPECT_TRUE(selected_source_resolve(system, m.sys));
  EXPECT_EQ(selected_destination_resolve(system, m.sys).error().message(), "selected disk failed protection checks");
  auto pair = local_source_destination_resolve(system, false, data1, false, m.sys);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->second.path, data1.path);
  auto same = local_source_destination_resolve(data1, false, data1, false, m.sys);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(same.error().message(), "source and destination resolve to the same disk identity");
  EXPECT_EQ(local_source_destination_resolve(data1, false, data2, true, m.sys).error().message(),
            "Force Bulk is supported only on Linux");
  // Force Bulk on an internal disk fails at once without an inventory.
  int before = m.storage.connections_made;
  EXPECT_EQ(local_source_resolve(data1, true, m.sys).error().message(),
            "Force Bulk is available only for a positively identified USB disk");
  EXPECT_EQ(m.storage.connections_made, before);
  LocalDisk usb = data1;
  usb.kind = DiskKind::ExternalUsb;
  usb.usb_identity_verified = true;
  // Not found in the fresh inventory: the resolution's error comes first.
  EXPECT_EQ(local_destination_resolve(usb, true, m.sys).error().message(),
            "selected disk identity changed or is ambiguous; refresh inventory");
  LocalDisk gone = data1;
  gone.serial = "NOT-THERE";
  EXPECT_EQ(selected_source_resolve(gone, m.sys).error().kind(), ErrorKind::NotFound);
}

TEST(EndpointResolution, AmbiguityAndRenumbering) {
  Machine twins({row(1, 11, "TWIN"), row(2, 11, "TWIN")});
  LocalDisk t = twins.disk(1);
  EXPECT_EQ(selected_source_resolve(t, twins.sys).error().message(),
            "selected source identity changed or is ambiguous; refresh inventory");
  EXPECT_EQ(selected_destination_resolve(t, twins.sys).error().message(),
            "selected disk identity changed or is ambiguous; refresh inventory");

  Machine before({row(0, 11, "SYS"), row(2, 11, "MOVER")});
  LocalDisk chosen = before.disk(2);
  Machine after({row(0, 11, "SYS"), row(3, 11, "MOVER")});
  auto fresh = local_destination_resolve(chosen, false, after.sys);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->path, "\\\\.\\PhysicalDrive3");
}

TEST(EndpointResolution, PageFileDiskIsStillASource) {
  Machine m({row(0, 11, "SYS"), row(1, 11, "DATA-1")}, {"D:\\pagefile.sys"});
  LocalDisk chosen;
  {
    Machine clean({row(0, 11, "SYS"), row(1, 11, "DATA-1")});
    chosen = clean.disk(1);
  }
  EXPECT_EQ(selected_destination_resolve(chosen, m.sys).error().message(), "selected disk failed protection checks");
  EXPECT_TRUE(selected_source_resolve(chosen, m.sys));
  // A source with a reason is refused.
  Machine unknown({row(0, 11, "SYS"), row(1, 4, "ODD")});
  EXPECT_EQ(selected_source_resolve(unknown.disk(1), unknown.sys).error().message(),
            "selected source hardware identity, transport, or geometry is unresolved");
}

TEST(EndpointResolution, ReattachedLoopDiskIsFoundByIdentity) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto file = dir / "disk.img";
  test::make_sparse_file(file, 32ull << 20);
  std::string serial = "REATTACH-" + std::to_string(::getpid());
  // The loop devices live and die inside the child, which detaches them itself.
  int status = test::run_in_private_mounts([&] {
    std::optional<test::LoopDevice> loop;
    if (auto l = test::LoopDevice::attach(file)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop);
    std::string why;
    ASSERT_TRUE(test::present_disks({{loop->name(), test::PresentedBus::Sata, serial, "Mover"}}, &why)) << why;
    auto disks = windows_disk_inventory();
    ASSERT_TRUE(disks);
    std::optional<LocalDisk> chosen;
    for (auto& d : *disks)
      if (d.serial == serial) chosen = d;
    ASSERT_TRUE(chosen);
    // Detach and attach again: a new diskseq, so a new disk number.
    ASSERT_EQ(::umount("/sys/class/block"), 0);
    loop.reset();
    if (auto l = test::LoopDevice::attach(file)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop);
    ASSERT_TRUE(test::present_disks({{loop->name(), test::PresentedBus::Sata, serial, "Mover"}}, &why)) << why;
    auto fresh = local_destination_resolve(*chosen, false);
    EXPECT_TRUE(fresh) << fresh.error().message();
    if (fresh) {
      EXPECT_NE(fresh->path, chosen->path);
      EXPECT_EQ(fresh->path, "\\\\.\\PhysicalDrive" + std::to_string(test::block_diskseq(loop->name())));
    }
    ::umount("/sys/class/block");
  });
  EXPECT_EQ(status, 0);
}

TEST(EndpointResolution, PresentedTwinsAreAmbiguousAndACloneNeedsTwoDisks) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  for (const char* n : {"a.img", "b.img", "c.img"}) test::make_sparse_file(dir / n, 32ull << 20);
  std::string twin = "TWIN-" + std::to_string(::getpid());
  std::string single = "SINGLE-" + std::to_string(::getpid());
  int status = test::run_in_private_mounts([&] {
    std::vector<test::LoopDevice> loops;
    for (const char* n : {"a.img", "b.img", "c.img"}) {
      auto l = test::LoopDevice::attach(dir / n);
      ASSERT_TRUE(l);
      loops.push_back(std::move(*l));
    }
    std::string why;
    ASSERT_TRUE(test::present_disks({{loops[0].name(), test::PresentedBus::Sata, twin, "Twin"},
                                     {loops[1].name(), test::PresentedBus::Sata, twin, "Twin"},
                                     {loops[2].name(), test::PresentedBus::Sata, single, "Single"}},
                                    &why))
        << why;
    auto disks = windows_disk_inventory();
    ASSERT_TRUE(disks);
    std::optional<LocalDisk> a, c;
    for (auto& d : *disks) {
      if (d.serial == twin) a = d;
      if (d.serial == single) c = d;
    }
    ASSERT_TRUE(a);
    ASSERT_TRUE(c);
    EXPECT_EQ(local_destination_resolve(*a, false).error().message(),
              "selected disk identity changed or is ambiguous; refresh inventory");
    EXPECT_EQ(local_source_resolve(*a, false).error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(local_source_destination_resolve(*c, false, *c, false).error().message(),
              "source and destination resolve to the same disk identity");
    ::umount("/sys/class/block");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::disk
