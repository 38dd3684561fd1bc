// Internal helpers shared by the Linux device tree and the hub handles: what a
// sysfs device directory is (USB device, USB hub), its driver, its driver key,
// and the device at a hub port.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform_roots.hpp"

namespace morva::platform::sysfs {

bool path_exists(const std::string& path);
std::string parent_dir(const std::string& path);
std::string base_name(const std::string& path);
// The directory above a node, or nullopt at the top of the device tree.
std::optional<std::string> parent_node(const PlatformRoots& roots, const std::string& node);
bool is_usb_device(const std::string& node);
bool is_usb_hub(const std::string& node);
// The bound driver's name, nullopt when none.
std::optional<std::string> driver_name(const std::string& node);
// The driver key the device tree reports for a node, nullopt when it has none.
std::optional<std::string> driver_key(const PlatformRoots& roots, const std::string& node);
// The USB device connected at `port` of a hub node, nullopt when none.
std::optional<std::string> hub_port_child(const std::string& hub, unsigned port);
// Hubs among the ancestors of the given nodes, in first-seen order.
std::vector<std::string> hubs_above(const PlatformRoots& roots, const std::vector<std::string>& nodes);

}  // namespace morva::platform::sysfs
