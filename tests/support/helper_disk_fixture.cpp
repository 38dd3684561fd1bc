/*
 * Builds a small sysfs tree and an `lsblk` replacement for the given block devices, then
 * bind-mounts parts of the tree over the real /sys and puts the replacement first in PATH. The
 * mounts live in a mount namespace of the test process, entered once and used by later fixtures
 * too. The constructor stops at the first failure with the reason in `why_`; `ok_` is set after
 * the last step. The destructor takes the mounts off again.
 */
#include "support/helper_disk_fixture.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace morva::test {
namespace fs = std::filesystem;

namespace {

// Creates the parent folders as well, so callers can name a deep path at once. The text gets a
// newline, as sysfs attributes have.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// Process-wide: set after both the unshare and the private remount have succeeded, so a later
// fixture skips them.
bool entered_namespace = false;

}  // namespace

HelperDiskFixture::HelperDiskFixture(std::vector<FixtureDisk> disks, std::string host_disk)
    : disks_(std::move(disks)), host_disk_(std::move(host_disk)) {
  if (!entered_namespace) {
    // Holds for the calling thread and for the threads and children it starts afterwards.
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // A new namespace can still share mount events with the old one. Without this step the binds
    // below could spread to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    entered_namespace = true;
  }
  // The helper may run as another user (setpriv) and must see the fixture.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::path sys = root_.path() / "sys";
  // The symlinks made in the loop need these two folders to exist.
  fs::create_directories(sys / "dev/block");
  fs::create_directories(sys / "class/block");
  int index = 0;
  for (auto& d : disks_) {
    struct stat st {};
    if (::stat(d.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      why_ = d.device + " is not a block device";
      return;
    }
    std::string name = d.device.substr(d.device.rfind('/') + 1);
    std::string majmin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    fs::path block;
    // The USB nodes follow the kernel's naming: for index 0 the device is `1-1` with devnum 2, and
    // its interface is `1-1:1.0`. The block folder lies below the interface, so walking up from
    // the disk reaches the USB attributes.
    if (d.usb) {
      fs::path usbdev = sys / "devices/pci0000:00/usb1" / ("1-" + std::to_string(index + 1));
      put(usbdev / "busnum", "1");
      put(usbdev / "devnum", std::to_string(index + 2));
      put(usbdev / "idVendor", d.usb->vendor);
      put(usbdev / "idProduct", d.usb->product);
      put(usbdev / "speed", d.usb->speed);
      if (d.usb->serial) put(usbdev / "serial", *d.usb->serial);
      fs::path intf = usbdev / ("1-" + std::to_string(index + 1) + ":1.0");
      put(intf / "bInterfaceProtocol", d.usb->protocol);
      fs::create_directories(sys / "bus/usb/drivers" / d.usb->driver);
      fs::create_directory_symlink(sys / "bus/usb/drivers" / d.usb->driver, intf / "driver");
      block = intf / "host0/target0:0:0/0:0:0:0/block" / name;
      interfaces_[d.device] = intf;
      fs::create_directories(sys / "bus/usb/devices");
      fs::create_directory_symlink(usbdev, sys / "bus/usb/devices" / usbdev.filename());
      fs::create_directory_symlink(intf, sys / "bus/usb/devices" / intf.filename());
    } else {
      block = sys / "devices/pci0000:00" / ("disk" + std::to_string(index)) / "block" / name;
    }
    fs::create_directories(block / "holders");
    put(block / "dev", majmin);
    if (d.serial) put(block / "serial", *d.serial);
    if (d.model) put(block / "device/model", *d.model);
    // Both views lead to the same folder: by number, such as `8:16`, and by name, such as `sdb`.
    fs::create_directory_symlink(block, sys / "dev/block" / majmin);
    fs::create_directory_symlink(block, sys / "class/block" / name);
    dirs_[d.device] = block;
    ++index;
  }
  fs::create_directories(root_.path() / "bin");
  // Must run before the binds and the PATH change, as it reads disk sizes from the real /sys.
  write_lsblk();
  std::vector<std::string> targets = {"/sys/dev/block", "/sys/class/block"};
  if (!interfaces_.empty()) {
    put(quirks(), "");
    fs::create_directories(sys / "bus/usb/drivers/uas");
    fs::create_directories(sys / "bus/usb/drivers/usb-storage");
    write_file(unbind(), "");
    write_file(drivers_probe(), "");
    // The whole folders: the machine may have no USB bus or module at all.
    targets.push_back("/sys/bus");
    targets.push_back("/sys/module");
  }
  for (const auto& t : targets) {
    const char* target = t.c_str();
    // Dropping the 5 characters of `/sys/` turns `/sys/dev/block` into `dev/block` below the
    // fixture's tree.
    fs::path source = sys / std::string(target).substr(5);
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("bind mount over ") + target + ": " + std::strerror(errno);
      return;
    }
    // Recorded one by one, so the mounts made before a failure can still be undone.
    mounted_.push_back(target);
  }
  ::setenv("PATH", env().at("PATH").c_str(), 1);
  ok_ = true;
}

HelperDiskFixture::~HelperDiskFixture() {
  // Newest first; MNT_DETACH lets the unmount succeed even while something still uses the folder.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

// These lookups throw `std::out_of_range` for an unknown device, and the two USB ones also for a
// disk without USB data.
fs::path HelperDiskFixture::disk_dir(const std::string& device) const { return dirs_.at(device); }
fs::path HelperDiskFixture::interface_dir(const std::string& device) const { return interfaces_.at(device); }
fs::path HelperDiskFixture::usb_device_dir(const std::string& device) const {
  return interfaces_.at(device).parent_path();
}

void HelperDiskFixture::write_lsblk() {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : disks_) {
    unsigned long long size = d.size;
    // Size 0 means the device's real size. Sysfs counts in 512-byte units whatever the logical
    // sector size, so 2048 becomes 1048576 bytes. An unreadable file leaves the size at 0.
    if (size == 0) {
      std::ifstream in("/sys/block/" + d.device.substr(d.device.rfind('/') + 1) + "/size");
      unsigned long long sectors = 0;
      in >> sectors;
      size = sectors * 512;
    }
    nlohmann::ordered_json n;
    n["name"] = d.device;
    n["type"] = "disk";
    n["size"] = size;
    n["model"] = d.model ? nlohmann::ordered_json(*d.model) : nlohmann::ordered_json(nullptr);
    // `lsblk_serial` lets the listing disagree with the serial in the sysfs tree.
    auto serial = d.lsblk_serial ? d.lsblk_serial : d.serial;
    n["serial"] = serial ? nlohmann::ordered_json(*serial) : nlohmann::ordered_json(nullptr);
    n["tran"] = d.tran;
    n["log-sec"] = d.sector;
    nlohmann::ordered_json mps = nlohmann::ordered_json::array();
    for (const auto& m : d.mountpoints) mps.push_back(m);
    // An unmounted disk is listed with `[null]`, not with an empty array.
    if (mps.empty()) mps.push_back(nullptr);
    n["mountpoints"] = mps;
    devices.push_back(n);
  }
  // This disk appears in the listing as the one mounted at `/`; it gets no sysfs folder here.
  if (!host_disk_.empty()) {
    nlohmann::ordered_json n;
    n["name"] = host_disk_;
    n["type"] = "disk";
    n["size"] = nullptr;
    n["model"] = nullptr;
    n["serial"] = nullptr;
    n["tran"] = nullptr;
    n["log-sec"] = 512;
    n["mountpoints"] = nlohmann::ordered_json::array({"/"});
    devices.push_back(n);
  }
  nlohmann::ordered_json doc;
  doc["blockdevices"] = devices;
  fs::path json = root_.path() / "lsblk.json";
  std::ofstream(json) << doc.dump(3);
  fs::path script = root_.path() / "bin/lsblk";
  // The script ignores its arguments and prints the prepared JSON for any call.
  std::ofstream(script) << "#!/bin/sh\nexec cat '" << json.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

std::map<std::string, std::string> HelperDiskFixture::env() const {
  // Taken at the first call, before the constructor changes PATH, so a later fixture does not
  // stack its `bin` on that of an earlier one.
  static const std::string original = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  return {{"PATH", (root_.path() / "bin").string() + ":" + original}};
}

}  // namespace morva::test
