// A device tree shaped like SetupAPI and the configuration manager: device
// interfaces listed by class, the device node behind each, a node's parent,
// its registry properties (service, driver key) and its instance id.
//
// Linux backend (linux_device_tree), where it differs from Windows:
// - A device node is a sysfs device directory; the parent is the directory
//   above it, up to (not including) <sys>/devices.
// - The disk interface class lists the whole disks of linux_block_devices.hpp
//   (path: the device node), the hub class lists the USB hubs above those
//   disks (hubs elsewhere can carry no disk).
// - CM_DRP_SERVICE is the bound driver's name, with "usb-storage" reported as
//   "USBSTOR" and "uas" as "UASPStor"; CM_DRP_DRIVER is
//   "morva-driver\<path below sys>" for every node with a bound driver or a USB
//   device node.
// - The instance id of a USB device node (one with idVendor and idProduct) is
//   "USB\VID_vvvv&PID_pppp\<serial or sysfs name>"; other nodes get
//   "SYSFS\<path below sys>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "core/utf8.hpp"

namespace morva::platform {

struct DevInst {
  std::string id;
  bool operator==(const DevInst&) const = default;
};

struct DeviceInterface {
  std::string path;          // the interface path, to open with a DeviceOpener
  uint32_t detail_size = 0;  // SP_DEVICE_INTERFACE_DETAIL_DATA_W size the call reports
  DevInst node;
};

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;
  // The interface at `index` of the present interfaces of a class; nullopt at
  // the end of the list (ERROR_NO_MORE_ITEMS).
  virtual std::optional<DeviceInterface> enum_interface(std::string_view class_guid, uint32_t index) = 0;
  // CM_Get_Parent; nullopt when the node has none.
  virtual std::optional<DevInst> parent(const DevInst& node) = 0;
  // CM_Get_DevNode_Registry_PropertyW into a buffer of `buffer_bytes`: the raw
  // REG_SZ bytes (UTF-16LE with its terminator), nullopt when the call fails.
  virtual std::optional<std::vector<uint8_t>> registry_property(const DevInst& node, uint32_t property,
                                                                size_t buffer_bytes) = 0;
  // CM_Get_Device_IDW into `max_units` UTF-16 units; nullopt when the call fails.
  virtual std::optional<std::u16string> device_id(const DevInst& node, size_t max_units) = 0;
};

std::unique_ptr<DeviceTree> linux_device_tree();

// UTF-16LE bytes of a UTF-8 text (invalid sequences become U+FFFD).
std::u16string utf16_from_utf8(std::string_view text);
std::vector<uint8_t> utf16le_bytes(const std::u16string& text, bool terminator);
// UTF-8 of UTF-16 units; nullopt for unpaired surrogates.
using ::morva::utf8_from_utf16;

}  // namespace morva::platform
