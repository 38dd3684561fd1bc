// Presents real loop devices as disks of a chosen kind. Inside a private mount
// namespace, a tmpfs is mounted over <sys>/class/block and filled with the
// machine's own entries (as links to their real sysfs directories) plus, for
// each presented loop device, a fixture device tree: the bus path (SATA, NVMe,
// SCSI, or USB with a hub, the device's ids and link speed and the UAS or
// bulk-only interface driver) ending in a block directory whose dev, diskseq,
// size and partitions are those of the real loop device, and whose serial and
// model are chosen. Outside the namespace nothing changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morva::test {

enum class PresentedBus { Sata, Nvme, Scsi, Usb };

struct PresentedUsb {
  uint16_t vendor_id = 0x0781;
  uint16_t product_id = 0x5583;
  std::string speed_mbps = "5000";  // as sysfs writes it: 1.5, 12, 480, 5000, 10000
  bool uas = true;
  bool both_drivers = false;        // bind uas and usb-storage on two interfaces
};

struct PresentedDisk {
  std::string loop_name;  // "loopN" of a real attached loop device
  PresentedBus bus = PresentedBus::Sata;
  std::string serial;
  std::string model = "Morva Fixture Disk";
  PresentedUsb usb;
};

// Runs `body` in a forked child with its own mount namespace and returns the
// child's exit status: 0 when the body ran without a test failure.
int run_in_private_mounts(const std::function<void()>& body);

// In a private mount namespace: covers <sys>/class/block (sys defaults to
// "/sys") as described above. Returns false with the reason in `why`.
bool present_disks(const std::vector<PresentedDisk>& disks, std::string* why, const std::string& sys = "/sys");

// The diskseq of a block device by its sysfs name ("loop3"), 0 when unknown.
uint64_t block_diskseq(const std::string& name);

}  // namespace morva::test
