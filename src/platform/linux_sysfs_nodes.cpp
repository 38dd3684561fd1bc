#include "platform/linux_sysfs_nodes.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux_block_devices.hpp"

namespace morva::platform::sysfs {

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parent_dir(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return path.substr(0, pos);
}

std::string base_name(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::optional<std::string> parent_node(const PlatformRoots& roots, const std::string& node) {
  std::string p = parent_dir(node);
  if (p.size() <= roots.sys.size() || p.rfind(roots.sys + "/", 0) != 0) return std::nullopt;
  if (p == roots.sys + "/devices" || p == roots.sys + "/class/block" || p == roots.sys + "/class")
    return std::nullopt;
  return p;
}

bool is_usb_device(const std::string& node) {
  return path_exists(node + "/idVendor") && path_exists(node + "/idProduct");
}

bool is_usb_hub(const std::string& node) {
  return is_usb_device(node) && read_attribute(node + "/bDeviceClass").value_or("") == "09";
}

std::optional<std::string> driver_name(const std::string& node) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink((node + "/driver").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  return base_name(buf);
}

std::optional<std::string> driver_key(const PlatformRoots& roots, const std::string& node) {
  if (!driver_name(node) && !is_usb_device(node)) return std::nullopt;
  std::string rel = node.size() > roots.sys.size() ? node.substr(roots.sys.size() + 1) : node;
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return "morva-driver\\" + rel;
}

std::optional<std::string> hub_port_child(const std::string& hub, unsigned port) {
  std::string name = base_name(hub);
  std::string child;
  if (name.rfind("usb", 0) == 0)
    child = name.substr(3) + "-" + std::to_string(port);  // root hub usbN: children N-p
  else
    child = name + "." + std::to_string(port);
  std::string path = hub + "/" + child;
  if (!is_usb_device(path)) return std::nullopt;
  return path;
}

std::vector<std::string> hubs_above(const PlatformRoots& roots, const std::vector<std::string>& nodes) {
  std::vector<std::string> hubs;
  for (const auto& n : nodes) {
    std::optional<std::string> p = n;
    for (int depth = 0; p && depth < 64; ++depth, p = parent_node(roots, *p)) {
      if (is_usb_hub(*p) && std::find(hubs.begin(), hubs.end(), *p) == hubs.end()) hubs.push_back(*p);
    }
  }
  return hubs;
}

}  // namespace morva::platform::sysfs
