// The on-disk blocks of the ext4 journal (jbd2) in its 64-bit, checksum-v3
// form: the journal superblock, the common block header, descriptor tags,
// revocation tables and commit blocks, with their CRC-32C checksums. All fields
// are big-endian. Parsing only: no policy and no reading.
//
// Holds: field layouts and checksum rules shared by every user of the journal.
// Not here: the replay (journal.hpp) and any writing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace morva::ext4_reader {

inline constexpr std::uint32_t kJournalMagic = 0xC03B3998;
inline constexpr std::size_t kJournalSuperblockSize = 1024;
inline constexpr std::size_t kJournalHeaderSize = 12;

enum JournalBlockType : std::uint32_t {
  kJournalDescriptorBlock = 1,
  kJournalCommitBlock = 2,
  kJournalSuperblockV1 = 3,
  kJournalSuperblockV2 = 4,
  kJournalRevokeBlock = 5,
};

inline constexpr std::uint32_t kJournalFeatureRevoke = 0x1;
inline constexpr std::uint32_t kJournalFeature64Bit = 0x2;
inline constexpr std::uint32_t kJournalFeatureCsumV3 = 0x10;
inline constexpr std::uint8_t kJournalChecksumCrc32c = 4;

inline constexpr std::uint32_t kJournalTagEscaped = 0x1;
inline constexpr std::uint32_t kJournalTagSameUuid = 0x2;
inline constexpr std::uint32_t kJournalTagLast = 0x8;

struct JournalSuperblock {
  std::uint32_t magic = 0;
  std::uint32_t block_type = 0;
  std::uint32_t block_size = 0;
  std::uint32_t max_length = 0;
  std::uint32_t first = 0;
  std::uint32_t sequence = 0;
  std::uint32_t start = 0;
  std::uint32_t error = 0;  // nonzero once the journal has recorded an error
  std::uint32_t compat = 0;
  std::uint32_t incompat = 0;
  std::uint32_t ro_compat = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::uint8_t checksum_type = 0;
  std::uint32_t checksum = 0;
};

// `bytes` holds at least the first 1024 bytes of the journal.
JournalSuperblock journal_superblock_parse(std::span<const std::uint8_t> bytes);
// CRC-32C of bytes 0-251, four zero bytes in place of the checksum, bytes 256-1023.
std::uint32_t journal_superblock_checksum(std::span<const std::uint8_t> bytes);
// The seed every other journal checksum starts from: CRC-32C of the journal UUID.
std::uint32_t journal_checksum_seed(const std::array<std::uint8_t, 16>& uuid);

struct JournalHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_type = 0;
  std::uint32_t sequence = 0;
};
JournalHeader journal_header_parse(std::span<const std::uint8_t> block);

// The checksum tail at the end of descriptor and revocation blocks.
std::uint32_t journal_block_tail_stored(std::span<const std::uint8_t> block);
// CRC-32C from the seed over the block without its tail, then four zero bytes.
std::uint32_t journal_block_tail_checksum(std::uint32_t seed, std::span<const std::uint8_t> block);

// A descriptor tag: the filesystem block the next log block holds.
struct JournalTag {
  std::uint64_t block = 0;
  std::uint32_t flags = 0;
  std::uint32_t checksum = 0;
  std::size_t size = 0;  // 16, or 32 with its own UUID
};
// The tag at `offset` of a descriptor block; nullopt when it does not fit before the tail.
std::optional<JournalTag> journal_tag_parse(std::span<const std::uint8_t> block, std::size_t offset);
inline constexpr std::size_t kJournalFirstTag = kJournalHeaderSize;
// CRC-32C from the seed over the transaction's sequence (big-endian) and the data block.
std::uint32_t journal_data_checksum(std::uint32_t seed, std::uint32_t sequence, std::span<const std::uint8_t> data);

// The commit block's stored checksum (byte 16) and the one computed over the
// whole block with that word taken as zero.
std::uint32_t journal_commit_stored(std::span<const std::uint8_t> block);
std::uint32_t journal_commit_checksum(std::uint32_t seed, std::span<const std::uint8_t> block);

// A revocation block: the count of bytes used (header included) and the 64-bit
// block numbers from byte 16 up to it.
inline constexpr std::size_t kJournalRevokeFirst = 16;
std::uint32_t journal_revoke_used_bytes(std::span<const std::uint8_t> block);
std::uint64_t journal_revoke_entry(std::span<const std::uint8_t> block, std::size_t offset);

}  // namespace morva::ext4_reader
