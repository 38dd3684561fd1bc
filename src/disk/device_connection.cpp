#include "disk/device_connection.hpp"

namespace morva::disk {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<ConnectionBus> bus_of(const LocalDisk& d) { return d.connection ? d.connection->bus : std::nullopt; }

bool same_serial(const LocalDisk& a, const LocalDisk& b) {
  return a.serial && b.serial && ascii_iequal(trim_white(*a.serial), trim_white(*b.serial));
}

Result<LocalDisk> resolve_one(const LocalDisk& selected, const DiskSystem& sys, const char* missing) {
  auto disks = MORVA_TRY(windows_disk_inventory(sys));
  const LocalDisk* found = nullptr;
  int count = 0;
  for (const auto& d : disks) {
    if (!selected_disk_matches(d, selected)) continue;
    found = &d;
    ++count;
  }
  if (count != 1) return fail(ErrorKind::NotFound, missing);
  return *found;
}

bool verified_usb(const LocalDisk& d) { return d.kind == DiskKind::ExternalUsb && d.usb_identity_verified; }

}  // namespace

bool selected_disk_matches(const LocalDisk& f, const LocalDisk& s) {
  if (!s.serial || trim_white(*s.serial).empty()) return false;
  if (f.kind != s.kind) return false;
  if (f.kind == DiskKind::ExternalUsb && !f.usb_identity_verified) return false;
  if (bus_of(f) != bus_of(s)) return false;
  if (!same_serial(f, s)) return false;
  if (f.model != s.model) return false;
  if (f.size_bytes != s.size_bytes) return false;
  if (f.logical_sector_bytes != s.logical_sector_bytes) return false;
  return true;
}

bool local_disk_source_eligible(const LocalDisk& disk) { return !local_disk_ineligibility_reason(disk); }

Result<LocalDisk> selected_source_resolve(const LocalDisk& selected, const DiskSystem& sys) {
  LocalDisk fresh = MORVA_TRY(resolve_one(selected, sys, "selected source identity changed or is ambiguous; refresh inventory"));
  if (!local_disk_source_eligible(fresh))
    return fail(ErrorKind::PermissionDenied, "selected source hardware identity, transport, or geometry is unresolved");
  return fresh;
}

Result<LocalDisk> selected_destination_resolve(const LocalDisk& selected, const DiskSystem& sys) {
  LocalDisk fresh = MORVA_TRY(resolve_one(selected, sys, "selected disk identity changed or is ambiguous; refresh inventory"));
  if (!fresh.protection_facts_complete || !fresh.executable_host_known || fresh.is_system || fresh.is_boot ||
      fresh.hosts_page_file || fresh.hosts_executable)
    return fail(ErrorKind::PermissionDenied, "selected disk failed protection checks");
  return fresh;
}

namespace {

// The Force Bulk checks around one of the selected-disk resolutions.
Result<LocalDisk> resolve_with_force_bulk(const LocalDisk& selected, bool force_bulk, const DiskSystem& sys,
                                          Result<LocalDisk> (*resolve)(const LocalDisk&, const DiskSystem&)) {
  if (force_bulk && !verified_usb(selected))
    return fail(ErrorKind::Unsupported, "Force Bulk is available only for a positively identified USB disk");
  LocalDisk fresh = MORVA_TRY(resolve(selected, sys));
  if (force_bulk) return fail(ErrorKind::Unsupported, "Force Bulk is supported only on Linux");
  return fresh;
}

}  // namespace

Result<LocalDisk> local_source_resolve(const LocalDisk& selected, bool force_bulk, const DiskSystem& sys) {
  return resolve_with_force_bulk(selected, force_bulk, sys, selected_source_resolve);
}

Result<LocalDisk> local_destination_resolve(const LocalDisk& selected, bool force_bulk, const DiskSystem& sys) {
  return resolve_with_force_bulk(selected, force_bulk, sys, selected_destination_resolve);
}

Result<std::pair<LocalDisk, LocalDisk>> local_source_destination_resolve(const LocalDisk& source, bool source_force_bulk,
                                                                         const LocalDisk& destination,
                                                                         bool destination_force_bulk,
                                                                         const DiskSystem& sys) {
  LocalDisk s = MORVA_TRY(selected_source_resolve(source, sys));
  LocalDisk d = MORVA_TRY(selected_destination_resolve(destination, sys));
  if (same_serial(s, d) && s.size_bytes == d.size_bytes && s.logical_sector_bytes == d.logical_sector_bytes)
    return fail(ErrorKind::InvalidInput, "source and destination resolve to the same disk identity");
  if (source_force_bulk || destination_force_bulk)
    return fail(ErrorKind::Unsupported, "Force Bulk is supported only on Linux");
  return std::pair{std::move(s), std::move(d)};
}

}  // namespace morva::disk
