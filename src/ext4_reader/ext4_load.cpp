/*
 * Opens an ext4 filesystem from a block reader. ext4_reader_load reads the superblock, checks and
 * decodes it, then builds the shared filesystem object, fills its group table and finally replays
 * the journal if asked. The order matters, since each step relies on values the previous ones have
 * checked: block size before any shift, descriptor size before any division. The first failure
 * ends the load and is returned, with failed reads marked as I/O errors and bad contents as
 * corrupt or incompatible.
 */
#include "ext4_reader/ext4_load.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/ext4_bytes.hpp"
#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/journal.hpp"

namespace morva::ext4_reader {

namespace {

constexpr std::uint64_t kSuperblockOffset = 1024;
constexpr std::size_t kSuperblockSize = 1024;
constexpr std::uint16_t kSuperblockMagic = 0xEF53;
// Blocks above 64 KiB are refused: a larger block would make every cache entry
// and the read buffer that large before anything else is checked.
constexpr std::uint32_t kMaxLogBlockSize = 6;

struct FeatureName {
  std::uint32_t bit;
  const char* name;
};
// Table order is also the order of the names in the message text, whatever the order of the bits.
constexpr FeatureName kFeatureNames[] = {
    {kIncompatCompression, "COMPRESSION"},
    {kIncompatFileType, "FILE_TYPE_IN_DIR_ENTRY"},
    {kIncompatRecovery, "RECOVERY"},
    {kIncompatJournalDev, "SEPARATE_JOURNAL_DEVICE"},
    {kIncompatMetaBg, "META_BLOCK_GROUPS"},
    {kIncompatExtents, "EXTENTS"},
    {kIncompat64Bit, "IS_64BIT"},
    {kIncompatMmp, "MULTIPLE_MOUNT_PROTECTION"},
    {kIncompatFlexBg, "FLEXIBLE_BLOCK_GROUPS"},
    {kIncompatEaInode, "LARGE_EXTENDED_ATTRIBUTES_IN_INODES"},
    {kIncompatDirData, "DATA_IN_DIR_ENTRY"},
    {kIncompatCsumSeed, "CHECKSUM_SEED_IN_SUPERBLOCK"},
    {kIncompatLargeDir, "LARGE_DIRECTORIES"},
    {kIncompatInlineData, "DATA_IN_INODE"},
    {kIncompatEncrypt, "ENCRYPTED_INODES"},
};

using Bytes = std::span<const std::uint8_t>;

// Must run before parse_superblock, which shifts by this value; the limit of 6 keeps that shift in
// range.
Status check_block_size(Bytes raw) {
  if (le32(raw, 24) > kMaxLogBlockSize) return fail(ext4_corrupt(Ext4Corrupt::BlockSize));
  return {};
}

Status check_magic(Bytes raw) {
  if (le16(raw, 56) != kSuperblockMagic) return fail(ext4_corrupt(Ext4Corrupt::SuperblockMagic));
  return {};
}

// Unknown bits are reported first, then the missing file type feature, then known features the
// reader refuses. With several problems at once, only the first is named.
Status check_feature_policy(std::uint32_t incompat) {
  if (const std::uint32_t unknown = incompat & ~kIncompatKnownMask; unknown != 0)
    return fail(ext4_incompatible(Ext4Incompatible::UnsupportedFeatures,
                                  "unsupported features: " + ext4_incompat_features_text(unknown)));
  if ((incompat & kIncompatFileType) == 0)
    return fail(ext4_incompatible(Ext4Incompatible::MissingFeatures,
                                  "missing required features: " + ext4_incompat_features_text(kIncompatFileType)));
  if (const std::uint32_t refused = incompat & kIncompatRefusedMask; refused != 0)
    return fail(ext4_incompatible(Ext4Incompatible::UnsupportedFeatures,
                                  "unsupported features: " + ext4_incompat_features_text(refused)));
  return {};
}

Result<Ext4Superblock> parse_superblock(Bytes raw) {
  Ext4Superblock sb;
  sb.log_block_size = le32(raw, 24);
  // A stored 0 gives 1024 bytes and the maximum of 6 gives 65536.
  sb.block_size = 1024u << sb.log_block_size;
  sb.incompat = le32(raw, 96);
  sb.compat = le32(raw, 92);
  sb.ro_compat = le32(raw, 100);
  sb.flags = le32(raw, 352);
  // Comes before the remaining fields so that an unsupported filesystem is reported as
  // incompatible and not as corrupt over a field read later.
  MORVA_CHECK(check_feature_policy(sb.incompat));

  sb.first_data_block = le32(raw, 20);
  sb.blocks_count = static_cast<std::uint64_t>(le32(raw, 4)) | static_cast<std::uint64_t>(le32(raw, 336)) << 32;
  if (sb.blocks_count < sb.first_data_block)
    return fail(ext4_corrupt(Ext4Corrupt::FirstDataBlock,
                             ext4_text("invalid first data block: ", sb.first_data_block)));
  sb.blocks_per_group = le32(raw, 32);
  if (sb.blocks_per_group == 0) return fail(ext4_corrupt(Ext4Corrupt::BlocksPerGroupZero));
  // Cannot wrap, because a first data block beyond the block count was refused above. Equal values
  // leave zero groups.
  const std::uint64_t span = sb.blocks_count - sb.first_data_block;
  // Rounds up so that a partly filled last group counts: 20000 blocks at 8192 per group give 2
  // full groups and a third. Testing the remainder avoids an addition that could overflow.
  const std::uint64_t groups = span / sb.blocks_per_group + (span % sb.blocks_per_group != 0 ? 1 : 0);
  if (groups > std::numeric_limits<std::uint32_t>::max()) return fail(ext4_corrupt(Ext4Corrupt::TooManyBlockGroups));
  sb.group_count = static_cast<std::uint32_t>(groups);
  sb.inodes_per_group = le32(raw, 40);
  if (sb.inodes_per_group == 0) return fail(ext4_corrupt(Ext4Corrupt::InodesPerGroupZero));
  if (sb.incompat & kIncompat64Bit) {
    sb.descriptor_size = le16(raw, 254);
    // The lower bound guarantees that the upper table half at offset 40 lies inside the
    // descriptor. The upper bound is tested in read_group_descriptors.
    if (sb.descriptor_size < 64) return fail(ext4_corrupt(Ext4Corrupt::DescriptorSize));
  } else {
    sb.descriptor_size = 32;
  }
  sb.inode_size = le16(raw, 88);
  if (sb.block_size < sb.inode_size) return fail(ext4_corrupt(Ext4Corrupt::InodeSize));
  // Both flags are needed: a journal that exists but is not marked for recovery leaves the inode
  // number unset, and ext4_reader_load then skips the replay.
  if ((sb.compat & kCompatHasJournal) && (sb.incompat & kIncompatRecovery)) {
    sb.journal_inode = le32(raw, 224);
    if (sb.journal_inode == 0) return fail(ext4_corrupt(Ext4Corrupt::JournalInode));
  }
  // The last four of the 1024 bytes hold the checksum of the 1020 before them. As this runs after
  // the field checks, a damaged superblock may be reported by a bad field first.
  if (sb.metadata_csum() && crc32c(0xFFFFFFFF, raw.first(1020)) != le32(raw, 1020))
    return fail(ext4_corrupt(Ext4Corrupt::SuperblockChecksum));
  for (std::size_t i = 0; i < 16; ++i) {
    sb.uuid[i] = raw[104 + i];
    sb.label[i] = raw[120 + i];
  }
  // Without a stored seed it is derived from the UUID, so the copy loop above has to run first.
  // Descriptor checksums start from this value.
  sb.checksum_seed = (sb.incompat & kIncompatCsumSeed) ? le32(raw, 624) : crc32c(0xFFFFFFFF, sb.uuid);
  for (std::size_t i = 0; i < 4; ++i) sb.hash_seed[i] = le32(raw, 236 + 4 * i);
  return sb;
}

// Appends one entry per group in ascending order, so an index into fs.groups is the group number.
Status read_group_descriptors(Ext4Filesystem& fs) {
  const Ext4Superblock& sb = fs.sb;
  // The table starts in the block after the superblock. With 1024-byte blocks the superblock is
  // block 1, so the table starts at 2; with larger blocks it lies within block 0, so the table
  // starts at 1.
  const std::uint64_t table_start = sb.block_size == 1024 ? 2 : 1;
  std::vector<std::uint8_t> raw(sb.descriptor_size);
  for (std::uint32_t g = 0; g < sb.group_count; ++g) {
    const auto invalid = [g] {
      return fail(ext4_corrupt(Ext4Corrupt::DescriptorInvalid, ext4_text("block group descriptor ", g, " is invalid")));
    };
    // Without this test per_block could be 0 and the division by it below would fail.
    if (sb.descriptor_size > sb.block_size) return invalid();
    const std::uint32_t per_block = sb.block_size / sb.descriptor_size;
    // With 4096-byte blocks and 64-byte descriptors, 64 fit in a block, so group 70 is in block 2
    // at offset 6 * 64 = 384.
    const std::uint64_t block = table_start + g / per_block;
    const std::uint64_t in_block = static_cast<std::uint64_t>(g % per_block) * sb.descriptor_size;
    if (block > std::numeric_limits<std::uint32_t>::max() || in_block > std::numeric_limits<std::uint32_t>::max())
      return invalid();
    if (auto read = fs.reader(block * sb.block_size + in_block, raw); !read) return fail(ext4_io_error(read.error()));
    const std::uint16_t stored = le16(raw, 30);
    if (sb.metadata_csum()) {
      // The checksum covers the group number and the descriptor, with two zero bytes in place of
      // its own field at offset 30. For 32-byte descriptors the last part is empty.
      std::uint32_t crc = crc32c_le32(sb.checksum_seed, g);
      crc = crc32c(crc, std::span(raw).first(30));
      crc = crc32c_zeros(crc, 2);
      crc = crc32c(crc, std::span(raw).subspan(32));
      // Only the low 16 bits of the CRC are stored on disk, so the rest is masked off.
      if ((crc & 0xFFFF) != stored)
        return fail(ext4_corrupt(Ext4Corrupt::DescriptorChecksum,
                                 ext4_text("invalid checksum for block group descriptor ", g)));
    }
    std::uint64_t table = le32(raw, 8);
    if (sb.incompat & kIncompat64Bit) table |= static_cast<std::uint64_t>(le32(raw, 40)) << 32;
    // The stored checksum is kept even when metadata checksums are off and it was not compared.
    fs.groups.push_back(Ext4GroupDescriptor{table, stored});
  }
  return {};
}

}  // namespace

std::string ext4_incompat_features_text(std::uint32_t bits) {
  std::string text = "IncompatibleFeatures(";
  bool named = false;
  std::uint32_t rest = bits;
  for (const FeatureName& f : kFeatureNames) {
    if ((bits & f.bit) == 0) continue;
    if (named) text += " | ";
    text += f.name;
    named = true;
    rest &= ~f.bit;
  }
  // All bits without a name are shown together as one hexadecimal number after the names; no bits
  // at all give "IncompatibleFeatures(0x0)".
  if (rest != 0) {
    if (named) text += " | ";
    text += "0x" + ext4_hex(rest);
  } else if (!named) {
    text += "0x0";
  }
  text += ")";
  return text;
}

Result<Ext4Reader> ext4_reader_load(Ext4BlockReader reader, bool replay_journal) {
  std::vector<std::uint8_t> raw(kSuperblockSize);
  // Read at a fixed byte offset, since the block size is not known until this data is decoded.
  if (auto read = reader(kSuperblockOffset, raw); !read) return fail(ext4_io_error(read.error()));
  MORVA_CHECK(check_block_size(raw));
  MORVA_CHECK(check_magic(raw));
  Ext4Superblock sb = MORVA_TRY(parse_superblock(raw));

  auto fs = std::make_shared<Ext4Filesystem>();
  fs->sb = sb;
  // `reader` is moved from here, so later reads must go through fs->reader.
  fs->reader = std::move(reader);
  fs->cache = ext4_block_cache_new(sb.block_size, sb.log_block_size, sb.blocks_count);
  MORVA_CHECK(read_group_descriptors(*fs));
  // Comes last, so the replay gets a filesystem whose cache and group table are already in place.
  if (replay_journal && sb.journal_inode != 0) MORVA_CHECK(ext4_journal_replay(fs));
  return fs;
}

}  // namespace morva::ext4_reader
