// A storage-management facility shaped like WMI: connect to a namespace, run a
// WQL query, enumerate the returned objects one at a time with a bounded wait,
// and read their typed, possibly-null properties by name. Failures come as
// HRESULTs with the platform's description.
//
// Linux backend (linux_storage_provider): the namespace
// "ROOT\Microsoft\Windows\Storage" answers the MSFT_Disk and MSFT_Partition
// queries from sysfs and procfs, "ROOT\CIMV2" answers Win32_PageFileUsage from
// /proc/swaps. Where it differs from Windows:
// - Path is the disk's device node ("/dev/sdb", "/dev/nvme0n1"), where Windows
//   gives the disk's device interface path.
// - Number is the kernel's diskseq; BusType comes from the sysfs ancestry
//   (USB 7, ATA/SATA 11, NVMe 17, SCSI 1 (also virtio and Xen paravirtual disks), SAS 10, SD 12, else 0).
// - IsSystem and IsBoot are true for the disk that holds "/", "/boot",
//   "/boot/efi" or "/usr"; IsOffline reads the stand-in offline store.
// - AccessPaths are the mount points of a partition (or of a whole disk that is
//   mounted or used as swap) followed by its volume name
//   "\\?\Volume{...}\"; a swap partition is listed as a page file named
//   "<volume name>swap", a swap file by its canonical path.
// - The objects are read when the query runs; the wait for the next object
//   never times out.
// - Only the product's own query texts are understood; any other text fails
//   with WBEM_E_INVALID_QUERY.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace morva::platform {

struct WmiNull {
  bool operator==(const WmiNull&) const = default;
};
struct WmiValue;
using WmiArray = std::vector<WmiValue>;
struct WmiValue {
  std::variant<WmiNull, int64_t, uint64_t, bool, std::string, double, WmiArray> v;
  bool operator==(const WmiValue&) const = default;
};

// One returned object: property name to value. A property that is not there
// reads as having no value.
using WmiObject = std::map<std::string, WmiValue>;

// An HRESULT-carrying failure.
struct ComFailure {
  uint32_t hresult = 0;
  std::optional<std::string> description;  // the platform's text, when it has one
};

// The result of one wait for the next object (IEnumWbemClassObject::Next with
// a count of one): `returned` tells whether the call handed out an object slot,
// `object` is that object (an empty pointer stands for a slot without object).
struct WmiNext {
  uint32_t hresult = 0;
  bool returned = false;
  std::shared_ptr<const WmiObject> object;
};

class WmiEnumerator {
 public:
  virtual ~WmiEnumerator() = default;
  virtual WmiNext next(std::chrono::milliseconds timeout) = 0;
};

class WmiService {
 public:
  virtual ~WmiService() = default;
  virtual std::expected<std::unique_ptr<WmiEnumerator>, ComFailure> exec_query(
      const std::string& language, const std::string& query, long flags) = 0;
};

// The process-level facts the storage snapshot needs besides WMI.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  // Connects to a namespace (COM initialisation, security, locator and proxy
  // blanket in one; `owns_com_init` tells whether this connection initialised COM).
  virtual std::expected<std::unique_ptr<WmiService>, ComFailure> connect(const std::string& ns,
                                                                        bool& owns_com_init) = 0;
  // The full path of the running executable.
  virtual Result<std::string> executable_path() = 0;
  // The disk number of the device that holds the executable's file, when the
  // backend can tell it independently of the path (`available`); `disk` is
  // empty when that device is on no disk.
  struct DeviceDisk {
    bool available = false;
    std::optional<uint32_t> disk;
  };
  virtual DeviceDisk executable_device_disk() { return {}; }
};

// The Linux backend over the roots in force.
std::unique_ptr<StorageProvider> linux_storage_provider();

// A short description of well-known HRESULTs, as the platform would give it.
std::string hresult_description(uint32_t hresult);

}  // namespace morva::platform
