// USB connection facts of a local disk (vendor and product ids, the bound USB
// storage driver, the hub port's link speed) and the USB identity check that
// makes a USB disk eligible.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"

namespace morva::disk {

// Never fails: whatever cannot be learned is left absent.
std::optional<ConnectionInfo> usb_connection_facts(const std::string& disk_path, std::optional<ConnectionBus> bus_hint,
                                                   const DiskSystem& sys = default_disk_system());
Status usb_identity_check(const LocalDisk& disk, const DiskSystem& sys = default_disk_system());

}  // namespace morva::disk
