#include "disk/destination_offline.hpp"

#include <vector>

#include "disk/destination_lock.hpp"
#include "disk/disk_handle_queries.hpp"
#include "disk/raw_disk.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

constexpr size_t kVolumeNameUnits = 1024;
constexpr size_t kMaxVolumes = 4096;

std::string bus_text(const LocalDisk& d) {
  if (!d.connection || !d.connection->bus) return "Unknown";
  switch (*d.connection->bus) {
    case ConnectionBus::Usb: return "Usb";
    case ConnectionBus::Nvme: return "Nvme";
    case ConnectionBus::Sata: return "Sata";
    case ConnectionBus::Scsi: return "Scsi";
    case ConnectionBus::Other: return "Other";
    case ConnectionBus::Unknown: return "Unknown";
  }
  return "Unknown";
}

Result<uint32_t> parse_number(const LocalDisk& d) {
  auto n = platform::parse_physical_drive_number(d.path);
  if (!n) return fail(ErrorKind::InvalidInput, "invalid Windows physical disk path");
  return *n;
}

template <typename A, typename B>
bool same_six(const A& a, const B& b) {
  return a.size_bytes == b.size_bytes && a.logical_sector_bytes == b.logical_sector_bytes &&
         a.disk_number == b.disk_number && a.identity == b.identity && a.serial == b.serial && a.bus == b.bus;
}

template <typename A>
Status matches(const LocalDisk& d, const A& a) {
  bool ok = !trim_white(a.identity).empty() && d.serial && !d.serial->empty() && *d.serial == a.serial &&
            d.size_bytes == a.size_bytes && d.logical_sector_bytes.value_or(0) == a.logical_sector_bytes;
  uint32_t n = MORVA_TRY(parse_number(d));
  ok = ok && n == a.disk_number && !trim_white(a.bus).empty();
  if (!ok) return fail(ErrorKind::InvalidData, "Windows destination identity or geometry is unknown or changed");
  return {};
}

// The assessment fields of the build's last two steps, from a record and its facts.
Result<WindowsDestinationAssessment> assessment_from(const LocalDisk& d, uint32_t n, const DiskProtectionFacts& f) {
  if (!d.connection || !d.connection->bus) return fail(ErrorKind::InvalidData, "Windows transport identity is unknown");
  if (f.disk_number != n || !d.serial || trim_white(*d.serial).empty() || d.size_bytes == 0 || !f.facts_complete ||
      !f.executable_host_known || f.boot || f.system || f.hosts_page_file || f.hosts_executable)
    return fail(ErrorKind::PermissionDenied, "disk protection or stable identity is unknown or protected");
  WindowsDestinationAssessment a;
  a.identity = "windows:" + d.path + ":" + *d.serial;
  a.serial = *d.serial;
  a.bus = bus_text(d);
  a.size_bytes = d.size_bytes;
  a.logical_sector_bytes = d.logical_sector_bytes.value_or(0);
  a.disk_number = n;
  a.drive_letters = drive_letter_chars(f.volumes);
  a.needs_offline = !f.offline;
  auto elevated = process_is_elevated();
  a.requires_elevation = !(elevated && *elevated);
  return a;
}

}  // namespace

Result<uint32_t> volume_single_disk_number(platform::DeviceHandle& v) {
  std::vector<uint8_t> out(win::VOLUME_DISK_EXTENTS_ONE_SIZE, 0);
  uint32_t n = MORVA_TRY(device_io_control(v, win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, out));
  if (n < win::VOLUME_DISK_EXTENTS_ONE_SIZE || win::get_u32(out, 0) != 1)
    return fail(ErrorKind::InvalidData, "Cannot prove a single-disk volume mapping before offlining");
  return win::get_u32(out, 8);
}

Result<WindowsDestinationAssessment> destination_assessment_build(const LocalDisk& disk, const DiskSystem& sys) {
  uint32_t n = MORVA_TRY(parse_number(disk));
  auto disks = MORVA_TRY(windows_disk_inventory(sys));
  const LocalDisk* fresh = nullptr;
  int count = 0;
  for (const auto& d : disks)
    if (d.path == disk.path) {
      fresh = &d;
      ++count;
    }
  if (count != 1) return fail(ErrorKind::InvalidData, "selected disk is missing or ambiguous in fresh native inventory");
  MORVA_CHECK(destination_disk_eligibility_check(*fresh));
  DiskProtectionFacts f = MORVA_TRY(disk_protection_facts_by_number(n, sys));
  return assessment_from(*fresh, n, f);
}

Status destination_assessment_matches_disk(const LocalDisk& d, const WindowsDestinationAssessment& a) {
  return matches(d, a);
}
Status destination_assessment_matches_disk(const LocalDisk& d, const WindowsOfflinePlan& p) { return matches(d, p); }

Status destination_reopen_and_revalidate(const LocalDisk& disk, uint32_t number, const DiskSystem& sys) {
  uint32_t n = MORVA_TRY(parse_number(disk));
  if (n != number) return fail(ErrorKind::InvalidData, "physical disk number changed");
  RawDisk raw = MORVA_TRY(raw_disk_open(disk, false, false, sys));
  MORVA_CHECK(raw_disk_revalidate(raw));
  return {};
}

Result<WindowsDestinationAssessment> windows_destination_assess(const LocalDisk& disk, const DiskSystem& sys) {
  MORVA_CHECK(destination_disk_eligibility_check(disk));
  WindowsDestinationAssessment a = MORVA_TRY(destination_assessment_build(disk, sys));
  MORVA_CHECK(destination_assessment_matches_disk(disk, a));
  MORVA_CHECK(destination_reopen_and_revalidate(disk, a.disk_number, sys));
  return a;
}

std::optional<WindowsOfflinePlan> windows_destination_offline_plan(const WindowsDestinationAssessment& a) {
  if (!a.needs_offline) return std::nullopt;
  return WindowsOfflinePlan{a.identity, a.serial, a.bus, a.size_bytes, a.logical_sector_bytes, a.disk_number,
                            a.drive_letters, a.requires_elevation};
}

Status windows_destination_take_offline(const LocalDisk& disk, const WindowsOfflinePlan& plan, const DiskSystem& sys) {
  MORVA_CHECK(destination_disk_eligibility_check(disk));
  MORVA_CHECK(destination_assessment_matches_disk(disk, plan));
  WindowsDestinationAssessment fresh = MORVA_TRY(destination_assessment_build(disk, sys));
  MORVA_CHECK(destination_assessment_matches_disk(disk, fresh));
  if (!same_six(fresh, plan))
    return fail(ErrorKind::PermissionDenied, "destination identity or protection changed after confirmation");
  if (!fresh.needs_offline) return {};
  MORVA_CHECK(destination_reopen_and_revalidate(disk, fresh.disk_number, sys));
  MORVA_CHECK(destination_volumes_lock_and_offline(disk, plan, sys));
  WindowsDestinationAssessment after = MORVA_TRY(destination_assessment_build(disk, sys));
  MORVA_CHECK(destination_assessment_matches_disk(disk, after));
  if (!same_six(after, plan) || after.needs_offline)
    return fail(ErrorKind::InvalidData, "Windows did not confirm the same destination is offline");
  MORVA_CHECK(destination_reopen_and_revalidate(disk, plan.disk_number, sys));
  return {};
}

Status destination_volumes_lock_and_offline(const LocalDisk& disk, const WindowsOfflinePlan& plan, const DiskSystem& sys) {
  uint32_t n = MORVA_TRY(parse_number(disk));
  if (n != plan.disk_number) return fail(ErrorKind::InvalidData, "physical disk number changed");
  MORVA_CHECK(destination_reopen_and_revalidate(disk, n, sys));
  MORVA_CHECK(destination_disk_eligibility_check(disk));
  // Released when this returns, after the handles below (declared later, closed first).
  DestinationLock lock = MORVA_TRY(destination_lock_acquire(disk.serial.value_or("")));

  platform::OpenOptions rw{platform::GENERIC_READ | platform::GENERIC_WRITE,
                           platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE};
  auto disk_handle = MORVA_TRY(sys.opener->open(disk.path, rw));
  std::string identity = "windows:" + disk.path + ":" + disk.serial.value_or("");
  uint32_t sector = static_cast<uint32_t>(disk.logical_sector_bytes.value_or(0));
  MORVA_CHECK(held_disk_identity_verify(*disk_handle, identity, disk.size_bytes, sector, false, disk.kind));

  std::vector<std::unique_ptr<platform::DeviceHandle>> locked;  // closed before the disk handle and the lock
  struct CloseOrder {
    std::vector<std::unique_ptr<platform::DeviceHandle>>& volumes;
    std::unique_ptr<platform::DeviceHandle>& disk;
    ~CloseOrder() {
      volumes.clear();
      disk.reset();
    }
  } close_order{locked, disk_handle};

  if (!sys.volumes) return fail(ErrorKind::Unsupported, "no volume source");
  auto walk = MORVA_TRY(sys.volumes->find_volumes());
  std::vector<char16_t> buffer(kVolumeNameUnits, 0);
  size_t examined = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    bool more = MORVA_TRY(walk->next(buffer));
    if (!more) break;
    if (examined >= kMaxVolumes) return fail(ErrorKind::InvalidData, "Too many Windows volumes");
    ++examined;
    auto zero = std::find(buffer.begin(), buffer.end(), u'\0');
    if (zero == buffer.end() || zero == buffer.begin() || *(zero - 1) != u'\\')
      return fail(ErrorKind::InvalidData, "Invalid Windows volume path");
    auto name = platform::utf8_from_utf16(std::u16string_view(buffer.data(), size_t(zero - buffer.begin()) - 1));
    if (!name) return fail(ErrorKind::InvalidData, "Invalid Windows volume path");
    uint32_t on_disk;
    {
      auto query = MORVA_TRY(sys.opener->open(*name, platform::OpenOptions{0, platform::FILE_SHARE_READ |
                                                                                  platform::FILE_SHARE_WRITE}));
      on_disk = MORVA_TRY(volume_single_disk_number(*query));
    }
    if (on_disk != n) continue;
    auto vol = MORVA_TRY(sys.opener->open(*name, rw));
    uint32_t again = MORVA_TRY(volume_single_disk_number(*vol));
    if (again != n) return fail(ErrorKind::InvalidData, "Windows volume mapping changed");
    auto locked_ok = device_io_control(*vol, win::FSCTL_LOCK_VOLUME, {}, {});
    if (!locked_ok)
      return fail(Error(locked_ok.error().kind(),
                        "Cannot lock destination volume; close open files and retry: " + locked_ok.error().message()));
    locked.push_back(std::move(vol));
  }

  DiskProtectionFacts f = MORVA_TRY(disk_protection_facts_by_number(n, sys));
  auto recheck = assessment_from(disk, n, f);
  if (!recheck || !same_six(*recheck, plan))
    return fail(ErrorKind::InvalidData, "Windows destination identity or protection changed before offlining");
  MORVA_CHECK(held_disk_identity_verify(*disk_handle, identity, disk.size_bytes, sector, false, disk.kind));

  std::vector<uint8_t> attrs(win::SET_DISK_ATTRIBUTES_SIZE, 0);
  win::put_u32(attrs, 0, win::SET_DISK_ATTRIBUTES_SIZE);
  attrs[4] = 1;  // persist
  win::put_u64(attrs, 8, win::DISK_ATTRIBUTE_OFFLINE);
  win::put_u64(attrs, 16, win::DISK_ATTRIBUTE_OFFLINE);
  MORVA_CHECK(device_io_control(*disk_handle, win::IOCTL_DISK_SET_DISK_ATTRIBUTES, attrs, {}));
  MORVA_CHECK(held_disk_identity_verify(*disk_handle, identity, disk.size_bytes, sector, true, disk.kind));
  return {};
}

}  // namespace morva::disk
