// labels: unit
// Journal replay over real journals written by debugfs (jo -c, jw, jc leave the
// volume needing recovery, with a 64-bit, checksum-v3 journal). The oracle for
// every replayed content is e2fsck -fy on a copy, then debugfs.
#include "ext4_reader/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/ext4_image.hpp"
#include "ext4_reader/journal_format.hpp"

namespace morva::test::ext4 {
namespace {

// Has debugfs write transactions into the journal of a small ext4 image and compares what the
// reader returns with and without replaying them. The fixture finds the disk blocks behind /f and
// /g, tests build debugfs commands from those numbers, and journal() applies them to image_. After
// that read_f() gives the reader's view and recovered() e2fsck's view of the same volume. The
// format test at the end needs no image: it fills a journal superblock and a descriptor block in
// memory and calls the parsers directly.
constexpr const char* kOriginal = "original content of the file, sixty-four bytes long, to replay.";

class Ext4Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tree = dir_.path() / "tree";
    fs::create_directories(tree);
    put(tree / "f", kOriginal);
    put(tree / "g", std::string(kOriginal).substr(0, 20));
    image_ = dir_.path() / "journal.img";
    make_sparse_file(image_, 64ull << 20);
    ASSERT_TRUE(tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", tree.string(), image_.string()}));
    block_ = debugfs_bmap(image_, "/f");
    other_ = debugfs_bmap(image_, "/g");
    ASSERT_NE(block_, 0u);
  }

  // A file of one block holding `text`, for jw.
  fs::path content(const std::string& name, const std::string& text) {
    const fs::path p = dir_.path() / name;
    std::string bytes = text;
    bytes.resize(4096, '\0');
    write_file(p, bytes);
    return p;
  }

  void journal(const std::string& commands) { ASSERT_TRUE(debugfs_script(image_, commands, true)); }

  // What e2fsck's recovery makes of /f.
  std::string recovered(const std::string& path = "/f") {
    // Recovery empties the log it runs on, so it works on a copy and image_ keeps its pending
    // transactions for the next read_f(). e2fsck exits with 1 when it corrected something, hence
    // the 1 given to tool.
    const fs::path copy = dir_.path() / "recovered.img";
    fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(tool({"e2fsck", "-fy", copy.string()}, 1));
    return debugfs(copy, "cat " + path).value_or("");
  }

  // Loads the image afresh on each call, so nothing replayed by one call carries over to the next.
  // Errors come back as text naming the step that failed, which a failed comparison then prints.
  std::string read_f(bool replay, const std::string& path = "/f") {
    auto reader = load(image_, replay);
    if (!reader) return "load: " + reader.error().message();
    auto text = read_path(*reader, path);
    return text ? *text : "read: " + text.error().message();
  }

  TempDir dir_;
  fs::path image_;
  std::uint64_t block_ = 0;
  std::uint64_t other_ = 0;
};

// `text` cut or padded with zeros to the length of the file.
std::string first(const std::string& text) {
  // Replay swaps the block but not the size in the inode, so /f still reads with the length of
  // kOriginal and the expected text needs that length too.
  std::string out = text;
  out.resize(std::string(kOriginal).size(), '\0');
  return out;
}

TEST_F(Ext4Journal, ReplayShowsTheCommittedContentAndNoReplayTheDiskOne) {
  const std::string journalled = first("journalled content that replaces the original one, in memory!!");
  journal("jo -c\njw -b " + std::to_string(block_) + " " + content("new", journalled).string() + "\njc\n");
  auto needs = load(image_, false);
  ASSERT_TRUE(needs);
  EXPECT_TRUE((*needs)->sb.incompat & kIncompatRecovery);
  EXPECT_EQ(read_f(false), kOriginal);
  EXPECT_EQ(read_f(true), journalled);
  EXPECT_EQ(read_f(true), recovered());

  // A remapped block reads from the journal, and a bad read names both blocks.
  auto reader = load(image_, true);
  ASSERT_TRUE(reader);
  ASSERT_EQ((*reader)->journal.size(), 1u);
  // The map leads from a filesystem block to the journal block that replaces it. Inode 8 is the
  // journal: its block 0 holds the journal superblock, 1 the descriptor and 2 the logged data.
  const std::uint64_t in_journal = (*reader)->journal.at(block_);
  EXPECT_EQ(in_journal, debugfs_bmap(image_, "<8>", 2));
  std::vector<std::uint8_t> buf(100);
  // 4000 + 100 = 4100 runs 4 bytes past the end of the 4096-byte block.
  auto bad = ext4_read_from_block(**reader, block_, 4000, buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "corrupt filesystem: invalid read of length 100 from block " +
                                       std::to_string(in_journal) + " (originally " + std::to_string(block_) +
                                       ") at offset 4000");
}

TEST_F(Ext4Journal, TransactionsRevocationsAndFaultsOfTheLog) {
  const std::string b = std::to_string(block_);
  const std::string one = first("first committed transaction writes this text into the block....");
  const std::string two = first("second committed transaction writes this one, the later wins...");
  const fs::path first_file = content("one", one);
  const fs::path second_file = content("two", two);
  struct Case {
    const char* name;
    std::string commands;
    std::string expected;
  };
  // A revocation cancels writes to the block logged in earlier transactions, so the second case
  // falls back to the disk content. The -c on the last jw leaves out the commit block, so the
  // third case ends with the first transaction's text.
  const Case cases[] = {
      {"later transaction wins", "jo -c\njw -b " + b + " " + first_file.string() + "\njc\njo\njw -b " + b + " " +
                                     second_file.string() + "\njc\n",
       two},
      {"revoked in a later transaction", "jo -c\njw -b " + b + " " + first_file.string() + "\njc\njo\njw -r " + b +
                                             "\njc\n",
       kOriginal},
      {"uncommitted transaction dropped", "jo -c\njw -b " + b + " " + first_file.string() + "\njc\njo\njw -b " + b +
                                              " " + second_file.string() + " -c\njc\n",
       one},
  };
  const fs::path pristine = dir_.path() / "pristine.img";
  fs::copy_file(image_, pristine);
  for (const Case& c : cases) {
    fs::copy_file(pristine, image_, fs::copy_options::overwrite_existing);
    journal(c.commands);
    EXPECT_EQ(read_f(true), c.expected) << c.name;
    EXPECT_EQ(read_f(true), recovered()) << c.name;
    EXPECT_EQ(read_f(false), kOriginal) << c.name;
  }

  // A flipped byte in the second commit block ends the replay at the first commit.
  fs::copy_file(pristine, image_, fs::copy_options::overwrite_existing);
  journal(cases[0].commands);
  auto log = debugfs(image_, "logdump");
  ASSERT_TRUE(log);
  // Log: descriptor 1, data 2, commit 3, descriptor 4, data 5, commit 6.
  ASSERT_NE(log->find("type 2 (commit block) at block 6"), std::string::npos) << *log;
  const std::uint64_t commit = debugfs_bmap(image_, "<8>", 6);
  // XOR with a nonzero value is sure to change the byte. Byte 100 lies past the fields of the
  // commit header, so the block still looks like a commit and only its checksum gives the damage
  // away.
  put_le(image_, commit * 4096 + 100, get_le(image_, commit * 4096 + 100, 1) ^ 0x5A, 1);
  EXPECT_EQ(read_f(true), one);
  EXPECT_EQ(read_f(true), recovered());
}

TEST_F(Ext4Journal, EscapedBlocksAndOldJournalsAreRefused) {
  // A data block that starts with the journal magic is stored escaped.
  std::string magic_first = "\xc0\x3b\x39\x98";
  magic_first += "rest of a block that looks like a journal block";
  journal("jo -c\njw -b " + std::to_string(other_) + " " + content("magic", magic_first).string() + "\njc\n");
  auto escaped = load(image_, true);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "incompatible filesystem: journal contains an escaped data block");
  EXPECT_TRUE(load(image_, false));
}

TEST_F(Ext4Journal, AJournalWithoutChecksumsIsRefusedOnlyWhenReplaying) {
  journal("jo\njw -b " + std::to_string(block_) + " " + content("new", "x").string() + "\njc\n");
  auto replayed = load(image_, true);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().message(), "incompatible filesystem: missing required journal features: 16");
  EXPECT_EQ(read_f(false), kOriginal);
}

TEST(Ext4JournalFormat, SuperblockChecksumAndTags) {
  std::vector<std::uint8_t> sb(1024);
  const auto be = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) sb[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  be(0, kJournalMagic);
  be(4, kJournalSuperblockV2);
  be(12, 4096);
  be(24, 7);
  be(28, 1);
  be(40, kJournalFeature64Bit | kJournalFeatureCsumV3);
  sb[80] = kJournalChecksumCrc32c;
  // Must come after the other fields are set, since the checksum covers them. The field is still
  // zero here and filled when the sum is computed again below, so equal results show that its own
  // content does not count.
  be(252, journal_superblock_checksum(sb));
  const JournalSuperblock parsed = journal_superblock_parse(sb);
  EXPECT_EQ(parsed.sequence, 7u);
  EXPECT_EQ(parsed.start, 1u);
  EXPECT_EQ(parsed.checksum, journal_superblock_checksum(sb));

  std::vector<std::uint8_t> descriptor(1024);
  // A 16-byte tag fits exactly before the tail; a 32-byte one does not.
  const std::size_t last = 1024 - 4 - 16;
  // The tag starts at 1004 and the 4-byte tail at 1020. With the flag the tag ends at 1020 and
  // fits; without it a 16-byte UUID follows, and 1004 + 32 = 1036 is too far. Flags are big-endian
  // at offset 4, so byte 7 is their lowest.
  descriptor[last + 7] = kJournalTagSameUuid;
  EXPECT_TRUE(journal_tag_parse(descriptor, last).has_value());
  descriptor[last + 7] = 0;
  EXPECT_FALSE(journal_tag_parse(descriptor, last).has_value());
}

}  // namespace
}  // namespace morva::test::ext4
