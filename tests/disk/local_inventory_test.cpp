// labels: unit root
// resource_lock: swap
// The inventory of this machine and of loop devices presented as disks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "disk_list/disk_texts.hpp"
#include "disk/local_disk.hpp"
#include "disk/usb_connection.hpp"
#include "disk/windows_storage.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::LoopDevice;
using test::PresentedBus;
using test::PresentedDisk;

// Disks are named by their kernel disk sequence number, not by device name; a diskseq of 12 gives
// the path ending in PhysicalDrive12. Each lookup below builds its key this way.
std::string drive_path(uint64_t diskseq) { return "\\\\.\\PhysicalDrive" + std::to_string(diskseq); }

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// nullptr when no path matches. Callers must keep the inventory result in a variable, as the tests
// do.
const LocalDisk* find_disk(const std::vector<LocalDisk>& disks, const std::string& path) {
  for (const auto& d : disks)
    if (d.path == path) return &d;
  return nullptr;
}

// The diskseq of the disk that holds "/".
uint64_t root_disk_diskseq() {
  struct stat st;
  // Zero stands for failure here and also at the end, where an unreadable diskseq file leaves v at
  // its initial 0. The caller asserts that the result is nonzero.
  if (::stat("/", &st) != 0) return 0;
  std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // Only partitions have a "partition" attribute in sysfs. If it opens, the whole disk is the
  // parent directory, so for device 8:2 the number is read from /sys/dev/block/8:2/../diskseq;
  // otherwise the device's own directory is used.
  std::ifstream part(dev + "/partition");
  std::string base = part ? dev + "/.." : dev;
  std::ifstream seq(base + "/diskseq");
  uint64_t v = 0;
  seq >> v;
  return v;
}

// Member order matters: members are destroyed in reverse, so the loop devices go before the
// directory that holds their backing files.
struct Loops {
  test::TempDir dir;
  std::vector<LoopDevice> devices;
  // Attaches count devices backed by sparse files, 64 MiB each by default. On failure it records
  // the cause and returns false, and devices attached earlier stay in the vector until the struct
  // is destroyed.
  bool attach(int count, unsigned long long size = 64ull << 20) {
    for (int i = 0; i < count; ++i) {
      auto file = dir / ("disk" + std::to_string(i) + ".img");
      test::make_sparse_file(file, size);
      std::string why;
      auto loop = LoopDevice::attach(file, {}, &why);
      if (!loop) {
        ADD_FAILURE() << why;
        return false;
      }
      devices.push_back(std::move(*loop));
    }
    return true;
  }
};

// The loop device is attached but never presented as a disk, so it must be missing from the
// inventory, while the real root disk must be listed and protected.
TEST(LocalInventory, ThisMachineProtectsTheRootDiskAndListsNoLoopDevice) {
  MORVA_REQUIRE_ROOT();
  Loops loops;
  ASSERT_TRUE(loops.attach(1));
  auto disks = windows_disk_inventory();
  ASSERT_TRUE(disks) << disks.error().message();
  uint64_t root = root_disk_diskseq();
  ASSERT_NE(root, 0u);
  const LocalDisk* d = find_disk(*disks, drive_path(root));
  ASSERT_NE(d, nullptr) << "root disk not listed";
  EXPECT_TRUE(d->is_system);
  EXPECT_TRUE(d->hosts_executable);
  EXPECT_TRUE(d->executable_host_known);
  // The root disk is flagged both as system disk and as executable host; the expected class shows
  // that the system flag takes precedence.
  EXPECT_EQ(local_disk_protection_class(*d), DiskProtection::SystemBootOrSwap);
  EXPECT_EQ(page_parts::disk_protection_text(ui::Language::English, *d).second, "Protected: system, boot, or swap disk");
  EXPECT_EQ(find_disk(*disks, drive_path(test::block_diskseq(loops.devices[0].name()))), nullptr);
  // Only prints the report for the test log; nothing is asserted about its lines.
  for (const auto& line : page_parts::disk_verification_report_lines(*disks)) std::printf("  %s\n", line.c_str());
}

TEST(LocalInventory, PresentedSataDisksAreEligibleUntilOneHoldsSwap) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("mkswap") || !test::have_program("swapon")) GTEST_SKIP() << "no swap tools";
  Loops loops;
  ASSERT_TRUE(loops.attach(2));
  std::string a = loops.devices[0].name(), b = loops.devices[1].name();
  // An ASSERT inside the lambda leaves only the lambda, not the test. The status check after it is
  // therefore needed in every test that uses run_in_private_mounts.
  int status = test::run_in_private_mounts([&] {
    std::string why;
    ASSERT_TRUE(test::present_disks({{a, PresentedBus::Sata, "SATA-A-0001", "Fixture SATA A"},
                                     {b, PresentedBus::Sata, "SATA-B-0002", "Fixture SATA B"}},
                                    &why))
        << why;
    auto disks = windows_disk_inventory();
    ASSERT_TRUE(disks) << disks.error().message();
    const LocalDisk* da = find_disk(*disks, drive_path(test::block_diskseq(a)));
    const LocalDisk* db = find_disk(*disks, drive_path(test::block_diskseq(b)));
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(da->serial, "SATA-A-0001");
    EXPECT_EQ(db->serial, "SATA-B-0002");
    EXPECT_EQ(da->model, "Fixture SATA A");
    EXPECT_EQ(da->kind, DiskKind::Internal);
    ASSERT_TRUE(da->connection);
    EXPECT_EQ(da->connection->bus, ConnectionBus::Sata);
    EXPECT_EQ(da->size_bytes, 64ull << 20);
    EXPECT_EQ(da->logical_sector_bytes, 512u);
    EXPECT_EQ(local_disk_protection_class(*da), DiskProtection::Eligible);
    EXPECT_EQ(local_disk_protection_class(*db), DiskProtection::Eligible);
    EXPECT_EQ(local_disk_ineligibility_reason(*da), std::nullopt);

    // Swap goes on the first disk only; the second stays as a control to show that protection is
    // decided per disk.
    ASSERT_TRUE(test::run_ok({"mkswap", "/dev/" + a}));
    ASSERT_TRUE(test::run_ok({"swapon", "/dev/" + a}));
    auto with_swap = windows_disk_inventory();
    // Swap is turned off before the inventory result is asserted, because a failing ASSERT would
    // return at once and leave the loop device in use as swap.
    test::run_ok({"swapoff", "/dev/" + a});
    ASSERT_TRUE(with_swap) << with_swap.error().message();
    // Both pointers are looked up again, since the old ones refer to the first inventory and would
    // still show the state without swap.
    da = find_disk(*with_swap, drive_path(test::block_diskseq(a)));
    db = find_disk(*with_swap, drive_path(test::block_diskseq(b)));
    ASSERT_NE(da, nullptr);
    EXPECT_TRUE(da->hosts_page_file);
    EXPECT_EQ(local_disk_protection_class(*da), DiskProtection::SystemBootOrSwap);
    EXPECT_EQ(local_disk_protection_class(*db), DiskProtection::Eligible);

    // A third inventory proves that the protection follows the current state and is not kept from
    // the earlier run.
    auto after = windows_disk_inventory();
    ASSERT_TRUE(after);
    da = find_disk(*after, drive_path(test::block_diskseq(a)));
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(local_disk_protection_class(*da), DiskProtection::Eligible);
  });
  EXPECT_EQ(status, 0);
}

// Three disks cover UAS alone, bulk-only alone and both transports at once. Their identity checks
// run inside the lambda, while the presented disks are still in place.
TEST(LocalInventory, PresentedUsbDisksShowTheirConnectionAndVerifyTheirSerial) {
  MORVA_REQUIRE_ROOT();
  Loops loops;
  ASSERT_TRUE(loops.attach(3));
  std::string a = loops.devices[0].name(), b = loops.devices[1].name(), c = loops.devices[2].name();
  int status = test::run_in_private_mounts([&] {
    PresentedDisk uas{a, PresentedBus::Usb, "USB-UAS-1", "Fixture USB UAS"};
    // The speed is given as text in Mbps and comes back in kbps: "5000" becomes 5000000 and "480"
    // becomes 480000. The flag after it selects UAS when true and bulk-only when false; a further
    // true offers both.
    uas.usb = {0x0781, 0x5583, "5000", true};
    PresentedDisk bot{b, PresentedBus::Usb, "USB-BOT-2", "Fixture USB BOT"};
    bot.usb = {0x13fe, 0x4200, "480", false};
    PresentedDisk both{c, PresentedBus::Usb, "USB-BOTH-3", "Fixture USB both"};
    both.usb = {0x1234, 0xabcd, "10000", true, true};
    std::string why;
    ASSERT_TRUE(test::present_disks({uas, bot, both}, &why)) << why;
    auto disks = windows_disk_inventory();
    ASSERT_TRUE(disks) << disks.error().message();

    const LocalDisk* du = find_disk(*disks, drive_path(test::block_diskseq(a)));
    ASSERT_NE(du, nullptr);
    EXPECT_EQ(du->kind, DiskKind::ExternalUsb);
    EXPECT_TRUE(du->usb_identity_verified);
    ASSERT_TRUE(du->connection);
    // The 5000 Mbps link is marked as a lower bound, whereas the 480 Mbps disk below is expected
    // to be exact.
    EXPECT_EQ(*du->connection, (ConnectionInfo{ConnectionBus::Usb, 5000000, true, UsbTransport::Uas, 0x0781, 0x5583}));
    EXPECT_EQ(local_disk_protection_class(*du), DiskProtection::Eligible);
    // The lower-bound flag turns into the "at least" sign, 5000000 kbps is shown as 5 Gbps, and
    // the ids are printed as four hex digits each.
    EXPECT_EQ(page_parts::connection_text(*du->connection), "USB \u00b7 \u22655 Gbps \u00b7 UAS \u00b7 0781:5583");

    const LocalDisk* db = find_disk(*disks, drive_path(test::block_diskseq(b)));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->connection);
    EXPECT_EQ(*db->connection,
              (ConnectionInfo{ConnectionBus::Usb, 480000, false, UsbTransport::BulkOnly, 0x13fe, 0x4200}));

    const LocalDisk* dboth = find_disk(*disks, drive_path(test::block_diskseq(c)));
    ASSERT_NE(dboth, nullptr);
    ASSERT_TRUE(dboth->connection);
    // With both transports offered, the active one cannot be told and stays unset, but the speed
    // is still reported.
    EXPECT_EQ(dboth->connection->active_transport, std::nullopt);
    EXPECT_EQ(dboth->connection->usb_speed_kbps, 10000000u);

    // Changing a copy leaves the presented device as it is, so only the inventory side of the
    // comparison differs. A missing serial counts as a mismatch too, not as a wildcard.
    LocalDisk changed = *du;
    changed.serial = "OTHER";
    auto check = usb_identity_check(changed);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), "native serial \"USB-UAS-1\" differs from inventory serial Some(\"OTHER\")");
    EXPECT_EQ(check.error().kind(), ErrorKind::Other);
    changed.serial.reset();
    EXPECT_EQ(usb_identity_check(changed).error().message(),
              "native serial \"USB-UAS-1\" differs from inventory serial None");

    auto lines = page_parts::disk_verification_report_lines({*du});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Windows USB native identity and ancestry verified");
  });
  EXPECT_EQ(status, 0);
}

// Presents an NVMe disk and expects an internal, unverified one whose connection has nothing but
// the bus set. The explicit identity check must then fail on the bus, before any serial is
// compared.
TEST(LocalInventory, PresentedSataDiskIsNeverUsbVerified) {
  MORVA_REQUIRE_ROOT();
  Loops loops;
  ASSERT_TRUE(loops.attach(1));
  std::string a = loops.devices[0].name();
  int status = test::run_in_private_mounts([&] {
    std::string why;
    ASSERT_TRUE(test::present_disks({{a, PresentedBus::Nvme, "NVME-SER-9", "Fixture NVMe"}}, &why)) << why;
    auto disks = windows_disk_inventory();
    ASSERT_TRUE(disks);
    const LocalDisk* d = find_disk(*disks, drive_path(test::block_diskseq(a)));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, DiskKind::Internal);
    EXPECT_FALSE(d->usb_identity_verified);
    ASSERT_TRUE(d->connection);
    EXPECT_EQ(*d->connection, ConnectionInfo{ConnectionBus::Nvme});
    auto check = usb_identity_check(*d);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), "native storage bus is 17, expected USB (7)");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::disk
