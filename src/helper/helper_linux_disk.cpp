#include "helper/helper_linux_disk.hpp"

#include "helper/helper_sysfs.hpp"

namespace morva::helper {
namespace {

bool bus_is(const LinuxDisk& d, ConnectionBus bus) {
  return d.connection && d.connection->bus == bus;
}
bool bus_missing_or_usb_or_unknown(const LinuxDisk& d) {
  return !d.connection || !d.connection->bus || *d.connection->bus == ConnectionBus::Usb ||
         *d.connection->bus == ConnectionBus::Unknown;
}

}  // namespace

DiskProtection disk_protection(const LinuxDisk& d) {
  if (!d.device_mapping_known) return DiskProtection::MappingUnresolved;
  if (d.system || d.boot || d.swap) return DiskProtection::SystemBootOrSwap;
  if (d.executable_host) return DiskProtection::HostsRunningProgram;
  if (!d.host_mapping_known) return DiskProtection::MappingUnresolved;
  switch (d.kind) {
    case DiskKind::Usb:
      return d.usb_identity_verified && bus_is(d, ConnectionBus::Usb)
                 ? DiskProtection::Eligible
                 : DiskProtection::UsbAncestryUnverified;
    case DiskKind::Unknown: return DiskProtection::UnknownDeviceType;
    case DiskKind::Internal:
    case DiskKind::External:
      return bus_missing_or_usb_or_unknown(d) ? DiskProtection::TransportNotValidated
                                              : DiskProtection::Eligible;
  }
  return DiskProtection::UnknownDeviceType;
}

Status local_disk_ineligibility_reason(const LinuxDisk& d) {
  auto refuse = [](const char* text) { return fail(ErrorKind::PermissionDenied, text); };
  if (d.kind == DiskKind::Unknown) return refuse("Disk transport is unknown");
  if (!d.serial || trim(*d.serial).empty())
    return refuse("Disk serial number is missing or could not be verified");
  if (d.kind != DiskKind::Usb && bus_missing_or_usb_or_unknown(d))
    return refuse("Disk connection bus is missing or inconsistent");
  if (d.kind == DiskKind::Usb && (!d.usb_identity_verified || !bus_is(d, ConnectionBus::Usb)))
    return refuse("USB device identity or ancestry verification failed; see Log");
  if (d.size_bytes == 0) return refuse("Disk capacity is unknown or zero");
  uint32_t s = d.logical_sector_bytes.value_or(0);
  if (s == 0 || (s & (s - 1)) != 0 || d.size_bytes % s != 0)
    return refuse("Disk logical sector size is missing, invalid, or inconsistent with capacity");
  return {};
}

Status local_disk_destination_check(const LinuxDisk& d) {
  if (disk_protection(d) != DiskProtection::Eligible || !d.serial || d.serial->empty() ||
      d.size_bytes == 0 || d.logical_sector_bytes.value_or(0) == 0)
    return fail(ErrorKind::PermissionDenied,
                "disk is not a positively identified eligible whole disk; refresh inventory and "
                "resolve all protection/identity ambiguity");
  return {};
}

}  // namespace morva::helper
