// GPT validation: decides whether a source carries one complete, standard GPT
// (protective MBR, primary header, primary entry array at LBA 2) and derives
// the backup header that belongs to that primary. The source's own backup GPT
// is never read. Also the captured image window, a PartitionSource over the
// head and tail of a stored image's decoded bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "disk/partition_source.hpp"

namespace morva::disk {

// CRC-32 of IEEE 802.3 (zlib's crc32), as GPT prescribes.
std::uint32_t gpt_crc32(std::span<const std::uint8_t> bytes);

inline constexpr std::uint64_t kGptHeaderSizeMin = 92;

struct ValidatedGpt {
  Bytes entries;          // number × size bytes
  Bytes entries_padded;   // the array as read, whole sectors
  Bytes mbr;              // sector 0
  Bytes primary_header;   // sector 1
  Bytes backup_header;    // derived from the primary
  std::uint64_t sector_bytes = 0;
  std::uint64_t total_lbas = 0;
  std::uint64_t first_usable_lba = 0;
  std::uint64_t last_usable_lba = 0;
  std::uint64_t protective_entry_index = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;

  // Sectors of the padded entry array (J).
  std::uint64_t array_sectors() const { return entries_padded.size() / sector_bytes; }
  // total_lbas - 1 - J.
  std::uint64_t backup_array_lba() const { return total_lbas - 1 - array_sectors(); }
};

struct GptEntryArray {
  Bytes exact;
  Bytes padded;
};

// nullopt: the source shows no sign of a GPT.
Result<std::optional<ValidatedGpt>> gpt_read_validated(PartitionSource& source, std::uint64_t sector_bytes,
                                                       std::uint64_t total_lbas);
Status gpt_header_check(std::span<const std::uint8_t> header_sector);
Result<GptEntryArray> gpt_entry_array_read(PartitionSource& source, std::uint64_t sector_bytes,
                                           std::uint64_t entry_lba, std::uint32_t entry_count,
                                           std::uint32_t entry_size);
Status gpt_entries_validate(std::span<const std::uint8_t> entries, std::uint32_t entry_count,
                            std::uint32_t entry_size, std::uint64_t first_usable_lba,
                            std::uint64_t last_usable_lba);
// One past the highest last LBA of the used entries; 0 when none is used.
Result<std::uint64_t> gpt_entries_end_lba(const ValidatedGpt& gpt);

// Recomputes the header CRC of a header sector over its header size.
void gpt_header_set_crc(std::span<std::uint8_t> header_sector);

// What a restore captured of a stored image: its first and last bytes and its
// decoded size. Bytes outside both are not available.
class CapturedImageWindow final : public PartitionSource {
 public:
  CapturedImageWindow(Bytes head, Bytes tail, std::uint64_t decoded_size);

  Result<std::uint64_t> size() override { return decoded_size_; }
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  Bytes head_;
  Bytes tail_;
  std::uint64_t decoded_size_;
  std::uint64_t tail_start_;
  std::uint64_t position_ = 0;
};

// Little-endian field access shared by the table code.
std::uint64_t le_read(std::span<const std::uint8_t> bytes, std::size_t at, int width);
void le_write(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, int width);

}  // namespace morva::disk
