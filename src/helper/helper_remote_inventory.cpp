#include "helper/helper_remote_inventory.hpp"

namespace morva::helper {

Result<std::vector<RemoteDisk>> eligible_remote_disks_list() {
  return fail(ErrorKind::Unsupported, "remote disk inventory is not available on this host");
}

Result<std::unique_ptr<BlockSource>> remote_disk_open(const RemoteDisk&) {
  return fail(ErrorKind::Unsupported, "remote disk access is not available on this host");
}

}  // namespace morva::helper
