// labels: unit
// The hashed index beyond the common case: a filesystem flagged for unsigned
// name hashing (every non-ASCII name still resolves), and a run of equal hashes
// split over two leaves (the search goes on into the next leaf).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext4_reader/dx_hash.hpp"
#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/ext4_image.hpp"

namespace morva::test::ext4 {
namespace {

std::string high_name(int i) {
  std::string name = numbered("n\xc3\xa9\xff-", i);
  name += static_cast<char>(0x80 + i % 0x7f);
  return name;
}

TEST(Ext4Htree, UnsignedHashFlagIsHonoured) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "u");
  for (int i = 0; i < 2000; ++i) put(tree / "u" / high_name(i), "");
  const fs::path image = dir.path() / "unsigned.img";
  make_sparse_file(image, 64ull << 20);
  ASSERT_TRUE(tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", tree.string(), image.string()}));
  ASSERT_TRUE(debugfs_w(image, "ssv flags 2"));
  ASSERT_TRUE(e2fsck_index(image));
  ASSERT_TRUE(tool({"e2fsck", "-fn", image.string()}));

  auto reader = load(image);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE((*reader)->sb.unsigned_hash());
  auto u = resolve(*reader, "/u");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->flags & kInodeFlagHashedIndex);
  const auto listed = debugfs_ls(image, "/u");
  ASSERT_EQ(listed.size(), 2002u);
  int moved = 0;  // names the signed hash would send to another index entry
  for (int i = 0; i < 2000; ++i) {
    const std::string name = high_name(i);
    auto found = resolve(*reader, "/u/" + name);
    ASSERT_TRUE(found) << i << ": " << found.error().message();
    EXPECT_EQ(found->number, listed.at(name).inode) << i;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (ext4_dx_hash(Ext4HashAlgorithm::HalfMd4, true, (*reader)->sb.hash_seed, bytes) !=
        ext4_dx_hash(Ext4HashAlgorithm::HalfMd4, false, (*reader)->sb.hash_seed, bytes))
      ++moved;
  }
  EXPECT_GT(moved, 1000);
}

TEST(Ext4Htree, SearchContinuesIntoTheNextLeafOfAnEqualHashRun) {
  TempDir dir;
  const ContinuedRun run = continued_run_image(dir.path());
  ASSERT_FALSE(run.name.empty());
  auto reader = load(run.image);
  ASSERT_TRUE(reader);
  auto found = resolve(*reader, "/c/" + run.name);
  ASSERT_TRUE(found) << run.name << ": " << found.error().message();
  EXPECT_EQ(found->number, debugfs_ls(run.image, "/c").at(run.name).inode);

  // Without the continuation bit the same patch leaves the name unreachable.
  put_le(run.image, run.index_entry, run.hash + 2, 4);
  auto plain = load(run.image);
  ASSERT_TRUE(plain);
  auto missed = resolve(*plain, "/c/" + run.name);
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().message(), "file not found");
}

}  // namespace
}  // namespace morva::test::ext4
