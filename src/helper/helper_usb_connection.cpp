/*
 * Turns the sysfs ancestry of a block device into a ConnectionInfo. The probe resolves the
 * device's class/block link and climbs one directory at a time, keeping the nearest interface
 * protocol, until a directory carries a USB device attribute or the root has been examined.
 * Attributes that cannot be read or parsed leave their fields unset instead of failing the probe,
 * and the transport stays Unknown unless protocol and bound driver agree.
 */
#include "helper/helper_usb_connection.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "helper/helper_sysfs.hpp"

namespace morva::helper {

// The whole text must be one positive finite number: "480" gives 480000, "1.5" gives 1500, and
// "480 Mb" is rejected for its trailing characters.
std::optional<uint64_t> usb_speed_kbps_parse(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double mbit = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  if (!std::isfinite(mbit) || mbit <= 0) return std::nullopt;
  double kbit = mbit * 1000.0;
  if (kbit > 18446744073709551616.0) return std::nullopt;
  double rounded = std::floor(kbit + 0.5);
  // As a double this constant is 2^64, so a value that would overflow the cast is caught here and
  // saturates.
  if (rounded >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

Result<std::optional<ConnectionInfo>> usb_connection_probe(const std::string& sysfs_root,
                                                           const std::string& device_path) {
  auto slash = device_path.find_last_of('/');
  std::string name = slash == std::string::npos ? device_path : device_path.substr(slash + 1);
  if (name.empty()) return fail(ErrorKind::InvalidInput, "disk path has no device name");
  std::string dir = MORVA_TRY(canonical_path(sysfs_root + "/class/block/" + name));

  std::optional<std::string> protocol;
  std::string interface_dir;
  std::optional<std::string> usb_device_dir;
  for (;;) {
    if (!protocol) {
      if (auto p = sysfs_attribute_read(dir + "/bInterfaceProtocol")) {
        protocol = *p;
        interface_dir = dir;
      }
    }
    bool device = false;
    for (const char* entry : {"busnum", "devnum", "idVendor", "idProduct"})
      if (path_exists_nofollow(dir + "/" + entry)) device = true;
    if (device) {
      usb_device_dir = dir;
      break;
    }
    if (dir == "/" || dir.empty()) break;
    auto s = dir.find_last_of('/');
    // The parent of "/a" is "/", so the root gets its own look before the loop ends.
    dir = s == 0 || s == std::string::npos ? "/" : dir.substr(0, s);
  }
  if (!usb_device_dir && !protocol) return std::optional<ConnectionInfo>{};

  ConnectionInfo info;
  info.bus = ConnectionBus::Usb;
  if (usb_device_dir) {
    if (auto speed = sysfs_attribute_read(*usb_device_dir + "/speed"))
      info.usb_speed_kbps = usb_speed_kbps_parse(*speed);
    if (auto v = sysfs_attribute_read(*usb_device_dir + "/idVendor")) info.vendor_id = parse_u16_hex(*v);
    if (auto p = sysfs_attribute_read(*usb_device_dir + "/idProduct")) info.product_id = parse_u16_hex(*p);
  }
  info.active_transport = ActiveTransport::Unknown;
  if (protocol) {
    char buf[PATH_MAX];
    if (::realpath((interface_dir + "/driver").c_str(), buf)) {
      std::string driver = buf;
      driver = driver.substr(driver.find_last_of('/') + 1);
      if (*protocol == "62" && driver == "uas") info.active_transport = ActiveTransport::Uas;
      else if (*protocol == "50" && driver == "usb-storage")
        info.active_transport = ActiveTransport::BulkOnly;
    }
  }
  return std::optional<ConnectionInfo>(info);
}

}  // namespace morva::helper
