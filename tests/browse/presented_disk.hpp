// One loop device presented as a SATA disk and found again in the disk
// inventory, for the browsing tests that read a local disk. Call it inside
// morva::test::run_in_private_mounts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "disk/windows_storage.hpp"
#include "support/presented_disks.hpp"

namespace morva::browse::test {

// Presents `loop_name` with `serial` and `model` and stores in `out` the
// inventory's disk of that serial; a fatal test failure when either fails.
inline void present_sata_disk(const std::string& loop_name, const std::string& serial, const std::string& model,
                              disk::LocalDisk& out) {
  std::string why_present;
  ASSERT_TRUE(morva::test::present_disks({{loop_name, morva::test::PresentedBus::Sata, serial, model}}, &why_present))
      << why_present;
  auto disks = disk::windows_disk_inventory();
  ASSERT_TRUE(disks) << disks.error().message();
  const disk::LocalDisk* disk = nullptr;
  for (const auto& d : *disks)
    if (d.serial == serial) disk = &d;
  ASSERT_NE(disk, nullptr);
  out = *disk;
}

}  // namespace morva::browse::test
