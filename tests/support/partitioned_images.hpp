// Disk image files with real partition tables made by the standard tools, for
// tests that compare readers over the same bytes: a GPT with ext4, FAT32 and
// NTFS partitions (sgdisk through a loop device of the wanted sector size, the
// filesystems through offset loops), an MBR with an extended partition and two
// logical ones (sfdisk), and a blank disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morva::test {

inline constexpr uint64_t kPartitionedImageBytes = 160ull << 20;

// Each returns an empty text on success, else what failed.
std::string gpt_filesystems_image_make(const std::filesystem::path& image, unsigned sector);
std::string mbr_logical_image_make(const std::filesystem::path& image, unsigned sector);
std::string blank_image_make(const std::filesystem::path& image);

}  // namespace morva::test
