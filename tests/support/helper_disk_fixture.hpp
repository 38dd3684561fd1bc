// Loop devices presented to the helper as SATA, NVMe or USB disks. The test
// process enters a private mount namespace, mounts fixture folders over
// /sys/dev/block and /sys/class/block whose entries point at identity files
// (dev, serial, model, USB ancestry) for real loop devices, and puts a fake
// lsblk first on PATH that prints them as type "disk". /proc stays real.
//
// Attach the loop devices before creating the fixture and keep them alive
// longer: the fixture unmounts its folders when it goes away.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace morva::test {

struct FixtureUsb {
  std::string protocol = "62";   // bInterfaceProtocol
  std::string driver = "uas";    // driver bound to the interface
  std::string speed = "5000";
  std::string vendor = "0781";
  std::string product = "5581";
  std::optional<std::string> serial = "USBSERIAL1";  // the USB device's serial
};

struct FixtureDisk {
  std::string device;  // "/dev/loopN"
  std::string tran = "sata";
  std::optional<std::string> serial = "SER-1";  // the disk's own sysfs serial
  std::optional<std::string> lsblk_serial;      // what lsblk prints (default: serial)
  std::optional<std::string> model = "Fixture Disk";
  std::vector<std::string> mountpoints;         // lsblk's mountpoints for the disk
  std::optional<FixtureUsb> usb;
  unsigned long long size = 0;                  // 0: the device's real size
  unsigned sector = 512;
};

class HelperDiskFixture {
 public:
  // Skips nothing itself: `ok()` is false (with `why()`) when the namespace or
  // the mounts could not be set up.
  // `host_disk`: a whole disk listed by the fake lsblk with "/" mounted, so
  // that the helper's own disk is mapped (the host-mapping flags).
  explicit HelperDiskFixture(std::vector<FixtureDisk> disks, std::string host_disk = "");
  ~HelperDiskFixture();
  HelperDiskFixture(const HelperDiskFixture&) = delete;
  HelperDiskFixture& operator=(const HelperDiskFixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // The fixture disk's sysfs folder (to change identity files during a test).
  std::filesystem::path disk_dir(const std::string& device) const;
  // USB fixtures: the interface and USB device folders of a disk, and the
  // kernel controls (quirks parameter, uas unbind, drivers_probe).
  std::filesystem::path interface_dir(const std::string& device) const;
  std::filesystem::path usb_device_dir(const std::string& device) const;
  std::filesystem::path sys() const { return root_.path() / "sys"; }
  std::filesystem::path quirks() const { return sys() / "module/usb_storage/parameters/quirks"; }
  std::filesystem::path unbind() const { return sys() / "bus/usb/drivers/uas/unbind"; }
  std::filesystem::path drivers_probe() const { return sys() / "bus/usb/drivers_probe"; }

  // Rewrites the fake lsblk output.
  void write_lsblk();
  std::vector<FixtureDisk>& disks() { return disks_; }

  // PATH with the fake lsblk first, for a child's environment.
  std::map<std::string, std::string> env() const;

 private:
  TempDir root_;
  std::vector<FixtureDisk> disks_;
  std::map<std::string, std::filesystem::path> dirs_;
  std::map<std::string, std::filesystem::path> interfaces_;
  std::string host_disk_;
  std::vector<std::string> mounted_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace morva::test
