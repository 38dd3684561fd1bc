/*
 * Decodes journal structures from big-endian bytes at fixed offsets and computes the checksums
 * that callers compare with the stored values. Apart from journal_tag_parse, the functions do not
 * test the span's length themselves, so callers pass a full superblock or a whole block. Where a
 * checksum lies inside the bytes it covers, its word is counted as four zero bytes, which avoids
 * copying and patching the block.
 */
#include "ext4_reader/journal_format.hpp"

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/ext4_bytes.hpp"

namespace morva::ext4_reader {

JournalSuperblock journal_superblock_parse(std::span<const std::uint8_t> b) {
  JournalSuperblock sb;
  sb.magic = be32(b, 0);
  sb.block_type = be32(b, 4);
  sb.block_size = be32(b, 12);
  sb.max_length = be32(b, 16);
  sb.first = be32(b, 20);
  sb.sequence = be32(b, 24);
  sb.start = be32(b, 28);
  sb.error = be32(b, 32);
  sb.compat = be32(b, 36);
  sb.incompat = be32(b, 40);
  sb.ro_compat = be32(b, 44);
  for (std::size_t i = 0; i < 16; ++i) sb.uuid[i] = b[48 + i];
  sb.checksum_type = b[80];
  sb.checksum = be32(b, 252);
  return sb;
}

std::uint32_t journal_superblock_checksum(std::span<const std::uint8_t> b) {
  // The stored word fills bytes 252 to 255, so the sum resumes at 256.
  std::uint32_t crc = crc32c(0xFFFFFFFF, b.first(252));
  crc = crc32c_zeros(crc, 4);
  return crc32c(crc, b.subspan(256, kJournalSuperblockSize - 256));
}

std::uint32_t journal_checksum_seed(const std::array<std::uint8_t, 16>& uuid) { return crc32c(0xFFFFFFFF, uuid); }

JournalHeader journal_header_parse(std::span<const std::uint8_t> b) { return {be32(b, 0), be32(b, 4), be32(b, 8)}; }

std::uint32_t journal_block_tail_stored(std::span<const std::uint8_t> block) { return be32(block, block.size() - 4); }

std::uint32_t journal_block_tail_checksum(std::uint32_t seed, std::span<const std::uint8_t> block) {
  return crc32c_zeros(crc32c(seed, block.first(block.size() - 4)), 4);
}

std::optional<JournalTag> journal_tag_parse(std::span<const std::uint8_t> block, std::size_t offset) {
  const std::size_t end = block.size() - 4;
  // Comparing the offset with the end first keeps the unsigned subtraction from wrapping. In a
  // 4096-byte block the tail starts at 4092, so a tag at 4076 has exactly 16 bytes left.
  if (offset > end || end - offset < 16) return std::nullopt;
  JournalTag tag;
  tag.flags = be32(block, offset + 4);
  // The length depends on the flags, so 16 bytes are checked before reading them and the full
  // length afterwards.
  tag.size = (tag.flags & kJournalTagSameUuid) ? 16 : 32;
  if (end - offset < tag.size) return std::nullopt;
  // The high half is widened before the shift: high 1 and low 5 give 0x100000005.
  tag.block = static_cast<std::uint64_t>(be32(block, offset + 8)) << 32 | be32(block, offset);
  tag.checksum = be32(block, offset + 12);
  return tag;
}

// Including the sequence ties the data to its transaction, so the same bytes logged under another
// sequence give a different checksum.
std::uint32_t journal_data_checksum(std::uint32_t seed, std::uint32_t sequence, std::span<const std::uint8_t> data) {
  return crc32c(crc32c_be32(seed, sequence), data);
}

std::uint32_t journal_commit_stored(std::span<const std::uint8_t> block) { return be32(block, 16); }

std::uint32_t journal_commit_checksum(std::uint32_t seed, std::span<const std::uint8_t> block) {
  std::uint32_t crc = crc32c(seed, block.first(16));
  crc = crc32c_zeros(crc, 4);
  return crc32c(crc, block.subspan(20));
}

std::uint32_t journal_revoke_used_bytes(std::span<const std::uint8_t> block) { return be32(block, 12); }

std::uint64_t journal_revoke_entry(std::span<const std::uint8_t> block, std::size_t offset) {
  return be64(block, offset);
}

}  // namespace morva::ext4_reader
