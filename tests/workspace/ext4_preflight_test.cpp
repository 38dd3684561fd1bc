// labels: unit
// The volume check on synthetic superblocks at each boundary, and the path
// rules, as tables.
#include <gtest/gtest.h>

#include <vector>

#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

// The baseline every table row starts from: 7,680 blocks of 1024 << 2 = 4,096 bytes, in a single
// group since 7,680 is below 32,768. It has to pass the check unchanged; otherwise a row could be
// refused for something it never set.
Ext4Superblock clean_volume() {
  Ext4Superblock s;
  s.blocks_count = 7680;
  s.log_block_size = 2;  // 4 KiB
  s.first_data_block = 0;
  s.blocks_per_group = 32768;
  s.desc_size = 64;
  s.state = 1;
  s.incompat = 0x2C2;  // FILETYPE, EXTENTS, 64BIT, FLEX_BG
  s.ro_compat = 0x47B & ~0x8u;
  return s;
}

// Exactly the size of that volume, 31,457,280 bytes, so one byte less is already too small. A new
// block count or block size in clean_volume has to be carried over here.
constexpr std::uint64_t kDevice = 7680ull * 4096;

// Folds the result into one string so that a row compares success and failure alike. display()
// puts the error's kind in front of its text, so the rows pin both.
std::string verdict(const Ext4Superblock& s, bool recovery = false, std::uint64_t device = kDevice) {
  auto r = ext4_write_preflight_check(s, device, recovery);
  return r ? std::string("pass") : r.error().display();
}

// The expected texts also fix which refusal wins: with an unassigned bit set beside ENCRYPT, the
// encryption error is the one reported. Masks in the texts hold just the refused bits, so 0x100 |
// 0x200 reads 0x300 without the baseline's own features.
TEST(Ext4Preflight, EachStepAtItsBoundary) {
  struct Row {
    const char* name;
    void (*change)(Ext4Superblock&);
    // ~0ull where the device must not be the limit: the 262,145 blocks of 1 KiB behind the full
    // descriptor table would not fit in kDevice.
    std::uint64_t device;
    // True lets a set RECOVER bit and a pending orphan list pass; with false, either one is
    // refused as not clean.
    bool recovery;
    std::string expected;
  };
  // Shared by the rows whose size is too large or cannot be computed in 64 bits: 1024 << 53 is
  // 2^63, which overflows once multiplied by 7,680, and 1024 << 54 wraps to 0, which would fit on
  // any device if it were not caught.
  const std::string geometry =
      "UnsupportedFilesystem(\"invalid ext4 geometry: corrupt: superblock: blocks_count makes the filesystem larger "
      "than the device\")";
  // 16 MiB of 64-byte descriptors is 262,144 groups of one block each.
  const Row rows[] = {
      {"clean", [](Ext4Superblock&) {}, kDevice, false, "pass"},
      {"device one byte short", [](Ext4Superblock&) {}, kDevice - 1, false, geometry},
      {"log_block_size 53 overflows the product", [](Ext4Superblock& s) { s.log_block_size = 53; }, kDevice, false,
       geometry},
      {"log_block_size 54 wraps the block size", [](Ext4Superblock& s) { s.log_block_size = 54; }, ~0ull, false,
       geometry},
      {"log_block_size 255", [](Ext4Superblock& s) { s.log_block_size = 255; }, ~0ull, false, geometry},
      {"blocks_count times block size overflows", [](Ext4Superblock& s) { s.blocks_count = 1ull << 62; }, ~0ull,
       false, geometry},
      {"GDT of exactly 16 MiB", [](Ext4Superblock& s) { s.blocks_count = 0; s.log_block_size = 0; s.blocks_per_group = 1; s.first_data_block = 1; s.blocks_count = 262'144 + 1; },
       ~0ull, false, "pass"},
      {"GDT one descriptor more", [](Ext4Superblock& s) { s.log_block_size = 0; s.blocks_per_group = 1; s.first_data_block = 1; s.blocks_count = 262'145 + 1; },
       ~0ull, false,
       "UnsupportedFilesystem(\"ext4 group descriptor table exceeds the 16777216-byte preflight limit\")"},
      {"GDT size overflows", [](Ext4Superblock& s) { s.log_block_size = 0; s.blocks_per_group = 0; s.blocks_count = 1ull << 53; s.desc_size = 2048; },
       ~0ull, false, "UnsupportedFilesystem(\"ext4 group descriptor table size overflows\")"},
      {"ENCRYPT with an unassigned bit", [](Ext4Superblock& s) { s.incompat |= 0x10000 | 0x800; }, kDevice, false,
       "EncryptedFilesystem(\"ext4 fscrypt feature is enabled; encrypted paths are never opened\")"},
      {"orphan list alone", [](Ext4Superblock& s) { s.last_orphan = 12; }, kDevice, false,
       "FilesystemNotClean(\"filesystem state or journal requires recovery\")"},
      {"state not clean", [](Ext4Superblock& s) { s.state = 0; }, kDevice, false,
       "FilesystemNotClean(\"filesystem state or journal requires recovery\")"},
      {"RECOVER set", [](Ext4Superblock& s) { s.incompat |= 0x4; }, kDevice, false,
       "FilesystemNotClean(\"filesystem state or journal requires recovery\")"},
      {"RECOVER set, recovery allowed", [](Ext4Superblock& s) { s.incompat |= 0x4; s.last_orphan = 9; }, kDevice, true,
       "pass"},
      {"no extents", [](Ext4Superblock& s) { s.incompat &= ~0x40u; }, kDevice, false,
       "UnsupportedFilesystem(\"only clean ext4 volumes with extents are supported\")"},
      {"casefold", [](Ext4Superblock& s) { s.incompat |= 0x20000; }, kDevice, false,
       "UnsupportedFilesystem(\"filesystem has unsupported write-breaking incompat features 0x20000\")"},
      {"mmp", [](Ext4Superblock& s) { s.incompat |= 0x100; }, kDevice, false,
       "UnsupportedFilesystem(\"filesystem has unsupported write-breaking incompat features 0x100\")"},
      {"quota and bigalloc", [](Ext4Superblock& s) { s.ro_compat |= 0x100 | 0x200; }, kDevice, false,
       "UnsupportedFilesystem(\"filesystem has unmaintained read-only-compatible features 0x300\")"},
      {"COMPRESSION", [](Ext4Superblock& s) { s.incompat |= 0x1; }, kDevice, false,
       "UnsupportedFilesystem(\"unsupported filesystem features: unsupported INCOMPAT features: 0x1\")"},
      {"JOURNAL_DEV and a high bit", [](Ext4Superblock& s) { s.incompat |= 0x8 | 0x80000; }, kDevice, false,
       "UnsupportedFilesystem(\"unsupported filesystem features: unsupported INCOMPAT features: 0x80008\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh superblock for each row, since the changes would otherwise add up.
    Ext4Superblock s = clean_volume();
    row.change(s);
    EXPECT_EQ(verdict(s, row.recovery, row.device), row.expected);
  }
}

// Works on the bare 1,024-byte superblock, with little-endian fields at their on-disk offsets. The
// same bytes are parsed before and after the 64BIT bit is set, so the difference between the two
// results comes from that bit alone.
TEST(Ext4Preflight, SuperblockFieldsAsTheLibraryReadsThem) {
  std::vector<std::uint8_t> b(1024, 0);
  b[56] = 0x53;
  b[57] = 0xEF;
  b[4] = 0x10;           // blocks_count low
  b[336] = 0x01;         // blocks_count high
  b[254] = 0x40;         // desc_size 64
  {
    auto s = ext4_superblock_parse(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->blocks_count, 0x10u);  // the high half only with 64BIT
    EXPECT_EQ(s->desc_size, 32u);       // 32 without 64BIT, whatever the field holds
  }
  // Now the high half counts: (1 << 32) + 0x10 = 0x100000010, and the stored descriptor size is
  // used.
  b[96] = 0x80;  // 64BIT
  {
    auto s = ext4_superblock_parse(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->blocks_count, 0x100000010ull);
    EXPECT_EQ(s->desc_size, 64u);
  }
  b[56] = 0;
  auto bad = ext4_superblock_parse(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ext4_write_error_to_io(bad.error()).message(), "corrupt: superblock magic is invalid");
}

TEST(Ext4PathRules, BoundsComponentsAndSeparators) {
  const std::string bounded = "file path must be a bounded absolute ext4 path to a file";
  const std::string component = "file path contains an empty, dot, or oversized component";
  // Builds a path of exactly the longest accepted length from components below the 255-character
  // limit. From size 1, twenty rounds of 200 letters and a slash reach 4,021; the last round adds
  // 74 letters and a slash to make 4,096.
  std::string at_4096 = "/";
  while (at_4096.size() < 4096) at_4096 += std::string(std::min<std::size_t>(200, 4096 - at_4096.size() - 1), 'a') + "/";
  // A trailing slash is refused, as the row for "/a/" shows, so the last one is swapped for a
  // letter at the same length.
  at_4096.pop_back();
  at_4096 += "b";
  ASSERT_EQ(at_4096.size(), 4096u);
  struct Row {
    std::string path;
    std::string expected;  // empty: passes
  } rows[] = {
      {at_4096, ""},
      {at_4096 + "c", bounded},
      {"/" + std::string(255, 'n'), ""},
      {"/" + std::string(256, 'n'), component},
      {"/", bounded},
      {"", bounded},
      {"relative", bounded},
      {"/a//b", component},
      {"/a/./b", component},
      {"/.", component},
      {"/a/..", component},
      {"/a/", bounded},
      {"/a\\b", bounded},
      {std::string("/a\0b", 4), bounded},
      {"/a/b c", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.substr(0, 40));
    auto r = ext4_edit_file_path_validate(row.path);
    if (row.expected.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.expected);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      // Both messages are 56 characters long, so this holds for either; rewording one to another
      // length breaks it.
      EXPECT_EQ(r.error().message().size(), 56u);
    }
  }
  auto same = ext4_edit_operation_paths_check(Rename{"/a", "/a"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "Choose a different destination path.");
  // For a name directly under the root the parent is "/", not an empty string.
  auto split = ext4_edit_path_split_parent("/name");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "/");
  EXPECT_EQ(split->second, "name");
  split = ext4_edit_path_split_parent("/a/b/c");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "/a/b");
  EXPECT_EQ(split->second, "c");
  EXPECT_EQ(ext4_edit_path_split_parent("nothing").error().message(), "invalid absolute path");
}

}  // namespace
}  // namespace morva::workspace
