// Force Bulk: switching an idle, positively identified USB disk from USB
// Attached SCSI to the Bulk-Only transport. The usb-storage quirks parameter
// carries the device's VID:PID with the flag u (ignore UAS) only while the
// interface is unbound from uas and probed again, and is restored afterwards;
// a value changed by anybody else is never overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_linux_disk.hpp"

namespace morva::helper {

inline constexpr size_t kQuirksLimit = 127;

// The kernel parameter file "module/usb_storage/parameters/quirks": read with
// one trailing newline removed, written in one write (an empty value as one
// zero byte).
class KernelParameter {
 public:
  explicit KernelParameter(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  Result<std::string> read() const;
  Status write(const std::string& value) const;

 private:
  std::string path_;
};

Result<std::string> usb_storage_quirks_merge(const std::string& value, uint16_t vendor, uint16_t product);

struct UsbIdentityCheck {
  std::string device_dir;
  std::string block_dir;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};
Result<UsbIdentityCheck> usb_identity_verify(const disk::LocalDisk& record, const std::string& root = "/sys");

Result<disk::LocalDisk> selected_source_resolve(const disk::LocalDisk& selection);
Result<disk::LocalDisk> selected_disk_resolve(const disk::LocalDisk& selection);

// The switch; returns the disk as found again afterwards. `root` is the sysfs
// root (tests point it at a fixture tree).
Result<disk::LocalDisk> usb_transport_prepare(const disk::LocalDisk& selected, bool force,
                                              const std::string& root = "/sys");

}  // namespace morva::helper
