// labels: unit
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux_block_devices.hpp"
#include "platform/windows_layouts.hpp"
#include "support/temp_dir.hpp"

namespace morva::platform {
namespace {

namespace fs = std::filesystem;

struct BusCase {
  const char* name;
  // The disk's sysfs folder below <sys>/devices, as the kernel lays it out.
  const char* disk_dir;
  // A folder (relative to <sys>/devices) that carries idVendor and idProduct.
  const char* usb_device_dir;
  uint16_t expected;
};

// Sysfs ancestries as the kernel builds them for each kind of disk.
const std::vector<BusCase> kCases = {
    {"virtio", "pci0000:00/0000:00:04.0/virtio1/block/vda", nullptr, win::bus::Scsi},
    {"xen", "vbd-51712/block/xvda", nullptr, win::bus::Scsi},
    {"nvme", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", nullptr, win::bus::Nvme},
    {"sata", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda", nullptr, win::bus::Sata},
    {"scsi", "pci0000:00/0000:00:10.0/host0/target0:0:0/0:0:0:0/block/sda", nullptr, win::bus::Scsi},
    {"usb",
     "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
     "pci0000:00/0000:00:14.0/usb2/2-1", win::bus::Usb},
    {"mmc", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", nullptr, win::bus::Sd},
    {"unknown", "virtual/block/loop0", nullptr, 0},
};

TEST(BusTypeForSysDir, MapsEachKernelAncestryToItsBus) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    platform::PlatformRoots roots;
    roots.sys = (tmp.path() / "sys").string();
    fs::path disk = fs::path(roots.sys) / "devices" / c.disk_dir;
    fs::create_directories(disk);
    if (c.usb_device_dir) {
      fs::path usb = fs::path(roots.sys) / "devices" / c.usb_device_dir;
      test::write_file(usb / "idVendor", "0781\n");
      test::write_file(usb / "idProduct", "5581\n");
    }
    EXPECT_EQ(platform::bus_type_for_sys_dir(roots, disk.string()), c.expected);
  }
}

}  // namespace
}  // namespace morva::platform
