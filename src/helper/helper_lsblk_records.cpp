/*
 * Turns lsblk's JSON tree into flat disk records and checks each record against what the kernel
 * reports. Parsing goes through typed nodes, and mount facts found anywhere below a disk are
 * folded into that disk's flags. Missing or ambiguous facts do not drop a disk but mark it, so
 * callers see it as protected or incomplete. Finishing a record replaces its serial and model from
 * sysfs and then compares the result with the kernel's identity. A separate step matches a findmnt
 * source against the disk paths.
 */
#include "helper/helper_lsblk_records.hpp"

#include <sys/stat.h>

#include <memory>

#include "core/strict_json.hpp"
#include "helper/helper_kernel_identity.hpp"
#include "helper/helper_sysfs.hpp"
#include "helper/helper_usb_connection.hpp"
#include "helper_protocol/payload_json.hpp"

namespace morva::helper {
namespace {

using helper_protocol::RecordFields;
using Json = nlohmann::json;

struct LsblkNode {
  std::string name;
  std::string type;
  std::optional<uint64_t> size;
  std::optional<std::string> model, serial, tran;
  std::optional<uint32_t> log_sec;
  std::optional<std::vector<std::optional<std::string>>> mountpoints;
  std::vector<LsblkNode> children;
};

// Reads one node and its children recursively; the numbers passed to obj are positions in the name
// list given to open_object. One malformed child fails the whole tree.
Result<LsblkNode> node_from_json(const Json& v) {
  auto obj = MORVA_TRY(RecordFields::open_object(
      v, "LsblkNode", {"name", "type", "size", "model", "serial", "tran", "log-sec", "mountpoints", "children"}));
  LsblkNode n;
  n.name = MORVA_TRY(obj.string(0));
  n.type = MORVA_TRY(obj.string(1));
  n.size = MORVA_TRY(obj.opt_u64(2));
  n.model = MORVA_TRY(obj.opt_string(3));
  n.serial = MORVA_TRY(obj.opt_string(4));
  n.tran = MORVA_TRY(obj.opt_string(5));
  n.log_sec = MORVA_TRY(obj.opt_u32(6));
  // A null "mountpoints" is treated like an absent one, while null entries inside the array are
  // kept as empty optionals and skipped later.
  if (const Json* m = obj.find(7); m && !m->is_null()) {
    if (!m->is_array()) return fail(ErrorKind::InvalidData, "invalid type for field `mountpoints`");
    std::vector<std::optional<std::string>> list;
    for (const auto& e : *m) {
      if (e.is_null()) list.emplace_back();
      else if (e.is_string()) list.emplace_back(e.get<std::string>());
      else return fail(ErrorKind::InvalidData, "invalid type for field `mountpoints`");
    }
    n.mountpoints = std::move(list);
  }
  if (const Json* c = obj.find(8); c) {
    if (!c->is_array()) return fail(ErrorKind::InvalidData, "invalid type for field `children`");
    for (const auto& child : *c) n.children.push_back(MORVA_TRY(node_from_json(child)));
  }
  return n;
}

struct Transport {
  ConnectionBus bus;
  disk::DiskKind kind;
};

// An absent or unknown word gives no transport, and the record then keeps its default kind and
// connection.
std::optional<Transport> transport_of(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  const std::string& w = *word;
  if (w == "usb") return Transport{ConnectionBus::Usb, disk::DiskKind::ExternalUsb};
  if (w == "sata" || w == "ata") return Transport{ConnectionBus::Sata, disk::DiskKind::Internal};
  if (w == "nvme") return Transport{ConnectionBus::Nvme, disk::DiskKind::Internal};
  if (w == "scsi" || w == "sas") return Transport{ConnectionBus::Scsi, disk::DiskKind::Internal};
  if (w == "fc" || w == "iscsi" || w == "virtio" || w == "firewire" || w == "mmc")
    return Transport{ConnectionBus::Other, disk::DiskKind::OtherExternal};
  return std::nullopt;
}

// Covers the node and everything below it, so a disk counts as a system disk when, say, an
// encrypted volume on its second partition is mounted at "/".
std::pair<bool, bool> node_mount_flags(const LsblkNode& n) {
  bool system = false, swap = false;
  if (n.mountpoints) {
    for (const auto& m : *n.mountpoints) {
      if (!m) continue;
      if (*m == "/" || *m == "/boot" || *m == "/boot/efi") system = true;
      if (*m == "[SWAP]") swap = true;
    }
  }
  for (const auto& c : n.children) {
    auto [s, w] = node_mount_flags(c);
    system |= s;
    swap |= w;
  }
  return {system, swap};
}

// Finds system mounts or swap on or below a node that is neither a disk nor a partition, such as
// an LVM or RAID volume. Such a volume can span several disks, so lsblk_records_build answers by
// marking every record as a system disk.
bool stacked_system_mount_present(const LsblkNode& n) {
  if (n.type != "disk" && n.type != "part") {
    auto [s, w] = node_mount_flags(n);
    if (s || w) return true;
  }
  for (const auto& c : n.children)
    if (stacked_system_mount_present(c)) return true;
  return false;
}

// Works on the raw JSON because LsblkNode no longer tells a missing key from a null one. Only the
// missing key counts as incomplete.
bool every_node_has_mountpoints(const Json& array) {
  if (!array.is_array()) return false;
  for (const auto& e : array) {
    if (!e.is_object() || !e.contains("mountpoints")) return false;
    if (auto it = e.find("children"); it != e.end() && it->is_array() && !every_node_has_mountpoints(*it))
      return false;
  }
  return true;
}

void records_collect(const LsblkNode& n, const std::optional<std::string>& inherited,
                     std::vector<disk::LocalDisk>& out) {
  // A node without its own transport takes the nearest one above it, and passes it on to its
  // children.
  std::optional<std::string> word = n.tran ? n.tran : inherited;
  if (n.type == "disk") {
    disk::LocalDisk d;
    d.path = n.name;
    if (n.model && !n.model->empty()) d.model = n.model;
    if (n.serial && !n.serial->empty()) d.serial = n.serial;
    d.size_bytes = n.size.value_or(0);
    d.logical_sector_bytes = n.log_sec;
    if (auto t = transport_of(word)) {
      d.kind = t->kind;
      ConnectionInfo c;
      c.bus = t->bus;
      d.connection = c;
    }
    auto [system, swap] = node_mount_flags(n);
    d.is_system = system;
    d.hosts_page_file = swap;
    // Provisional: lsblk_records_build takes this back for all records when any node lacked the
    // mountpoints key.
    d.protection_facts_complete = true;
    out.push_back(std::move(d));
  }
  for (const auto& c : n.children) records_collect(c, word, out);
}

}  // namespace

void records_mark_protected(std::vector<disk::LocalDisk>& records) {
  for (auto& r : records) {
    r.is_system = true;
    r.protection_facts_complete = false;
  }
}

Result<std::vector<disk::LocalDisk>> lsblk_records_build(std::string_view text) {
  auto value = MORVA_TRY(strict_json_parse(text, StrictJsonLimits{16u << 20, 256}));
  bool complete = value.is_object() && value.contains("blockdevices") &&
                  every_node_has_mountpoints(value["blockdevices"]);
  auto obj = MORVA_TRY(RecordFields::open_object(value, "Lsblk", {"blockdevices"}));
  const Json* devices = MORVA_TRY(obj.require(0));
  if (!devices->is_array())
    return fail(ErrorKind::InvalidData, "invalid type for field `blockdevices`");
  std::vector<disk::LocalDisk> records;
  bool stacked = false;
  for (const auto& v : *devices) {
    auto node = MORVA_TRY(node_from_json(v));
    if (stacked_system_mount_present(node)) stacked = true;
    records_collect(node, std::nullopt, records);
  }
  for (auto& r : records) {
    if (stacked) r.is_system = true;
    if (!complete) r.protection_facts_complete = false;
  }
  return records;
}

// Replaces lsblk's serial with the stable one, but only if nothing contradicts that both describe
// the same disk. Returns false with the record untouched when the device, its sysfs directory or a
// stable serial cannot be read, or when the serials differ.
bool inventory_serial_refresh(disk::LocalDisk& record) {
  struct stat st {};
  if (::stat(record.path.c_str(), &st) != 0) return false;
  auto dir = sysfs_block_dir(st.st_rdev);
  if (!dir) return false;
  auto stable = stable_disk_serial_read(*dir);
  if (!stable) return false;
  auto sys_serial = sysfs_text_read_optional(*dir + "/serial");
  if (!sys_serial) sys_serial = sysfs_text_read_optional(*dir + "/device/serial");
  auto model = sysfs_text_read_optional(*dir + "/device/model");
  // The comparison uses the disk's own sysfs serial, not the stable one, which may belong to the
  // USB device above the disk and so differ from what lsblk printed. If either side is absent,
  // there is nothing to contradict and the stable serial is taken.
  if (!record.serial || !sys_serial || trim(*record.serial) == *sys_serial) {
    record.serial = *stable;
    record.model = model;
    return true;
  }
  return false;
}

IdentityCheck inventory_identity_verify(const disk::LocalDisk& record) {
  auto id = kernel_disk_identity_read(record.path);
  if (!id) {
    // Access denied is reported only for a permission error that carries an operating system code;
    // every other read failure counts as a mismatch.
    return id.error().kind() == ErrorKind::PermissionDenied && id.error().os_code()
               ? IdentityCheck::AccessDenied
               : IdentityCheck::Mismatch;
  }
  // The record must have a serial and sector size to match at all, but a missing model is
  // accepted. If the record has a model, the kernel must report the same one.
  bool ok = id->size_bytes == record.size_bytes &&
            record.logical_sector_bytes == id->logical_sector_bytes && record.serial &&
            *record.serial == id->stable_serial &&
            (!record.model || (id->model && trim(*record.model) == *id->model)) &&
            !id->device_number.empty();
  return ok ? IdentityCheck::Verified : IdentityCheck::Mismatch;
}

IdentityCheck inventory_record_finish(disk::LocalDisk& record) {
  // Refresh comes first because the check compares against the stable serial. When it fails, the
  // serial is cleared, so the record can no longer be verified.
  if (!inventory_serial_refresh(record)) record.serial.reset();
  IdentityCheck check = inventory_identity_verify(record);
  record.usb_identity_verified = check == IdentityCheck::Verified;
  // A successful probe with a result overrides the connection derived from lsblk's transport word;
  // otherwise that one stays.
  if (auto usb = usb_connection_probe("/sys", record.path); usb && *usb) record.connection = **usb;
  return check;
}

// Tells whether source is the disk itself or one of its partitions, by name alone. A bare prefix
// test is not enough: "/dev/sdaa1" starts with "/dev/sda", but the rest "a1" is not a number, so
// it is refused. Names of an unknown form match only when equal.
bool mount_source_on_disk(std::string_view source, std::string_view disk) {
  if (source == disk) return true;
  if (source.size() <= disk.size() || source.substr(0, disk.size()) != disk) return false;
  std::string_view rest = source.substr(disk.size());
  std::string_view name = disk.substr(disk.find_last_of('/') == std::string_view::npos ? 0 : disk.find_last_of('/') + 1);
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  auto all_lower = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < 'a' || c > 'z') return false;
    return true;
  };
  for (std::string_view prefix : {"xvd", "sd", "hd", "vd"}) {
    if (name.substr(0, prefix.size()) == prefix && all_lower(name.substr(prefix.size())))
      return all_digits(rest);
  }
  // Disk names ending in a digit put a "p" before the partition number. For "/dev/nvme0n1", the
  // rest "p2" matches, while "/dev/nvme0n10" leaves "0" and does not.
  auto p_digits = [&](std::string_view r) { return r.size() > 1 && r[0] == 'p' && all_digits(r.substr(1)); };
  if (name.substr(0, 4) == "nvme") {
    std::string_view n = name.substr(4);
    size_t k = n.find('n');
    if (k != std::string_view::npos && all_digits(n.substr(0, k)) && all_digits(n.substr(k + 1)))
      return p_digits(rest);
    return false;
  }
  if (name.substr(0, 6) == "mmcblk" && all_digits(name.substr(6))) return p_digits(rest);
  return false;
}

void executable_host_mark(std::vector<disk::LocalDisk>& records, std::string_view output) {
  for (auto& r : records) {
    r.hosts_executable = false;
    r.executable_host_known = false;
  }
  // findmnt may append a path in brackets, as in "/dev/sda2[/@home]"; cutting at "[" leaves the
  // device.
  std::string source = trim(output.substr(0, output.find('[')));
  disk::LocalDisk* match = nullptr;
  size_t matches = 0;
  for (auto& r : records) {
    if (mount_source_on_disk(source, r.path)) {
      match = &r;
      ++matches;
    }
  }
  // With no match or several, the host stays unknown for every disk. With exactly one, it is known
  // for all of them, since the others are then known not to hold the executable.
  if (matches != 1) return;
  for (auto& r : records) r.executable_host_known = true;
  match->hosts_executable = true;
}

}  // namespace morva::helper
