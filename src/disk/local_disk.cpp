/*
 * Judges a local disk record and converts its connection facts to and from JSON. The protection
 * class weighs how the host uses the disk, while the ineligibility reason looks at serial number,
 * capacity and sector size; both share the bus and USB checks. Neither answer implies the other,
 * so a system disk can have no ineligibility reason and a disk without a serial number can be
 * classed as eligible.
 */
#include "disk/local_disk.hpp"

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace morva::disk {
namespace {

// A power of two has one bit set, so 512 & 511 is 0, while 513 & 512 is 512. Zero would pass the
// bit test and is excluded by itself.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// An absent connection or bus fails like an unknown one. USB fails too, because this check is
// applied to disks whose kind says they are not USB disks.
bool bus_validates_internal(const LocalDisk& d) {
  return d.connection && d.connection->bus && *d.connection->bus != ConnectionBus::Usb &&
         *d.connection->bus != ConnectionBus::Unknown;
}

bool usb_verified(const LocalDisk& d) {
  // The verified flag alone is not enough: the recorded bus must agree. An absent bus compares
  // unequal to Usb.
  return d.usb_identity_verified && d.connection && d.connection->bus == ConnectionBus::Usb;
}

constexpr const char* kReasonTransport = "Disk transport is unknown";
constexpr const char* kReasonSerial = "Disk serial number is missing or could not be verified";
constexpr const char* kReasonBus = "Disk connection bus is missing or inconsistent";
constexpr const char* kReasonUsb = "USB device identity or ancestry verification failed; see Log";
constexpr const char* kReasonCapacity = "Disk capacity is unknown or zero";
constexpr const char* kReasonSector =
    "Disk logical sector size is missing, invalid, or inconsistent with capacity";

}  // namespace

DiskProtection local_disk_protection_class(const LocalDisk& d) {
  // Comes first because with incomplete facts a false flag below does not show that the host
  // leaves the disk unused.
  if (!d.protection_facts_complete) return DiskProtection::HostMappingUnresolved;
  if (d.is_system || d.is_boot || d.hosts_page_file) return DiskProtection::SystemBootOrSwap;
  if (d.hosts_executable) return DiskProtection::HostsExecutable;
  // Tested after hosts_executable, so a disk marked as the host of the executable gets that more
  // exact class even when this flag is unset.
  if (!d.executable_host_known) return DiskProtection::HostMappingUnresolved;
  switch (d.kind) {
    case DiskKind::ExternalUsb:
      return usb_verified(d) ? DiskProtection::Eligible : DiskProtection::UsbAncestryUnverified;
    case DiskKind::Unknown:
      return DiskProtection::UnknownDeviceType;
    case DiskKind::Internal:
    case DiskKind::OtherExternal:
      return bus_validates_internal(d) ? DiskProtection::Eligible : DiskProtection::TransportNotValidated;
  }
  // Reached only when the kind holds a value outside the enumeration; such a disk is not eligible.
  return DiskProtection::UnknownDeviceType;
}

// The order of the checks decides which text is returned: a disk of known kind with neither a
// serial number nor a capacity reports the serial number.
std::optional<std::string> local_disk_ineligibility_reason(const LocalDisk& d) {
  if (d.kind == DiskKind::Unknown) return kReasonTransport;
  // Trimming serves only this test, so a serial number of blanks counts as missing while the
  // record keeps its reported form.
  if (!d.serial || trim_white(*d.serial).empty()) return kReasonSerial;
  if ((d.kind == DiskKind::Internal || d.kind == DiskKind::OtherExternal) && !bus_validates_internal(d))
    return kReasonBus;
  if (d.kind == DiskKind::ExternalUsb && !usb_verified(d)) return kReasonUsb;
  if (d.size_bytes == 0) return kReasonCapacity;
  // The power-of-two test also rules out zero before the division. For example, 1,000,000 bytes
  // with 512-byte sectors leave a remainder of 64 and are refused.
  if (!d.logical_sector_bytes || !power_of_two(*d.logical_sector_bytes) ||
      d.size_bytes % *d.logical_sector_bytes != 0)
    return kReasonSector;
  return std::nullopt;
}

std::string_view disk_kind_name(DiskKind k) {
  switch (k) {
    case DiskKind::ExternalUsb: return "ExternalUsb";
    case DiskKind::Internal: return "Internal";
    case DiskKind::OtherExternal: return "OtherExternal";
    case DiskKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

// The result is a view into the caller's characters, so they must outlive it. Blank input gives an
// empty view.
std::string_view trim_white(std::string_view t) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && white(t.front())) t.remove_prefix(1);
  while (!t.empty() && white(t.back())) t.remove_suffix(1);
  return t;
}

std::string connection_info_to_json(const ConnectionInfo& c) {
  // The ordered type keeps keys as inserted; the plain json type would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["bus"] = c.bus ? nlohmann::ordered_json(std::string(connection_bus_word(*c.bus))) : nullptr;
  j["usb_speed_kbps"] = c.usb_speed_kbps ? nlohmann::ordered_json(*c.usb_speed_kbps) : nullptr;
  // Written only when true; the other absent facts appear as null.
  if (c.usb_speed_is_lower_bound) j["usb_speed_is_lower_bound"] = true;
  j["active_transport"] =
      c.active_transport ? nlohmann::ordered_json(std::string(usb_transport_word(*c.active_transport))) : nullptr;
  j["vendor_id"] = c.vendor_id ? nlohmann::ordered_json(*c.vendor_id) : nullptr;
  j["product_id"] = c.product_id ? nlohmann::ordered_json(*c.product_id) : nullptr;
  return j.dump();
}

Result<ConnectionInfo> connection_info_from_json(std::string_view text) {
  // Duplicate keys are refused at any depth by the strict reader.
  nlohmann::json j = MORVA_TRY(strict_json_parse(text));
  if (!j.is_object()) return fail(ErrorKind::InvalidData, "connection info is not a JSON object");
  ConnectionInfo c;
  // A missing key and a null both give an absent value, and `max` itself is still accepted.
  auto get_u64 = [&](const char* key, uint64_t max) -> Result<std::optional<uint64_t>> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<uint64_t>{};
    uint64_t v = MORVA_TRY(json_u64(*it, std::string("connection info ") + key));
    if (v > max) return fail(ErrorKind::InvalidData, std::string("connection info ") + key + " is out of range");
    return std::optional<uint64_t>(v);
  };
  auto get_word = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(ErrorKind::InvalidData, std::string("connection info ") + key + " is not a word");
    return std::optional<std::string>(it->get<std::string>());
  };
  if (auto w = MORVA_TRY(get_word("bus"))) {
    c.bus = connection_bus_from_word(*w);
    // The key was present here, so an empty result means an unrecognised word, which must not pass
    // for an absent bus.
    if (!c.bus) return fail(ErrorKind::InvalidData, "connection info has an unknown bus");
  }
  c.usb_speed_kbps = MORVA_TRY(get_u64("usb_speed_kbps", UINT64_MAX));
  if (auto it = j.find("usb_speed_is_lower_bound"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(ErrorKind::InvalidData, "connection info usb_speed_is_lower_bound is not a flag");
    c.usb_speed_is_lower_bound = it->get<bool>();
  }
  if (auto w = MORVA_TRY(get_word("active_transport"))) {
    c.active_transport = usb_transport_from_word(*w);
    if (!c.active_transport) return fail(ErrorKind::InvalidData, "connection info has an unknown transport");
  }
  // The limit makes the narrowing exact: 65535 is accepted and 65536 has already been refused.
  if (auto v = MORVA_TRY(get_u64("vendor_id", 0xFFFF))) c.vendor_id = static_cast<uint16_t>(*v);
  if (auto v = MORVA_TRY(get_u64("product_id", 0xFFFF))) c.product_id = static_cast<uint16_t>(*v);
  return c;
}

}  // namespace morva::disk
