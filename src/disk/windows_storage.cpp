/*
 * Builds the list of local disks from storage queries and works out which disks must be protected.
 * One snapshot collects disk rows, partition rows, page file names and the program's own path;
 * path matching against partition access paths then tells which disk hosts the program or a page
 * file. Disks and the program path are required, while missing partitions or page files only leave
 * the protection facts incomplete. Rows pass through strict converters, so a property of the wrong
 * type fails its query. The inventory finally lets the USB identity check and connection facts
 * refine each disk.
 */
#include "disk/windows_storage.hpp"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/cancellation.hpp"
#include "disk/usb_connection.hpp"
#include "platform/utf8_encode.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using platform::WmiObject;
using platform::WmiValue;

// ---- conversion of property values ----

const WmiValue* property(const WmiObject& o, const char* name) {
  // A missing property and a null one both come back as nullptr, so the converters treat them
  // alike.
  auto it = o.find(name);
  if (it == o.end() || std::holds_alternative<platform::WmiNull>(it->second.v)) return nullptr;
  return &it->second;
}

std::string kind_of(const WmiValue& v) {
  // The case numbers follow the order of the alternatives in the variant; reordering them there
  // would put wrong names into error messages.
  switch (v.v.index()) {
    case 0: return "null";
    case 1: return "signed integer";
    case 2: return "unsigned integer";
    case 3: return "boolean";
    case 4: return "string";
    case 5: return "floating-point number";
    case 6: return "array";
  }
  return "value";
}

Error required_null(const char* name) {
  return storage_record_error(std::string("property ") + name + ": null value for a required field");
}
Error wrong_kind(const char* name, const char* expected, const WmiValue& v) {
  return storage_record_error(std::string("property ") + name + ": expected " + expected + ", found " + kind_of(v));
}

// Accepts either integer kind as long as the value fits T. For uint16_t, a signed 17 gives 17,
// while -1 and 70000 are reported as out of range. Null or missing gives an empty optional, not an
// error.
template <typename T>
Result<std::optional<T>> optional_unsigned(const WmiObject& o, const char* name) {
  const WmiValue* v = property(o, name);
  if (!v) return std::optional<T>{};
  uint64_t value = 0;
  if (auto* u = std::get_if<uint64_t>(&v->v)) {
    value = *u;
  } else if (auto* s = std::get_if<int64_t>(&v->v)) {
    if (*s < 0) return fail(storage_record_error(std::string("property ") + name + ": value " + std::to_string(*s) +
                                                 " is out of range"));
    value = static_cast<uint64_t>(*s);
  } else {
    return fail(wrong_kind(name, "integer", *v));
  }
  if (value > std::numeric_limits<T>::max())
    return fail(storage_record_error(std::string("property ") + name + ": value " + std::to_string(value) +
                                     " is out of range"));
  return std::optional<T>(static_cast<T>(value));
}

template <typename T>
Result<T> required_unsigned(const WmiObject& o, const char* name) {
  auto v = MORVA_TRY(optional_unsigned<T>(o, name));
  if (!v) return fail(required_null(name));
  return *v;
}

Result<std::optional<std::string>> optional_text(const WmiObject& o, const char* name) {
  const WmiValue* v = property(o, name);
  if (!v) return std::optional<std::string>{};
  auto* s = std::get_if<std::string>(&v->v);
  if (!s) return fail(wrong_kind(name, "string", *v));
  return std::optional<std::string>(*s);
}

Result<std::optional<bool>> optional_bool(const WmiObject& o, const char* name) {
  const WmiValue* v = property(o, name);
  if (!v) return std::optional<bool>{};
  auto* b = std::get_if<bool>(&v->v);
  if (!b) return fail(wrong_kind(name, "boolean", *v));
  return std::optional<bool>(*b);
}

// ---- path matching ----

std::string lower_unicode(const std::string& s) {
  // Created once and kept for the life of the process. If the locale is unavailable, characters
  // beyond ASCII keep their case.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  auto units = platform::utf16_from_utf8(s);
  // Decode to code points, lower-case each, encode again.
  std::u32string cps;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. The second unit is then skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 32;
    } else if (utf8) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    }
    cps.push_back(c);
  }
  std::string out;
  for (char32_t c : cps) platform::append_utf8(out, c);
  return out;
}

// Brings paths into one comparable form by dropping the "\\?\" prefix, turning slashes into
// backslashes and lower-casing: "\\?\C:/Data/A.bin" becomes "c:\data\a.bin". Both sides of a
// comparison must go through it.
std::string normalise_path(std::string p) {
  if (p.size() >= 4 && p.compare(0, 4, "\\\\?\\") == 0) p.erase(0, 4);
  for (auto& c : p)
    if (c == '/') c = '\\';
  return lower_unicode(p);
}

// Passes the text through UTF-16 and back; if the way back yields nothing, the result is empty
// text.
std::string replace_invalid_utf8(const std::string& s) {
  return platform::utf8_from_utf16(platform::utf16_from_utf8(s)).value_or("");
}

// A call that reported success but handed back no object.
Error null_object_error() {
  return Error(ErrorKind::Other, "Windows storage API: " + platform::hresult_description(0) + " (HRESULT 0x00000000)");
}

}  // namespace

// The providers live in function statics and the DiskSystem only borrows raw pointers to them, so
// they must be built before it. All are created on the first call and shared by later callers.
const DiskSystem& default_disk_system() {
  static std::unique_ptr<platform::StorageProvider> storage = platform::linux_storage_provider();
  static std::unique_ptr<platform::DeviceOpener> opener = platform::linux_device_opener();
  static std::unique_ptr<platform::DeviceTree> tree = platform::linux_device_tree();
  static std::unique_ptr<platform::VolumeSource> volumes = platform::linux_volume_source();
  static DiskSystem sys{storage.get(), opener.get(), tree.get(), volumes.get()};
  return sys;
}

// Timeouts and denied access get their own error kinds so callers can tell them from other
// failures. The provider's description is preferred over the generic text for the code, which is
// printed as eight hex digits, such as 80070005.
Error storage_api_error(const std::optional<std::string>& description, uint32_t hr) {
  ErrorKind kind = ErrorKind::Other;
  if (hr == win::RPC_E_TIMEOUT || hr == win::HRESULT_ERROR_TIMEOUT) kind = ErrorKind::TimedOut;
  if (hr == win::WBEM_E_ACCESS_DENIED || hr == win::E_ACCESSDENIED) kind = ErrorKind::PermissionDenied;
  char code[16];
  std::snprintf(code, sizeof code, "%08X", hr);
  return Error(kind, "Windows storage API: " + description.value_or(platform::hresult_description(hr)) +
                         " (HRESULT 0x" + code + ")");
}

Error storage_record_error(const std::string& library_text) {
  return Error(ErrorKind::InvalidData, "Windows storage record: " + library_text);
}

Error storage_error_other(const std::string& message) {
  return Error(ErrorKind::Other, "Windows storage API: " + message);
}

// Elevation here means an effective user id of 0.
Result<bool> process_is_elevated() { return ::geteuid() == 0; }

// The inventory classifies disks by comparing these names, so a changed spelling also changes a
// disk's kind and bus. Codes without a case, such as 4 and 5, become "Unknown".
std::string bus_type_name(std::optional<uint16_t> code) {
  if (!code) return "Unknown";
  switch (*code) {
    case 1: return "SCSI";
    case 2: return "ATAPI";
    case 3: return "ATA";
    case 6: return "Fibre";
    case 7: return "USB";
    case 8: return "RAID";
    case 9: return "iSCSI";
    case 10: return "SAS";
    case 11: return "SATA";
    case 12: return "SD";
    case 13: return "MMC";
    case 14: return "Virtual";
    case 15: return "FileBackedVirtual";
    case 16: return "Spaces";
    case 17: return "NVMe";
    default: return "Unknown";
  }
}

// Only the number is required. Other properties may be absent and stay empty, but a wrong type or
// an out-of-range value rejects the row.
Result<StorageDiskRow> storage_disk_row_from(const WmiObject& o) {
  StorageDiskRow r;
  r.number = MORVA_TRY(required_unsigned<uint32_t>(o, "Number"));
  r.friendly_name = MORVA_TRY(optional_text(o, "FriendlyName"));
  r.serial_number = MORVA_TRY(optional_text(o, "SerialNumber"));
  r.bus_type = MORVA_TRY(optional_unsigned<uint16_t>(o, "BusType"));
  r.size = MORVA_TRY(optional_unsigned<uint64_t>(o, "Size"));
  r.logical_sector_size = MORVA_TRY(optional_unsigned<uint32_t>(o, "LogicalSectorSize"));
  r.is_boot = MORVA_TRY(optional_bool(o, "IsBoot"));
  r.is_system = MORVA_TRY(optional_bool(o, "IsSystem"));
  r.is_offline = MORVA_TRY(optional_bool(o, "IsOffline"));
  r.path = MORVA_TRY(optional_text(o, "Path"));
  return r;
}

Result<StoragePartitionRow> storage_partition_row_from(const WmiObject& o) {
  StoragePartitionRow r;
  r.disk_number = MORVA_TRY(required_unsigned<uint32_t>(o, "DiskNumber"));
  // Without AccessPaths the field stays empty, which differs from an empty list. A single element
  // that is not a string rejects the whole row.
  if (const WmiValue* v = property(o, "AccessPaths")) {
    auto* arr = std::get_if<platform::WmiArray>(&v->v);
    if (!arr) return fail(wrong_kind("AccessPaths", "array", *v));
    std::vector<std::string> paths;
    for (const auto& e : *arr) {
      auto* s = std::get_if<std::string>(&e.v);
      if (!s) return fail(wrong_kind("AccessPaths", "string element", e));
      paths.push_back(*s);
    }
    r.access_paths = std::move(paths);
  }
  return r;
}

Result<std::string> page_file_name_from(const WmiObject& o) {
  auto name = MORVA_TRY(optional_text(o, "Name"));
  if (!name) return fail(required_null("Name"));
  return *name;
}

Result<WmiConnection> wmi_connect(const DiskSystem& sys, const std::string& ns) {
  WmiConnection c;
  auto service = sys.storage->connect(ns, c.owns_com_init);
  if (!service) return fail(storage_api_error(service.error().description, service.error().hresult));
  // A success code without a service object is turned into an error, so a returned connection has
  // a usable service.
  if (!*service) return fail(null_object_error());
  c.service = std::move(*service);
  return c;
}

Result<std::unique_ptr<platform::WmiEnumerator>> wmi_exec_query(WmiConnection& c, const std::string& query) {
  // With these flags the call returns before the rows are ready and they can be read only once, in
  // order; waiting for them is left to the row loop.
  auto e = c.service->exec_query("WQL", query, win::WBEM_FLAG_FORWARD_ONLY | win::WBEM_FLAG_RETURN_IMMEDIATELY);
  if (!e) return fail(storage_api_error(e.error().description, e.error().hresult));
  if (!*e) return fail(null_object_error());
  return std::move(*e);
}

// Reads rows until the enumerator reports its end. Any failure discards the rows gathered so far,
// so a caller gets the complete list or an error.
template <typename Row>
Result<std::vector<Row>> storage_query_rows(const DiskSystem& sys, WmiConnection& c, const std::string& query,
                                            const std::function<Result<Row>(const WmiObject&)>& convert) {
  auto e = MORVA_TRY(wmi_exec_query(c, query));
  auto deadline = sys.clock->steady_now() + sys.query_deadline;
  std::vector<Row> rows;
  for (;;) {
    // Checked on every pass, so a query that keeps delivering rows is bounded as well as one that
    // stalls.
    if (sys.clock->steady_now() >= deadline) return fail(ErrorKind::TimedOut, "Windows storage query timed out");
    platform::WmiNext next = e->next(sys.next_wait);
    if (win::hresult_failed(next.hresult)) return fail(storage_api_error(std::nullopt, next.hresult));
    if (next.returned) {
      // Tested before adding, so exactly kMaxStorageRows rows are accepted and one more fails the
      // query.
      if (rows.size() >= kMaxStorageRows) return fail(ErrorKind::InvalidData, "Too many Windows storage records");
      if (!next.object) return fail(storage_error_other("missing WMI record"));
      rows.push_back(MORVA_TRY(convert(*next.object)));
      continue;
    }
    // This is a success code meaning that the short wait ran out, not that the rows did, so the
    // loop asks again. Any other success without a row marks the end.
    if (next.hresult == win::WBEM_S_TIMEDOUT) continue;
    return rows;
  }
}

// The template body is in this source file, so each row type used elsewhere needs an explicit
// instantiation here.
template Result<std::vector<StorageDiskRow>> storage_query_rows<StorageDiskRow>(
    const DiskSystem&, WmiConnection&, const std::string&,
    const std::function<Result<StorageDiskRow>(const WmiObject&)>&);
template Result<std::vector<StoragePartitionRow>> storage_query_rows<StoragePartitionRow>(
    const DiskSystem&, WmiConnection&, const std::string&,
    const std::function<Result<StoragePartitionRow>(const WmiObject&)>&);
template Result<std::vector<std::string>> storage_query_rows<std::string>(
    const DiskSystem&, WmiConnection&, const std::string&, const std::function<Result<std::string>(const WmiObject&)>&);

Result<StorageSnapshot> storage_snapshot_query(const DiskSystem& sys) {
  StorageSnapshot snap;
  WmiConnection storage = MORVA_TRY(wmi_connect(sys, kStorageNamespace));
  snap.disks = MORVA_TRY(storage_query_rows<StorageDiskRow>(sys, storage, kDiskQuery, storage_disk_row_from));
  // A failure here is swallowed: partitions stay unset, and the protection facts later count as
  // incomplete. Page files are handled the same way.
  if (auto parts = storage_query_rows<StoragePartitionRow>(sys, storage, kPartitionQuery, storage_partition_row_from))
    snap.partitions = std::move(*parts);
  {
    auto cim = wmi_connect(sys, kCimNamespace);
    if (cim) {
      if (auto pages = storage_query_rows<std::string>(sys, *cim, kPageFileQuery, page_file_name_from))
        snap.page_files = std::move(*pages);
    }
  }  // the second connection is released here
  snap.executable_path = replace_invalid_utf8(MORVA_TRY(sys.storage->executable_path()));
  if (snap.partitions) {
    auto by_device = sys.storage->executable_device_disk();
    // Compares the disk found through the program's device with the one found by path matching.
    // When they disagree, the flag makes disk_protection_facts treat the host disk as unknown.
    if (by_device.available && by_device.disk != path_host_disk(snap.executable_path, *snap.partitions))
      snap.executable_device_mismatch = true;
  }
  return snap;
}

// Finds the disk whose access path is the longest prefix of the path, so a mounted folder beats
// the drive that contains it. For "C:\Mount\Data\app.exe", "C:\" on disk 0 matches 3 characters
// and "C:\Mount\Data\" on disk 1 matches 14, so the answer is 1. No match or an undecided tie
// gives nullopt.
std::optional<uint32_t> path_host_disk(const std::string& path, const std::vector<StoragePartitionRow>& partitions) {
  std::string p = normalise_path(path);
  std::optional<uint32_t> best;
  size_t best_len = 0;
  bool ambiguous = false;
  for (const auto& row : partitions) {
    if (!row.access_paths) continue;
    for (const auto& access : *row.access_paths) {
      std::string a = normalise_path(access);
      // The closing backslash makes the match end at a folder boundary; without it "C:\Mnt" would
      // also match "C:\Mnt2\file".
      if (a.empty() || a.back() != '\\') a += '\\';
      if (p.compare(0, a.size(), a) != 0 || p.size() < a.size()) continue;
      if (!best || a.size() > best_len) {
        best = row.disk_number;
        best_len = a.size();
        ambiguous = false;
      } else if (a.size() == best_len && row.disk_number != *best) {
        ambiguous = true;
      }
    }
  }
  if (!best || ambiguous) return std::nullopt;
  return best;
}

// Derives the protection facts of one disk from the snapshot. Unknown values are reported as
// false, so a false flag means something only together with facts_complete or
// executable_host_known.
DiskProtectionFacts disk_protection_facts(const StorageSnapshot& snap, const StorageDiskRow& row) {
  DiskProtectionFacts f;
  std::optional<uint32_t> exe_disk;
  if (snap.partitions && !snap.executable_device_mismatch) exe_disk = path_host_disk(snap.executable_path, *snap.partitions);
  bool pages_located = false;
  if (snap.partitions && snap.page_files) {
    // One page file that cannot be placed makes the facts incomplete, since it might be on this
    // disk. An empty list counts as fully located.
    pages_located = true;
    for (const auto& name : *snap.page_files) {
      auto d = path_host_disk(name, *snap.partitions);
      if (!d) pages_located = false;
      else if (*d == row.number) f.hosts_page_file = true;
    }
  }
  // Tests whether the three row flags are present, not whether they are true: a known false still
  // counts as complete.
  f.facts_complete = pages_located && exe_disk && row.is_boot && row.is_system && row.is_offline;
  f.executable_host_known = exe_disk.has_value();
  f.hosts_executable = exe_disk && *exe_disk == row.number;
  f.boot = row.is_boot.value_or(false);
  f.system = row.is_system.value_or(false);
  f.offline = row.is_offline.value_or(false);
  f.disk_number = row.number;
  if (snap.partitions) {
    for (const auto& p : *snap.partitions) {
      if (p.disk_number != row.number || !p.access_paths) continue;
      for (const auto& a : *p.access_paths) {
        // Takes only drive roots: "C:\" yields "C", while folder mounts and longer volume paths
        // are passed over.
        if (a.size() == 3 && std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' && a[2] == '\\')
          f.volumes.push_back(a.substr(0, 1));
      }
    }
  }
  return f;
}

std::vector<char> drive_letter_chars(std::vector<std::string> letters) {
  std::vector<char> out;
  for (auto& l : letters)
    if (!l.empty()) out.push_back(l[0]);
  return out;
}

// Works in passes over one snapshot: rows become JSON objects and then disks, page file facts are
// merged in, and finally each disk is checked for USB. A failed snapshot fails the inventory, but
// a failed USB check affects only the details of its own disk.
Result<std::vector<LocalDisk>> windows_disk_inventory(const DiskSystem& sys) {
  StorageSnapshot snap = MORVA_TRY(storage_snapshot_query(sys));

  nlohmann::json objects = nlohmann::json::array();
  for (const auto& row : snap.disks) {
    DiskProtectionFacts f = disk_protection_facts(snap, row);
    nlohmann::json o;
    o["Number"] = row.number;
    // Absent values are written as null so that unknown stays distinct from false, zero or empty
    // when the object is read back.
    o["FriendlyName"] = row.friendly_name ? nlohmann::json(*row.friendly_name) : nlohmann::json(nullptr);
    o["SerialNumber"] = row.serial_number ? nlohmann::json(*row.serial_number) : nlohmann::json(nullptr);
    o["BusType"] = bus_type_name(row.bus_type);
    o["Size"] = row.size ? nlohmann::json(*row.size) : nlohmann::json(nullptr);
    o["LogicalSectorSize"] = row.logical_sector_size ? nlohmann::json(*row.logical_sector_size) : nlohmann::json(nullptr);
    o["IsBoot"] = row.is_boot ? nlohmann::json(*row.is_boot) : nlohmann::json(nullptr);
    o["IsSystem"] = row.is_system ? nlohmann::json(*row.is_system) : nlohmann::json(nullptr);
    o["IsExecutableHost"] = f.hosts_executable;
    o["ExecutableHostMappingKnown"] = f.executable_host_known;
    o["Path"] = row.path ? nlohmann::json(*row.path) : nlohmann::json(nullptr);
    objects.push_back(std::move(o));
  }
  // Device texts may hold invalid UTF-8: they are replaced, never thrown on.
  std::string text = objects.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  // Parsing runs without exceptions, so a failure shows up as a discarded value. The count must
  // match because later steps pair disks and snapshot rows by index.
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != snap.disks.size())
    return fail(storage_record_error("disk property objects could not be read back"));

  std::vector<LocalDisk> disks;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const auto& o = parsed[i];
    LocalDisk d;
    // The path is built from the disk number; the Path property of the row goes into device_name
    // instead.
    d.path = std::string(platform::kPhysicalDrivePrefix) + std::to_string(o["Number"].get<uint64_t>());
    std::string bus = o["BusType"].get<std::string>();
    if (ascii_iequals(bus, "USB"))
      d.kind = DiskKind::ExternalUsb;
    else if (ascii_iequals(bus, "SATA") || ascii_iequals(bus, "ATA") || ascii_iequals(bus, "SAS") ||
             ascii_iequals(bus, "NVMe") || ascii_iequals(bus, "SCSI"))
      d.kind = DiskKind::Internal;
    else if (ascii_iequals(bus, "ATAPI") || ascii_iequals(bus, "Fibre") || ascii_iequals(bus, "iSCSI") ||
             ascii_iequals(bus, "SD") || ascii_iequals(bus, "MMC") || ascii_iequals(bus, "Virtual") ||
             ascii_iequals(bus, "FileBackedVirtual") || ascii_iequals(bus, "Spaces") || ascii_iequals(bus, "RAID"))
      d.kind = DiskKind::OtherExternal;
    else
      d.kind = DiskKind::Unknown;
    ConnectionInfo c;
    // The bus grouping is separate from the kind above: ATA counts as SATA and SAS as SCSI, while
    // RAID, Fibre, SD and unknown names all become Other.
    if (ascii_iequals(bus, "usb")) c.bus = ConnectionBus::Usb;
    else if (ascii_iequals(bus, "nvme")) c.bus = ConnectionBus::Nvme;
    else if (ascii_iequals(bus, "sata") || ascii_iequals(bus, "ata")) c.bus = ConnectionBus::Sata;
    else if (ascii_iequals(bus, "scsi") || ascii_iequals(bus, "sas")) c.bus = ConnectionBus::Scsi;
    else c.bus = ConnectionBus::Other;
    d.connection = c;
    // An unknown size becomes 0, and the completeness test below rejects both a null and a zero
    // size.
    d.size_bytes = o["Size"].is_null() ? 0 : o["Size"].get<uint64_t>();
    if (o["FriendlyName"].is_string() && !o["FriendlyName"].get<std::string>().empty())
      d.model = o["FriendlyName"].get<std::string>();
    if (o["SerialNumber"].is_string() && !o["SerialNumber"].get<std::string>().empty())
      d.serial = o["SerialNumber"].get<std::string>();
    if (o["Path"].is_string() && !o["Path"].get<std::string>().empty()) d.device_name = o["Path"].get<std::string>();
    if (!o["LogicalSectorSize"].is_null()) d.logical_sector_bytes = o["LogicalSectorSize"].get<uint64_t>();
    d.is_boot = o["IsBoot"].is_boolean() && o["IsBoot"].get<bool>();
    d.is_system = o["IsSystem"].is_boolean() && o["IsSystem"].get<bool>();
    d.hosts_executable = o["IsExecutableHost"].get<bool>();
    d.executable_host_known = o["ExecutableHostMappingKnown"].get<bool>();
    // A first verdict from the row alone; the next loop can only lower it, because it combines
    // this with facts_complete by AND.
    d.protection_facts_complete = !o["IsBoot"].is_null() && !o["IsSystem"].is_null() && d.executable_host_known &&
                                  !o["Size"].is_null() && d.size_bytes != 0;
    disks.push_back(std::move(d));
  }

  for (size_t i = 0; i < disks.size(); ++i) {
    // Index i refers to the same disk in both lists, because the disks were built in snapshot
    // order with none left out.
    DiskProtectionFacts f = disk_protection_facts(snap, snap.disks[i]);
    disks[i].hosts_page_file = f.hosts_page_file;
    disks[i].protection_facts_complete = disks[i].protection_facts_complete && f.facts_complete;
  }

  for (auto& d : disks) {
    // Success can only raise a disk to verified external USB. On failure the kind taken from the
    // bus name stays, and the error text is dropped.
    if (usb_identity_check(d, sys)) {
      d.usb_identity_verified = true;
      d.kind = DiskKind::ExternalUsb;
    }
    std::optional<ConnectionBus> hint = d.connection ? d.connection->bus : std::nullopt;
    // Replaces the whole connection, not single fields. The bus found so far is passed as the
    // hint, so a non-USB disk keeps it.
    if (auto facts = usb_connection_facts(d.path, hint, sys)) d.connection = *facts;
  }
  return disks;
}

void local_disk_inventory_worker(const std::atomic<bool>& cancel, const LocalDiskOutcomeSender& send,
                                 const DiskSystem& sys) {
  // Cancellation is looked at once, before the inventory starts; a request that arrives later does
  // not interrupt it. Either way the outcome is delivered through send, unless send is empty.
  Result<std::vector<LocalDisk>> outcome =
      cancel.load() ? Result<std::vector<LocalDisk>>(fail(operation_cancelled_error(ErrorKind::Interrupted, "cancelled")))
                    : windows_disk_inventory(sys);
  if (send) send(std::move(outcome));
}

}  // namespace morva::disk
