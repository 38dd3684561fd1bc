// USB connection facts of a block device from its sysfs ancestry: link speed,
// the transport bound to its interface (uas or bulk-only) and the device's
// vendor and product ids.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

// Nothing when the disk has no USB ancestry. Only a device path without a
// name and an unresolvable <root>/class/block/<name> are errors.
Result<std::optional<ConnectionInfo>> usb_connection_probe(const std::string& sysfs_root,
                                                           const std::string& device_path);

// Link speed text (Mbit/s) to kbit/s.
std::optional<uint64_t> usb_speed_kbps_parse(const std::string& text);

}  // namespace morva::helper
