/*
 * Scans the journal's log once and builds a map from filesystem blocks to the journal blocks
 * holding their newest committed copies. ext4_journal_replay loads the journal inode, has
 * open_journal validate the superblock, and gives LogScan a fresh walk over the same file.
 * Descriptor blocks fill a pending map and revocation blocks a list; a commit block with a
 * matching checksum applies both to the committed map. The scan stops at the first error, and the
 * committed map then still holds whole transactions only. The reader's remap is replaced after the
 * scan has returned and its error, if there was one, has been judged.
 */
#include "ext4_reader/journal.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/file_blocks.hpp"
#include "ext4_reader/inode.hpp"
#include "ext4_reader/journal_format.hpp"

namespace morva::ext4_reader {

namespace {

// The tag layout and the checksum rules used by the scan hold only with both of these features. An
// incompat value of 0x12 or 0x13 is accepted, 0x10 is refused as missing 0x2, and 0x16 is refused
// for the unknown bit 0x4.
constexpr std::uint32_t kRequiredFeatures = kJournalFeature64Bit | kJournalFeatureCsumV3;
constexpr std::uint32_t kKnownFeatures = kRequiredFeatures | kJournalFeatureRevoke;

Result<JournalSuperblock> open_journal(const Ext4Reader& reader, const Ext4Inode& journal) {
  Ext4FileBlocks walk = MORVA_TRY(Ext4FileBlocks::open(reader, journal));
  auto first = MORVA_TRY(walk.next());
  if (!first) return fail(ext4_corrupt(Ext4Corrupt::JournalSize));
  std::vector<std::uint8_t> raw(kJournalSuperblockSize);
  MORVA_CHECK(ext4_read_from_block(*reader, *first, 0, raw));
  const JournalSuperblock sb = journal_superblock_parse(raw);
  if (sb.magic != kJournalMagic) return fail(ext4_corrupt(Ext4Corrupt::JournalMagic));
  if (sb.block_type != kJournalSuperblockV2)
    return fail(ext4_incompatible(Ext4Incompatible::JournalSuperblockType,
                                  ext4_text("journal superblock type is not supported: ", sb.block_type)));
  if (const std::uint32_t missing = kRequiredFeatures & ~sb.incompat; missing != 0)
    return fail(ext4_incompatible(Ext4Incompatible::MissingJournalFeatures,
                                  ext4_text("missing required journal features: ", missing)));
  if (const std::uint32_t unknown = sb.incompat & ~kKnownFeatures; unknown != 0)
    return fail(ext4_incompatible(Ext4Incompatible::UnsupportedJournalFeatures,
                                  ext4_text("unsupported journal features: ", unknown)));
  if (sb.checksum_type != kJournalChecksumCrc32c)
    return fail(ext4_incompatible(Ext4Incompatible::JournalChecksumType,
                                  ext4_text("journal checksum type is not supported: ", sb.checksum_type)));
  // The computed value is a CRC-32C, so the comparison means something only after the checksum
  // type has been accepted.
  if (journal_superblock_checksum(raw) != sb.checksum)
    return fail(ext4_corrupt(Ext4Corrupt::JournalSuperblockChecksum));
  // LogScan reads log blocks into buffers of the filesystem's block size, so the two sizes have to
  // agree.
  if (sb.block_size != reader->sb.block_size) return fail(ext4_corrupt(Ext4Corrupt::JournalBlockSize));
  return sb;
}

// One pass over the log. Errors of the walk while it hands out the next log
// block are marked fatal; every other error goes through the caller's rule.
class LogScan {
 public:
  LogScan(const Ext4Reader& reader, Ext4FileBlocks walk, const JournalSuperblock& sb)
      : reader_(reader), walk_(std::move(walk)), expected_(sb.sequence),
        seed_(journal_checksum_seed(sb.uuid)), block_(reader->sb.block_size) {}

  // Leaves its results in committed_, also when it returns an error. `fatal` is only ever set to
  // true here, so the caller initialises it to false.
  Status run(std::uint32_t start, bool& fatal) {
    // The log start counts blocks from the beginning of the journal file. A start of 1 skips just
    // block 0, which holds the superblock.
    for (std::uint32_t i = 0; i < start; ++i) {
      auto skipped = walk_.next();
      if (!skipped || !*skipped) return {};
    }
    for (;;) {
      auto next = walk_.next();
      if (!next) {
        fatal = true;
        return std::unexpected(std::move(next).error());
      }
      if (!*next) return {};
      MORVA_CHECK(ext4_read_from_block(*reader_, **next, 0, block_));
      const JournalHeader header = journal_header_parse(block_);
      // A block without the journal magic is the normal end of the log. Whatever is still pending
      // has no commit block and is dropped with the scan.
      if (header.magic != kJournalMagic) return {};
      // All blocks of a transaction carry its sequence, and expected_ moves on only at a commit. A
      // block with any other sequence ends the scan with a corruption error, which lets the caller
      // keep the earlier commits.
      if (header.sequence != expected_) return fail(ext4_corrupt(Ext4Corrupt::JournalSequence));
      switch (header.block_type) {
        case kJournalDescriptorBlock: MORVA_CHECK(descriptor()); break;
        case kJournalRevokeBlock: MORVA_CHECK(revocation()); break;
        case kJournalCommitBlock: MORVA_CHECK(commit()); break;
        default:
          return fail(ext4_incompatible(Ext4Incompatible::JournalBlockType,
                                        ext4_text("journal block type is not supported: ", header.block_type)));
      }
    }
  }

  std::map<std::uint64_t, std::uint64_t>& committed() { return committed_; }

 private:
  // Tag n describes the n-th log block after the descriptor, so each turn of the loop takes
  // exactly one block from the walk. Leaving one out would pair every later tag with the wrong
  // data.
  Status descriptor() {
    if (journal_block_tail_checksum(seed_, block_) != journal_block_tail_stored(block_))
      return fail(ext4_corrupt(Ext4Corrupt::JournalDescriptorChecksum));
    const std::vector<std::uint8_t> descriptor = block_;
    std::vector<std::uint8_t> data(block_.size());
    for (std::size_t offset = kJournalFirstTag;;) {
      const auto tag = journal_tag_parse(descriptor, offset);
      if (!tag) return fail(ext4_corrupt(Ext4Corrupt::JournalDescriptorTruncated));
      // In an escaped block the log copy differs from the real content in its first four bytes.
      // The remap sends reads straight to the journal block, so there is no place to restore them.
      if (tag->flags & kJournalTagEscaped)
        return fail(ext4_incompatible(Ext4Incompatible::EscapedBlock, "journal contains an escaped data block"));
      auto next = MORVA_TRY(walk_.next());
      if (!next) return fail(ext4_corrupt(Ext4Corrupt::JournalTruncated));
      MORVA_CHECK(ext4_read_from_block(*reader_, *next, 0, data));
      if (journal_data_checksum(seed_, expected_, data) != tag->checksum)
        return fail(ext4_corrupt(Ext4Corrupt::JournalTagChecksum));
      // The value is the block number handed out by the walk, not an index into the log. A later
      // tag for the same filesystem block replaces the earlier one.
      pending_[tag->block] = *next;
      if (tag->flags & kJournalTagLast) return {};
      // Tags vary in length: a first tag at 12 with its own UUID takes 32 bytes, which puts the
      // next one at 44; a 16-byte tag there leads to 60.
      offset += tag->size;
    }
  }

  Status revocation() {
    if (journal_block_tail_checksum(seed_, block_) != journal_block_tail_stored(block_))
      return fail(ext4_corrupt(Ext4Corrupt::JournalRevokeChecksum));
    // The count includes the 16 bytes before the entries and must stay clear of the 4-byte tail.
    // With 4096-byte blocks the largest accepted value is 4088; a value of 32 yields two entries,
    // at 16 and 24.
    const std::uint32_t used = journal_revoke_used_bytes(block_);
    if (used % 8 != 0 || used > block_.size() - 4)
      return fail(ext4_corrupt(Ext4Corrupt::JournalRevokeSize,
                               ext4_text("journal revocation block table size is invalid: ", used)));
    // Entries are only collected here. They take effect in commit(), so a transaction that is
    // never committed revokes nothing.
    for (std::size_t at = kJournalRevokeFirst; at + 8 <= used; at += 8)
      revoked_.push_back(journal_revoke_entry(block_, at));
    return {};
  }

  Status commit() {
    if (journal_commit_checksum(seed_, block_) != journal_commit_stored(block_))
      return fail(ext4_corrupt(Ext4Corrupt::JournalCommitChecksum));
    // Revocations run before the merge and cover this transaction's own copies as well as older
    // ones. If block 500 is committed in transaction 7 and revoked in 8, it leaves the map; a copy
    // logged in 9 enters it again, because the list is cleared after each commit.
    for (std::uint64_t block : revoked_) {
      pending_.erase(block);
      committed_.erase(block);
    }
    revoked_.clear();
    for (const auto& [block, journal_block] : pending_) committed_[block] = journal_block;
    pending_.clear();
    // The merge is already done, so a transaction with the highest sequence still counts. The
    // error ends the scan, as no following sequence can be represented.
    if (expected_ == std::numeric_limits<std::uint32_t>::max())
      return fail(ext4_corrupt(Ext4Corrupt::JournalSequenceOverflow));
    ++expected_;
    return {};
  }

  const Ext4Reader& reader_;
  Ext4FileBlocks walk_;
  std::uint32_t expected_;
  std::uint32_t seed_;
  std::vector<std::uint8_t> block_;
  // Both maps go from filesystem block to journal block; pending_ belongs to the transaction being
  // read.
  std::map<std::uint64_t, std::uint64_t> committed_;
  std::map<std::uint64_t, std::uint64_t> pending_;
  std::vector<std::uint64_t> revoked_;
};

}  // namespace

Status ext4_journal_replay(const Ext4Reader& reader) {
  const Ext4Inode journal = MORVA_TRY(ext4_reader_inode_read(reader, reader->sb.journal_inode));
  // Superblock errors return from here directly and never reach the more lenient rule applied to
  // the scan below.
  const JournalSuperblock sb = MORVA_TRY(open_journal(reader, journal));
  // A log start of 0 marks a journal with nothing to replay.
  if (sb.start == 0) return {};
  LogScan scan(reader, MORVA_TRY(Ext4FileBlocks::open(reader, journal)), sb);
  bool fatal = false;
  if (auto scanned = scan.run(sb.start, fatal); !scanned) {
    // A corruption error inside the log is tolerated and the commits gathered so far are used. A
    // fatal walk error or any other kind of error leaves the reader's remap untouched.
    if (fatal || !ext4_is_corrupt(scanned.error())) return scanned;
  }
  reader->journal = std::move(scan.committed());
  return {};
}

}  // namespace morva::ext4_reader
