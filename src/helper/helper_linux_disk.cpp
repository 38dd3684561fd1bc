/*
 * Gates a disk before it is used: the source check passes on the first ineligibility reason, while
 * the destination check demands positive proof of identity.
 */
#include "helper/helper_linux_disk.hpp"

namespace morva::helper {

Status local_disk_source_check(const disk::LocalDisk& d) {
  if (auto reason = disk::local_disk_ineligibility_reason(d)) return fail(ErrorKind::PermissionDenied, *reason);
  return {};
}

Status local_disk_destination_check(const disk::LocalDisk& d) {
  // An absent sector size counts as 0, so unset and zero are both refused.
  if (disk::local_disk_protection_class(d) != disk::DiskProtection::Eligible || !d.serial || d.serial->empty() ||
      d.size_bytes == 0 || d.logical_sector_bytes.value_or(0) == 0)
    return fail(ErrorKind::PermissionDenied,
                "disk is not a positively identified eligible whole disk; refresh inventory and "
                "resolve all protection/identity ambiguity");
  return {};
}

}  // namespace morva::helper
