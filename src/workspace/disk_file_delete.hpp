// Deleting one regular file on an ext4 partition of a local disk, proved by a
// read-only reopen. No backup is made.
//
// The confirmation is compared before the disk is opened; the disk is then
// held as a destination for the whole run and the volume must pass the write
// preflight. Nothing is written until exactly one entry of that name is found
// in its folder and it is a regular file. Whatever fails after the writable
// open is discarded, so the volume is left as it was; a failure while the
// change is written leaves it marked as not checked, refused by the preflight.
// Not here: opening the disk's partition (disk_ext4_edit.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::workspace {

// What the user confirmed for a deletion.
struct DiskFileDeleteConfirmation {
  std::string identity;  // the disk's stable identity text
  std::uint32_t partition_number = 0;
  std::string path;
};

struct DiskFileDeleteRequest {
  disk::LocalDisk disk;
  std::uint32_t partition_number = 0;
  std::string path;
  DiskFileDeleteConfirmation confirmed;
};

struct DiskFileDeleted {
  std::string path;
  std::string identity;
  std::uint64_t bytes = 0;  // the size recorded in the deleted inode
};

// Every entry named `name` byte for byte, in listing order.
std::vector<Ext4DirEntry> disk_file_delete_find_entries(const std::vector<Ext4DirEntry>& listing,
                                                        std::string_view name);

// Nothing when `path` no longer resolves on a read-only open of the device.
Status disk_file_delete_verify_reopen(const std::shared_ptr<Ext4BlockDevice>& device, std::string_view path);

// The deletion on an opened partition: the write preflight, the checks, the
// unlink, the close and flush, and the proof; the deleted inode's size.
Result<std::uint64_t> disk_file_delete_on_device(const std::shared_ptr<Ext4BlockDevice>& device,
                                                 std::string_view path);

Result<DiskFileDeleted> disk_file_delete_run(const DiskFileDeleteRequest& request);

}  // namespace morva::workspace
