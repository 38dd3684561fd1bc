/*
 * Builds a disk's identity from its device node: the node's device number leads to a sysfs
 * directory, which gives the serial and model, and ioctls on a read-only descriptor give the
 * geometry. Partitions, disks without a serial and implausible geometry are refused, so a returned
 * identity describes a whole disk.
 */
#include "helper/helper_kernel_identity.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/helper_sysfs.hpp"

namespace morva::helper {
namespace {

Error no_stable_serial() {
  return Error(ErrorKind::PermissionDenied,
               "disk has no stable nonempty device serial; refusing ambiguous identity");
}

// "/sys/block" gives "/sys" and "/sys" gives "/", so the upward walk below reaches its end.
std::string parent_of(const std::string& dir) {
  auto slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

Result<std::string> sysfs_block_dir(dev_t rdev) {
  return canonical_path("/sys/dev/block/" + device_number_text(rdev));
}

Result<std::string> stable_disk_serial_read(const std::string& sysfs_dir) {
  std::string dir = sysfs_dir;
  for (;;) {
    // The nearest directory with both busnum and devnum is the USB device that carries the disk.
    // Its serial decides: when it has none the read fails and does not fall back to the names
    // below.
    if (path_exists_nofollow(dir + "/busnum") && path_exists_nofollow(dir + "/devnum")) {
      auto serial = sysfs_text_read_optional(dir + "/serial");
      if (!serial) return fail(no_stable_serial());
      return *serial;
    }
    if (dir == "/" || dir.empty()) break;
    dir = parent_of(dir);
  }
  // Tried in this order, and the first one that can be read becomes the identity, so reordering
  // could change a disk's serial.
  for (const char* name : {"serial", "device/serial", "wwid", "device/wwid"}) {
    if (auto v = sysfs_text_read_optional(sysfs_dir + "/" + name)) return *v;
  }
  return fail(no_stable_serial());
}

Result<SysfsDiskIdentity> sysfs_disk_identity_read(const std::string& sysfs_dir) {
  struct stat st {};
  // The kernel gives this attribute only to partitions, so its presence means the node is not a
  // whole disk.
  if (::stat((sysfs_dir + "/partition").c_str(), &st) == 0)
    return fail(ErrorKind::PermissionDenied,
                "partition endpoints are not supported; select the whole disk");
  SysfsDiskIdentity id;
  auto dev = MORVA_TRY(bounded_text_file_read(sysfs_dir + "/dev", 4096));
  id.device_number = trim(dev);
  id.stable_serial = MORVA_TRY(stable_disk_serial_read(sysfs_dir));
  id.model = sysfs_text_read_optional(sysfs_dir + "/device/model");
  return id;
}

Result<DiskGeometry> block_device_geometry_read(int fd) {
  uint64_t size = 0;
  int sector = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return fail_errno(errno);
  if (::ioctl(fd, BLKSSZGET, &sector) != 0) return fail_errno(errno);
  if (sector < 0) return fail(ErrorKind::Other, "invalid logical sector size");
  auto s = static_cast<uint32_t>(sector);
  // A power of two shares no bit with the number below it: 512 & 511 is 0, but 520 & 519 is 512
  // and is refused. Zero is tested first, as the modulo needs a nonzero divisor.
  if (s == 0 || (s & (s - 1)) != 0 || size == 0 || size % s != 0)
    return fail(ErrorKind::Other, "kernel reported invalid disk geometry");
  return DiskGeometry{size, s};
}

Result<KernelDiskIdentity> kernel_disk_identity_read(const std::string& device_path) {
  if (device_path.find('\0') != std::string::npos)
    return fail(ErrorKind::InvalidInput, "disk path contains a NUL byte");
  struct stat st {};
  if (::stat(device_path.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISBLK(st.st_mode))
    return fail(ErrorKind::InvalidInput, "selected endpoint is not a whole block device");
  auto dir = MORVA_TRY(sysfs_block_dir(st.st_rdev));
  auto sys = MORVA_TRY(sysfs_disk_identity_read(dir));
  // stat() above follows a symlink, but O_NOFOLLOW makes the open fail when the last path
  // component is one.
  int fd = ::open(device_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  // The result is examined only after the close, so the descriptor is released on failure too.
  auto geometry = block_device_geometry_read(fd);
  ::close(fd);
  if (!geometry) return fail(std::move(geometry).error());
  KernelDiskIdentity id;
  id.device_number = sys.device_number;
  id.stable_serial = sys.stable_serial;
  id.model = sys.model;
  id.size_bytes = geometry->size_bytes;
  id.logical_sector_bytes = geometry->logical_sector_bytes;
  id.rdev = st.st_rdev;
  return id;
}

}  // namespace morva::helper
