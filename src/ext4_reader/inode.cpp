/*
 * Locates an inode's record in its group's inode table, reads it and decodes it into an Ext4Inode.
 * The record's length is checked first, because it decides which later fields exist. The inode
 * number and generation are folded into a checksum base, which verifies the record here and is
 * kept in the result for checking the extent nodes and directory blocks of the same inode.
 */
#include "ext4_reader/inode.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/ext4_bytes.hpp"
#include "ext4_reader/ext4_error.hpp"

namespace morva::ext4_reader {

namespace {

using Bytes = std::span<const std::uint8_t>;

// These are the lengths that bring fields into reach: 132 takes in the upper checksum half at
// offset 130, and 152 the last extra time word at 148.
constexpr std::size_t kSmallRecord = 128;
constexpr std::size_t kChecksummedRecord = 132;
constexpr std::size_t kTimedRecord = 152;
constexpr std::uint32_t kNanosecondLimit = 0xEE6B2800;  // 1e9 << 2

// Seconds are the sign-extended low word plus the epoch bits of the extra word
// as bits 32 and 33: dates before 1970 and after 2038 are valid.
Ext4Timestamp decode_time(std::uint32_t low, std::optional<std::uint32_t> extra) {
  Ext4Timestamp t;
  t.seconds = static_cast<std::int32_t>(low);
  if (extra) {
    // The epoch is added to the signed value: a low word of 0x80000000 with epoch 1 gives
    // -2147483648 + 4294967296 = 2147483648, the first second past the signed 32-bit range.
    t.seconds += static_cast<std::int64_t>(*extra & 3) << 32;
    t.nanoseconds = *extra >> 2;
  }
  return t;
}

Status check_timestamps(Bytes rec, std::uint32_t inode) {
  if (rec.size() < kTimedRecord) return {};
  // Offset 144 is left out because it holds the creation time's seconds, not an extra word. The
  // limit is shifted by two since the low two bits of an extra word are epoch bits.
  for (std::size_t at : {132u, 136u, 140u, 148u})
    if (le32(rec, at) >= kNanosecondLimit) return fail(ext4_corrupt_inode(Ext4Corrupt::InodeTimestamp, inode));
  return {};
}

Result<Ext4FileType> file_type(std::uint16_t mode, std::uint32_t inode) {
  // The type is the top four bits of the mode: 0x81A4 gives 8, a regular file.
  switch (mode >> 12) {
    case 0x1: return Ext4FileType::Fifo;
    case 0x2: return Ext4FileType::CharacterDevice;
    case 0x4: return Ext4FileType::Directory;
    case 0x6: return Ext4FileType::BlockDevice;
    case 0x8: return Ext4FileType::Regular;
    case 0xA: return Ext4FileType::Symlink;
    case 0xC: return Ext4FileType::Socket;
    default:
      return fail(ext4_corrupt(Ext4Corrupt::InodeFileType,
                               ext4_text("inode ", inode, " has invalid file type: mode=0x", ext4_hex(mode, 4))));
  }
}

Status check_inode_checksum(Bytes rec, std::uint32_t base, std::uint32_t inode) {
  // The checksum is computed as if its own two halves, at 124 and 130, were zero, so zeros are fed
  // in their place. The record must have at least 132 bytes, which the caller checks.
  std::uint32_t crc = crc32c(base, rec.first(124));
  crc = crc32c_zeros(crc, 2);
  crc = crc32c(crc, rec.subspan(126, 4));
  crc = crc32c_zeros(crc, 2);
  crc = crc32c(crc, rec.subspan(132));
  const std::uint32_t stored = static_cast<std::uint32_t>(le16(rec, 130)) << 16 | le16(rec, 124);
  if (crc != stored) return fail(ext4_corrupt_inode(Ext4Corrupt::InodeChecksum, inode));
  return {};
}

}  // namespace

Result<std::uint64_t> ext4_inode_position(const Ext4Filesystem& fs, std::uint32_t inode) {
  const Ext4Superblock& sb = fs.sb;
  // Inode numbers start at 1. With 8192 inodes per group, inode 8195 is index 2 of group 1, so 512
  // bytes into that table for 256-byte records.
  const std::uint32_t group = (inode - 1) / sb.inodes_per_group;
  if (group >= sb.group_count)
    return fail(ext4_corrupt(Ext4Corrupt::InodeGroup,
                             ext4_text("inode ", inode, " has an invalid block group index: block_group=", group, ", num_block_groups=", sb.group_count)));
  const std::uint64_t table = fs.groups[group].inode_table_first_block;
  const std::uint64_t index = (inode - 1) % sb.inodes_per_group;
  std::uint64_t table_bytes = 0;
  std::uint64_t position = 0;
  // The table's block number is taken from the group descriptor, so the product and the sum are
  // checked instead of being left to wrap to a wrong position.
  if (__builtin_mul_overflow(table, static_cast<std::uint64_t>(sb.block_size), &table_bytes) ||
      __builtin_add_overflow(table_bytes, index * sb.inode_size, &position))
    return fail(ext4_corrupt(
        Ext4Corrupt::InodeLocation,
        ext4_text("inode ", inode, " has invalid location: block_group=", group, ", inodes_per_block_group=", sb.inodes_per_group, ", inode_size=", sb.inode_size, ", block_size=", sb.block_size, ", inode_table_first_block=", table)));
  return position;
}

Result<Ext4Inode> ext4_reader_inode_read(const Ext4Reader& reader, std::uint32_t inode) {
  Ext4Filesystem& fs = *reader;
  const Ext4Superblock& sb = fs.sb;
  const std::uint64_t position = MORVA_TRY(ext4_inode_position(fs, inode));
  std::vector<std::uint8_t> raw(sb.inode_size);
  MORVA_CHECK(ext4_read_from_block(fs, position / sb.block_size, static_cast<std::uint32_t>(position % sb.block_size),
                                   raw));
  const Bytes rec(raw);
  if (rec.size() < kSmallRecord || (sb.metadata_csum() && rec.size() < kChecksummedRecord))
    return fail(ext4_corrupt(Ext4Corrupt::InodeTruncated,
                             ext4_text("inode ", inode, " is truncated: size=", rec.size())));
  MORVA_CHECK(check_timestamps(rec, inode));

  Ext4Inode out;
  out.number = inode;
  out.mode = le16(rec, 0);
  out.generation = le32(rec, 100);
  // Must be set before the checksum test below, which starts from it.
  out.checksum_base = crc32c_le32(crc32c_le32(sb.checksum_seed, inode), out.generation);
  out.size = static_cast<std::uint64_t>(le32(rec, 4)) | static_cast<std::uint64_t>(le32(rec, 108)) << 32;
  // Rounds up without adding to the size first, which could wrap for sizes near the 64-bit limit;
  // 4097 bytes in 4096-byte blocks give 2.
  const std::uint64_t blocks = out.size / sb.block_size + (out.size % sb.block_size != 0 ? 1 : 0);
  if (blocks > std::numeric_limits<std::uint32_t>::max()) return fail(ext4_corrupt(Ext4Corrupt::TooManyBlocks));
  out.blocks = static_cast<std::uint32_t>(blocks);
  out.type = MORVA_TRY(file_type(out.mode, inode));
  // Runs after the time, size and type checks, so a damaged record may be reported as one of those
  // errors instead of a checksum mismatch.
  if (sb.metadata_csum()) MORVA_CHECK(check_inode_checksum(rec, out.checksum_base, inode));

  const bool timed = rec.size() >= kTimedRecord;
  // Shorter records have no extra words; nullopt keeps the read inside the record and leaves plain
  // 32-bit seconds.
  const auto extra = [&](std::size_t at) { return timed ? std::optional(le32(rec, at)) : std::nullopt; };
  // The extra words are stored in a different order from the seconds: access time pairs 8 with
  // 140, change time 12 with 132, modification time 16 with 136.
  out.atime = decode_time(le32(rec, 8), extra(140));
  out.ctime = decode_time(le32(rec, 12), extra(132));
  out.mtime = decode_time(le32(rec, 16), extra(136));
  if (timed) out.crtime = decode_time(le32(rec, 144), extra(148));
  // Owner ids are split in two: a high half of 1 and a low half of 0x86A0 give 100000.
  out.uid = static_cast<std::uint32_t>(le16(rec, 120)) << 16 | le16(rec, 2);
  out.gid = static_cast<std::uint32_t>(le16(rec, 122)) << 16 | le16(rec, 24);
  out.flags = le32(rec, 32);
  // These 60 bytes stay undecoded: the flags decide whether they are 15 block pointers or the root
  // extent node.
  std::memcpy(out.block_area.data(), rec.data() + 40, 60);
  return out;
}

}  // namespace morva::ext4_reader
