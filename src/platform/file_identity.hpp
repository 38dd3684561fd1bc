// The identity text of an open file: "%08x:%016x", a volume number and the
// file's 64-bit index. Stands in for GetFileInformationByHandle's volume serial
// number and file index; the engine stores the text and compares it later to
// recognise the same file again, possibly after a restart.
//
// Volume number on Linux: f_fsid from fstatfs, its two 32-bit halves XORed into
// one; when a file system reports a zero f_fsid, st_dev folded the same way.
// f_fsid is chosen over st_dev because st_dev is the block device's
// major:minor, which the kernel hands out at attach time and which changes
// when a USB disk or a loop device comes back under another number after a
// restart. ext4 (and btrfs, tmpfs on current kernels) derive f_fsid from the
// file system UUID written in the superblock, so it is as stable as the
// Windows volume serial number; xfs and vfat derive it from the device number,
// and are then no better and no worse than st_dev. The rule depends only on the
// file system, so one file always yields the same text. The file index is the
// inode number.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

// Failures: "image output handle is not a regular file" (invalid data) for
// anything but a regular file; "filesystem did not provide a usable image file
// identity" (invalid data) for inode 0; the fstat/fstatfs error as it is.
Result<std::string> image_file_identity(const FileHandle& file);

// The formatting alone: eight and sixteen lower-case hex digits.
std::string file_identity_text(std::uint32_t volume, std::uint64_t index);

}  // namespace morva::platform
