// Reading and checking one inode by number: its place in the group's inode
// table, the record's length, timestamps, file type and checksum.
//
// Inodes are not cached as such; repeated reads hit the block cache.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "ext4_reader/filesystem.hpp"

namespace morva::ext4_reader {

inline constexpr std::uint32_t kRootInode = 2;
inline constexpr std::uint32_t kInodeFlagEncrypted = 0x800;
inline constexpr std::uint32_t kInodeFlagHashedIndex = 0x1000;
inline constexpr std::uint32_t kInodeFlagExtents = 0x80000;

enum class Ext4FileType { BlockDevice, CharacterDevice, Directory, Fifo, Regular, Socket, Symlink };

struct Ext4Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Ext4Timestamp&) const = default;
};

struct Ext4Inode {
  std::uint32_t number = 0;
  std::uint16_t mode = 0;
  Ext4FileType type = Ext4FileType::Regular;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  Ext4Timestamp atime;
  Ext4Timestamp ctime;
  Ext4Timestamp mtime;
  std::optional<Ext4Timestamp> crtime;  // only in records of 152 bytes and more
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 60> block_area{};
  std::uint32_t generation = 0;
  std::uint32_t checksum_base = 0;  // CRC32C(seed; inode number; generation)
  std::uint32_t blocks = 0;         // ceil(size / block size)
};

Result<Ext4Inode> ext4_reader_inode_read(const Ext4Reader& reader, std::uint32_t inode);
// The byte position of the inode's record inside the filesystem.
Result<std::uint64_t> ext4_inode_position(const Ext4Filesystem& fs, std::uint32_t inode);

}  // namespace morva::ext4_reader
