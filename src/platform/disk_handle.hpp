// Device handles shaped like CreateFileW and DeviceIoControl: a handle is
// opened by a Windows device path with an access mask and a share mode, and
// answers control codes with replies in the Windows structure layouts
// (windows_layouts.hpp), so the checks above it run on real bytes.
//
// Linux backend (linux_device_opener), where it differs from Windows:
// - "\\.\PhysicalDrive<N>" opens the whole disk whose diskseq is N (see
//   linux_block_devices.hpp); a disk interface path (the disk's node,
//   "<dev>/sda") opens the same disk. The device node must be the block device
//   that sysfs names (its device number is compared).
// - Desired access 0 and GENERIC_READ open read-only, GENERIC_WRITE read-write.
//   The share mode is not enforced; `exclusive` adds O_EXCL, with which the
//   kernel refuses the open while anything on the disk is mounted or held.
// - Every control query proves the handle still reaches the disk it was opened
//   on: the kernel's sequence number of the medium behind the open descriptor
//   (BLKGETDISKSEQ; new on every attach and media change, never reused) and
//   the diskseq and device number of the disk's sysfs entry must be those seen
//   at open. When the entry is gone or either names another disk the call
//   fails with ENXIO, as a removed device does on Windows. The identity files
//   (serial, model, transport) are read at open and stand for the disk while
//   its sequence number holds; a kernel without the query re-reads them all.
// - IOCTL_DISK_GET_DISK_ATTRIBUTES reports the stand-in offline store and the
//   kernel's read-only flag; IOCTL_DISK_SET_DISK_ATTRIBUTES writes the store.
// - Volumes are the partitions of the listed disks and every listed whole disk
//   that is mounted or used as swap without partitions, named
//   "\\?\Volume{...}\" (linux_block_devices.hpp). A volume is opened by
//   its name without the final "\"; IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS gives
//   its one extent, and FSCTL_LOCK_VOLUME takes an exclusive open (O_EXCL) of
//   the volume's node, held until the handle closes: it fails with EBUSY
//   while the volume is mounted or held.
// - USB hubs are opened by the interface paths of the device tree and answer
//   the hub queries from the USB nodes in sysfs (maxchild, the child device of
//   each port and its speed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva::platform {

inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t FILE_SHARE_READ = 0x1, FILE_SHARE_WRITE = 0x2, FILE_SHARE_DELETE = 0x4;

struct OpenOptions {
  uint32_t desired_access = 0;
  uint32_t share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
  bool exclusive = false;  // O_EXCL: no mounted or held users
  bool direct = false;     // O_DIRECT: unbuffered transfers
};

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // DeviceIoControl: returns the bytes written into `out`, or the system error.
  virtual Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // Positioned transfers; a short count is possible at the end of the device.
  virtual Result<size_t> read_at(uint64_t, std::span<uint8_t>) {
    return fail(ErrorKind::Unsupported, "handle does not transfer data");
  }
  virtual Result<size_t> write_at(uint64_t, std::span<const uint8_t>) {
    return fail(ErrorKind::Unsupported, "handle does not transfer data");
  }
  // Writes cached data through to the device and drops the device's buffers,
  // so later reads come from the device itself.
  virtual Status flush() { return {}; }
  virtual int native_fd() const { return -1; }
};

class DeviceOpener {
 public:
  virtual ~DeviceOpener() = default;
  virtual Result<std::unique_ptr<DeviceHandle>> open(const std::string& path, const OpenOptions& options) = 0;
};

std::unique_ptr<DeviceOpener> linux_device_opener();

// FindFirstVolumeW / FindNextVolumeW: each call fills `buffer` with the next
// volume name and its terminating zero unit; false at the end of the list.
class VolumeEnumerator {
 public:
  virtual ~VolumeEnumerator() = default;
  virtual Result<bool> next(std::span<char16_t> buffer) = 0;
};

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual Result<std::unique_ptr<VolumeEnumerator>> find_volumes() = 0;
};

std::unique_ptr<VolumeSource> linux_volume_source();

inline constexpr std::string_view kPhysicalDrivePrefix = "\\\\.\\PhysicalDrive";

// The number of "\\.\PhysicalDrive<N>": the path must be longer than the
// prefix and begin with it; the rest is an optional "+" and decimal digits that
// fit in 32 bits. Callers word their own error.
std::optional<uint32_t> parse_physical_drive_number(std::string_view path);

}  // namespace morva::platform
