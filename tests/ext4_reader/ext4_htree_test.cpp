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

// The names of one leaf block, parsed from the image.
std::vector<std::string> leaf_names(const fs::path& image, std::uint64_t block) {
  const auto b = read_at(image, block * 4096, 4096);
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 8 <= b.size();) {
    const std::uint32_t inode = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
    const std::uint16_t length = static_cast<std::uint16_t>(b[at + 4] | b[at + 5] << 8);
    if (length < 8) break;
    if (inode != 0) names.emplace_back(reinterpret_cast<const char*>(b.data() + at + 8), b[at + 6]);
    at += length;
  }
  return names;
}

TEST(Ext4Htree, SearchContinuesIntoTheNextLeafOfAnEqualHashRun) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "c");
  for (int i = 0; i < 1000; ++i) put(tree / "c" / numbered("continued-", i), "");
  const fs::path image = dir.path() / "continue.img";
  ASSERT_TRUE(make_image(image, tree, {.mkfs_args = {"-O", "^metadata_csum"}, .size = 64ull << 20}));

  auto pristine = load(image);
  ASSERT_TRUE(pristine);
  const auto seed = (*pristine)->sb.hash_seed;
  const bool unsigned_chars = (*pristine)->sb.unsigned_hash();
  const auto hash_of = [&](const std::string& n) {
    return ext4_dx_hash(Ext4HashAlgorithm::HalfMd4, unsigned_chars, seed,
                        std::span(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
  };

  const std::uint64_t root = debugfs_bmap(image, "/c", 0);
  ASSERT_EQ(get_le(image, root * 4096 + 30, 1), 0u) << "one index level expected";
  ASSERT_GE(get_le(image, root * 4096 + 34, 2), 3u);
  const std::uint32_t second_logical = get_le(image, root * 4096 + 44, 4);
  const auto names = leaf_names(image, debugfs_bmap(image, "/c", second_logical));
  ASSERT_FALSE(names.empty());
  std::string first = names.front();
  for (const auto& n : names)
    if (hash_of(n) < hash_of(first)) first = n;

  // The second index entry now says: the leaf before holds hashes up to this
  // one's, and this leaf continues that run.
  put_le(image, root * 4096 + 40, hash_of(first) | 1, 4);
  auto reader = load(image);
  ASSERT_TRUE(reader);
  auto found = resolve(*reader, "/c/" + first);
  ASSERT_TRUE(found) << first << ": " << found.error().message();
  EXPECT_EQ(found->number, debugfs_ls(image, "/c").at(first).inode);

  // Without the continuation bit the same patch leaves the name unreachable.
  put_le(image, root * 4096 + 40, hash_of(first) + 2, 4);
  auto plain = load(image);
  ASSERT_TRUE(plain);
  auto missed = resolve(*plain, "/c/" + first);
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().message(), "file not found");
}

}  // namespace
}  // namespace morva::test::ext4
