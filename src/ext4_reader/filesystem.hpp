// The loaded, read-only ext4 filesystem: Ext4Reader, a shared handle that every
// open file, directory iteration and block walk holds a clone of, and the one
// operation every read after loading goes through (ext4_read_from_block).
//
// A handle and its clones belong to one thread at a time; nothing here locks.
// Not here: loading (ext4_load.hpp), inodes, files, directories, the journal.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "ext4_reader/block_cache.hpp"

namespace morva::ext4_reader {

inline constexpr std::uint32_t kCompatHasJournal = 0x4;
inline constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;
inline constexpr std::uint32_t kSuperblockFlagUnsignedHash = 0x2;

struct Ext4Superblock {
  std::uint32_t block_size = 0;
  std::uint32_t log_block_size = 0;
  std::uint64_t blocks_count = 0;
  std::uint32_t first_data_block = 0;
  std::uint32_t blocks_per_group = 0;
  std::uint32_t inodes_per_group = 0;
  std::uint16_t inode_size = 0;
  std::uint16_t descriptor_size = 0;
  std::uint32_t group_count = 0;
  std::uint32_t compat = 0;
  std::uint32_t incompat = 0;
  std::uint32_t ro_compat = 0;
  std::uint32_t flags = 0;  // s_flags: the directory hash signedness
  std::uint32_t checksum_seed = 0;
  std::uint32_t journal_inode = 0;  // 0 unless a replay may be needed
  std::array<std::uint32_t, 4> hash_seed{};
  std::array<std::uint8_t, 16> label{};
  std::array<std::uint8_t, 16> uuid{};

  bool metadata_csum() const { return (ro_compat & kRoCompatMetadataCsum) != 0; }
  bool unsigned_hash() const { return (flags & kSuperblockFlagUnsignedHash) != 0; }
};

struct Ext4GroupDescriptor {
  std::uint64_t inode_table_first_block = 0;
  std::uint16_t checksum = 0;
};

struct Ext4Filesystem {
  Ext4Superblock sb;
  std::vector<Ext4GroupDescriptor> groups;
  Ext4BlockCache cache;
  std::map<std::uint64_t, std::uint64_t> journal;  // filesystem block -> journal block
  Ext4BlockReader reader;
};

using Ext4Reader = std::shared_ptr<Ext4Filesystem>;

// Reads `destination.size()` bytes at `offset` inside filesystem block `block`,
// through the journal remap and the block cache.
Status ext4_read_from_block(Ext4Filesystem& fs, std::uint64_t block, std::uint32_t offset,
                            std::span<std::uint8_t> destination);

}  // namespace morva::ext4_reader
