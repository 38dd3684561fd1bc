/*
 * Serves reads inside one block, from memory where it can. ext4_read_from_block swaps in the
 * journal's block number, checks the range and asks ext4_block_cache_read, which scans the list
 * and on a miss fetches a run of blocks. Hit or miss, the wanted block ends at the front of the
 * list and is copied from there.
 */
#include "ext4_reader/block_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/filesystem.hpp"

namespace morva::ext4_reader {

Ext4BlockCache ext4_block_cache_new(std::uint32_t block_size, std::uint32_t log_block_size,
                                    std::uint64_t num_fs_blocks) {
  Ext4BlockCache cache;
  cache.block_size = block_size;
  // With 4 KiB blocks (log 2) a read covers 32 >> 2 = 8 blocks and the list gets 64 entries; with
  // 64 KiB blocks (log 6) the shift gives 0, so the floor of 1 applies.
  cache.max_blocks_per_read = std::max<std::uint32_t>(1, 32u >> log_block_size);
  cache.num_fs_blocks = num_fs_blocks;
  cache.read_buffer.assign(static_cast<std::size_t>(cache.max_blocks_per_read) * block_size, 0);
  for (std::uint32_t i = 0; i < 8 * cache.max_blocks_per_read; ++i)
    cache.entries.push_back(Ext4CacheEntry{0, false, std::vector<std::uint8_t>(block_size)});
  return cache;
}

Status ext4_block_cache_read(Ext4BlockCache& cache, const Ext4BlockReader& reader, std::uint64_t block,
                             std::uint32_t offset, std::span<std::uint8_t> destination) {
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (!it->used || it->block != block) continue;
    if (it != cache.entries.begin()) cache.entries.splice(cache.entries.begin(), cache.entries, it);
    std::memcpy(destination.data(), cache.entries.front().bytes.data() + offset, destination.size());
    return {};
  }
  // The end of the filesystem shortens the run: block 97 of 100 fetches 3 blocks, not 8. A block
  // at or past num_fs_blocks would break the subtraction.
  const std::uint64_t count = std::min<std::uint64_t>(cache.max_blocks_per_read, cache.num_fs_blocks - block);
  const std::size_t span_bytes = static_cast<std::size_t>(count) * cache.block_size;
  if (auto read = reader(block * cache.block_size, std::span(cache.read_buffer.data(), span_bytes)); !read)
    return fail(ext4_io_error(read.error()));
  // Runs backwards so that the requested block, i = 0, is moved to the front last; the copy below
  // relies on that.
  for (std::uint64_t i = count; i-- > 0;) {
    auto last = std::prev(cache.entries.end());
    std::memcpy(last->bytes.data(), cache.read_buffer.data() + i * cache.block_size, cache.block_size);
    last->block = block + i;
    last->used = true;
    cache.entries.splice(cache.entries.begin(), cache.entries, last);
  }
  std::memcpy(destination.data(), cache.entries.front().bytes.data() + offset, destination.size());
  return {};
}

Status ext4_read_from_block(Ext4Filesystem& fs, std::uint64_t block, std::uint32_t offset,
                            std::span<std::uint8_t> destination) {
  std::uint64_t target = block;
  if (!fs.journal.empty()) {
    if (auto it = fs.journal.find(block); it != fs.journal.end()) target = it->second;
  }
  const std::uint64_t n = destination.size();
  const std::uint32_t bs = fs.sb.block_size;
  // A read that starts in the first 1024 bytes of the filesystem is refused, yet offset 1024 of
  // block 0 is allowed. Testing offset < bs first also keeps a zero block size away from the
  // division, which in turn keeps target * bs within 64 bits.
  const bool valid = (offset >= 1024 || target != 0) && target < fs.sb.blocks_count && offset < bs &&
                     offset + n <= bs && target <= std::numeric_limits<std::uint64_t>::max() / bs;
  if (!valid)
    return fail(ext4_corrupt(Ext4Corrupt::InvalidRead,
                             ext4_text("invalid read of length ", n, " from block ", target, " (originally ", block, ") at offset ", offset)));
  return ext4_block_cache_read(fs.cache, fs.reader, target, offset, destination);
}

}  // namespace morva::ext4_reader
