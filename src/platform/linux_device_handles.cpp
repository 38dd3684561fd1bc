// Linux backend of the CreateFileW/DeviceIoControl-shaped device handles (see
// disk_handle.hpp).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/device_tree.hpp"
#include "platform/disk_handle.hpp"
#include "platform/linux_block_devices.hpp"
#include "platform/linux_sysfs_nodes.hpp"
#include "platform/offline_store.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::platform {
namespace {

constexpr std::string_view kHubPrefix = "\\\\?\\usb#hub#";

#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

// The kernel's sequence number of the disk behind `fd`: a disk gets a new one
// whenever it is attached or its media change (a loop device bound to another
// file, a card swapped), and none is reused while the system runs. nullopt
// when the kernel has no such query.
std::optional<uint64_t> disk_sequence_of(int fd) {
  uint64_t seq = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &seq) != 0) return std::nullopt;
  return seq;
}

uint32_t copy_out(std::span<uint8_t> out, const std::vector<uint8_t>& reply) {
  size_t n = std::min(out.size(), reply.size());
  std::memcpy(out.data(), reply.data(), n);
  return static_cast<uint32_t>(n);
}

class LinuxDiskHandle : public DeviceHandle {
 public:
  LinuxDiskHandle(int fd, BlockDisk disk, bool writable) : fd_(fd), disk_(std::move(disk)), writable_(writable) {}
  ~LinuxDiskHandle() override { ::close(fd_); }

  int native_fd() const override { return fd_; }

  Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    const BlockDisk* fresh = current();
    if (!fresh) return fail_errno(ENXIO, "disk " + disk_.name + " is no longer present");
    switch (code) {
      case win::IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        std::vector<uint8_t> r(win::STORAGE_DEVICE_NUMBER_SIZE);
        win::put_u32(r, 0, win::FILE_DEVICE_DISK);
        win::put_u32(r, 4, static_cast<uint32_t>(fresh->diskseq));
        win::put_u32(r, 8, 0);
        return copy_out(out, r);
      }
      case win::IOCTL_STORAGE_QUERY_PROPERTY: {
        if (in.size() < 8) return fail_errno(EINVAL, "short property query");
        uint32_t property = win::get_u32(in, 0);
        if (win::get_u32(in, 4) != win::PropertyStandardQuery) return fail_errno(EINVAL, "unsupported query type");
        if (property == win::StorageDeviceProperty) return copy_out(out, device_descriptor(*fresh));
        if (property == win::StorageAccessAlignmentProperty) return alignment(out);
        return fail_errno(EOPNOTSUPP, "unsupported storage property");
      }
      case win::IOCTL_DISK_GET_LENGTH_INFO: {
        uint64_t len = MORVA_TRY(length());
        std::vector<uint8_t> r(8);
        win::put_u64(r, 0, len);
        return copy_out(out, r);
      }
      case win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        uint64_t len = MORVA_TRY(length());
        int ss = 0;
        if (::ioctl(fd_, BLKSSZGET, &ss) != 0) return fail_errno(errno, "logical sector size query failed");
        std::vector<uint8_t> r(win::geometry_ex::FixedSize);
        uint64_t sectors = ss > 0 ? len / uint64_t(ss) : 0;
        win::put_u64(r, win::geometry_ex::Cylinders, sectors / (255 * 63));
        win::put_u32(r, win::geometry_ex::MediaType, win::geometry_ex::FixedMedia);
        win::put_u32(r, win::geometry_ex::TracksPerCylinder, 255);
        win::put_u32(r, win::geometry_ex::SectorsPerTrack, 63);
        win::put_u32(r, win::geometry_ex::BytesPerSector, static_cast<uint32_t>(ss));
        win::put_u64(r, win::geometry_ex::DiskSize, len);
        return copy_out(out, r);
      }
      case win::IOCTL_DISK_GET_DISK_ATTRIBUTES: {
        int ro = 0;
        ::ioctl(fd_, BLKROGET, &ro);
        uint64_t attrs = 0;
        if (fresh->serial && offline_store_is_offline(*fresh->serial)) attrs |= win::DISK_ATTRIBUTE_OFFLINE;
        if (ro) attrs |= win::DISK_ATTRIBUTE_READ_ONLY;
        std::vector<uint8_t> r(win::GET_DISK_ATTRIBUTES_SIZE);
        win::put_u32(r, 0, win::GET_DISK_ATTRIBUTES_SIZE);
        win::put_u64(r, 8, attrs);
        return copy_out(out, r);
      }
      case win::IOCTL_DISK_SET_DISK_ATTRIBUTES: {
        if (!writable_) return fail_errno(EACCES, "disk handle is not open for writing");
        if (in.size() < win::SET_DISK_ATTRIBUTES_SIZE || win::get_u32(in, 0) != win::SET_DISK_ATTRIBUTES_SIZE)
          return fail_errno(EINVAL, "invalid disk attribute request");
        uint64_t attrs = win::get_u64(in, 8), mask = win::get_u64(in, 16);
        if (mask & ~win::DISK_ATTRIBUTE_OFFLINE) return fail_errno(EOPNOTSUPP, "only the offline attribute can be set");
        if (mask & win::DISK_ATTRIBUTE_OFFLINE) {
          if (!fresh->serial) return fail_errno(EOPNOTSUPP, "disk without serial has no offline state");
          MORVA_CHECK(offline_store_set(*fresh->serial, (attrs & win::DISK_ATTRIBUTE_OFFLINE) != 0));
        }
        return 0u;
      }
      case win::IOCTL_DISK_UPDATE_PROPERTIES:
        return 0u;
      default:
        return fail_errno(ENOTTY, "unsupported control code");
    }
  }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail_errno(errno, "disk read failed");
    }
  }

  Result<size_t> write_at(uint64_t offset, std::span<const uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail_errno(errno, "disk write failed");
    }
  }

  Status flush() override {
    if (::fsync(fd_) != 0) return fail_errno(errno, "disk flush failed");
    if (::ioctl(fd_, BLKFLSBUF, 0) != 0) return fail_errno(errno, "disk buffer flush failed");
    return {};
  }

 private:
  // The disk as it was opened, while the handle and the disk's sysfs name
  // both still reach it; nullptr when either names another disk or the entry
  // is gone. The media behind the open descriptor must carry the sequence
  // number seen at open, and the entry of the name the same sequence number
  // and device number. Since a sequence number names one attachment of one
  // medium, the identity files read at open (serial, model, transport) still
  // describe it, and each query costs one ioctl and two small sysfs reads
  // instead of a walk over the disk's whole entry and ancestry. Without the
  // kernel's query the whole entry is read again.
  const BlockDisk* current() {
    auto seq = disk_sequence_of(fd_);
    if (!seq) {
      fresh_ = read_block_disk(platform_roots(), disk_.name);
      if (!fresh_ || fresh_->diskseq != disk_.diskseq || !(fresh_->dev == disk_.dev)) return nullptr;
      return &*fresh_;
    }
    if (*seq != disk_.diskseq) return nullptr;
    const std::string entry = platform_roots().sys + "/class/block/" + disk_.name;
    auto named = read_u64_attribute(entry + "/diskseq");
    if (!named || *named != disk_.diskseq) return nullptr;
    auto dev_text = read_attribute(entry + "/dev");
    auto dev = dev_text ? parse_dev_number(*dev_text) : std::nullopt;
    if (!dev || !(*dev == disk_.dev)) return nullptr;
    return &disk_;
  }

  Result<uint64_t> length() const {
    uint64_t len = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &len) != 0) return fail_errno(errno, "disk length query failed");
    return len;
  }

  Result<uint32_t> alignment(std::span<uint8_t> out) const {
    int logical = 0;
    unsigned physical = 0;
    if (::ioctl(fd_, BLKSSZGET, &logical) != 0) return fail_errno(errno, "logical sector size query failed");
    if (::ioctl(fd_, BLKPBSZGET, &physical) != 0) physical = static_cast<unsigned>(logical);
    std::vector<uint8_t> r(win::alignment_descriptor::FixedSize);
    namespace a = win::alignment_descriptor;
    win::put_u32(r, a::Version, a::FixedSize);
    win::put_u32(r, a::Size, a::FixedSize);
    win::put_u32(r, a::BytesPerLogicalSector, static_cast<uint32_t>(logical));
    win::put_u32(r, a::BytesPerPhysicalSector, physical);
    return copy_out(out, r);
  }

  static std::vector<uint8_t> device_descriptor(const BlockDisk& d) {
    namespace dd = win::device_descriptor;
    std::string strings;
    uint32_t product_off = 0, serial_off = 0;
    if (d.model) {
      product_off = static_cast<uint32_t>(dd::FixedSize + strings.size());
      strings += *d.model;
      strings += '\0';
    }
    if (d.serial) {
      serial_off = static_cast<uint32_t>(dd::FixedSize + strings.size());
      strings += *d.serial;
      strings += '\0';
    }
    std::vector<uint8_t> r(std::min<size_t>(4096, dd::FixedSize + strings.size()), 0);
    for (size_t i = dd::FixedSize; i < r.size(); ++i) r[i] = static_cast<uint8_t>(strings[i - dd::FixedSize]);
    win::put_u32(r, dd::Version, static_cast<uint32_t>(dd::FixedSize));
    win::put_u32(r, dd::Size, static_cast<uint32_t>(r.size()));
    win::put_u32(r, dd::ProductIdOffset, product_off);
    win::put_u32(r, dd::SerialNumberOffset, serial_off);
    win::put_u32(r, dd::BusType, d.bus_type);
    return r;
  }

  int fd_;
  BlockDisk disk_;
  std::optional<BlockDisk> fresh_;  // the last full re-read, without the kernel's query
  bool writable_;
};

uint8_t speed_byte(const std::string& node) {
  auto s = read_attribute(node + "/speed").value_or("");
  if (s == "1.5") return win::usb::UsbLowSpeed;
  if (s == "12") return win::usb::UsbFullSpeed;
  if (s == "480") return win::usb::UsbHighSpeed;
  return win::usb::UsbSuperSpeed;
}

uint32_t v2_flags(const std::string& node) {
  auto mbps = read_u64_attribute(node + "/speed");
  if (!mbps) return 0;
  uint32_t flags = 0;
  if (*mbps >= 5000) flags |= win::usb::V2OperatingAtSuperSpeedOrHigher;
  if (*mbps >= 10000) flags |= win::usb::V2OperatingAtSuperSpeedPlusOrHigher;
  return flags;
}

class LinuxHubHandle : public DeviceHandle {
 public:
  explicit LinuxHubHandle(std::string node) : node_(std::move(node)) {}

  Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (!sysfs::is_usb_hub(node_)) return fail_errno(ENXIO, "hub is no longer present");
    namespace u = win::usb;
    switch (code) {
      case win::IOCTL_USB_GET_HUB_INFORMATION_EX: {
        std::vector<uint8_t> r(u::HubInformationExSize);
        win::put_u16(r, u::HubInfoHighestPortNumber,
                     static_cast<uint16_t>(read_u64_attribute(node_ + "/maxchild").value_or(0)));
        return copy_out(out, r);
      }
      case win::IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME: {
        uint32_t port = win::get_u32(in, 0);
        auto child = sysfs::hub_port_child(node_, port);
        auto key = child ? sysfs::driver_key(platform_roots(), *child) : std::nullopt;
        if (!key) return fail_errno(ENOENT, "no device at hub port");
        auto name = utf16le_bytes(utf16_from_utf8(*key), true);
        std::vector<uint8_t> r(u::DriverKeyName);
        win::put_u32(r, 0, port);
        win::put_u32(r, u::DriverKeyNameActualLength, static_cast<uint32_t>(u::DriverKeyName + name.size()));
        r.insert(r.end(), name.begin(), name.end());
        return copy_out(out, r);
      }
      case win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX: {
        uint32_t port = win::get_u32(in, 0);
        auto child = sysfs::hub_port_child(node_, port);
        std::vector<uint8_t> r(u::ConnectionInfoExMinSize);
        win::put_u32(r, 0, port);
        if (child) {
          r[u::ConnectionInfoExSpeed] = speed_byte(*child);
          win::put_u32(r, u::ConnectionInfoExStatus, u::DeviceConnected);
        }
        return copy_out(out, r);
      }
      case win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2: {
        uint32_t port = win::get_u32(in, 0);
        auto child = sysfs::hub_port_child(node_, port);
        if (!child) return fail_errno(ENOENT, "no device at hub port");
        std::vector<uint8_t> r(u::ConnectionInfoV2Size);
        win::put_u32(r, 0, port);
        win::put_u32(r, u::ConnectionInfoV2Length, u::ConnectionInfoV2Size);
        win::put_u32(r, u::ConnectionInfoV2Protocols, win::get_u32(in, u::ConnectionInfoV2Protocols));
        win::put_u32(r, u::ConnectionInfoV2Flags, v2_flags(*child));
        return copy_out(out, r);
      }
      default:
        return fail_errno(ENOTTY, "unsupported hub control code");
    }
  }

 private:
  std::string node_;
};

struct VolumeEntry {
  std::string name;  // with the final backslash
  std::string node;
  DevNumber dev;
  uint64_t disk_number = 0;
  uint64_t start_bytes = 0;
  uint64_t length_bytes = 0;
};

std::vector<VolumeEntry> machine_volumes(const PlatformRoots& roots) {
  std::vector<VolumeEntry> out;
  auto disks = scan_block_disks(roots);
  if (!disks) return out;
  auto mounts = read_mounts(roots);
  auto swaps = read_swaps(roots);
  auto used_whole = [&](const BlockDisk& d) {
    if (mounts)
      for (const auto& m : *mounts)
        if (m.dev == d.dev) return true;
    if (swaps)
      for (const auto& name : *swaps) {
        struct stat st;
        if (::stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == d.dev.major &&
            minor(st.st_rdev) == d.dev.minor)
          return true;
      }
    return false;
  };
  for (const auto& d : *disks) {
    if (d.partitions.empty() && used_whole(d))
      out.push_back({volume_name_for(d.dev), d.node, d.dev, d.diskseq, 0, d.size_bytes});
    for (const auto& p : d.partitions)
      out.push_back({volume_name_for(p.dev), p.node, p.dev, d.diskseq, p.start_sectors * 512, p.size_sectors * 512});
  }
  return out;
}

class LinuxVolumeHandle : public DeviceHandle {
 public:
  LinuxVolumeHandle(VolumeEntry v, bool writable) : v_(std::move(v)), writable_(writable) {}
  ~LinuxVolumeHandle() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t>, std::span<uint8_t> out) override {
    switch (code) {
      case win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        std::vector<uint8_t> r(win::VOLUME_DISK_EXTENTS_ONE_SIZE);
        win::put_u32(r, 0, 1);
        win::put_u32(r, 8, static_cast<uint32_t>(v_.disk_number));
        win::put_u64(r, 16, v_.start_bytes);
        win::put_u64(r, 24, v_.length_bytes);
        return copy_out(out, r);
      }
      case win::FSCTL_LOCK_VOLUME: {
        if (!writable_) return fail_errno(EACCES, "volume handle is not open for writing");
        if (lock_fd_ >= 0) return 0u;
        int fd = ::open(v_.node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd < 0) return fail_errno(errno, "cannot lock volume " + v_.name);
        lock_fd_ = fd;
        return 0u;
      }
      default:
        return fail_errno(ENOTTY, "unsupported volume control code");
    }
  }

 private:
  VolumeEntry v_;
  bool writable_;
  int lock_fd_ = -1;
};

class LinuxVolumeEnumerator : public VolumeEnumerator {
 public:
  explicit LinuxVolumeEnumerator(std::vector<VolumeEntry> v) : volumes_(std::move(v)) {}
  Result<bool> next(std::span<char16_t> buffer) override {
    if (index_ >= volumes_.size()) return false;
    auto units = utf16_from_utf8(volumes_[index_++].name);
    if (units.size() + 1 > buffer.size()) return fail_errno(ERANGE, "volume name does not fit");
    std::copy(units.begin(), units.end(), buffer.begin());
    buffer[units.size()] = 0;
    return true;
  }

 private:
  std::vector<VolumeEntry> volumes_;
  size_t index_ = 0;
};

class LinuxVolumeSource : public VolumeSource {
 public:
  Result<std::unique_ptr<VolumeEnumerator>> find_volumes() override {
    return std::unique_ptr<VolumeEnumerator>(std::make_unique<LinuxVolumeEnumerator>(machine_volumes(platform_roots())));
  }
};

class LinuxDeviceOpener : public DeviceOpener {
 public:
  Result<std::unique_ptr<DeviceHandle>> open(const std::string& path, const OpenOptions& options) override {
    PlatformRoots roots = platform_roots();
    if (path.rfind(kHubPrefix, 0) == 0) {
      std::string node = path.substr(kHubPrefix.size());
      if (!sysfs::is_usb_hub(node)) return fail_errno(ENOENT, "no such hub");
      return std::unique_ptr<DeviceHandle>(std::make_unique<LinuxHubHandle>(node));
    }
    if (path.rfind("\\\\?\\Volume{", 0) == 0) {
      for (auto& v : machine_volumes(roots)) {
        if (v.name.substr(0, v.name.size() - 1) == path)
          return std::unique_ptr<DeviceHandle>(
              std::make_unique<LinuxVolumeHandle>(v, (options.desired_access & GENERIC_WRITE) != 0));
      }
      return fail_errno(ENOENT, "cannot open volume " + path);
    }
    auto disks = MORVA_TRY(scan_block_disks(roots));
    const BlockDisk* found = nullptr;
    if (auto n = parse_physical_drive_number(path)) {
      for (const auto& d : disks)
        if (d.diskseq == *n) found = &d;
    } else {
      for (const auto& d : disks)
        if (d.node == path) found = &d;
    }
    if (!found) return fail_errno(ENOENT, "cannot open " + path);
    int flags = O_CLOEXEC;
    bool writable = (options.desired_access & GENERIC_WRITE) != 0;
    flags |= writable ? O_RDWR : O_RDONLY;
    if (options.exclusive) flags |= O_EXCL;
    if (options.direct) flags |= O_DIRECT;
    int fd = ::open(found->node.c_str(), flags);
    if (fd < 0) return fail_errno(errno, "cannot open " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != found->dev.major ||
        minor(st.st_rdev) != found->dev.minor) {
      ::close(fd);
      return fail_errno(ENXIO, "device node of " + path + " is not the disk sysfs names");
    }
    if (auto seq = disk_sequence_of(fd); seq && *seq != found->diskseq) {
      ::close(fd);
      return fail_errno(ENXIO, "device node of " + path + " now holds another disk");
    }
    return std::unique_ptr<DeviceHandle>(std::make_unique<LinuxDiskHandle>(fd, *found, writable));
  }
};

}  // namespace

std::unique_ptr<DeviceOpener> linux_device_opener() { return std::make_unique<LinuxDeviceOpener>(); }
std::unique_ptr<VolumeSource> linux_volume_source() { return std::make_unique<LinuxVolumeSource>(); }

std::optional<uint32_t> parse_physical_drive_number(std::string_view path) {
  if (path.size() <= kPhysicalDrivePrefix.size() || path.substr(0, kPhysicalDrivePrefix.size()) != kPhysicalDrivePrefix)
    return std::nullopt;
  std::string_view rest = path.substr(kPhysicalDrivePrefix.size());
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace morva::platform
