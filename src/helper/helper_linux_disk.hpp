// The helper's Linux disk record (the shape of the shared LocalDisk record),
// its protection class and the source and destination checks applied to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

enum class DiskKind { Usb, Internal, External, Unknown };

enum class DiskProtection {
  Eligible,
  MappingUnresolved,
  SystemBootOrSwap,
  HostsRunningProgram,
  UsbAncestryUnverified,
  UnknownDeviceType,
  TransportNotValidated,
};

struct LinuxDisk {
  std::string path;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  uint64_t size_bytes = 0;
  std::optional<uint32_t> logical_sector_bytes;
  DiskKind kind = DiskKind::Unknown;
  std::optional<ConnectionInfo> connection;
  bool usb_identity_verified = false;
  bool system = false;
  bool boot = false;
  bool swap = false;
  bool executable_host = false;
  bool device_mapping_known = true;
  bool host_mapping_known = false;
};

DiskProtection disk_protection(const LinuxDisk& disk);

// The first reason a disk cannot be read as a source (kind permission denied).
Status local_disk_ineligibility_reason(const LinuxDisk& disk);
// Whether a disk may be written as a destination (kind permission denied).
Status local_disk_destination_check(const LinuxDisk& disk);

}  // namespace morva::helper
