/*
 * Opens a volume for writing after working off its journal. A read-only open yields the journal's
 * block table and checked superblock, the scan turns the log into a map from filesystem block to
 * newest committed copy, and the replay writes those copies home before the reset marks the log
 * empty. The scan reaches log blocks only through a callback, which translates log numbers with
 * the block table. Replay and reset write straight to the device and each ends in a flush. The
 * writable library open comes after them and finishes the orphan list.
 */
#include "workspace/ext4_journal_recovery.hpp"

#include <ext2fs/ext2fs.h>

#include <cstring>
#include <set>
#include <vector>

#include "ext4_reader/ext4_reader.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

namespace jf = ext4_reader;

// Journal fields are big-endian, unlike the rest of ext4: 0x01020304 is stored as the bytes 01 02
// 03 04.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Carries no device error and code 0, so is_not_found() is false for a refusal and callers see
// only the text.
Ext4Error refused(const std::string& text) { return Ext4Error{std::nullopt, 0, "journal recovery refused: " + text}; }

// Block 0 of the journal is its superblock, so a wrap goes to h.first. With first 1 and max_blocks
// 8, block 6 is followed by 7 and 7 by 1. The flag is only ever set, so it records a wrap anywhere
// in the walk.
std::uint32_t next_log_block(const JournalHeader& h, std::uint32_t at, bool& wrapped) {
  if (at + 1 >= h.max_blocks) {
    wrapped = true;
    return h.first;
  }
  return at + 1;
}

}  // namespace

// The length is checked before the parse, and the features and checksum type before the checksum,
// because they decide how it is made. The geometry fields are taken over only once the checksum
// matches.
Ext4Result<JournalHeader> journal_header_parse(std::span<const std::uint8_t> b, std::uint32_t fs_block_size) {
  if (b.size() < jf::kJournalSuperblockSize) return std::unexpected(refused("journal superblock is truncated"));
  const jf::JournalSuperblock sb = jf::journal_superblock_parse(b);
  if (sb.magic != kJournalMagic) return std::unexpected(refused("journal magic is invalid"));
  if (sb.block_type != jf::kJournalSuperblockV2)
    return std::unexpected(refused("journal superblock type is not supported: " + std::to_string(sb.block_type)));
  const std::uint32_t incompat = sb.incompat;
  // Both features must be present, and revocation is the one optional extra. The messages print
  // the missing or unknown bits as a decimal mask.
  const std::uint32_t required = jf::kJournalFeature64Bit | jf::kJournalFeatureCsumV3;
  if ((incompat & required) != required)
    return std::unexpected(refused("missing required journal features: " + std::to_string(required & ~incompat)));
  if (incompat & ~(required | jf::kJournalFeatureRevoke))
    return std::unexpected(
        refused("unsupported journal features: " + std::to_string(incompat & ~(required | jf::kJournalFeatureRevoke))));
  if (sb.checksum_type != jf::kJournalChecksumCrc32c)
    return std::unexpected(refused("journal checksum type is not supported: " + std::to_string(sb.checksum_type)));
  if (jf::journal_superblock_checksum(b) != sb.checksum)
    return std::unexpected(refused("journal superblock checksum is invalid"));
  JournalHeader h;
  h.block_size = sb.block_size;
  if (h.block_size != fs_block_size) return std::unexpected(refused("journal block size does not match filesystem block size"));
  if (sb.error != 0) return std::unexpected(refused("the journal records an error"));
  h.max_blocks = sb.max_length;
  h.first = sb.first;
  h.sequence = sb.sequence;
  h.start = sb.start;
  // A start of 0 passes as an empty log; any other start must lie in [first, max_blocks). With
  // first 1 and max_blocks 1024, 1023 is accepted and 1024 refused. journal_scan relies on first
  // being below max_blocks when it subtracts the two.
  if (h.first == 0 || h.first >= h.max_blocks || (h.start != 0 && (h.start < h.first || h.start >= h.max_blocks)))
    return std::unexpected(refused("journal geometry is invalid"));
  h.seed = jf::journal_checksum_seed(sb.uuid);
  return h;
}

// Blocks of the transaction being read collect in `pending` and `revoked` and count only once its
// commit block verifies. A break ends the log and drops what is pending; a returned error refuses
// the whole recovery.
Ext4Result<JournalScan> journal_scan(const JournalHeader& h, const JournalBlockRead& read) {
  JournalScan scan;
  scan.next_sequence = h.sequence;
  if (h.start == 0) return scan;
  const std::size_t bs = h.block_size;
  std::vector<std::uint8_t> block(bs), data(bs);
  std::map<std::uint64_t, JournalReplayBlock> pending;
  std::set<std::uint64_t> revoked;
  // A bad data checksum is only remembered at first. If no valid commit follows, the transaction
  // was never finished and is dropped anyway; if one does, the recovery is refused.
  bool pending_tag_failed = false;
  std::uint32_t at = h.start;
  std::uint32_t sequence = h.sequence;
  // Each log block is visited at most once: the walk never laps itself.
  std::uint64_t budget = static_cast<std::uint64_t>(h.max_blocks - h.first);
  // Steps to the next log block and takes it from the budget; false means the log is used up. With
  // first 1 and max_blocks 8 there are 7 steps.
  const auto advance = [&]() -> bool {
    if (budget == 0) return false;
    --budget;
    at = next_log_block(h, at, scan.wrapped);
    return true;
  };
  for (;;) {
    if (budget == 0) break;
    MORVA_EXT4_CHECK(read(at, block));
    const jf::JournalHeader header = jf::journal_header_parse(block);
    // Blocks left from an earlier pass round the log still carry the magic, so the sequence number
    // is what tells them from the current transaction.
    if (header.magic != kJournalMagic || header.sequence != sequence) break;
    const std::uint32_t type = header.block_type;
    if (type == jf::kJournalDescriptorBlock) {
      if (jf::journal_block_tail_checksum(h.seed, block) != jf::journal_block_tail_stored(block)) break;
      std::size_t offset = jf::kJournalFirstTag;
      bool ended = false, truncated = false;
      while (!ended) {
        // Tags and data blocks run in parallel: the first tag describes the block after the
        // descriptor, the second the one after that. The walk ends at the tag flagged as last.
        const std::optional<jf::JournalTag> tag = jf::journal_tag_parse(block, offset);
        if (!tag || !advance()) {
          truncated = true;
          break;
        }
        MORVA_EXT4_CHECK(read(at, data));
        if (jf::journal_data_checksum(h.seed, sequence, data) != tag->checksum) pending_tag_failed = true;
        // A block logged twice in one transaction keeps the later copy. Only its log position is
        // stored; replay_write reads the data again.
        pending[tag->block] = JournalReplayBlock{at, (tag->flags & jf::kJournalTagEscaped) != 0};
        offset += tag->size;
        ended = (tag->flags & jf::kJournalTagLast) != 0;
      }
      if (truncated) break;
      if (!advance()) break;
    } else if (type == jf::kJournalCommitBlock) {
      if (jf::journal_commit_checksum(h.seed, block) != jf::journal_commit_stored(block)) break;
      if (pending_tag_failed)
        return std::unexpected(refused("a logged block of a committed transaction fails its checksum"));
      // Revocations are applied before the merge, so they cancel copies from this transaction as
      // well as from earlier ones. The set is then emptied, so a later transaction may log the
      // same block again.
      for (std::uint64_t r : revoked) {
        pending.erase(r);
        scan.committed.erase(r);
      }
      revoked.clear();
      for (auto& [fs_block, copy] : pending) scan.committed[fs_block] = copy;
      pending.clear();
      ++scan.transactions;
      if (sequence == UINT32_MAX) return std::unexpected(refused("journal sequence number overflowed"));
      ++sequence;
      scan.next_sequence = sequence;
      if (!advance()) break;
    } else if (type == jf::kJournalRevokeBlock) {
      if (jf::journal_block_tail_checksum(h.seed, block) != jf::journal_block_tail_stored(block)) break;
      // The count includes the header, and bs - 4 leaves room for the checksum at the block's end.
      // A count 24 bytes past kJournalRevokeFirst holds three entries of 8 bytes.
      const std::uint32_t used = jf::journal_revoke_used_bytes(block);
      if (used % 8 != 0 || used > bs - 4 || used < jf::kJournalRevokeFirst) break;
      for (std::size_t o = jf::kJournalRevokeFirst; o + 8 <= used; o += 8) revoked.insert(jf::journal_revoke_entry(block, o));
      if (!advance()) break;
    } else {
      return std::unexpected(refused("journal block type is not supported: " + std::to_string(type)));
    }
  }
  return scan;
}

namespace {

// Plain values copied out of the library's structures, so they stay usable after the read-only
// open is gone.
struct JournalLayout {
  JournalHeader header;
  std::vector<std::uint64_t> physical;  // filesystem block of each journal block
  std::uint32_t block_size = 0;
  std::uint64_t blocks_count = 0;
  bool recover = false;
};

// Reads the journal's placement and header on a read-only open, which is
// dropped (never flushed) before anything is written.
Ext4Result<JournalLayout> journal_layout_read(const std::shared_ptr<Ext4BlockDevice>& device) {
  auto view = std::make_shared<Ext4ReadOnlyView>(device);
  std::unique_ptr<Ext4Fs> scan_fs = MORVA_EXT4_TRY(Ext4Fs::open(view, false));
  ext2_filsys fs = scan_fs->raw();
  if (!ext2fs_has_feature_journal(fs->super) || fs->super->s_journal_inum == 0)
    return std::unexpected(refused("the filesystem has no internal journal"));
  JournalLayout layout;
  layout.block_size = fs->blocksize;
  layout.blocks_count = ext2fs_blocks_count(fs->super);
  layout.recover = ext2fs_has_feature_journal_needs_recovery(fs->super);
  const ext2_ino_t ino = fs->super->s_journal_inum;
  ext2_inode inode;
  if (const errcode_t code = ext2fs_read_inode(fs, ino, &inode)) return std::unexpected(scan_fs->error_of(code));
  const std::uint64_t blocks = EXT2_I_SIZE(&inode) / fs->blocksize;
  // A journal needs its superblock and at least one log block. The upper limit keeps the table
  // below at 16,777,216 entries of 8 bytes, or 128 MiB.
  if (blocks < 2 || blocks > (1u << 24)) return std::unexpected(refused("journal size is invalid"));
  layout.physical.resize(blocks);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    blk64_t phys = 0;
    if (const errcode_t code = ext2fs_bmap2(fs, ino, &inode, nullptr, 0, i, nullptr, &phys))
      return std::unexpected(scan_fs->error_of(code));
    // A hole is reported as block 0; accepting it would aim journal reads and the reset at the
    // start of the volume.
    if (phys == 0 || phys >= layout.blocks_count) return std::unexpected(refused("journal block map is invalid"));
    layout.physical[i] = phys;
  }
  std::vector<std::uint8_t> first(fs->blocksize);
  MORVA_EXT4_CHECK(device->read_at(layout.physical[0] * fs->blocksize, first));
  layout.header = MORVA_EXT4_TRY(journal_header_parse(first, fs->blocksize));
  // The journal may use fewer blocks than its inode has, but not more, so each log number below
  // max_blocks has an entry in `physical`.
  if (layout.header.max_blocks > blocks) return std::unexpected(refused("journal is larger than its inode"));
  return layout;
}

// Blocks go out in ascending order, as the map is sorted. The log still stands until
// journal_reset, so an interrupted replay can be repeated from it.
Ext4Status replay_write(Ext4BlockDevice& device, const JournalLayout& layout, const JournalScan& scan) {
  const std::uint32_t bs = layout.block_size;
  std::vector<std::uint8_t> block(bs);
  for (const auto& [fs_block, copy] : scan.committed) {
    if (fs_block >= layout.blocks_count) return std::unexpected(refused("a logged block lies outside the filesystem"));
    MORVA_EXT4_CHECK(device.read_at(layout.physical[copy.log_block] * bs, block));
    // The log copy of an escaped block has its first four bytes replaced, because they equalled
    // the journal magic; they are put back before the block goes home.
    if (copy.escaped) put_be32(block.data(), kJournalMagic);
    MORVA_EXT4_CHECK(device.write_at(fs_block * bs, block));
  }
  return device.flush();
}

// Changes three fields and keeps the rest of the block. A start of 0 says there is nothing to
// replay, and the checksum is made last because it covers the other two.
Ext4Status journal_reset(Ext4BlockDevice& device, const JournalLayout& layout, std::uint32_t next_sequence) {
  const std::uint32_t bs = layout.block_size;
  std::vector<std::uint8_t> block(bs);
  MORVA_EXT4_CHECK(device.read_at(layout.physical[0] * bs, block));
  put_be32(&block[24], next_sequence);
  put_be32(&block[28], 0);
  put_be32(&block[252], jf::journal_superblock_checksum(block));
  MORVA_EXT4_CHECK(device.write_at(layout.physical[0] * bs, block));
  return device.flush();
}

// Frees the orphans (released at 0 links, truncated to their size otherwise);
// the chain is bounded by the inode count and may not revisit an inode.
Ext4Status orphans_finish(Ext4Fs& fs) {
  ext2_filsys raw = fs.raw();
  std::set<std::uint32_t> seen;
  std::uint32_t ino = raw->super->s_last_orphan;
  while (ino != 0) {
    // Reserved inodes and numbers past the inode count are refused, and the failed insert turns a
    // loop in the chain into an error.
    if (ino > raw->super->s_inodes_count || ino < EXT2_FIRST_INODE(raw->super) || !seen.insert(ino).second)
      return std::unexpected(refused("the orphan list is corrupt"));
    ext2_inode_large inode;
    std::memset(&inode, 0, sizeof inode);
    auto* small = reinterpret_cast<ext2_inode*>(&inode);
    if (const errcode_t code = ext2fs_read_inode_full(raw, ino, small, sizeof inode)) return std::unexpected(fs.error_of(code));
    // On the orphan list i_dtime holds the next orphan's number. It must be read now, since both
    // branches below overwrite the field.
    const std::uint32_t next = inode.i_dtime;
    if (inode.i_links_count == 0) {
      MORVA_EXT4_CHECK(fs.inode_release(ino));
    } else {
      const std::uint64_t size = EXT2_I_SIZE(&inode);
      // Rounds up to whole blocks: with 4096-byte blocks a size of 5000 keeps 2.
      MORVA_EXT4_CHECK(fs.blocks_truncate(ino, (size + raw->blocksize - 1) / raw->blocksize));
      // The truncation changed the stored inode. Writing back the copy read earlier would restore
      // a map of freed blocks.
      if (const errcode_t code = ext2fs_read_inode_full(raw, ino, small, sizeof inode))
        return std::unexpected(fs.error_of(code));
      inode.i_dtime = 0;
      if (const errcode_t code = ext2fs_write_inode_full(raw, ino, small, sizeof inode))
        return std::unexpected(fs.error_of(code));
    }
    // The list's head moves on with each inode finished, so a failure leaves
    // the rest of the chain intact.
    raw->super->s_last_orphan = next;
    ext2fs_mark_super_dirty(raw);
    ino = next;
  }
  return {};
}

}  // namespace

Ext4Result<std::unique_ptr<Ext4Fs>> ext4_open_with_recovery(const std::shared_ptr<Ext4BlockDevice>& device) {
  const JournalLayout layout = MORVA_EXT4_TRY(journal_layout_read(device));
  if (layout.recover && layout.header.start != 0) {
    const JournalScan scan = MORVA_EXT4_TRY(journal_scan(layout.header, [&](std::uint32_t log, std::span<std::uint8_t> out) {
      if (log >= layout.physical.size()) return Ext4Status(std::unexpected(refused("journal is truncated")));
      return device->read_at(layout.physical[log] * layout.block_size, out);
    }));
    MORVA_EXT4_CHECK(replay_write(*device, layout, scan));
    MORVA_EXT4_CHECK(journal_reset(*device, layout, scan.next_sequence));
  } else if (layout.header.start != 0) {
    // The recovery flag is off, so the log is emptied without a replay and keeps its sequence
    // number.
    MORVA_EXT4_CHECK(journal_reset(*device, layout, layout.header.sequence));
  }
  // Opened only now, so that the library loads the superblock and bitmaps as the replay left them.
  std::unique_ptr<Ext4Fs> fs = MORVA_EXT4_TRY(Ext4Fs::open(device, true));
  ext2_filsys raw = fs->raw();
  // A failure here discards what the orphans changed (dropping the open);
  // the volume keeps its recovery flag. The valid-state bit stays as it was
  // found: a volume that a change left unchecked is not made clean by a replay.
  MORVA_EXT4_CHECK(orphans_finish(*fs));
  // Replayed bitmaps need not agree with the stored free counts, so the group and superblock
  // totals are counted again.
  if (const errcode_t code = ext2fs_calculate_summary_stats(raw, 0)) return std::unexpected(fs->error_of(code));
  ext2fs_clear_feature_journal_needs_recovery(raw->super);
  ext2fs_mark_super_dirty(raw);
  return fs;
}

}  // namespace morva::workspace
