// Linux backend of the SetupAPI-shaped device tree (see device_tree.hpp).
#include <cstdio>

#include "platform/device_tree.hpp"
#include "platform/linux_block_devices.hpp"
#include "platform/linux_sysfs_nodes.hpp"
#include "platform/utf8_encode.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::platform {
namespace {

std::string hub_interface_path(const std::string& node) { return "\\\\?\\usb#hub#" + node; }

class LinuxDeviceTree : public DeviceTree {
 public:
  std::optional<DeviceInterface> enum_interface(std::string_view guid, uint32_t index) override {
    PlatformRoots roots = platform_roots();
    auto disks = scan_block_disks(roots);
    if (!disks) return std::nullopt;
    if (guid == win::GUID_DEVINTERFACE_DISK) {
      if (index >= disks->size()) return std::nullopt;
      const auto& d = (*disks)[index];
      return DeviceInterface{d.node, detail_size(d.node), DevInst{d.sys_dir}};
    }
    if (guid == win::GUID_DEVINTERFACE_USB_HUB) {
      std::vector<std::string> nodes;
      for (const auto& d : *disks) nodes.push_back(d.sys_dir);
      auto hubs = sysfs::hubs_above(roots, nodes);
      if (index >= hubs.size()) return std::nullopt;
      std::string path = hub_interface_path(hubs[index]);
      return DeviceInterface{path, detail_size(path), DevInst{hubs[index]}};
    }
    return std::nullopt;
  }

  std::optional<DevInst> parent(const DevInst& node) override {
    auto p = sysfs::parent_node(platform_roots(), node.id);
    if (!p) return std::nullopt;
    return DevInst{*p};
  }

  std::optional<std::vector<uint8_t>> registry_property(const DevInst& node, uint32_t property,
                                                        size_t buffer_bytes) override {
    std::optional<std::string> value;
    if (property == win::CM_DRP_SERVICE) {
      value = sysfs::driver_name(node.id);
      if (value == "usb-storage") value = "USBSTOR";
      if (value == "uas") value = "UASPStor";
    } else if (property == win::CM_DRP_DRIVER) {
      value = sysfs::driver_key(platform_roots(), node.id);
    }
    if (!value) return std::nullopt;
    auto bytes = utf16le_bytes(utf16_from_utf8(*value), true);
    if (bytes.size() > buffer_bytes) return std::nullopt;  // CR_BUFFER_SMALL
    return bytes;
  }

  std::optional<std::u16string> device_id(const DevInst& node, size_t max_units) override {
    std::string id;
    if (sysfs::is_usb_device(node.id)) {
      auto vid = read_attribute(node.id + "/idVendor").value_or("0000");
      auto pid = read_attribute(node.id + "/idProduct").value_or("0000");
      auto serial = read_attribute(node.id + "/serial").value_or(sysfs::base_name(node.id));
      for (auto& c : vid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (auto& c : pid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      id = "USB\\VID_" + vid + "&PID_" + pid + "\\" + serial;
    } else {
      std::string rel = node.id.substr(std::min(node.id.size(), platform_roots().sys.size() + 1));
      id = "SYSFS\\" + rel;
    }
    auto units = utf16_from_utf8(id);
    if (units.size() + 1 > max_units) return std::nullopt;
    return units;
  }

 private:
  static uint32_t detail_size(const std::string& path) {
    return static_cast<uint32_t>(4 + 2 * (utf16_from_utf8(path).size() + 1));
  }
};

}  // namespace

std::unique_ptr<DeviceTree> linux_device_tree() { return std::make_unique<LinuxDeviceTree>(); }

std::u16string utf16_from_utf8(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size() && (uint8_t(s[i + 1]) >> 6) == 2) {
      cp = ((c & 0x1Fu) << 6) | (uint8_t(s[i + 1]) & 0x3Fu);
      len = 2;
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((c >> 4) == 0xE && i + 2 < s.size() && (uint8_t(s[i + 1]) >> 6) == 2 &&
               (uint8_t(s[i + 2]) >> 6) == 2) {
      cp = ((c & 0x0Fu) << 12) | ((uint8_t(s[i + 1]) & 0x3Fu) << 6) | (uint8_t(s[i + 2]) & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size() && (uint8_t(s[i + 1]) >> 6) == 2 &&
               (uint8_t(s[i + 2]) >> 6) == 2 && (uint8_t(s[i + 3]) >> 6) == 2) {
      cp = ((c & 0x07u) << 18) | ((uint8_t(s[i + 1]) & 0x3Fu) << 12) | ((uint8_t(s[i + 2]) & 0x3Fu) << 6) |
           (uint8_t(s[i + 3]) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::vector<uint8_t> utf16le_bytes(const std::u16string& text, bool terminator) {
  std::vector<uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  if (terminator) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}


}  // namespace morva::platform
