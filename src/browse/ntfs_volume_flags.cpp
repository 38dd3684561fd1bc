/*
 * Reduces an NTFS boot sector and one MFT record to a single yes or no. Arithmetic on the boot
 * bytes gives the record's place, one read fetches it, and a walk over its attributes finds the
 * flags. The two parsing steps do no I/O and share no state. When either yields nullopt,
 * ntfs_volume_dirty answers false, so its errors come only from the read.
 */
#include "browse/ntfs_volume_flags.hpp"

#include <vector>

#include "disk/gpt.hpp"

namespace morva::browse {
namespace {

using disk::le_read;

constexpr std::uint32_t kVolumeInformation = 0x70;
constexpr std::uint32_t kAttributeEnd = 0xFFFFFFFF;
constexpr std::uint32_t kFixupStride = 512;

}  // namespace

std::optional<NtfsRecordPlace> ntfs_record_place(std::span<const std::uint8_t> boot, std::uint64_t record) {
  if (boot.size() < 72) return std::nullopt;
  const std::uint64_t sector = le_read(boot, 11, 2);
  if (sector < 256 || sector > 4096 || (sector & (sector - 1)) != 0) return std::nullopt;
  const std::uint8_t spc_byte = boot[13];
  std::uint64_t spc = spc_byte;
  // Values above 128 are a negated power of two: 244 gives shift 12, so 4096 sectors per cluster.
  if (spc_byte > 128) {
    const unsigned shift = 256u - spc_byte;
    if (shift > 20) return std::nullopt;
    spc = std::uint64_t{1} << shift;
  }
  if (spc == 0) return std::nullopt;
  const std::uint64_t cluster = sector * spc;
  const std::uint64_t mft_cluster = le_read(boot, 48, 8);
  const auto size_byte = static_cast<std::int8_t>(boot[64]);
  std::uint64_t length = 0;
  // The sign selects the unit: a positive byte counts clusters, a negative one is a power of two
  // in bytes. 0xF6 is -10, giving 1024. Zero ends in the else branch and is refused, as its shift
  // is below 9.
  if (size_byte > 0) {
    length = static_cast<std::uint64_t>(size_byte) * cluster;
  } else {
    const unsigned shift = static_cast<unsigned>(-static_cast<int>(size_byte));
    if (shift < 9 || shift > 12) return std::nullopt;
    length = std::uint64_t{1} << shift;
  }
  if (length < 512 || length > 4096) return std::nullopt;
  std::uint64_t offset = 0, rel = 0;
  // Both factors derive from disk values, so a wrapped product could pass for a valid offset.
  if (__builtin_mul_overflow(mft_cluster, cluster, &offset)) return std::nullopt;
  if (__builtin_mul_overflow(record, length, &rel) || __builtin_add_overflow(offset, rel, &offset))
    return std::nullopt;
  return NtfsRecordPlace{offset, static_cast<std::uint32_t>(length)};
}

std::optional<std::uint16_t> ntfs_record_volume_flags(std::span<const std::uint8_t> in) {
  if (in.size() < 48 || in.size() % kFixupStride != 0) return std::nullopt;
  if (in[0] != 'F' || in[1] != 'I' || in[2] != 'L' || in[3] != 'E') return std::nullopt;
  std::vector<std::uint8_t> r(in.begin(), in.end());
  const std::uint64_t usa_offset = le_read(r, 4, 2), usa_count = le_read(r, 6, 2);
  const std::uint64_t strides = r.size() / kFixupStride;
  // The array holds the check value plus one saved word per 512-byte stride, so a 1024-byte record
  // needs a count of 3.
  if (usa_count != strides + 1 || usa_offset + 2 * usa_count > r.size() || usa_offset % 2 != 0) return std::nullopt;
  const std::uint16_t usn = static_cast<std::uint16_t>(le_read(r, usa_offset, 2));
  for (std::uint64_t i = 0; i < strides; ++i) {
    const std::size_t tail = static_cast<std::size_t>((i + 1) * kFixupStride - 2);
    // Each stride must end in the check value; a mismatch means the record was not written whole.
    // The saved word then replaces it, which has to happen before attributes are parsed, since
    // they may span a stride's end.
    if (le_read(r, tail, 2) != usn) return std::nullopt;
    r[tail] = r[usa_offset + 2 + 2 * i];
    r[tail + 1] = r[usa_offset + 3 + 2 * i];
  }
  const std::uint64_t used = std::min<std::uint64_t>(le_read(r, 24, 4), r.size());
  std::uint64_t at = le_read(r, 20, 2);
  while (at + 8 <= used) {
    const std::uint32_t type = static_cast<std::uint32_t>(le_read(r, at, 4));
    if (type == kAttributeEnd) return std::nullopt;
    const std::uint64_t length = le_read(r, at + 4, 4);
    // The minimum of 16 keeps the walk moving forward and puts the byte at offset 8 within bounds.
    if (length < 16 || at + length > used) return std::nullopt;
    if (type == kVolumeInformation) {
      if (r[at + 8] != 0 || at + 24 > used) return std::nullopt;  // must be resident
      const std::uint64_t value_length = le_read(r, at + 16, 4), value_offset = le_read(r, at + 20, 2);
      // The flags occupy bytes 10 and 11 of the value, hence at least 12 bytes.
      if (value_length < 12 || value_offset + value_length > length) return std::nullopt;
      return static_cast<std::uint16_t>(le_read(r, at + value_offset + 10, 2));
    }
    at += length;
  }
  return std::nullopt;
}

Result<bool> ntfs_volume_dirty(PartitionReader& reader, std::span<const std::uint8_t> boot) {
  const std::optional<NtfsRecordPlace> place = ntfs_record_place(boot, 3);
  // The offset is compared first so that the subtraction cannot wrap.
  if (!place || place->offset > reader.length_bytes || reader.length_bytes - place->offset < place->length)
    return false;
  std::vector<std::uint8_t> record(place->length);
  MORVA_CHECK(partition_reader_read_at(reader, place->offset, record));
  const std::optional<std::uint16_t> flags = ntfs_record_volume_flags(record);
  return flags && (*flags & kNtfsVolumeIsDirty);
}

}  // namespace morva::browse
