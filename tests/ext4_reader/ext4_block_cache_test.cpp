// labels: unit
// The block cache: one block-reader call per 8 blocks on a sequential read of a
// 4 KiB-block filesystem (32 per read with 1 KiB blocks), the last block of the
// filesystem fetched alone, hits served without reads, and a failed miss that
// leaves the cache as it was.
#include "ext4_reader/block_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext4_reader/ext4_image.hpp"

namespace morva::test::ext4 {
namespace {

TEST(Ext4BlockCache, SequentialReadsFetchEightBlocksPerCall) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree);
  put(tree / "seq", random_bytes(4 << 20, 3));
  const fs::path image = dir.path() / "cache.img";
  ASSERT_TRUE(make_image(image, tree, {.size = 64ull << 20}));
  // The file is one contiguous extent, so its reads are sequential on disk.
  auto ex = debugfs(image, "ex /seq");
  ASSERT_TRUE(ex);

  auto calls = std::make_shared<int>(0);
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  Ext4BlockReader inner = file_block_reader(image);
  Ext4BlockReader counting = [&, inner](std::uint64_t offset, std::span<std::uint8_t> out) {
    ++*calls;
    reads.emplace_back(offset, out.size());
    return inner(offset, out);
  };
  auto reader = ext4_reader_load(counting, true);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->cache.max_blocks_per_read, 8u);
  EXPECT_EQ((*reader)->cache.entries.size(), 64u);
  auto inode = resolve(*reader, "/seq");
  ASSERT_TRUE(inode);
  auto file = ext4_reader_file_open(*reader, *inode);
  ASSERT_TRUE(file);
  reads.clear();
  std::vector<std::uint8_t> buf(65536);
  std::string content;
  for (;;) {
    auto n = ext4_reader_file_read(*file, buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(content, read_file(tree / "seq"));
  EXPECT_EQ(reads.size(), (4u << 20) / 4096 / 8);
  for (const auto& [offset, size] : reads) EXPECT_EQ(size, 8u * 4096) << offset;

  // Reading it again hits the cache only for what is still there (64 entries):
  // the tail end of the file, never the start.
  const std::size_t before = reads.size();
  std::vector<std::uint8_t> one(16);
  ASSERT_TRUE(ext4_read_from_block(**reader, reads.back().first / 4096 + 7, 0, one));
  EXPECT_EQ(reads.size(), before);

  // The last block of the filesystem is fetched alone.
  const std::uint64_t last = (*reader)->sb.blocks_count - 1;
  ASSERT_TRUE(ext4_read_from_block(**reader, last, 0, one));
  ASSERT_EQ(reads.size(), before + 1);
  EXPECT_EQ(reads.back().first, last * 4096);
  EXPECT_EQ(reads.back().second, 4096u);
  // Seven blocks before the end: the refill stops at the end.
  ASSERT_TRUE(ext4_read_from_block(**reader, last - 3, 0, one));
  EXPECT_EQ(reads.back().second, 4u * 4096);
}

TEST(Ext4BlockCache, OneKilobyteBlocksFetchThirtyTwoPerCall) {
  const Ext4BlockCache cache = ext4_block_cache_new(1024, 0, 1000);
  EXPECT_EQ(cache.max_blocks_per_read, 32u);
  EXPECT_EQ(cache.entries.size(), 256u);
  EXPECT_EQ(cache.read_buffer.size(), 32u * 1024);
  const Ext4BlockCache large = ext4_block_cache_new(65536, 6, 1000);
  EXPECT_EQ(large.max_blocks_per_read, 1u);
  EXPECT_EQ(large.entries.size(), 8u);
}

TEST(Ext4BlockCache, AFailedMissLeavesTheCacheAsItWas) {
  std::vector<std::uint8_t> disk(64 * 1024);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>(i / 1024);
  bool broken = false;
  int calls = 0;
  Ext4BlockReader reader = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    ++calls;
    if (broken) return fail(ErrorKind::Other, "seek outside partition bounds");
    std::memcpy(out.data(), disk.data() + offset, out.size());
    return {};
  };
  Ext4BlockCache cache = ext4_block_cache_new(1024, 0, 64);
  std::uint8_t byte = 0;
  ASSERT_TRUE(ext4_block_cache_read(cache, reader, 3, 10, std::span(&byte, 1)));
  EXPECT_EQ(byte, 3);
  EXPECT_EQ(calls, 1);
  broken = true;
  auto failed = ext4_block_cache_read(cache, reader, 40, 0, std::span(&byte, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io error: seek outside partition bounds");
  // Blocks 3 to 34 are still cached and served without a read.
  for (std::uint64_t b : {3u, 20u, 34u}) {
    ASSERT_TRUE(ext4_block_cache_read(cache, reader, b, 0, std::span(&byte, 1)));
    EXPECT_EQ(byte, b);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.entries.size(), 256u);
}

}  // namespace
}  // namespace morva::test::ext4
