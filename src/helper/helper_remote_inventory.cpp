/*
 * Lists the disks that can be offered to a client and turns such a description back into an open
 * source. For the list, each inventory record is filtered, opened read-only, revalidated and
 * fingerprinted through the open handle. In the other direction a description becomes a disk
 * record again and passes through the same raw open, with its comparison against the kernel. The
 * list is all or nothing: a disk that cannot be read for lack of rights fails the whole request.
 */
#include "helper/helper_remote_inventory.hpp"

#include "helper/helper_devices.hpp"
#include "helper/helper_linux_inventory.hpp"
#include "helper/helper_raw_disk.hpp"
#include "helper/helper_sysfs.hpp"

namespace morva::helper {
namespace {

// A missing or zero sector size is refused before the remainder is taken, which avoids a division
// by zero.
bool power_of_two_dividing(std::optional<uint32_t> sector, uint64_t size) {
  if (!sector || *sector == 0 || (*sector & (*sector - 1)) != 0) return false;
  return size % *sector == 0;
}

// An absent connection or bus also gives false, so callers that must tell "absent" from
// "different" test for presence themselves.
bool bus_is(const disk::LocalDisk& d, ConnectionBus bus) {
  return d.connection && d.connection->bus && *d.connection->bus == bus;
}

// Records the inventory request skips without a word.
bool skipped(const disk::LocalDisk& d) {
  if (d.kind == disk::DiskKind::Unknown) return true;
  if (!d.serial || trim(*d.serial).empty()) return true;
  // Kind and bus must agree. A disk of another kind that reports a USB bus is skipped, and so is a
  // USB disk without a verified identity or with a different bus.
  if (d.kind != disk::DiskKind::ExternalUsb) {
    if (!d.connection || !d.connection->bus || bus_is(d, ConnectionBus::Usb) ||
        bus_is(d, ConnectionBus::Unknown))
      return true;
  } else {
    if (!d.usb_identity_verified || !bus_is(d, ConnectionBus::Usb)) return true;
  }
  if (d.size_bytes == 0) return true;
  return !power_of_two_dividing(d.logical_sector_bytes, d.size_bytes);
}

}  // namespace

Result<disk::LocalDisk> open_target_from_remote_disk(const RemoteDisk& disk) {
  auto missing = [] {
    return fail(ErrorKind::PermissionDenied, "remote disk transport identity is missing or unknown");
  };
  if (!disk.connection || !disk.connection->bus) return missing();
  disk::LocalDisk d;
  d.path = disk.path;
  d.model = disk.model;
  d.serial = disk.serial;
  d.size_bytes = disk.size_bytes;
  d.logical_sector_bytes = disk.logical_sector_bytes;
  // The kind follows from the bus alone: a SATA disk becomes Internal, for example.
  switch (*disk.connection->bus) {
    case ConnectionBus::Usb: d.kind = disk::DiskKind::ExternalUsb; break;
    case ConnectionBus::Nvme:
    case ConnectionBus::Sata:
    case ConnectionBus::Scsi: d.kind = disk::DiskKind::Internal; break;
    case ConnectionBus::Other: d.kind = disk::DiskKind::OtherExternal; break;
    case ConnectionBus::Unknown: return missing();
  }
  d.connection = disk.connection;
  d.usb_identity_verified = d.kind == disk::DiskKind::ExternalUsb;
  d.protection_facts_complete = true;
  d.executable_host_known = true;
  return d;
}

Result<std::vector<RemoteDisk>> eligible_remote_disks_from(const std::vector<InventoryRecord>& records) {
  std::vector<RemoteDisk> out;
  bool unreadable = false;
  for (const auto& record : records) {
    const disk::LocalDisk& d = record.disk;
    // A USB disk whose identity could not be read for lack of rights is not a
    // mismatch: it needs elevated access like any disk that cannot be opened.
    if (d.kind == disk::DiskKind::ExternalUsb && record.identity == IdentityCheck::AccessDenied && d.serial &&
        !trim(*d.serial).empty() && bus_is(d, ConnectionBus::Usb)) {
      // Only noted here, so that the loop goes on and a different kind of error from a later
      // record is reported ahead of the missing rights.
      unreadable = true;
      continue;
    }
    if (skipped(d)) continue;
    // The two false arguments ask for a source handle without write access.
    auto disk = raw_disk_open(d, false, false);
    if (!disk) {
      if (disk.error().kind() == ErrorKind::PermissionDenied) {
        unreadable = true;
        continue;
      }
      return fail(std::move(disk).error());
    }
    MORVA_CHECK((*disk)->revalidate());
    auto fingerprint = MORVA_TRY(disk_prefix_fingerprint_compute(**disk));
    RemoteDisk r;
    r.path = d.path;
    r.size_bytes = d.size_bytes;
    r.logical_sector_bytes = (*disk)->logical_sector_bytes();
    r.model = d.model;
    r.serial = *d.serial;
    // The handle's identity text, with device number, serial and model, serves as the source id.
    r.source_id = (*disk)->identity();
    r.prefix_fingerprint = fingerprint;
    r.connection = d.connection;
    if (!remote_disk_identity_validate(r))
      return fail(ErrorKind::InvalidData, "invalid remote disk identity");
    // Tested before the record is added, so a list of exactly the maximum length passes and one
    // more eligible disk fails the request.
    if (out.size() == kInventoryMaxRecords)
      return fail(ErrorKind::InvalidData, "remote disk inventory exceeds limit");
    out.push_back(std::move(r));
  }
  if (unreadable)
    return fail(ErrorKind::PermissionDenied,
                "one or more eligible remote disks require elevated read access");
  return out;
}

Result<std::vector<RemoteDisk>> eligible_remote_disks_list() {
  auto records = MORVA_TRY(linux_disk_inventory());
  return eligible_remote_disks_from(records);
}

Result<std::unique_ptr<BlockSource>> remote_disk_open(const RemoteDisk& disk) {
  auto target = MORVA_TRY(open_target_from_remote_disk(disk));
  auto raw = MORVA_TRY(raw_disk_open(target, false, false));
  // Ownership moves to the base class pointer; the virtual destructor still closes the device.
  return std::unique_ptr<BlockSource>(std::move(raw));
}

}  // namespace morva::helper
