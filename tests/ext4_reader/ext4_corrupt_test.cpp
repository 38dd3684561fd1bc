// labels: unit
// Real images patched in one place each: every check of loading, inodes,
// extent trees and directories refuses with its exact text, the feature policy
// names the features, and the walks that could spin over cached blocks are
// refused.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/ext4_image.hpp"

namespace morva::test::ext4 {
namespace {

// The whitespace-separated words of a text.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Where an inode record lies in the image, from debugfs imap
// ("located at block 277, offset 0x0300").
std::uint64_t inode_offset(const fs::path& image, std::uint32_t inode, std::uint32_t block_size) {
  auto out = debugfs(image, "imap <" + std::to_string(inode) + ">");
  const std::size_t at = out ? out->find("located at block ") : std::string::npos;
  if (at == std::string::npos) {
    // ASSERT macros cannot be used in a function that returns a value, so this only marks the test
    // as failed. The caller goes on with offset 0.
    ADD_FAILURE() << "imap " << inode;
    return 0;
  }
  // The 17 skips the searched text itself. The words left are "277,", "offset" and "0x0300":
  // stoull stops at the comma, and base 16 accepts the 0x prefix. With 4096-byte blocks that gives
  // 277 * 4096 + 768 = 1135360. Output that is too short makes at() throw, which fails the test.
  const auto w = words(out->substr(at + 17));
  return std::stoull(w.at(0)) * block_size + std::stoull(w.at(2), nullptr, 16);
}

// The block of the first extent-tree node below the root of `path`, from the
// first " 0/ 1" line of debugfs ex: level, entries, logical range, physical.
std::uint64_t first_child_node(const fs::path& image, const std::string& path) {
  auto out = debugfs(image, "ex " + path);
  std::istringstream lines(out.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto w = words(line);
    // A line such as "0/ 1 1/ 1 0 - 100 33280" splits so that w[0] and w[1] are the level and the
    // tree's depth, w[4] to w[6] the logical range and w[7] the physical block. A file whose
    // extents all fit in the inode has depth 0, matches no line and ends in the failure below.
    if (w.size() >= 8 && w[0] == "0/" && w[1] == "1" && w[5] == "-") return std::stoull(w[7]);
  }
  ADD_FAILURE() << "ex " << path << "\n" << out.value_or("");
  return 0;
}

// One source tree, written once, from which each image gets its own copy. `dir` has to stay
// declared before `tree`, because members are initialized in that order and `tree` takes its path
// from `dir`.
struct Images {
  TempDir dir;
  fs::path tree;
  Images() : tree(dir.path() / "tree") { write_tree(tree, TreeOptions{.htrees = false, .special = false}); }
  // A fresh image of the tree; `small_htree` adds one indexed folder.
  fs::path make(const std::string& name, ImageOptions o, bool small_htree = false) {
    // The copy is named after the image. A second call with the same name would reuse the folder
    // as it is, so `small_htree` counts only the first time a name is used.
    const fs::path t = dir.path() / (name + ".tree");
    if (!fs::exists(t)) {
      fs::copy(tree, t, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      // Copying does not promise to keep modification times, so the old date is set again on the
      // copy. FeaturePolicyOfRealImages compares it with k1960.
      set_mtime(t / "old1960", k1960);
      if (small_htree) {
        fs::create_directories(t / "h");
        // An entry takes an 8-byte head plus its name, rounded up to 4 bytes, so at least 16 bytes
        // here. 300 of them need at least 4800 bytes and cannot fit in one 4096-byte block.
        // DirectoryChecks depends on that, as it patches logical blocks 0 and 1 of /h.
        for (int i = 0; i < 300; ++i) put(t / "h" / numbered("name-", i), "");
      }
    }
    const fs::path image = dir.path() / (name + ".img");
    // Replaces whatever size the caller put in the options: images made here are 64 MiB.
    o.size = 64ull << 20;
    EXPECT_TRUE(make_image(image, t, o));
    return image;
  }
};

// Gives success a text of its own, so one string comparison covers both a load that works and the
// exact message of one that does not.
std::string load_error(const fs::path& image, bool replay = true) {
  auto r = load(image, replay);
  return r ? std::string("loaded") : r.error().message();
}

// The superblock starts at byte 1024 of the image, so patches are written as 1024 plus the field's
// offset. Cases that do not re-seal are either refused before the checksum is compared or are
// about a checksum themselves.
TEST(Ext4Corrupt, SuperblockChecksInOrder) {
  Images images;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> patch;
    const char* text;
  };
  const Case cases[] = {
      {"log 22 and bad magic",
       [](const fs::path& i) {
         // Two faults at once: the expected text names the block size, which pins that check ahead
         // of the magic number.
         put_le(i, 1024 + 24, 22, 4);
         put_le(i, 1024 + 56, 0x1234, 2);
       },
       "corrupt filesystem: invalid block size"},
      {"log 7", [](const fs::path& i) { put_le(i, 1024 + 24, 7, 4); }, "corrupt filesystem: invalid block size"},
      {"bad magic", [](const fs::path& i) { put_le(i, 1024 + 56, 0xEF54, 2); },
       "corrupt filesystem: invalid superblock magic"},
      {"superblock crc", [](const fs::path& i) { put_le(i, 1024 + 120, 0x41, 1); },
       "corrupt filesystem: invalid superblock checksum"},
      {"blocks per group 0",
       [](const fs::path& i) {
         put_le(i, 1024 + 32, 0, 4);
         // The changed field is covered by the superblock checksum. Without a new seal the load
         // would stop at "invalid superblock checksum", as in the case above, and never reach the
         // check under test.
         reseal_superblock(i);
       },
       "corrupt filesystem: blocks per group is zero"},
      {"inodes per group 0",
       [](const fs::path& i) {
         put_le(i, 1024 + 40, 0, 4);
         reseal_superblock(i);
       },
       "corrupt filesystem: inodes per block group is zero"},
      {"descriptor size 48",
       [](const fs::path& i) {
         // 48 lies between the two usual descriptor sizes, 32 and 64 bytes.
         put_le(i, 1024 + 254, 48, 2);
         reseal_superblock(i);
       },
       "corrupt filesystem: invalid block group descriptor size"},
      {"first data block past the end",
       [](const fs::path& i) {
         // 0xFFFFFFF0 is the 4294967280 of the message, far past the 16384 blocks of a 64 MiB
         // image with 4 KiB blocks.
         put_le(i, 1024 + 20, 0xFFFFFFF0u, 4);
         reseal_superblock(i);
       },
       "corrupt filesystem: invalid first data block: 4294967280"},
      {"inode size over block size",
       [](const fs::path& i) {
         // 8192 is a power of two, so what is wrong with it is only that it is twice the 4096-byte
         // block.
         put_le(i, 1024 + 88, 8192, 2);
         reseal_superblock(i);
       },
       "corrupt filesystem: inode size is invalid"},
      {"recovery without journal inode",
       [](const fs::path& i) {
         // Both patches are needed: the flag 0x4 says that the journal has to be replayed, and the
         // journal inode number 0 then names no inode. The OR keeps the feature bits that mkfs
         // set.
         put_le(i, 1024 + 96, get_le(i, 1024 + 96, 4) | 0x4, 4);
         put_le(i, 1024 + 224, 0, 4);
         reseal_superblock(i);
       },
       "corrupt filesystem: invalid journal inode"},
      {"descriptor crc", [](const fs::path& i) { put_le(i, 4096 + 12, get_le(i, 4096 + 12, 2) ^ 1, 2); },
       "corrupt filesystem: invalid checksum for block group descriptor 0"},
      {"unknown feature",
       [](const fs::path& i) {
         // This bit has no name in the reader's list, so the message shows it as a hexadecimal
         // number. The features the image already had are accepted and do not appear.
         put_le(i, 1024 + 96, get_le(i, 1024 + 96, 4) | 0x20000, 4);
         reseal_superblock(i);
       },
       "incompatible filesystem: unsupported features: IncompatibleFeatures(0x20000)"},
      {"refused features",
       [](const fs::path& i) {
         // The message lists names from the lowest bit up, so 0x4000 (LARGE_DIRECTORIES) comes
         // before 0x8000 (DATA_IN_INODE), whatever the order here.
         put_le(i, 1024 + 96, get_le(i, 1024 + 96, 4) | 0x8000 | 0x4000, 4);
         reseal_superblock(i);
       },
       "incompatible filesystem: unsupported features: IncompatibleFeatures(LARGE_DIRECTORIES | DATA_IN_INODE)"},
      {"no file type",
       [](const fs::path& i) {
         put_le(i, 1024 + 96, get_le(i, 1024 + 96, 4) & ~0x2u, 4);
         reseal_superblock(i);
       },
       "incompatible filesystem: missing required features: IncompatibleFeatures(FILE_TYPE_IN_DIR_ENTRY)"},
  };
  const fs::path pristine = images.make("sb", {});
  // Shows that the unpatched image loads, so each refusal below comes from its patch.
  ASSERT_EQ(load_error(pristine), "loaded");
  for (const Case& c : cases) {
    const fs::path image = images.dir.path() / "patched.img";
    // Each case starts again from the pristine image, so patches do not add up. From the second
    // case on the target already exists, hence overwrite_existing.
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    c.patch(image);
    EXPECT_EQ(load_error(image), c.text) << c.name;
  }
}

TEST(Ext4Corrupt, FeaturePolicyOfRealImages) {
  Images images;
  // Here mkfs itself sets or leaves out the feature, so the policy is also checked on images whose
  // superblock was not edited afterwards.
  EXPECT_EQ(load_error(images.make("inline", {.mkfs_args = {"-O", "inline_data"}})),
            "incompatible filesystem: unsupported features: IncompatibleFeatures(DATA_IN_INODE)");
  EXPECT_EQ(load_error(images.make("nofiletype", {.mkfs_args = {"-O", "^filetype"}})),
            "incompatible filesystem: missing required features: IncompatibleFeatures(FILE_TYPE_IN_DIR_ENTRY)");
  EXPECT_EQ(ext4_incompat_features_text(0), "IncompatibleFeatures(0x0)");
  // Named bits come first and the unnamed rest follows as one hexadecimal number. With no bits
  // set, the text is 0x0 rather than empty.
  EXPECT_EQ(ext4_incompat_features_text(0x2 | 0x80 | 0x100000), "IncompatibleFeatures(FILE_TYPE_IN_DIR_ENTRY | IS_64BIT | 0x100000)");

  // 128-byte inodes without metadata checksums: whole seconds and no creation time.
  const fs::path small = images.make("i128", {.block_size = 1024, .mkfs_args = {"-I", "128", "-O", "^metadata_csum"}});
  auto reader = load(small);
  ASSERT_TRUE(reader) << reader.error().message();
  auto one = resolve(*reader, "/one");
  ASSERT_TRUE(one) << one.error().message();
  // The extra word of the modification time lies at byte 136 of an inode record and the creation
  // time at byte 144, both past the end of a 128-byte record.
  EXPECT_FALSE(one->crtime.has_value());
  EXPECT_EQ(one->mtime.nanoseconds, 0u);
  auto old = resolve(*reader, "/old1960");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->mtime.seconds, k1960);
  auto content = read_path(*reader, "/big");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, read_file(images.tree / "big"));

  // 128-byte inodes with metadata checksums are a known limit.
  const fs::path small_csum = images.make("i128csum", {.block_size = 1024, .mkfs_args = {"-I", "128"}});
  auto csum_reader = load(small_csum);
  // Loading succeeds; the limit shows only when an inode is read, here the root folder, inode 2.
  ASSERT_TRUE(csum_reader) << csum_reader.error().message();
  auto root = ext4_reader_inode_read(*csum_reader, 2);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "corrupt filesystem: inode 2 is truncated: size=128");
}

TEST(Ext4Corrupt, BlockMappedFilesLoadAndRead) {
  Images images;
  const fs::path t = images.dir.path() / "ext3.tree";
  fs::create_directories(t);
  // An inode has 12 direct pointers, and a 1 KiB pointer block holds 256 more. Direct and single
  // indirect pointers reach 12 + 256 = 268 blocks, so 13 KiB needs the single level and 300 KiB
  // the double one. The double level adds 256 * 256 and ends at block 65804; the data at 70 MiB is
  // block 71680, which needs the triple level.
  put(t / "twelve", random_bytes(13 * 1024, 1));      // single indirect
  put(t / "double", random_bytes(300 * 1024, 2));     // double indirect
  put_sparse(t / "triple", 80ull << 20, {70ull << 20, 10 << 10}, random_bytes(3000, 3));  // triple, with holes
  for (bool extents_flag : {false, true}) {
    const fs::path image = images.dir.path() / (extents_flag ? "ext3e.img" : "ext3.img");
    ASSERT_TRUE(make_image(image, t, {.block_size = 1024, .mkfs_args = {"-O", "^extents,^64bit"}, .size = 128ull << 20}));
    // tune2fs sets the feature in the superblock and leaves existing files block-mapped. The
    // second round therefore proves that the reader picks the mapping by the inode's own flag, not
    // by the filesystem's features.
    if (extents_flag) {
      ASSERT_TRUE(tool({"tune2fs", "-O", "extents", image.string()}));
    }
    auto reader = load(image);
    ASSERT_TRUE(reader) << reader.error().message();
    for (const char* name : {"twelve", "double", "triple"}) {
      auto inode = resolve(*reader, std::string("/") + name);
      ASSERT_TRUE(inode) << name;
      EXPECT_FALSE(inode->flags & kInodeFlagExtents) << name;
      auto content = read_whole(*reader, *inode);
      ASSERT_TRUE(content) << name << ": " << content.error().message();
      // Compared as a bool, so a mismatch prints the name and not up to 80 MiB of content.
      EXPECT_TRUE(*content == read_file(t / name)) << name;
    }
  }
}

TEST(Ext4Corrupt, ABlockMappedFolderThatRepeatsABlockIsRefused) {
  Images images;
  const fs::path t = images.dir.path() / "map.tree";
  fs::create_directories(t / "d");
  for (int i = 0; i < 200; ++i) put(t / "d" / numbered("block-mapped-", i), "");
  const fs::path image = images.dir.path() / "map.img";
  ASSERT_TRUE(make_image(image, t, {.block_size = 1024, .mkfs_args = {"-O", "^extents,^64bit,^dir_index,^metadata_csum"},
                                    .size = 16ull << 20}));
  auto reader = load(image);
  ASSERT_TRUE(reader);
  auto d = resolve(*reader, "/d");
  ASSERT_TRUE(d);
  // The folder must be neither extent-mapped nor indexed for the patch below to mean anything: it
  // writes plain block pointers into the inode. With metadata_csum off, the inode needs no new
  // checksum afterwards.
  ASSERT_FALSE(d->flags & (kInodeFlagExtents | kInodeFlagHashedIndex));
  ASSERT_GE(d->blocks, 4u);
  // The folder lists without error before the patch, so the refusal further down is due to the
  // repeated block.
  ASSERT_TRUE(list_dir(*reader, "/d"));

  // Every block pointer names the first block (unused entries past the first
  // pass would be served from the cache without a read, forever).
  const std::uint64_t at = inode_offset(image, d->number, 1024) + 40;
  // Pointers are 4 bytes each from byte 40 of the inode, so pointer 3 is at byte 52. The loop
  // starts at 1 because pointer 0 is the one being copied, and stops before 12 because that slot
  // names the indirect block, not a data block.
  for (std::uint32_t i = 1; i < d->blocks && i < 12; ++i) put_le(image, at + 4 * i, get_le(image, at, 4), 4);
  // A new reader is needed, as the first one may still serve the old blocks from its cache.
  auto patched = load(image);
  ASSERT_TRUE(patched);
  const std::string text = "corrupt filesystem: invalid directory entry in inode " + std::to_string(d->number);
  auto listed = list_dir(*patched, "/d");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), text);
  // A name that does not exist forces the lookup through every block, so it meets the repetition
  // too. An existing name could be found in the first block.
  auto missing = resolve(*patched, "/d/not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), text);
}

// Two images with the same content: csum_ has metadata checksums, plain_ has none. On plain_ a
// structural patch reaches the check it is meant for as it stands; on csum_ it has to be
// re-sealed, unless the checksum is the point or an earlier check refuses it. gtest builds the
// fixture anew for each test, so each test makes both images.
class Ext4InodeAndExtents : public ::testing::Test {
 protected:
  void SetUp() override {
    csum_ = images_.make("csum", {}, true);
    plain_ = images_.make("plain", {.mkfs_args = {"-O", "^metadata_csum"}}, true);
  }

  // Copies `pristine`, applies the patch and returns the error of `action` on it.
  std::string after(const fs::path& pristine, const std::function<void(const fs::path&)>& patch,
                    const std::function<Status(const Ext4Reader&)>& action) {
    const fs::path image = images_.dir.path() / "patched.img";
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    patch(image);
    auto reader = load(image);
    // The prefix keeps a failed load apart from a failed action, so a case cannot pass because
    // loading happened to give the expected text.
    if (!reader) return "load: " + reader.error().message();
    auto done = action(*reader);
    return done ? "ok" : done.error().message();
  }

  static Status read_file_at(const Ext4Reader& r, const std::string& path) {
    auto content = read_path(r, path);
    if (!content) return std::unexpected(content.error());
    return {};
  }
  static Status list_at(const Ext4Reader& r, const std::string& path) {
    auto l = list_dir(r, path);
    if (!l) return std::unexpected(l.error());
    return {};
  }

  Images images_;
  fs::path csum_;
  fs::path plain_;
};

TEST_F(Ext4InodeAndExtents, InodeChecks) {
  // The number is looked up on csum_ and used for plain_ as well; only the record's offset is
  // looked up again for each image.
  const std::uint32_t one = debugfs_inode_number(csum_, "/one");
  const std::uint64_t at = inode_offset(csum_, one, 4096);
  const auto read_one = [one](const Ext4Reader& r) -> Status {
    MORVA_CHECK(ext4_reader_inode_read(r, one));
    return {};
  };
  // Byte 2 is part of the owner's id. Any value there is valid, so nothing but the checksum can
  // object.
  EXPECT_EQ(after(csum_, [&](const fs::path& i) { put_le(i, at + 2, 0x77, 1); }, read_one),
            "corrupt filesystem: invalid checksum for inode " + std::to_string(one));
  // The upper 30 bits of the extra word are nanoseconds and the lower 2 extend the epoch.
  // 0xEE6B2800 >> 2 is 1000000000, one more than allowed, while 0xEE6B27FF below is 999999999 with
  // both epoch bits set. The patch is not re-sealed, yet the text names the timestamp, so that
  // check comes before the checksum.
  EXPECT_EQ(after(csum_, [&](const fs::path& i) { put_le(i, at + 136, 0xEE6B2800u, 4); }, read_one),
            "corrupt filesystem: inode " + std::to_string(one) + " has invalid timestamp");
  EXPECT_EQ(after(plain_, [&](const fs::path& i) { put_le(i, inode_offset(plain_, one, 4096), 0x0000, 2); }, read_one),
            "corrupt filesystem: inode " + std::to_string(one) + " has invalid file type: mode=0x0000");
  // The largest valid extra word (999999999 ns and epoch bits) is accepted.
  EXPECT_EQ(after(plain_, [&](const fs::path& i) { put_le(i, inode_offset(plain_, one, 4096) + 136, 0xEE6B27FFu, 4); },
                  read_one),
            "ok");

  auto reader = load(csum_);
  ASSERT_TRUE(reader);
  auto zero = ext4_reader_inode_read(*reader, 0);
  ASSERT_FALSE(zero);
  const auto& sb = (*reader)->sb;
  // Inodes count from 1, so the group is (inode - 1) / inodes_per_group. For inode 0 the 32-bit
  // subtraction wraps to 0xFFFFFFFF, and the message shows the huge group that results.
  EXPECT_EQ(zero.error().message(), "corrupt filesystem: inode 0 has an invalid block group index: block_group=" +
                                        std::to_string(0xFFFFFFFFu / sb.inodes_per_group) +
                                        ", num_block_groups=" + std::to_string(sb.group_count));
  // Reads inside one block only, and never below byte 1024 of block 0.
  struct ReadCase {
    std::uint64_t block;
    std::uint32_t offset;
    std::size_t length;
    bool ok;
  };
  // In block 5, 4000 + 100 runs 4 bytes past the 4096-byte block, while 3996 + 100 ends exactly on
  // its edge. Blocks count from 0, so blocks_count is the first one outside. The last row shows
  // that an offset of 4096 is refused even when nothing is to be read.
  const ReadCase reads[] = {
      {5, 4000, 100, false}, {5, 3996, 100, true},  {0, 0, 4, false},
      {0, 1024, 4, true},    {sb.blocks_count, 0, 4, false}, {sb.blocks_count - 1, 0, 4096, true},
      {5, 4096, 0, false},
  };
  std::vector<std::uint8_t> buf(4096);
  for (const ReadCase& c : reads) {
    auto got = ext4_read_from_block(**reader, c.block, c.offset, std::span(buf).first(c.length));
    EXPECT_EQ(got.has_value(), c.ok) << c.block << " " << c.offset << " " << c.length;
  }
  auto bad = ext4_read_from_block(**reader, 5, 4000, std::span(buf).first(100));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "corrupt filesystem: invalid read of length 100 from block 5 (originally 5) at offset 4000");
}

TEST_F(Ext4InodeAndExtents, ExtentTreeChecks) {
  const std::uint32_t sparse = debugfs_inode_number(csum_, "/sparse");
  const std::uint64_t leaf = first_child_node(csum_, "/sparse");
  const std::uint64_t plain_leaf = first_child_node(plain_, "/sparse");
  ASSERT_NE(leaf, 0u);
  auto reader = load(csum_);
  ASSERT_TRUE(reader);
  auto inode = resolve(*reader, "/sparse");
  ASSERT_TRUE(inode);
  // The seed for the checksums of this inode's extent nodes. It is taken from the unpatched csum_
  // image and stays valid because the re-sealed patches change the leaf and not the inode. It does
  // not belong to plain_, whose cases never re-seal.
  const std::uint32_t base = inode->checksum_base;
  // Re-seals the leaf's checksum tail after a structural patch.
  const auto reseal = [&](const fs::path& i) {
    const std::uint64_t at = leaf * 4096;
    // The checksum follows the room for all entries, used or not. A full 4096-byte node has room
    // for 340, so it covers 12 + 12 * 340 = 4092 bytes and sits in the last 4. Patches that raise
    // this field cannot be re-sealed: with 400 the checksum would land at byte 4812, beyond the
    // block.
    const std::uint32_t max = get_le(i, at + 4, 2);
    auto node = read_at(i, at, 12 + 12 * max);
    put_le(i, at + 12 + 12 * max, crc32c(base, node), 4);
  };
  const std::string n = std::to_string(sparse);
  const auto read_sparse = [](const Ext4Reader& r) { return read_file_at(r, "/sparse"); };
  struct Case {
    const char* name;
    const fs::path* image;
    std::function<void(const fs::path&)> patch;
    std::string text;
  };
  const std::uint64_t at = leaf * 4096;
  const std::uint64_t plain_at = plain_leaf * 4096;
  // The tree's root lies inside the inode, from byte 40: a 12-byte header and room for four
  // 12-byte entries.
  const std::uint64_t root = inode_offset(plain_, debugfs_inode_number(plain_, "/sparse"), 4096) + 40;
  // In a node header, byte 0 holds the magic, 2 the entries in use, 4 the room and 6 the depth;
  // the first extent starts at 12, with its length at 16 and its physical block at 20. The root of
  // /sparse has depth 1, so its child must have depth 0 and even 1 is refused.
  const Case cases[] = {
      {"bad magic", &csum_, [&](const fs::path& i) { put_le(i, at, 0xF30B, 2); reseal(i); },
       "corrupt filesystem: extent in inode " + n + " has invalid magic"},
      {"depth 6", &csum_, [&](const fs::path& i) { put_le(i, at + 6, 6, 2); reseal(i); },
       "corrupt filesystem: extent in inode " + n + " has an invalid depth"},
      {"depth not stepping down", &csum_, [&](const fs::path& i) { put_le(i, at + 6, 1, 2); reseal(i); },
       "corrupt filesystem: extent in inode " + n + " has an invalid depth"},
      {"oversize node", &csum_, [&](const fs::path& i) { put_le(i, at + 4, 400, 2); },
       "corrupt filesystem: extent in inode " + n + " has a node with an invalid size"},
      {"tail crc", &csum_, [&](const fs::path& i) { put_le(i, at + 12 + 8, get_le(i, at + 20, 4) ^ 0x100, 4); },
       "corrupt filesystem: extent in inode " + n + " has an invalid checksum"},
      {"zero length", &csum_, [&](const fs::path& i) { put_le(i, at + 12 + 4, 0, 2); reseal(i); },
       "corrupt filesystem: extent data in inode " + n + " is invalid"},
      {"child without entries", &csum_, [&](const fs::path& i) { put_le(i, at + 2, 0, 2); reseal(i); },
       "corrupt filesystem: extent data in inode " + n + " is invalid"},
      {"more entries than room", &csum_, [&](const fs::path& i) { put_le(i, at + 2, get_le(i, at + 4, 2) + 1, 2); reseal(i); },
       "corrupt filesystem: extent data in inode " + n + " is invalid"},
      {"node met twice", &plain_,
       [&](const fs::path& i) {
         // A second root index entry naming the same child.
         put_le(i, root + 2, 2, 2);
         // An index entry is the first logical block (4 bytes) followed by the child's block
         // number (4 low bytes, 2 high). The new entry gets a logical start of its own, and bytes
         // 4 to 9 of the first, so both lead to the same leaf.
         auto first = read_at(i, root + 12, 12);
         put_le(i, root + 24, 0x100000, 4);
         write_at(i, root + 28, std::span(first).subspan(4, 6));
       },
       "corrupt filesystem: extent data in inode " + std::to_string(debugfs_inode_number(plain_, "/sparse")) +
           " is invalid"},
      {"root deeper than 5", &plain_, [&](const fs::path& i) { put_le(i, root + 6, 6, 2); },
       "corrupt filesystem: extent in inode " + std::to_string(debugfs_inode_number(plain_, "/sparse")) +
           " has an invalid depth"},
      {"plain leaf zero length", &plain_, [&](const fs::path& i) { put_le(i, plain_at + 16, 0, 2); },
       "corrupt filesystem: extent data in inode " + std::to_string(debugfs_inode_number(plain_, "/sparse")) +
           " is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(after(*c.image, c.patch, read_sparse), c.text) << c.name;
}

TEST_F(Ext4InodeAndExtents, DirectoryChecks) {
  const std::uint32_t h = debugfs_inode_number(plain_, "/h");
  const std::uint64_t h_inode = inode_offset(plain_, h, 4096);
  const std::uint64_t h_block0 = debugfs_bmap(plain_, "/h", 0);
  // One of the 300 names in the folder, so on an unpatched image this lookup has something to find
  // and must go through the index in block 0.
  const std::string name = "/h/" + numbered("name-", 7);
  const auto lookup = [&](const Ext4Reader& r) -> Status {
    MORVA_CHECK(resolve(r, name));
    return {};
  };
  const auto list_h = [](const Ext4Reader& r) { return list_at(r, "/h"); };
  // The directory's extents made to name its first block twice.
  const auto repeat_block = [&](const fs::path& i) {
    const std::uint64_t e = h_inode + 40 + 12;
    // Depth 0 means the inode holds the extents themselves, which the offsets below rely on.
    ASSERT_EQ(get_le(i, h_inode + 40 + 6, 2), 0u);
    // A single extent is split in two first: one of 3 blocks becomes one of 1 block and a second
    // that starts at logical block 1 with the other 2. If there are already two or more, only the
    // second one's physical start changes.
    if (get_le(i, h_inode + 40 + 2, 2) == 1) {
      const std::uint32_t length = get_le(i, e + 4, 2);
      ASSERT_GE(length, 2u);
      put_le(i, h_inode + 40 + 2, 2, 2);
      put_le(i, e + 4, 1, 2);
      put_le(i, e + 12, 1, 4);
      put_le(i, e + 16, length - 1, 2);
    }
    // Copies the physical start, 16 high bits and then 32 low bits, from the first extent to the
    // second, which lies 12 bytes further on.
    put_le(i, e + 18, get_le(i, e + 6, 2), 2);
    put_le(i, e + 20, get_le(i, e + 8, 4), 4);
  };
  EXPECT_EQ(after(plain_, repeat_block, list_h), "corrupt filesystem: invalid directory entry in inode " + std::to_string(h));
  // Block 0 of an indexed folder starts with the entries "." and ".." of 12 bytes each and 4
  // reserved bytes, so the hash algorithm is at byte 28. The index entries follow from byte 32,
  // with their count at byte 34.
  EXPECT_EQ(after(plain_, [&](const fs::path& i) { put_le(i, h_block0 * 4096 + 28, 0, 1); }, lookup),
            "incompatible filesystem: unsupported directory hash algorithm: 0");
  // From byte 32 on, 4096 - 32 = 4064 bytes are left. At 8 bytes an entry that is room for 508, so
  // 600 would run past the block.
  EXPECT_EQ(after(plain_, [&](const fs::path& i) { put_le(i, h_block0 * 4096 + 34, 600, 2); }, lookup),
            "corrupt filesystem: htree internal node in inode " + std::to_string(h) +
                " has too large many entries: num_bytes=4064, count=600");
  EXPECT_EQ(after(csum_, [&](const fs::path& i) {
              const std::uint64_t b = debugfs_bmap(csum_, "/h", 1);
              // Byte 8 is the first letter of the first name in the block. Flipping 0x20 only
              // changes its case, so the entry stays well formed and the checksum alone can catch
              // it.
              put_le(i, b * 4096 + 8, get_le(i, b * 4096 + 8, 1) ^ 0x20, 1);
            }, list_h),
            "corrupt filesystem: directory block in inode " + std::to_string(debugfs_inode_number(csum_, "/h")) +
                " has an invalid checksum");
  EXPECT_EQ(after(plain_, [&](const fs::path& i) {
              const std::uint64_t b = debugfs_bmap(plain_, "/h", 1);
              // Bytes 4 and 5 are the record length. 4 is less than the 8-byte head of an entry,
              // so a walk that trusted it would land inside the same entry.
              put_le(i, b * 4096 + 4, 4, 2);
            }, list_h),
            "corrupt filesystem: directory entry in inode " + std::to_string(h) + " record length is too small: 4");
  EXPECT_EQ(after(plain_, [&](const fs::path& i) {
              const std::uint64_t b = debugfs_bmap(plain_, "/h", 1);
              // Byte 7 is the file type, for which ext4 defines the values 0 to 7.
              put_le(i, b * 4096 + 7, 9, 1);
            }, list_h),
            "corrupt filesystem: directory entry in inode " + std::to_string(h) + " has invalid file type: 9");
  EXPECT_EQ(after(plain_, [&](const fs::path& i) {
              const std::uint64_t b = debugfs_bmap(plain_, "/h", 1);
              // Puts the separator into the second letter of the name, leaving lengths and type
              // valid, so the refusal comes from the check of the name itself.
              put_le(i, b * 4096 + 8 + 1, '/', 1);
            }, list_h),
            "corrupt filesystem: directory entry in inode " + std::to_string(h) +
                " has invalid name: directory entry name contains a path separator");
}

}  // namespace
}  // namespace morva::test::ext4
