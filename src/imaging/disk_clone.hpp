// Disk clone: copies a local disk onto another from its first byte up to the
// boundary its partition table gives, hashing every byte, optionally reads the
// copied range back, finishes the destination's GPT for its size and flushes.
// Nothing is written before every refusal has had its chance; from the first
// write on, an error says how many bytes were written.
//
// Besides the identity checks of the held disks, two held devices that reach
// the same storage are refused: the same block device under two names (equal
// device numbers), or two loop devices over one backing file (equal device and
// inode of the backing file), or a loop device over the other disk's node.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "disk/raw_disk.hpp"
#include "imaging/restore_to_disk.hpp"
#include "imaging/restore_to_disk_report.hpp"

namespace morva::imaging {

struct DiskCloneOptions {
  bool repair_gpt = true;
  bool verify_destination = false;
  // The copy's and the read-back's digests on threads of their own beside the
  // reading and writing (false: the one-thread reference of each pass).
  bool overlap_passes = true;
};

// The clone body of the local job.
Result<DiskWriteReport> disk_clone(const disk::LocalDisk& source, const disk::LocalDisk& destination,
                                   std::uint64_t block_size, const DiskCloneOptions& options, const DiskJobStop& stop,
                                   const DiskJobReport& report,
                                   const disk::DiskSystem& sys = disk::default_disk_system());

struct DiskCopyResult {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Copies `bytes` from the source's position to the destination's, reading the
// next block while the last one is written; with `overlap` a few blocks are
// read ahead and the digest runs on a thread of its own. With `hold`, the
// partition-table sectors are zeroed first and written after the flush of
// every other block. Errors come through destination_write_error with the
// bytes written.
Result<DiskCopyResult> disk_copy_with_hash(disk::RawDisk& source, disk::RawDisk& destination, std::uint64_t bytes,
                                           std::uint64_t block_size, const DiskJobStop& stop,
                                           const DiskJobReport& report, PartitionTableHoldBack* hold = nullptr,
                                           bool overlap = true);

// "source and destination identify the same device" (invalid input) when the
// two open descriptors reach the same storage as described above.
Status held_disks_distinct_check(int source_fd, int destination_fd);

}  // namespace morva::imaging
