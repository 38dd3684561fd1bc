// The block cache of a loaded ext4 filesystem: a fixed set of one-block entries
// in most-recently-used order, refilled by reads of several consecutive blocks.
// Every entry and the read buffer are allocated when the cache is made; a miss
// recycles the least recently used entries and never allocates. A failed miss
// leaves the cache as it was.
//
// Not here: the journal remap and the validity of a read (ext4_read_from_block
// in ext4_reader.hpp applies both before it asks the cache).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace morva::ext4_reader {

// Reads exactly `destination.size()` bytes at a byte offset from the start of
// the filesystem; a short read is an error.
using Ext4BlockReader = std::function<Status(std::uint64_t offset, std::span<std::uint8_t> destination)>;

struct Ext4CacheEntry {
  std::uint64_t block = 0;
  bool used = false;
  std::vector<std::uint8_t> bytes;
};

struct Ext4BlockCache {
  std::uint32_t block_size = 0;
  std::uint32_t max_blocks_per_read = 1;
  std::uint64_t num_fs_blocks = 0;
  std::vector<std::uint8_t> read_buffer;
  std::list<Ext4CacheEntry> entries;  // most recently used first
};

// max_blocks_per_read = 32 >> log block size (at least 1); 8 entries per block of a read.
Ext4BlockCache ext4_block_cache_new(std::uint32_t block_size, std::uint32_t log_block_size,
                                    std::uint64_t num_fs_blocks);

// Copies `destination.size()` bytes at `offset` of `block` (already checked to
// lie inside the block and the filesystem) from the cache, fetching on a miss.
Status ext4_block_cache_read(Ext4BlockCache& cache, const Ext4BlockReader& reader, std::uint64_t block,
                             std::uint32_t offset, std::span<std::uint8_t> destination);

}  // namespace morva::ext4_reader
