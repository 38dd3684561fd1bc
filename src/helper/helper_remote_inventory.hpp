// The remote disk inventory: the machine's eligible whole disks as RemoteDisk
// records, and the read-only open of one of them.
#pragma once

#include <memory>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_devices.hpp"
#include "helper/helper_linux_disk.hpp"
#include "helper/helper_linux_inventory.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

// At most 128 records, or the error that ended the inventory (permission
// denied when an eligible disk could not be read for lack of rights).
Result<std::vector<RemoteDisk>> eligible_remote_disks_list();

// The RemoteDisk records of finished inventory records.
Result<std::vector<RemoteDisk>> eligible_remote_disks_from(const std::vector<InventoryRecord>& records);

// The disk description a RemoteDisk stands for (permission denied "remote disk
// transport identity is missing or unknown" without a known bus).
Result<disk::LocalDisk> open_target_from_remote_disk(const RemoteDisk& disk);

// Opens the disk a RemoteDisk describes as a read-only source with the
// protection checks of the block-device layer.
Result<std::unique_ptr<BlockSource>> remote_disk_open(const RemoteDisk& disk);

}  // namespace morva::helper
