/*
 * Forks a test body into its own mount namespace and, inside it, replaces a sysfs block folder
 * with a tmpfs holding links and made-up device trees. The real entries are resolved before the
 * mount hides them; the rest are linked back, and each presented loop device gets a bus path built
 * from its position in the list. Readers that follow the links from class/block then find the
 * chosen bus, serial and model, next to sizes and numbers copied from the real device.
 * present_disks must run inside the private namespace, or its mount would not stay confined to the
 * test.
 */
#include "support/presented_disks.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// A file that is missing or unreadable gives an empty text, which callers either copy on or treat
// as unknown.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

bool write_text(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Builds a SCSI unit serial number page: a zero byte, page code 0x80, a two-byte big-endian
// length, then the serial. "SER-1" gives 00 80 00 05 followed by its five characters.
std::string vpd80(const std::string& serial) {
  std::string page;
  page += '\0';
  page += static_cast<char>(0x80);
  page += static_cast<char>((serial.size() >> 8) & 0xFF);
  page += static_cast<char>(serial.size() & 0xFF);
  page += serial;
  return page;
}

bool present_disks_or_throw(const std::vector<PresentedDisk>& disks, std::string* why, const std::string& sys);

}  // namespace

// The child's test failures are recorded only in its own memory, so the exit status carries them
// back: 0 for none, 1 for a failure or exception, 3 when the namespace could not be set up. A
// failed fork gives -1, and death by a signal gives 128 plus its number, such as 139 for signal
// 11.
int run_in_private_mounts(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A new namespace can still share mount events with its parent; making every mount private,
    // recursively, keeps the fixture's mounts from spreading back.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "cannot enter a private mount namespace\n");
      ::_exit(3);
    }
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception in private-mount body: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception in private-mount body";
    }
    // _exit skips the flushing of stdio, so the child's messages would be lost without this. It
    // also keeps the child from running the parent's exit handlers.
    fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // A signal can interrupt the wait; only that case is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint64_t block_diskseq(const std::string& name) {
  std::string s = read_text("/sys/class/block/" + name + "/diskseq");
  return s.empty() ? 0 : std::stoull(s);
}

namespace {
bool present_disks_or_throw(const std::vector<PresentedDisk>& disks, std::string* why, const std::string& sys) {
  auto failed = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  fs::path cls = sys + "/class/block";
  // Remember what the real folder holds before covering it.
  std::map<std::string, std::string> real;
  // Full paths are stored because the links in this folder are relative and would not resolve once
  // moved to another filesystem.
  for (const auto& e : fs::directory_iterator(cls)) {
    char buf[PATH_MAX];
    if (::realpath(e.path().c_str(), buf)) real[e.path().filename()] = buf;
  }
  // All disks are looked up before the mount, so an unknown loop name fails with nothing changed.
  std::map<std::string, std::string> presented_real;
  for (const auto& d : disks) {
    auto it = real.find(d.loop_name);
    if (it == real.end()) return failed("no block device " + d.loop_name);
    presented_real[d.loop_name] = it->second;
  }
  // sysfs does not let a process create folders or links, hence a writable tmpfs on top.
  if (::mount("tmpfs", cls.c_str(), "tmpfs", 0, "mode=755") != 0) return failed("cannot mount tmpfs over " + cls.string());

  for (const auto& [name, target] : real) {
    bool covered = false;
    // The "p" matters: with loop1 presented, "loop1p1" is left out too, while "loop10" is kept as
    // another device.
    for (const auto& [loop, _] : presented_real)
      if (name == loop || name.rfind(loop + "p", 0) == 0) covered = true;
    if (!covered) fs::create_symlink(target, cls / name);
  }

  fs::path root = cls / ".morva-fixture";
  fs::path drivers = root / "drivers";
  for (const char* d : {"uas", "usb-storage", "usb", "sd", "ahci", "nvme", "hub"}) fs::create_directories(drivers / d);
  fs::path pci = root / "devices" / "pci0000:00";

  int index = 0;
  for (const auto& d : disks) {
    // The number starts at 1 and names hosts, targets and controllers, so that disks in one call
    // do not collide.
    ++index;
    std::string n = std::to_string(index);
    fs::path real_dir = presented_real[d.loop_name];
    fs::path scsi_dev;  // the node the block directory's "device" link names
    fs::path block_parent;
    switch (d.bus) {
      case PresentedBus::Sata: {
        // The first disk gets .../0000:00:17.0/ata1/host1/target1:0:0/1:0:0:0.
        scsi_dev = pci / "0000:00:17.0" / ("ata" + n) / ("host" + n) / ("target" + n + ":0:0") / (n + ":0:0:0");
        fs::create_directories(scsi_dev);
        // SATA disks share one controller folder, so only the first of them creates its driver
        // link; a second attempt would throw.
        if (!fs::is_symlink(pci / "0000:00:17.0" / "driver"))
          fs::create_symlink(drivers / "ahci", pci / "0000:00:17.0" / "driver");
        write_text(scsi_dev / "vpd_pg80", vpd80(d.serial));
        break;
      }
      case PresentedBus::Scsi: {
        scsi_dev = pci / ("0000:00:1" + n + ".0") / ("host" + n) / ("target" + n + ":0:0") / (n + ":0:0:0");
        fs::create_directories(scsi_dev);
        write_text(scsi_dev / "vpd_pg80", vpd80(d.serial));
        break;
      }
      case PresentedBus::Nvme: {
        // An NVMe disk hangs off a controller folder, nvme1 for index 1, and has a plain text
        // serial instead of a SCSI page.
        scsi_dev = pci / ("0000:00:1d." + n) / ("0000:3" + n + ":00.0") / "nvme" / ("nvme" + n);
        fs::create_directories(scsi_dev);
        write_text(scsi_dev / "serial", d.serial + "\n");
        break;
      }
      case PresentedBus::Usb: {
        // Each USB disk has a root hub of its own: the first disk gives usb2, device 2-2 and
        // interface 2-2:1.0.
        std::string bus = std::to_string(1 + index);
        fs::path hub = pci / "0000:00:14.0" / ("usb" + bus);
        fs::create_directories(hub);
        write_text(hub / "idVendor", "1d6b\n");
        write_text(hub / "idProduct", "0003\n");
        write_text(hub / "bDeviceClass", "09\n");
        write_text(hub / "maxchild", "4\n");
        write_text(hub / "speed", d.usb.speed_mbps + "\n");
        fs::create_symlink(drivers / "usb", hub / "driver");
        fs::path dev = hub / (bus + "-2");
        fs::create_directories(dev);
        write_text(dev / "idVendor", hex4(d.usb.vendor_id) + "\n");
        write_text(dev / "idProduct", hex4(d.usb.product_id) + "\n");
        write_text(dev / "bDeviceClass", "00\n");
        write_text(dev / "speed", d.usb.speed_mbps + "\n");
        write_text(dev / "serial", d.serial + "\n");
        fs::create_symlink(drivers / "usb", dev / "driver");
        fs::path intf = dev / (bus + "-2:1.0");
        fs::create_directories(intf);
        write_text(intf / "bInterfaceNumber", "00\n");
        fs::create_symlink(drivers / (d.usb.uas ? "uas" : "usb-storage"), intf / "driver");
        fs::path host = intf / ("host" + n);
        // The extra folder goes between the interface and the host, so a walk up from the disk
        // meets both storage drivers. Without it the host sits directly under the interface.
        if (d.usb.both_drivers) {
          // A second storage driver bound in the ancestry between interface and host.
          fs::path extra = intf / ("host" + n + "-bot");
          fs::create_directories(extra);
          fs::create_symlink(drivers / (d.usb.uas ? "usb-storage" : "uas"), extra / "driver");
          host = extra / ("host" + n);
        }
        scsi_dev = host / ("target" + n + ":0:0") / (n + ":0:0:0");
        fs::create_directories(scsi_dev);
        write_text(scsi_dev / "vpd_pg80", vpd80(d.serial));
        break;
      }
    }
    fs::create_symlink(drivers / (d.bus == PresentedBus::Nvme ? "nvme" : "sd"), scsi_dev / "driver");
    write_text(scsi_dev / "model", d.model + "\n");
    // NVMe block folders sit directly under the controller, the others under a "block" folder of
    // the SCSI device.
    fs::path block = d.bus == PresentedBus::Nvme ? scsi_dev / d.loop_name : scsi_dev / "block" / d.loop_name;
    fs::create_directories(block / "queue");
    // These are copies taken now: a later change of the real device's size or diskseq does not
    // show in the fixture.
    for (const char* f : {"dev", "size", "diskseq", "ro", "removable"}) write_text(block / f, read_text(real_dir / f));
    write_text(block / "queue" / "logical_block_size", read_text(real_dir / "queue" / "logical_block_size"));
    // A relative link, "../.." for SCSI-style disks and ".." for NVMe, leads from the block folder
    // back to its device.
    fs::create_symlink(fs::relative(scsi_dev, block), block / "device");
    for (const auto& e : fs::directory_iterator(real_dir)) {
      if (!fs::exists(e.path() / "partition")) continue;
      fs::path part = block / e.path().filename();
      for (const char* f : {"dev", "partition", "start", "size", "ro"})
        write_text(part / f, read_text(e.path() / f));
      // The real partition links were left out above, so these names are free in the tmpfs.
      fs::create_symlink(part, cls / e.path().filename());
    }
    fs::create_symlink(block, cls / d.loop_name);
  }
  return true;
}
}  // namespace

// Filesystem calls in the worker throw on error; here that becomes false with a reason. A mount
// already made stays until the namespace ends.
bool present_disks(const std::vector<PresentedDisk>& disks, std::string* why, const std::string& sys) {
  try {
    return present_disks_or_throw(disks, why, sys);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
}

}  // namespace morva::test
