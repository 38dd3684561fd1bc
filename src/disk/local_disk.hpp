// The record by which the program knows one whole local disk, its connection
// facts, and the two pure decisions on it: the protection class and the first
// reason why it is not an eligible whole disk. Nothing here does input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection_info.hpp"
#include "core/error.hpp"

namespace morva::disk {

enum class DiskKind : uint8_t { ExternalUsb = 0, Internal = 1, OtherExternal = 2, Unknown = 3 };

// Code 4 has no rule that returns it; it keeps the codes in line with the
// window's texts.
enum class DiskProtection : uint8_t {
  Eligible = 0,
  SystemBootOrSwap = 1,
  HostsExecutable = 2,
  UnknownDeviceType = 3,
  NotEligibleByPolicy = 4,
  TransportNotValidated = 5,
  HostMappingUnresolved = 6,
  UsbAncestryUnverified = 7,
};

struct LocalDisk {
  std::string path;  // "\\.\PhysicalDrive<N>"
  // The name the operating system's own tools give the disk ("/dev/sdb" on
  // Linux), shown beside the path; absent where the platform gives none.
  std::optional<std::string> device_name;
  std::optional<std::string> model;
  std::optional<std::string> serial;  // exactly as reported, not trimmed
  uint64_t size_bytes = 0;
  std::optional<uint64_t> logical_sector_bytes;
  DiskKind kind = DiskKind::Unknown;
  std::optional<ConnectionInfo> connection;
  bool usb_identity_verified = false;
  bool is_system = false;
  bool is_boot = false;
  bool hosts_page_file = false;
  bool hosts_executable = false;
  bool protection_facts_complete = false;
  bool executable_host_known = false;
  bool operator==(const LocalDisk&) const = default;
};

DiskProtection local_disk_protection_class(const LocalDisk& disk);
// Absent for an eligible whole disk, else the English text of the first failed check.
std::optional<std::string> local_disk_ineligibility_reason(const LocalDisk& disk);

// The debug name of a disk kind ("ExternalUsb"); the window's labels are in
// disk_list/disk_texts.hpp.
std::string_view disk_kind_name(DiskKind kind);

// ASCII white space at both ends removed (the trimming the identity checks use).
std::string_view trim_white(std::string_view text);

// JSON form of ConnectionInfo: written with the keys in field order; read
// leniently (missing keys give absent) but refusing a key given twice and an
// unknown word.
std::string connection_info_to_json(const ConnectionInfo& info);
Result<ConnectionInfo> connection_info_from_json(std::string_view text);

}  // namespace morva::disk
