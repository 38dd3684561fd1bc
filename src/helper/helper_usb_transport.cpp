/*
 * Moves a USB disk from the uas driver to usb-storage and verifies the result.
 * usb_transport_prepare() resolves the selection against a fresh inventory, runs identity,
 * protection, busy, sibling and peer checks, then has quirks_apply() write a temporary usb-storage
 * quirk, unbind and reprobe the interface, and put the earlier quirk value back. The quirk names a
 * vendor and product pair, not one device, which is why equal peers are refused. Before
 * overwriting the parameter, the code compares its current value with one it expects. A final
 * inventory lookup must show Bulk-Only.
 */
#include "helper/helper_usb_transport.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/ascii.hpp"
#include "helper/helper_linux_inventory.hpp"
#include "helper/helper_sysfs.hpp"
#include "helper/helper_usb_busy.hpp"
#include "platform/file_handle.hpp"

namespace morva::helper {
namespace {

// Lets one thread of this process at a time run the rebind section; the flock taken further down
// covers other processes that lock the same file.
std::mutex rebind_lock;
constexpr std::chrono::milliseconds rebind_wait{5000};

bool eq_ignore_case_trimmed(const std::string& a, const std::string& b) { return ascii_iequals(trim(a), trim(b)); }

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
// Gives "/" for "/sys", for "/" itself and for text without a slash, so repeated calls end at "/".
std::string parent(const std::string& dir) {
  auto s = dir.find_last_of('/');
  return s == 0 || s == std::string::npos ? "/" : dir.substr(0, s);
}
std::string last_component(const std::string& path) {
  auto s = path.find_last_of('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// The nearest folder at or above `dir` that is a USB interface (it has a
// bInterfaceProtocol attribute; with `protocol`, one that reads that value),
// as a canonical path. Nothing when no folder up to the root is one.
Result<std::optional<std::string>> interface_ancestor_walk(std::string dir,
                                                           std::optional<std::string_view> protocol) {
  for (;;) {
    const std::string attribute = dir + "/bInterfaceProtocol";
    // `dir` itself is tested before its parents. An unreadable attribute is an empty optional,
    // which equals no protocol text, so the walk goes on upward.
    if (protocol ? sysfs_attribute_read(attribute) == *protocol : is_regular(attribute))
      return std::optional<std::string>(MORVA_TRY(canonical_path(dir)));
    if (dir == "/" || dir.empty()) return std::optional<std::string>{};
    dir = parent(dir);
  }
}

// A failed canonical_path() and a walk without a match both come back as nothing, so callers
// cannot tell the two apart.
std::optional<std::string> interface_ancestor_find(std::string dir) {
  auto found = interface_ancestor_walk(std::move(dir), std::nullopt);
  return found ? *found : std::nullopt;
}

// The nearest folder above `start` that is a USB device (it has idVendor and
// idProduct), as a canonical path.
Result<std::string> device_ancestor_find(const std::string& start,
                                         const char* missing = "USB device ancestry is unavailable") {
  std::string dir = start;
  while (dir != "/" && !dir.empty()) {
    // Steps up before testing, so `start` itself is never a candidate, while "/" is still tested
    // when the climb reaches it.
    dir = parent(dir);
    if (is_regular(dir + "/idVendor") && is_regular(dir + "/idProduct")) return canonical_path(dir);
  }
  return fail(ErrorKind::InvalidData, missing);
}

// Protocol and driver must agree: "62" bound to usb-storage, or an interface with no driver link,
// is Unknown.
UsbTransport interface_transport(const std::string& interface_dir) {
  auto protocol = sysfs_attribute_read(interface_dir + "/bInterfaceProtocol");
  char buf[PATH_MAX];
  if (!protocol || !::realpath((interface_dir + "/driver").c_str(), buf)) return UsbTransport::Unknown;
  std::string driver = last_component(buf);
  if (*protocol == "62" && driver == "uas") return UsbTransport::Uas;
  if (*protocol == "50" && driver == "usb-storage") return UsbTransport::BulkOnly;
  return UsbTransport::Unknown;
}

// What one interface's rebind needs. `interface_name` is the text written to both `unbind` and
// `probe`, and `driver_link` is resolved repeatedly to see which driver took the interface.
struct RebindEntry {
  std::string interface_name;
  std::string previous;
  std::string merged;
  std::string unbind;
  std::string probe;
  std::string driver_link;
  std::string interface_dir;
};

// Writes `bytes` to a sysfs control or parameter file in one write: the kernel
// takes such a value whole or not at all, so a short write is an error, never
// continued.
Status kernel_file_write_once(const std::string& path, std::string_view bytes, int open_flags) {
  const platform::FileHandle file(::open(path.c_str(), open_flags | O_CLOEXEC));
  if (!file) return fail_errno(errno, path);
  ssize_t n;
  do {
    n = ::write(file.fd(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno(errno, path);
  if (static_cast<size_t>(n) != bytes.size()) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
  return {};
}

Status write_control(const std::string& path, const std::string& text) {
  return kernel_file_write_once(path, text, O_WRONLY);
}

// A quirk entry applies to every device with its VID:PID, so another connected device with a
// checked pair stops the work. A device with an id that cannot be read or parsed also stops it,
// because it cannot be ruled out as a match.
Status peer_scan(const std::string& root, const std::vector<UsbIdentityCheck>& checks) {
  auto entries = MORVA_TRY(list_dir(root + "/bus/usb/devices"));
  if (entries.size() > 4096) return fail(ErrorKind::InvalidData, "too many USB devices to inspect safely");
  for (const auto& e : entries) {
    auto dir = MORVA_TRY(canonical_path(root + "/bus/usb/devices/" + e));
    // Interfaces are listed too; they carry no ids and are not peers.
    if (!exists(dir + "/idVendor") && !exists(dir + "/idProduct")) continue;
    auto vendor_text = sysfs_attribute_read(dir + "/idVendor");
    auto vendor = vendor_text ? parse_u16_hex(*vendor_text) : std::nullopt;
    if (!vendor) return fail(ErrorKind::InvalidData, "USB peer VID is unknown; refusing model-wide quirk");
    auto product_text = sysfs_attribute_read(dir + "/idProduct");
    auto product = product_text ? parse_u16_hex(*product_text) : std::nullopt;
    if (!product) return fail(ErrorKind::InvalidData, "USB peer PID is unknown; refusing model-wide quirk");
    for (const auto& c : checks) {
      // Both paths are canonical, so equal text means the same device. The `continue` leaves only
      // this check; the device is still compared with the others.
      if (dir == c.device_dir) continue;
      if (*vendor == c.vendor_id && *product == c.product_id)
        return fail(ErrorKind::PermissionDenied,
                    "another USB device with the same VID:PID is connected; refusing the model-wide quirk");
    }
  }
  return {};
}

// Unbinding an interface takes away each disk behind it, not just the selected one. A block device
// outside the selected disk and the `prepared` directories whose nearest USB interface is
// `interface_dir` is therefore a reason to refuse.
Status sibling_lun_check(const std::string& root, const std::string& d, const std::string& interface_dir,
                         const std::vector<std::string>& prepared) {
  auto entries = MORVA_TRY(list_dir(root + "/class/block"));
  if (entries.size() > 4096)
    return fail(ErrorKind::InvalidData, "too many block devices to inspect USB LUNs safely");
  auto below = [](const std::string& p, const std::string& dir) {
    // The added slash keeps /block/sdaa from counting as below /block/sda, while the partition
    // /block/sda/sda1 does.
    return p == dir || p.rfind(dir + "/", 0) == 0;
  };
  for (const auto& e : entries) {
    auto path = MORVA_TRY(canonical_path(root + "/class/block/" + e));
    if (below(path, d)) continue;
    bool skip = false;
    for (const auto& p : prepared)
      if (below(path, p)) skip = true;
    if (skip) continue;
    auto intf = interface_ancestor_find(path);
    if (intf && *intf == interface_dir)
      return fail(ErrorKind::PermissionDenied,
                  "USB interface exposes another whole-disk endpoint; refusing to disconnect its sibling LUN");
  }
  return {};
}

// Writes `previous` back only while the parameter still holds `expected`, then reads it again,
// because a write that reports success is not taken as proof of the value.
Status quirks_restore(const KernelParameter& quirks, const std::string& expected, const std::string& previous) {
  auto now = MORVA_TRY(quirks.read());
  if (now != expected)
    return fail(ErrorKind::WouldBlock,
                "usb-storage quirks changed before restore; refusing to overwrite an external update");
  MORVA_CHECK(quirks.write(previous));
  auto back = MORVA_TRY(quirks.read());
  if (back != previous)
    return fail(ErrorKind::Other, "usb-storage quirks restore did not read back the original value");
  return {};
}

// After a failed write the parameter may hold either the old or the requested value. Both are
// accepted, and the one found is handed on as the expected value; a third value must come from
// elsewhere and is left alone.
Status quirks_restore_after_failed_write(const KernelParameter& quirks, const std::string& previous,
                                         const std::string& requested) {
  auto now = MORVA_TRY(quirks.read());
  if (now != previous && now != requested)
    return fail(ErrorKind::WouldBlock,
                "usb-storage quirks changed during a failed parameter write; refusing to overwrite an "
                "external update");
  return quirks_restore(quirks, now, previous);
}

// Asks the kernel to probe the interface, then looks every 50 ms for up to 5 seconds. The link is
// looked at before the clock, so a bind that completes at the last moment still counts.
Status await_usb_storage(const RebindEntry& e) {
  MORVA_CHECK(write_control(e.probe, e.interface_name));
  auto deadline = std::chrono::steady_clock::now() + rebind_wait;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(e.driver_link.c_str(), buf) && last_component(buf) == "usb-storage") return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(ErrorKind::TimedOut, "USB interface did not rebind to usb-storage");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The peers are scanned again because the quirk is active by now and a device may have been
// plugged in since the last scan. The first failure ends the loop and can leave an interface
// without a driver; quirks_apply() then probes the entries again.
Status interfaces_rebind(const std::string& root, const std::vector<RebindEntry>& entries,
                         const std::vector<UsbIdentityCheck>& checks) {
  MORVA_CHECK(peer_scan(root, checks));
  for (const auto& e : entries) {
    MORVA_CHECK(write_control(e.unbind, e.interface_name));
    MORVA_CHECK(await_usb_storage(e));
  }
  return {};
}

// Expects the caller to hold the lock on the parameter file. The order is: confirm the old value,
// write the new one, read it back, rebind, restore, and only then report. Failures after the write
// try to bring back `previous`, unless the parameter cannot be read or holds a value written by
// someone else.
Status quirks_apply(const std::string& root, const KernelParameter& quirks, const std::vector<RebindEntry>& entries,
                    const std::vector<UsbIdentityCheck>& checks, const std::string& previous,
                    const std::string& merged) {
  auto now = MORVA_TRY(quirks.read());
  if (now != previous)
    return fail(ErrorKind::WouldBlock, "usb-storage quirks changed before preparation");
  auto with_restore = [&](const Error& e) -> Error {
    auto restored = quirks_restore_after_failed_write(quirks, previous, merged);
    if (restored) return e;
    return Error(e.kind(), e.message() + "; restoring the prior quirk value also failed: " +
                               restored.error().message());
  };
  if (auto w = quirks.write(merged); !w) return fail(with_restore(w.error()));
  auto back = quirks.read();
  if (!back) return fail(with_restore(back.error()));
  if (*back != merged)
    return fail(with_restore(Error(ErrorKind::Other, "usb-storage quirks write did not apply the requested value")));

  // Kept in a variable instead of returned at once, because the old quirk value has to go back
  // whether or not the rebind worked.
  auto rebound = interfaces_rebind(root, entries, checks);
  Status restore;
  auto current = quirks.read();
  if (!current) restore = fail(current.error());
  else if (*current == merged) restore = quirks_restore(quirks, merged, previous);
  else
    restore = fail(ErrorKind::WouldBlock,
                   "usb-storage quirks changed during preparation; refusing to overwrite an external update");
  // A switched transport with the quirk left behind is still reported as an error, since the entry
  // would go on affecting that model.
  if (rebound) {
    if (restore) return {};
    return fail(restore.error().kind(),
                "USB transport changed but original usb-storage quirks could not be safely restored: " +
                    restore.error().message());
  }
  Error error = rebound.error();
  Status recovery;
  // This comes after the restore attempt, so when that succeeded the drivers are chosen under the
  // original quirks again. Every entry is probed even if one fails, and the last failure is the
  // one reported.
  for (const auto& e : entries) {
    auto r = write_control(e.probe, e.interface_name);
    if (!r) recovery = r;
  }
  std::string text = error.message();
  if (!recovery) text += "; driver recovery failed: " + recovery.error().message();
  if (!restore) text += "; failed to restore original usb-storage quirks: " + restore.error().message();
  return fail(error.kind(), text);
}

// Finds the selection by identity, not by path, which may differ after a rebind. A disk without a
// serial never matches. No match and several matches give the same error, with the text passed in
// `ambiguous`.
Result<disk::LocalDisk> resolve_one(const disk::LocalDisk& selection, const char* ambiguous) {
  auto records = MORVA_TRY(linux_disk_inventory());
  std::optional<disk::LocalDisk> found;
  size_t count = 0;
  for (const auto& r : records) {
    const disk::LocalDisk& d = r.disk;
    if (!d.serial || !selection.serial || !eq_ignore_case_trimmed(*d.serial, *selection.serial)) continue;
    if (d.kind != selection.kind) continue;
    if (d.kind == disk::DiskKind::ExternalUsb && !d.usb_identity_verified) continue;
    auto bus = [](const disk::LocalDisk& x) { return x.connection ? x.connection->bus : std::nullopt; };
    if (bus(d) != bus(selection) || d.model != selection.model ||
        d.logical_sector_bytes != selection.logical_sector_bytes || d.size_bytes != selection.size_bytes)
      continue;
    ++count;
    found = d;
  }
  if (count != 1) return fail(ErrorKind::NotFound, ambiguous);
  return *found;
}

}  // namespace

Result<std::string> KernelParameter::read() const {
  auto text = MORVA_TRY(bounded_text_file_read(path_, 128));
  // The kernel ends a parameter's text with a newline; one is removed so that the result compares
  // equal to the value written.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // An empty parameter may read back as the zero byte written for it.
  if (text == std::string(1, '\0')) text.clear();
  return text;
}

Status KernelParameter::write(const std::string& value) const {
  // An empty value still needs a byte to write, so it goes out as a single zero byte, which read()
  // turns back into empty text.
  const std::string bytes = value.empty() ? std::string(1, '\0') : value;
  return kernel_file_write_once(path_, bytes, O_WRONLY | O_TRUNC);
}

// Adds the `u` flag, which keeps uas off a device, to the entry for this VID:PID and keeps the
// other entries in order. For 1234:abcd, "" becomes "1234:abcd:u", "1234:abcd:f" becomes
// "1234:abcd:fu", and "5678:0001:s" becomes "5678:0001:s,1234:abcd:u".
Result<std::string> usb_storage_quirks_merge(const std::string& value, uint16_t vendor, uint16_t product) {
  char key_buf[16];
  std::snprintf(key_buf, sizeof key_buf, "%04x:%04x", vendor, product);
  std::string key = key_buf;
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string e = trim(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!e.empty()) entries.push_back(e);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  bool matched = false;
  for (auto& e : entries) {
    std::vector<std::string> fields;
    size_t p = 0;
    while (true) {
      size_t c = e.find(':', p);
      fields.push_back(e.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    auto hex4 = [](const std::string& f, uint16_t want) {
      return f.size() == 4 && parse_u16_hex(f) == want && f[0] != '+';
    };
    if (fields.size() >= 2 && hex4(fields[0], vendor) && hex4(fields[1], product)) {
      if (fields.size() < 3) return fail(ErrorKind::InvalidData, "malformed usb-storage quirk entry");
      std::string flags = e.substr(fields[0].size() + fields[1].size() + 2);
      // An entry that already has the flag stays as it is, so merging a second time gives the same
      // text.
      if (flags.find('u') == std::string::npos) e = key + ":" + flags + "u";
      matched = true;
    } else if (e.rfind(key + ":", 0) == 0) {
      return fail(ErrorKind::InvalidData, "malformed matching usb-storage quirk entry");
    }
  }
  if (!matched) entries.push_back(key + ":u");
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out;
}

namespace {

// What the record itself must show before its disk is touched: a verified USB
// identity without protection flags, a USB bus, and the ids and serial the
// sysfs checks compare against.
Status usb_record_protection_check(const disk::LocalDisk& r) {
  // Unknown counts the same as protected: incomplete protection facts or an unknown executable
  // host refuse the disk just as a boot or system flag does.
  if (r.kind != disk::DiskKind::ExternalUsb || !r.usb_identity_verified || r.is_boot || r.is_system ||
      r.hosts_page_file || r.hosts_executable || !r.protection_facts_complete || !r.executable_host_known)
    return fail(ErrorKind::PermissionDenied, "disk failed USB identity or protection checks");
  return {};
}

Status usb_record_bus_check(const disk::LocalDisk& r) {
  if (!r.connection) return fail(ErrorKind::InvalidData, "USB connection details are unavailable");
  if (r.connection->bus != ConnectionBus::Usb)
    return fail(ErrorKind::PermissionDenied, "USB bus is not positively identified");
  return {};
}

// Dereferences `connection` without a test, so usb_record_bus_check() has to pass first.
Status usb_record_ids_check(const disk::LocalDisk& r) {
  if (!r.connection->vendor_id) return fail(ErrorKind::InvalidData, "USB vendor ID is unavailable");
  if (!r.connection->product_id) return fail(ErrorKind::InvalidData, "USB product ID is unavailable");
  return {};
}

Status usb_record_serial_check(const disk::LocalDisk& r) {
  if (!r.serial || trim(*r.serial).empty()) return fail(ErrorKind::InvalidData, "disk serial identity is unavailable");
  return {};
}

// The record checks again, just before anything is written for the rebind;
// the serial comes before the two ids here.
Status usb_record_recheck_before_rebind(const disk::LocalDisk& r) {
  MORVA_CHECK(usb_record_protection_check(r));
  MORVA_CHECK(usb_record_bus_check(r));
  MORVA_CHECK(usb_record_serial_check(r));
  return usb_record_ids_check(r);
}

}  // namespace

// Ties the inventory record to the live sysfs tree: from the block directory up to its interface,
// then up to the USB device, whose ids and serial must equal the record's. The returned device
// directory is canonical, which peer_scan() relies on to recognise the disk itself.
Result<UsbIdentityCheck> usb_identity_verify(const disk::LocalDisk& r, const std::string& root) {
  MORVA_CHECK(usb_record_protection_check(r));
  MORVA_CHECK(usb_record_bus_check(r));
  MORVA_CHECK(usb_record_ids_check(r));
  MORVA_CHECK(usb_record_serial_check(r));
  std::string name = last_component(r.path);
  if (name.empty()) return fail(ErrorKind::InvalidInput, "invalid disk path");
  auto block = MORVA_TRY(canonical_path(root + "/class/block/" + name));
  auto intf = interface_ancestor_find(block);
  if (!intf) return fail(ErrorKind::InvalidData, "USB storage interface ancestry is unavailable");
  auto device = MORVA_TRY(device_ancestor_find(*intf));
  auto vendor = sysfs_attribute_read(device + "/idVendor");
  auto product = sysfs_attribute_read(device + "/idProduct");
  auto serial = sysfs_attribute_read(device + "/serial");
  // The record's ids are known to be present here, so an unparsable sysfs id cannot match as two
  // missing values.
  if (!vendor || parse_u16_hex(*vendor) != r.connection->vendor_id || !product ||
      parse_u16_hex(*product) != r.connection->product_id || !serial ||
      !ascii_iequals(*serial, *r.serial))
    return fail(ErrorKind::InvalidData, "USB VID/PID/serial identity changed before rebind");
  if (interface_transport(*intf) != r.connection->active_transport.value_or(UsbTransport::Unknown))
    return fail(ErrorKind::InvalidData, "USB interface driver changed since inventory");
  return UsbIdentityCheck{device, block, *r.connection->vendor_id, *r.connection->product_id};
}

Result<disk::LocalDisk> selected_source_resolve(const disk::LocalDisk& selection) {
  auto d = MORVA_TRY(resolve_one(selection, "selected source identity changed or is ambiguous; refresh inventory"));
  if (!local_disk_source_check(d))
    return fail(ErrorKind::PermissionDenied, "selected source hardware identity, transport, or geometry is unresolved");
  return d;
}

Result<disk::LocalDisk> selected_disk_resolve(const disk::LocalDisk& selection) {
  auto d = MORVA_TRY(resolve_one(selection, "selected disk identity changed or is ambiguous; refresh inventory"));
  if (d.is_boot || d.is_system || d.hosts_page_file || d.hosts_executable || !d.protection_facts_complete || !d.executable_host_known)
    return fail(ErrorKind::PermissionDenied, "selected disk failed protection checks");
  return d;
}

// Without `force` this only resolves the selection. With it, a uas disk is rebound, a disk already
// on Bulk-Only goes on to the final lookup, and an unknown transport is refused. The quirk write
// and the unbind come after the checks, so a failed check leaves the driver bound as it was.
Result<disk::LocalDisk> usb_transport_prepare(const disk::LocalDisk& selected, bool force, const std::string& root) {
  if (force && (selected.kind != disk::DiskKind::ExternalUsb || !selected.usb_identity_verified))
    return fail(ErrorKind::Unsupported, "Force Bulk is available only for a positively identified USB disk");
  auto resolved = MORVA_TRY(selected_source_resolve(selected));
  if (!force) return resolved;
  {
    std::lock_guard lock(rebind_lock);
    if (::geteuid() != 0)
      return fail(ErrorKind::PermissionDenied, "Force Bulk requires elevated privileges on Linux");
    // Looked up again under the lock, because another thread may have rebound the disk while this
    // one waited.
    auto record = MORVA_TRY(selected_disk_resolve(resolved));
    auto check = MORVA_TRY(usb_identity_verify(record, root));
    auto transport = record.connection ? record.connection->active_transport : std::nullopt;
    if (!transport || *transport == UsbTransport::Unknown)
      return fail(ErrorKind::Unsupported, "active USB transport is unknown; cannot force Bulk safely");
    if (*transport == UsbTransport::Uas) {
      std::vector<RebindEntry> entries;
      std::vector<UsbIdentityCheck> checks{check};
      KernelParameter quirks(root + "/module/usb_storage/parameters/quirks");
      MORVA_CHECK(usb_record_recheck_before_rebind(record));
      std::string name = last_component(record.path);
      if (name.empty()) return fail(ErrorKind::InvalidInput, "invalid disk path");
      auto d = MORVA_TRY(canonical_path(root + "/class/block/" + name));
      // Has to come before the unbind, which takes the block device away from whoever is using it.
      MORVA_CHECK(usb_disk_busy_check(d, record.path));
      const std::optional<std::string> uas_interface = MORVA_TRY(interface_ancestor_walk(d, "62"));
      if (!uas_interface) return fail(ErrorKind::InvalidData, "UAS interface sysfs ancestry is unavailable");
      const std::string& intf = *uas_interface;
      const std::string device =
          MORVA_TRY(device_ancestor_find(intf, "USB device sysfs ancestry is unavailable"));
      auto vendor = sysfs_attribute_read(device + "/idVendor");
      auto product = sysfs_attribute_read(device + "/idProduct");
      if (!vendor || parse_u16_hex(*vendor) != check.vendor_id || !product ||
          parse_u16_hex(*product) != check.product_id)
        return fail(ErrorKind::InvalidData, "USB hardware identity changed before rebind");
      auto serial = sysfs_attribute_read(device + "/serial");
      if (!serial) return fail(ErrorKind::InvalidData, "USB serial identity is unavailable in sysfs");
      if (!eq_ignore_case_trimmed(*serial, *record.serial))
        return fail(ErrorKind::InvalidData, "USB serial identity changed before rebind");
      MORVA_CHECK(sibling_lun_check(root, d, intf, {d}));
      MORVA_CHECK(peer_scan(root, checks));
      // Read before the file is locked; quirks_apply() reads it again under the lock and stops if
      // it has changed.
      std::string previous = MORVA_TRY(quirks.read());
      std::string merged = MORVA_TRY(usb_storage_quirks_merge(previous, check.vendor_id, check.product_id));
      if (merged.size() > kQuirksLimit)
        return fail(ErrorKind::InvalidData, "merged usb-storage quirks exceed the kernel parameter limit");
      // The last component, such as "2-1:1.0", is the name that the unbind and drivers_probe files
      // take.
      std::string iname = last_component(intf);
      if (iname.empty()) return fail(ErrorKind::InvalidData, "USB interface has no name");
      std::string unbind = root + "/bus/usb/drivers/uas/unbind";
      std::string probe = root + "/bus/usb/drivers_probe";
      // Both controls must exist before the first write: with unbind alone the interface could be
      // detached and not probed again.
      if (!exists(unbind) || !exists(probe))
        return fail(ErrorKind::Unsupported, "kernel does not expose the required scoped USB rebind controls");
      entries.push_back(RebindEntry{iname, previous, merged, unbind, probe, intf + "/driver", intf});
      MORVA_CHECK(peer_scan(root, checks));

      // The parameter file stays locked while the value is changed and restored.
      const platform::FileHandle held(::open(quirks.path().c_str(), O_RDWR | O_CLOEXEC));
      if (!held) return fail_errno(errno, quirks.path());
      // LOCK_NB turns a lock held elsewhere into an immediate error instead of a wait. The lock is
      // advisory, so a program that does not take it can still write; the value comparisons in
      // quirks_apply() are there to notice that.
      if (::flock(held.fd(), LOCK_EX | LOCK_NB) != 0) return fail_errno(errno, quirks.path());
      MORVA_CHECK(quirks_apply(root, quirks, entries, checks, previous, merged));
    }
  }
  auto after = MORVA_TRY(selected_source_resolve(selected));
  if (!after.connection || after.connection->active_transport != UsbTransport::BulkOnly)
    return fail(ErrorKind::Other, "USB mass-storage transport rebind did not verify as Bulk Only");
  return after;
}

}  // namespace morva::helper
