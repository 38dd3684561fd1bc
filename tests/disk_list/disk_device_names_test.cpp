// labels: unit root
// The name by which a Linux user finds a disk: the inventory gives each
// presented disk its device node, the cards, the details text and the
// confirmation show it beside the "\\.\PhysicalDriveN" path, and the
// partition column shows a partition's own number where the column cannot
// hold its path.
#include <gtest/gtest.h>

#include "disk/windows_storage.hpp"
#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "disk_list/partition_layout_panel.hpp"
#include "local_pages/confirm_summary.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/temp_dir.hpp"

namespace morva::page_parts {
namespace {

using ui::Language;

// The speed is in kbps, so 5000000 shows as "5 Gbps". The last two connection values are left
// empty, which is why the texts end at "UAS" with no pair of ids after it.
disk::LocalDisk usb_disk(std::optional<std::string> device_name) {
  disk::LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive7";
  d.device_name = std::move(device_name);
  d.model = "Flash";
  d.serial = "NAMES-1";
  d.size_bytes = 8ull << 30;
  d.logical_sector_bytes = 512;
  d.kind = disk::DiskKind::ExternalUsb;
  d.connection = ConnectionInfo{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas, {}, {}};
  return d;
}

TEST(DiskDeviceNames, CardsAndDetailsShowTheDeviceBesideThePath) {
  const disk::LocalDisk named = usb_disk("/dev/sdb");
  // The cards escape the path, so each backslash of the real path shows twice. The details text
  // prints it unescaped, which is why its expected strings below have half as many.
  const std::string path = "\\\\\\\\.\\\\PhysicalDrive7";  // as display_escape shows it
  // The texts are computed while the table is built, and the loop after it does nothing but
  // compare, naming the card that differs.
  struct Case {
    const char* name;
    std::string text, expected;
  } cases[] = {
      {"source card", source_disk_card_text(Language::English, named),
       "USB external \u00b7 " + path + " \u00b7 /dev/sdb \u00b7 8.0 GiB \u00b7 USB \u00b7 5 Gbps \u00b7 UAS"},
      {"summary line", disk_summary_line(Language::Spanish, named),
       "Flash \u00b7 8.0 GiB \u00b7 " + path + " \u00b7 /dev/sdb"},
      {"destination card", destination_disk_card_text(Language::English, named, true, ""),
       "Flash \u00b7 8.0 GiB \u00b7 " + path +
           " \u00b7 /dev/sdb\nUSB external \u00b7 Available \u00b7 USB \u00b7 5 Gbps \u00b7 UAS"},
      {"endpoint card", endpoint_disk_card_text(Language::English, named),
       "USB external \u00b7 " + path + " \u00b7 /dev/sdb \u00b7 8.0 GiB \u00b7 USB \u00b7 5 Gbps \u00b7 UAS"},
      {"details", disk_details_text(Language::English, named),
       "Path: \\\\.\\PhysicalDrive7\nLinux device: /dev/sdb\nCapacity: 8.0 GiB\nModel: Flash\nSerial: NAMES-1\n"
       "Logical sector: 512 bytes\nUSB \u00b7 5 Gbps \u00b7 UAS"},
      {"details in Spanish", disk_details_text(Language::Spanish, named),
       "Ruta: \\\\.\\PhysicalDrive7\nDispositivo Linux: /dev/sdb\nCapacidad: 8.0 GiB\nModelo: Flash\n"
       "Número de serie: NAMES-1\nSector lógico: 512 bytes\nUSB \u00b7 5 Gbps \u00b7 UAS"},
      // A disk without a device name (a Windows path only) keeps the texts as they were.
      {"unnamed card", source_disk_card_text(Language::English, usb_disk(std::nullopt)),
       "USB external \u00b7 " + path + " \u00b7 8.0 GiB \u00b7 USB \u00b7 5 Gbps \u00b7 UAS"},
      {"unnamed details", disk_details_text(Language::English, usb_disk(std::nullopt)),
       "Path: \\\\.\\PhysicalDrive7\nCapacity: 8.0 GiB\nModel: Flash\nSerial: NAMES-1\nLogical sector: 512 bytes\n"
       "USB \u00b7 5 Gbps \u00b7 UAS"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(DiskDeviceNames, TheConfirmationNamesBothDisksByTheirDevices) {
  imaging::CloneRequest clone;
  clone.source = usb_disk("/dev/sdb");
  clone.destination = usb_disk("/dev/nvme0n1");
  // Both disks come from the same helper, so the destination gets its own path. Otherwise a swap
  // of source and destination would show in the device name alone.
  clone.destination.path = "\\\\.\\PhysicalDrive8";
  const local_pages::ConfirmationContent content =
      local_pages::confirmation_content(Language::English, imaging::LocalJobRequest{clone});
  // This stops the test if rows are missing, because the lines below index the first two without a
  // further check.
  ASSERT_GE(content.rows.size(), 2u);
  // A search is used and not equality, because the row goes on with capacity, model and the rest.
  // The newline at the end of the searched text makes sure the device name ends there.
  EXPECT_NE(content.rows[0].find("Source: Path: \\\\.\\PhysicalDrive7\nLinux device: /dev/sdb\n"), std::string::npos)
      << content.rows[0];
  EXPECT_NE(content.rows[1].find("Destination: Path: \\\\.\\PhysicalDrive8\nLinux device: /dev/nvme0n1\n"),
            std::string::npos)
      << content.rows[1];
}

TEST(DiskDeviceNames, ThePartitionColumnShowsTheNumberWhenThePathIsTooLong) {
  // The width decides, not the kind of name. At 96 points "/dev/sdb1" fits and is shown whole,
  // while the 14 characters of "/dev/nvme0n1p2" do not, so the bare number 2 takes their place.
  struct Case {
    const char* device;
    std::uint32_t number;
    const char* expected;
  } cases[] = {
      {"\\\\.\\PhysicalDrive3:Partition1", 1, "1"},
      {"\\\\.\\PhysicalDrive3:Partition12", 12, "12"},
      {"/dev/sdb1", 1, "/dev/sdb1"},  // fits 96 points (13 characters)
      {"/dev/mmcblk0p1", 1, "1"},     // 14 characters
      {"/dev/nvme0n1p2", 2, "2"},
  };
  for (const Case& c : cases) {
    browse::PreviewPartition p;
    p.device_name = c.device;
    p.number = c.number;
    // The number comes from the partition's own field and is not cut from the path, so both fields
    // have to be filled in.
    EXPECT_EQ(partition_column_text(p, 96), c.expected) << c.device;
  }
}

// The platform's inventory gives a presented disk its device node, and the
// window's details text carries it.
TEST(DiskDeviceNames, TheInventoryNamesEachPresentedDiskByItsNode) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  // The image is sparse, so its 32 MiB take up hardly any space. The disk's contents do not matter
  // to this test.
  test::make_sparse_file(dir / "disk.img", 32ull << 20);
  std::string why;
  // The loop device is attached outside the private mounts and held by this variable, so it stays
  // attached until the test ends.
  auto loop = test::LoopDevice::attach(dir / "disk.img", {}, &why);
  ASSERT_TRUE(loop) << why;
  const std::string name = loop->name();
  const int status = test::run_in_private_mounts([&] {
    std::string why_not;
    // The loop device is presented as an NVMe disk with a serial and model of its own, so that the
    // inventory lists it like a real one.
    ASSERT_TRUE(test::present_disks({{name, test::PresentedBus::Nvme, "NAMES-NVME-1", "Fixture NVMe"}}, &why_not))
        << why_not;
    auto disks = disk::windows_disk_inventory();
    ASSERT_TRUE(disks) << disks.error().message();
    // The number in the path is the block device's disk sequence number, not its position in the
    // list, so the expected path is built from the same number.
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(test::block_diskseq(name));
    // Points into the list held by disks, so it is valid only while that list is alive and
    // unchanged. The null check below must come before its first use.
    const disk::LocalDisk* found = nullptr;
    for (const auto& d : *disks)
      if (d.path == path) found = &d;
    ASSERT_NE(found, nullptr) << path;
    // The device name is optional, and a missing one compares unequal to the text, so this fails
    // cleanly with no separate check.
    EXPECT_EQ(found->device_name, "/dev/" + name);
    EXPECT_NE(disk_details_text(Language::English, *found).find("\nLinux device: /dev/" + name + "\n"),
              std::string::npos);
    // Every whole disk of the machine has its node.
    for (const auto& d : *disks) EXPECT_TRUE(d.device_name && d.device_name->starts_with("/dev/")) << d.path;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::page_parts
