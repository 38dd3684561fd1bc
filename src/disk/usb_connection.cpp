/*
 * Finds out how a disk is attached by matching its device number to a disk interface, then walking
 * up the device tree from that node. The nearest USB ancestor supplies the vendor and product ids
 * and a driver key, and that key is then searched for on the hub ports to read the link speed. The
 * identity check puts the native descriptor in front of this walk and accepts a disk only if both
 * say USB. Device access goes through the opener, tree and clock of the DiskSystem passed in.
 */
#include "disk/usb_connection.hpp"

#include <vector>

#include "core/ascii.hpp"
#include "disk/debug_text.hpp"
#include "disk/disk_handle_queries.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using platform::DevInst;

constexpr uint32_t kMaxDiskInterfaces = 4096;
constexpr size_t kMaxAncestry = 48;
constexpr size_t kDeviceIdUnits = 2048;
constexpr uint32_t kMaxHubs = 64;
constexpr uint32_t kMaxPort = 255;
constexpr size_t kPropertyBuffer = 8192;

// Requests neither read nor write access, which is enough for the device queries here, and shares
// both so that other users of the device are not blocked.
platform::OpenOptions query_only() {
  return platform::OpenOptions{0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE};
}

std::optional<uint32_t> device_number_of(const DiskSystem& sys, const std::string& path) {
  auto h = sys.opener->open(path, query_only());
  if (!h) return std::nullopt;
  std::vector<uint8_t> out(win::STORAGE_DEVICE_NUMBER_SIZE, 0);
  auto n = (*h)->io_control(win::IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, out);
  if (!n || *n < win::STORAGE_DEVICE_NUMBER_SIZE) return std::nullopt;
  // The structure starts with a 4-byte device type, so the device number is at offset 4.
  return win::get_u32(out, 4);
}

// A REG_SZ property up to its first zero unit; nullopt unless it has at least
// 2 bytes and a non-empty text.
std::optional<std::string> string_property(const DiskSystem& sys, const DevInst& node, uint32_t property) {
  auto bytes = sys.tree->registry_property(node, property, kPropertyBuffer);
  if (!bytes || bytes->size() < 2) return std::nullopt;
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    char16_t u = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  if (units.empty()) return std::nullopt;
  return platform::utf8_from_utf16(units);
}

// Reads exactly four upper-case hex digits after the first occurrence of the tag; a lower-case
// digit is rejected, which is why the caller upper-cases the id first. With "VID_12AB" the value
// grows 0x1, 0x12, 0x12A, 0x12AB (4779).
std::optional<uint16_t> hex4_after(const std::string& id, std::string_view tag) {
  auto pos = id.find(tag);
  if (pos == std::string::npos || pos + tag.size() + 4 > id.size()) return std::nullopt;
  uint16_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = id[pos + tag.size() + i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

// Searches each hub's ports for the one whose driver key equals the device's and returns its speed
// in kbit/s. Hubs and ports that do not answer are skipped, and the clock is checked before each
// hub and each port. lower_bound is set when the hub only tells that the link runs at a given
// speed or higher.
std::optional<uint64_t> hub_port_speed(const DiskSystem& sys, const std::string& driver_key, bool& lower_bound) {
  lower_bound = false;
  auto deadline = sys.clock->steady_now() + sys.hub_search_deadline;
  for (uint32_t hub = 0; hub < kMaxHubs && sys.clock->steady_now() < deadline; ++hub) {
    auto iface = sys.tree->enum_interface(win::GUID_DEVINTERFACE_USB_HUB, hub);
    if (!iface) break;
    auto h = sys.opener->open(iface->path, query_only());
    if (!h) continue;
    std::vector<uint8_t> info(win::usb::HubInformationExSize, 0);
    auto n = (*h)->io_control(win::IOCTL_USB_GET_HUB_INFORMATION_EX, info, info);
    // Six bytes cover the 4-byte hub type and the 2-byte highest port number, the only fields
    // needed.
    if (!n || *n < 6) continue;
    uint32_t highest = std::min<uint32_t>(win::get_u16(info, win::usb::HubInfoHighestPortNumber), kMaxPort);
    // USB ports are numbered from 1.
    for (uint32_t port = 1; port <= highest && sys.clock->steady_now() < deadline; ++port) {
      std::vector<uint8_t> name(kPropertyBuffer, 0);
      win::put_u32(name, 0, port);
      auto got = (*h)->io_control(win::IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, name, name);
      // Ten bytes are the 8-byte header (port and length) plus one UTF-16 unit, so anything
      // shorter carries no name.
      if (!got || *got < 10 || *got > name.size()) continue;
      uint32_t actual = win::get_u32(name, win::usb::DriverKeyNameActualLength);
      if (actual < 8) continue;
      // The name ends at the shortest of what was returned, what the header declares and a fixed
      // cap. With 49 bytes returned and 50 declared, min(41, 42, 4096) is 41, and clearing the low
      // bit gives 40 bytes, or 20 whole units.
      size_t bytes = std::min<size_t>({size_t(*got) - 8, size_t(actual) - 8, 4096});
      bytes &= ~size_t(1);
      std::u16string units;
      for (size_t i = 0; i + 1 < bytes; i += 2) {
        char16_t u = static_cast<char16_t>(name[8 + i] | (name[8 + i + 1] << 8));
        if (u == 0) break;
        units.push_back(u);
      }
      auto text = platform::utf8_from_utf16(units);
      if (!text || !ascii_iequals(*text, driver_key)) continue;

      // The device's port.
      std::vector<uint8_t> ci(1024, 0);
      win::put_u32(ci, 0, port);
      // The key has matched, so every path from here returns; no other port is tried.
      auto cn = (*h)->io_control(win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, ci, ci);
      if (!cn || *cn < win::usb::ConnectionInfoExMinSize || *cn > 1024 ||
          win::get_u32(ci, win::usb::ConnectionInfoExStatus) != win::usb::DeviceConnected)
        return std::nullopt;
      std::vector<uint8_t> v2(win::usb::ConnectionInfoV2Size, 0);
      win::put_u32(v2, 0, port);
      win::put_u32(v2, win::usb::ConnectionInfoV2Length, win::usb::ConnectionInfoV2Size);
      win::put_u32(v2, win::usb::ConnectionInfoV2Protocols, win::usb::SupportedProtocolUsb300);
      auto vn = (*h)->io_control(win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, v2, v2);
      // A failed V2 query is tolerated: the speed byte of the first query is used instead. The
      // faster flag is tested first so that a link with both flags set gets the higher figure.
      if (vn && *vn >= win::usb::ConnectionInfoV2Size) {
        uint32_t flags = win::get_u32(v2, win::usb::ConnectionInfoV2Flags);
        if (flags & win::usb::V2OperatingAtSuperSpeedPlusOrHigher) {
          lower_bound = true;
          return 10'000'000;
        }
        if (flags & win::usb::V2OperatingAtSuperSpeedOrHigher) {
          lower_bound = true;
          return 5'000'000;
        }
      }
      switch (ci[win::usb::ConnectionInfoExSpeed]) {
        case win::usb::UsbLowSpeed: return 1'500;
        case win::usb::UsbFullSpeed: return 12'000;
        case win::usb::UsbHighSpeed: return 480'000;
        default: return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives nullopt when the disk's number or its device node cannot be found. A disk without a usable
// USB ancestor still gets a result, holding at most the hinted bus.
std::optional<ConnectionInfo> usb_connection_facts(const std::string& disk_path, std::optional<ConnectionBus> bus_hint,
                                                   const DiskSystem& sys) {
  auto number = device_number_of(sys, disk_path);
  if (!number) return std::nullopt;

  std::optional<DevInst> disk_node;
  for (uint32_t i = 0; i < kMaxDiskInterfaces; ++i) {
    auto iface = sys.tree->enum_interface(win::GUID_DEVINTERFACE_DISK, i);
    if (!iface) break;
    if (iface->detail_size < 8 || iface->detail_size > 65536) continue;
    // Compares numbers because the two paths may be different names for one disk. An interface
    // that cannot be queried yields nullopt, which never equals the known number.
    if (device_number_of(sys, iface->path) == number) {
      disk_node = iface->node;
      break;
    }
  }
  if (!disk_node) return std::nullopt;

  // Ordered from the disk upwards, which the search below relies on. The size cap and the check
  // for a node that is its own parent keep the walk finite.
  std::vector<DevInst> ancestry{*disk_node};
  while (ancestry.size() < kMaxAncestry) {
    auto p = sys.tree->parent(ancestry.back());
    if (!p || *p == ancestry.back()) break;
    ancestry.push_back(*p);
  }

  std::vector<std::string> services;
  std::vector<std::pair<DevInst, std::string>> drivers;
  for (const auto& node : ancestry) {
    if (auto s = string_property(sys, node, win::CM_DRP_SERVICE)) services.push_back(*s);
    if (auto k = string_property(sys, node, win::CM_DRP_DRIVER)) drivers.emplace_back(node, *k);
  }

  std::optional<std::string> usb_driver_key;
  ConnectionInfo info;
  // The first node with a USB id holding both numbers wins, so the device closest to the disk is
  // chosen before anything above it. Only nodes with a driver key are considered, since the port
  // search needs one.
  for (const auto& [node, key] : drivers) {
    auto units = sys.tree->device_id(node, kDeviceIdUnits);
    if (!units) continue;
    auto end = units->find(u'\0');
    auto id = platform::utf8_from_utf16(std::u16string_view(*units).substr(0, end));
    if (!id) continue;
    for (auto& c : *id)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (id->rfind("USB\\", 0) != 0) continue;
    auto vid = hex4_after(*id, "VID_"), pid = hex4_after(*id, "PID_");
    if (!vid || !pid) continue;
    info.vendor_id = vid;
    info.product_id = pid;
    usb_driver_key = key;
    break;
  }
  if (!usb_driver_key) {
    ConnectionInfo plain;
    // A USB hint is dropped here because the tree did not confirm it; other hints are passed
    // through.
    if (bus_hint && *bus_hint != ConnectionBus::Usb) plain.bus = bus_hint;
    return plain;
  }

  bool uas = false, bot = false;
  for (const auto& s : services) {
    if (ascii_iequals(s, "UASPStor")) uas = true;
    if (ascii_iequals(s, "USBSTOR")) bot = true;
  }
  // The transport is set only if exactly one of the two drivers was seen; with both or neither it
  // stays absent.
  if (uas && !bot) info.active_transport = UsbTransport::Uas;
  if (bot && !uas) info.active_transport = UsbTransport::BulkOnly;

  bool lower = false;
  info.usb_speed_kbps = hub_port_speed(sys, *usb_driver_key, lower);
  info.usb_speed_is_lower_bound = info.usb_speed_kbps && lower;
  info.bus = ConnectionBus::Usb;
  return info;
}

// The handle check, native bus type, native serial and device tree must all agree; the first
// mismatch ends the check with its own error.
Status usb_identity_check(const LocalDisk& disk, const DiskSystem& sys) {
  platform::OpenOptions opts{0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE};
  auto h = MORVA_TRY(sys.opener->open(disk.path, opts));  // closed on every path by its owner
  MORVA_CHECK(whole_disk_handle_check(*h, disk.path));
  DescriptorFacts desc = MORVA_TRY(storage_descriptor_query(*h));
  if (desc.bus_type != win::bus::Usb)
    return fail(ErrorKind::Other, "native storage bus is " + std::to_string(desc.bus_type) + ", expected USB (7)");
  // An absent inventory serial is compared as empty text, so it matches only an empty native
  // serial.
  if (desc.serial != disk.serial.value_or(""))
    return fail(ErrorKind::Other, "native serial " + debug_quote(desc.serial) + " differs from inventory serial " +
                                      debug_optional(disk.serial));
  auto facts = usb_connection_facts(disk.path, ConnectionBus::Usb, sys);
  // The USB hint passed above cannot satisfy this test by itself, since the bus is set to USB only
  // after a USB ancestor has been found.
  if (!facts || facts->bus != ConnectionBus::Usb)
    return fail(ErrorKind::Other, "SetupAPI USB ancestry could not be verified");
  return {};
}

}  // namespace morva::disk
