/*
 * Opens a whole disk, proves that it is the selected one, and then serves sector-aligned reads and
 * writes on it. Opening a destination also passes through eligibility, lock, protection and
 * offline checks, and a successful open records the identity, capacity and sector size in the
 * RawDisk. Every read, and the first write, compares the live handle with those recorded values
 * before data moves. Seeks only change the software position field; transfers start there and
 * advance it by the count actually moved, so interleaved users of one RawDisk must seek first.
 */
#include "disk/raw_disk.hpp"

#include <cerrno>

#include "disk/disk_handle_queries.hpp"
#include "disk/exact_io.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

constexpr const char* kRangeText = "disk I/O must be sector aligned and remain within device capacity";
constexpr const char* kOfflineText =
    "USB disk must remain offline for exclusive access; offline it in Disk Management and retry";

Error with_context(const std::string& prefix, const Error& inner) {
  return inner.with_prefix(prefix);
}

// Compares what the freshly opened handle reports with the inventory row it was chosen from. A
// missing serial counts as empty and a missing sector size as 0, so a row without a serial matches
// only a device that reports none. The identity is written only once every comparison has passed.
Status common_checks(platform::DeviceHandle& h, const LocalDisk& disk, std::string& identity) {
  MORVA_CHECK(whole_disk_handle_check(h, disk.path));
  NativeDiskFacts f = MORVA_TRY(native_disk_facts_query(h));
  if (!bus_type_accepted(disk.kind, f.bus_type))
    return fail(ErrorKind::PermissionDenied, "Windows storage descriptor bus does not match the selected disk transport");
  if (f.serial != disk.serial.value_or("") || f.length_bytes != disk.size_bytes ||
      f.logical_sector_bytes != disk.logical_sector_bytes.value_or(0))
    return fail(ErrorKind::InvalidData, "Windows disk identity or geometry changed; refresh inventory");
  identity = "windows:" + disk.path + ":" + f.serial;
  return {};
}

// A failed transfer of the held disk, naming the device, the position and the size.
Error io_failure(const RawDisk& d, const char* operation, uint64_t at, size_t requested, const Error& e) {
  return Error(e.kind(), "raw disk " + std::string(operation) + " failed for " + d.path + " at byte " +
                             std::to_string(at) + " (" + std::to_string(requested) + " bytes requested): " +
                             e.message());
}

}  // namespace

RawDisk& RawDisk::operator=(RawDisk&& o) noexcept {
  if (this != &o) {
    // Closing first releases the old handle before the old lock. Plain memberwise assignment would
    // follow declaration order and drop the lock while the handle was still open.
    close();
    path = std::move(o.path);
    identity = std::move(o.identity);
    lock = std::move(o.lock);
    handle = std::move(o.handle);
    capacity_bytes = o.capacity_bytes;
    logical_sector_bytes = o.logical_sector_bytes;
    writable = o.writable;
    destination = o.destination;
    revalidated_for_write = o.revalidated_for_write;
    kind = o.kind;
    position = o.position;
  }
  return *this;
}

RawDisk::~RawDisk() { close(); }

// Resetting an empty member does nothing, so the destructor can run after an explicit close.
void RawDisk::close() {
  handle.reset();
  lock.reset();
}

// The three accepted sets do not overlap and together cover 1 to 19. A code of 0 or above 19 is
// therefore refused for every kind, and Unknown accepts nothing.
bool bus_type_accepted(DiskKind kind, uint32_t b) {
  switch (kind) {
    case DiskKind::ExternalUsb: return b == 7;
    case DiskKind::Internal: return b == 1 || b == 2 || b == 3 || b == 10 || b == 11 || b == 17;
    case DiskKind::OtherExternal:
      return b == 4 || b == 5 || b == 6 || b == 8 || b == 9 || (b >= 12 && b <= 16) || b == 18 || b == 19;
    case DiskKind::Unknown: return false;
  }
  return false;
}

// Works from the inventory row alone, before any device is opened. Internal and other external
// disks need a known connection bus, while USB disks need their verified identity instead. The
// serial must not be empty because the destination lock key and the held identity are both built
// from it.
Status destination_disk_eligibility_check(const LocalDisk& d) {
  bool ok = local_disk_protection_class(d) == DiskProtection::Eligible;
  switch (d.kind) {
    case DiskKind::Internal:
    case DiskKind::OtherExternal:
      ok = ok && d.connection && d.connection->bus && *d.connection->bus != ConnectionBus::Unknown;
      break;
    case DiskKind::ExternalUsb: ok = ok && d.usb_identity_verified; break;
    case DiskKind::Unknown: ok = false; break;
  }
  ok = ok && d.serial && !d.serial->empty() && d.size_bytes != 0 && d.logical_sector_bytes &&
       *d.logical_sector_bytes != 0;
  if (!ok)
    return fail(ErrorKind::PermissionDenied,
                "disk is not a positively identified eligible whole disk; refresh inventory and resolve all "
                "protection/identity ambiguity");
  return {};
}

Result<DiskProtectionFacts> disk_protection_facts_by_number(uint32_t number, const DiskSystem& sys) {
  StorageSnapshot snap = MORVA_TRY(storage_snapshot_query(sys));
  const StorageDiskRow* found = nullptr;
  int count = 0;
  // The scan does not stop at the first match: a second row with the same number makes the choice
  // ambiguous and must fail instead of picking one.
  for (const auto& row : snap.disks) {
    if (row.number != number) continue;
    found = &row;
    ++count;
  }
  if (count == 0) return fail(storage_error_other("selected disk is missing"));
  if (count > 1) return fail(storage_error_other("ambiguous physical disk number"));
  return disk_protection_facts(snap, *found);
}

Status disk_offline_attribute_require(platform::DeviceHandle& h) {
  std::vector<uint8_t> out(win::GET_DISK_ATTRIBUTES_SIZE, 0);
  win::put_u32(out, 0, win::GET_DISK_ATTRIBUTES_SIZE);
  uint32_t n = MORVA_TRY(device_io_control(h, win::IOCTL_DISK_GET_DISK_ATTRIBUTES, {}, out));
  // Both the returned byte count and the size field inside the buffer must cover the whole
  // structure before the flags at byte 8 are believed. A short answer is treated like an online
  // disk.
  if (n < win::GET_DISK_ATTRIBUTES_SIZE || win::get_u32(out, 0) < win::GET_DISK_ATTRIBUTES_SIZE ||
      !(win::get_u64(out, 8) & win::DISK_ATTRIBUTE_OFFLINE))
    return fail(ErrorKind::PermissionDenied, kOfflineText);
  return {};
}

Status held_disk_identity_verify(platform::DeviceHandle& h, const std::string& identity, uint64_t capacity,
                                 uint32_t sector, bool destination, DiskKind kind) {
  constexpr std::string_view prefix = "windows:";
  // Requires the prefix and a second colon, so the split below cannot run past the string. In
  // "windows:P2:S9" the prefix takes 8 characters, the next colon is at 10, and the path is the 2
  // characters between them.
  if (identity.size() < 8 || identity.compare(0, prefix.size(), prefix) != 0 ||
      identity.find(':', prefix.size()) == std::string::npos)
    return fail(ErrorKind::Other, "invalid held Windows disk identity");
  size_t colon = identity.find(':', prefix.size());
  std::string path = identity.substr(prefix.size(), colon - prefix.size());
  MORVA_CHECK(whole_disk_handle_check(h, path));
  NativeDiskFacts f = MORVA_TRY(native_disk_facts_query(h));
  // The path must be the physical drive prefix followed by one or more decimal digits; the bare
  // prefix, or any other character after it, leaves shape false.
  bool shape = false;
  {
    std::string_view p(path);
    std::string_view drive = platform::kPhysicalDrivePrefix;
    if (p.size() > drive.size() && p.substr(0, drive.size()) == drive) {
      shape = true;
      for (char c : p.substr(drive.size()))
        if (c < '0' || c > '9') shape = false;
    }
  }
  // The identity is rebuilt with the serial just queried and compared as a whole, so a different
  // disk that now answers under the same path is detected even if its size matches.
  if (f.length_bytes != capacity || f.logical_sector_bytes != sector || !shape ||
      identity != "windows:" + path + ":" + f.serial || !bus_type_accepted(kind, f.bus_type))
    return fail(ErrorKind::InvalidData, "held disk identity or geometry changed");
  if (destination) MORVA_CHECK(disk_offline_attribute_require(h));
  return {};
}

// Dereferences the handle, so the disk must still be open. For a destination this also proves
// again that the disk is offline, so bringing it online stops later reads.
Status raw_disk_revalidate(RawDisk& d) {
  auto r = held_disk_identity_verify(*d.handle, d.identity, d.capacity_bytes, d.logical_sector_bytes, d.destination,
                                     d.kind);
  if (!r) return fail(with_context("raw disk identity/state revalidation failed for " + d.path + ": ", r.error()));
  return {};
}

// The sum is tested for wraparound before it is compared with the capacity; otherwise a huge
// offset could wrap to a small end and pass. With 512-byte sectors and a capacity of 1536, offset
// 1024 with length 512 ends exactly at 1536 and is accepted, while length 1024 is refused.
Status disk_io_range_check(uint64_t capacity, uint32_t sector, uint64_t offset, uint64_t length) {
  if (sector == 0 || offset % sector != 0 || length % sector != 0 || offset + length < offset ||
      offset + length > capacity)
    return fail(ErrorKind::InvalidInput, kRangeText);
  return {};
}

Result<RawDisk> raw_disk_open(const LocalDisk& disk, bool writable, bool destination, const DiskSystem& sys) {
  RawDisk raw;
  raw.path = disk.path;
  raw.kind = disk.kind;
  raw.writable = writable;
  raw.destination = destination;
  platform::OpenOptions options;
  if (destination) {
    MORVA_CHECK(destination_disk_eligibility_check(disk));
    std::string key = MORVA_TRY(destination_lock_key(disk.serial.value_or("")));
    // A lock that is already registered is reused, but only if its key matches this disk's serial;
    // otherwise a new one is created. Either way raw owns it before the device is opened, and an
    // early return below releases it.
    if (auto held = destination_lock_registered()) {
      if (held->key != key) return fail(ErrorKind::InvalidInput, kDestinationIdentityChangedText);
      raw.lock.emplace(std::move(held->key), std::move(held->event), false);
    } else {
      auto created = MORVA_TRY(destination_lock_event_create(disk.serial.value_or("")));
      raw.lock.emplace(std::move(created.key), std::move(created.event), false);
    }
    auto number = platform::parse_physical_drive_number(disk.path);
    if (!number) return fail(ErrorKind::InvalidInput, "invalid physical disk path");
    DiskProtectionFacts f = MORVA_TRY(disk_protection_facts_by_number(*number, sys));
    // Completeness is checked before the individual flags, because a false flag proves nothing
    // when the facts could not be gathered.
    if (!f.facts_complete || !f.executable_host_known)
      return fail(ErrorKind::InvalidData, "Windows cannot prove disk protection and executable/pagefile ancestry");
    if (f.boot || f.system || f.hosts_page_file || f.hosts_executable)
      return fail(ErrorKind::PermissionDenied,
                  "Windows system, boot, pagefile and executable-host disks cannot be destinations");
    if (!f.offline) return fail(ErrorKind::ResourceBusy, "Destination disk is online; take it offline and retry");
    options.desired_access = platform::GENERIC_READ | platform::GENERIC_WRITE;
    // Share mode 0 admits no other opener, whereas a source below shares fully so that a disk in
    // use can still be read.
    options.share_mode = 0;
    options.exclusive = true;
  } else {
    if (writable) return fail(ErrorKind::PermissionDenied, "Source access must be read-only");
    if (auto reason = local_disk_ineligibility_reason(disk)) return fail(ErrorKind::PermissionDenied, *reason);
    options.desired_access = platform::GENERIC_READ;
    options.share_mode = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
  }
  auto opened = sys.opener->open(disk.path, options);
  if (!opened) {
    const Error& e = opened.error();
    if (e.kind() == ErrorKind::PermissionDenied)
      return fail(ErrorKind::PermissionDenied, destination
                                                   ? "Windows denied exclusive destination disk access; retry as administrator"
                                                   : "Windows denied read-only raw disk access; retry this source read as administrator");
    // The kernel's exclusive open fails while a partition is mounted or held:
    // the disk is in use, as an online disk is.
    if (destination && e.os_code() == EBUSY)
      return fail(ErrorKind::ResourceBusy, "Destination disk is online; take it offline and retry");
    return fail(e);
  }
  raw.handle = std::move(*opened);
  // The protection facts were looked up by disk number before the open, so the handle itself must
  // now prove that it is the same disk, and the offline state is asked again through it.
  MORVA_CHECK(common_checks(*raw.handle, disk, raw.identity));
  if (destination) MORVA_CHECK(disk_offline_attribute_require(*raw.handle));
  // Taken from the inventory row, which the checks above have just matched against the device.
  raw.capacity_bytes = disk.size_bytes;
  raw.logical_sector_bytes = static_cast<uint32_t>(disk.logical_sector_bytes.value_or(0));
  return raw;
}

Result<size_t> raw_disk_read(RawDisk& d, std::span<uint8_t> buf) {
  MORVA_CHECK(raw_disk_revalidate(d));
  uint64_t at = d.position;
  MORVA_CHECK(disk_io_range_check(d.capacity_bytes, d.logical_sector_bytes, at, buf.size()));
  // An empty buffer returns 0 only after the identity and range checks, so it can still fail.
  if (buf.empty()) return size_t{0};
  auto n = d.handle->read_at(at, buf);
  if (!n) return fail(io_failure(d, "read", at, buf.size(), n.error()));
  // A short read advances by the real count. If that count is not a whole number of sectors, the
  // next transfer fails the alignment check until the caller seeks.
  d.position += *n;
  return *n;
}

Result<size_t> raw_disk_write(RawDisk& d, std::span<const uint8_t> bytes) {
  if (!d.writable) return fail(ErrorKind::PermissionDenied, "device opened read-only");
  // The flag is set once the proof succeeds and stays set even if the transfer then fails, so
  // later writes skip the device queries.
  if (!d.revalidated_for_write) {
    MORVA_CHECK(raw_disk_revalidate(d));
    d.revalidated_for_write = true;
  }
  uint64_t at = d.position;
  MORVA_CHECK(disk_io_range_check(d.capacity_bytes, d.logical_sector_bytes, at, bytes.size()));
  if (bytes.empty()) return size_t{0};
  auto n = d.handle->write_at(at, bytes);
  if (!n) return fail(io_failure(d, "write", at, bytes.size(), n.error()));
  d.position += *n;
  return *n;
}

// A target equal to the capacity is allowed, and alignment is not checked here but at the next
// transfer.
Result<uint64_t> raw_disk_seek_to(RawDisk& d, uint64_t target) {
  if (target > d.capacity_bytes) return fail(ErrorKind::InvalidInput, "seek is outside device capacity");
  d.position = target;
  return target;
}

Result<uint64_t> raw_disk_seek(RawDisk& d, SeekFrom from, int64_t offset) {
  if (from == SeekFrom::Start) {
    if (offset < 0) return fail(ErrorKind::InvalidInput, "seek is outside device capacity");
    return raw_disk_seek_to(d, static_cast<uint64_t>(offset));
  }
  uint64_t base = from == SeekFrom::End ? d.capacity_bytes : d.position;
  uint64_t target;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<uint64_t>(offset), &target))
      return fail(ErrorKind::InvalidInput, "seek is outside device capacity");
  } else {
    // Negating the smallest int64 directly would overflow. Adding 1 first gives 2^63-1 after
    // negation, and the final unsigned 1 restores 2^63; for -512 the steps give 511 and then 512.
    uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    if (back > base) return fail(ErrorKind::InvalidInput, "seek is outside device capacity");
    target = base - back;
  }
  return raw_disk_seek_to(d, target);
}

// Moves to the end and back, so the position is unchanged and the result is the recorded capacity,
// without a device query.
Result<uint64_t> raw_disk_stream_len(RawDisk& d) {
  uint64_t p = d.position;
  uint64_t len = MORVA_TRY(raw_disk_seek(d, SeekFrom::End, 0));
  MORVA_CHECK(raw_disk_seek_to(d, p));
  return len;
}

Status raw_disk_flush(RawDisk& d) {
  auto r = d.handle->flush();
  if (!r) return fail(Error(r.error().kind(), "raw disk flush failed for " + d.path + ": " + r.error().message()));
  return {};
}

Status raw_disk_read_exact(RawDisk& d, std::span<uint8_t> buf) {
  return disk::read_exact_with(buf, "source ended before reported device size",
                               [&](std::span<uint8_t> rest) { return raw_disk_read(d, rest); });
}

// Adds to written instead of resetting it, so one counter can run across several calls. The
// callback refuses a sum that would wrap and leaves the counter as it was.
Status raw_disk_write_all(RawDisk& d, std::span<const uint8_t> bytes, uint64_t& written) {
  return disk::write_all_with(
      bytes, [&](std::span<const uint8_t> rest) { return raw_disk_write(d, rest); },
      [&](size_t n) -> Status {
        if (written + n < written) return fail(ErrorKind::InvalidInput, "write count overflow");
        written += n;
        return {};
      });
}

}  // namespace morva::disk
