/*
 * Checks a source's protective MBR, primary GPT header and entry array, then builds the matching
 * backup header in memory. gpt_read_validated drives the work in a fixed order: the header's CRC
 * is checked before its fields locate the array, and the array's CRC before its entries are
 * examined. The little-endian and CRC helpers also serve the code that later edits these headers.
 * The captured window at the end offers stored head and tail bytes through the same source
 * interface, keeping its own read position.
 */
#include "disk/gpt.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "disk/partition_mbr.hpp"

namespace morva::disk {
namespace {

constexpr std::uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t kRevision = 0x00010000;
// Limits on the entry array in bytes. The lower one equals 128 entries of 128 bytes, 16384; the
// upper one caps how much a header can make the reader load.
constexpr std::uint64_t kArrayMin = 0x4000;
constexpr std::uint64_t kArrayMax = 0x1000000;

std::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::InvalidData, std::move(message)); }

bool has_signature(std::span<const std::uint8_t> sector) {
  return sector.size() >= 8 && std::memcmp(sector.data(), kSignature, 8) == 0;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Hashes a GUID held as two 64-bit halves. Multiplying the second half keeps two equal halves from
// cancelling to 0 in the XOR.
struct GuidHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& g) const {
    return std::hash<std::uint64_t>()(g.first) ^ (std::hash<std::uint64_t>()(g.second) * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

// Does no bounds check of its own: the caller must ensure that at + width stays inside the span
// and that width is at most 8. The bytes 00 02 read with width 2 give 0x0200, which is 512.
std::uint64_t le_read(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

void le_write(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// zlib takes the length as a uInt, so large input goes in chunks of at most 1 GiB. The running
// value carries over between chunks, which gives the same result as a single pass. Empty input
// gives 0.
std::uint32_t gpt_crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, bytes.data() + done, chunk);
    done += chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// The CRC field at offset 16 lies inside the range it covers and must be zero while the sum is
// taken. The size at offset 12 is used unchecked, so the header must already have passed
// gpt_header_check.
void gpt_header_set_crc(std::span<std::uint8_t> header) {
  auto size = static_cast<std::size_t>(le_read(header, 12, 4));
  le_write(header, 16, 0, 4);
  le_write(header, 16, gpt_crc32(header.first(size)), 4);
}

Status gpt_header_check(std::span<const std::uint8_t> header) {
  std::uint64_t size = le_read(header, 12, 4);
  // A size of at least 92 puts the fields read later, up to the array CRC at offset 88, inside the
  // range the header CRC covers. The upper limit keeps the copy below within the sector.
  if (size < kGptHeaderSizeMin || size > header.size() || le_read(header, 20, 4) != 0)
    return invalid("invalid GPT header size or reserved field");
  // The CRC field is zeroed in a copy, so the caller's header keeps its stored value.
  Bytes copy(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size));
  le_write(copy, 16, 0, 4);
  if (gpt_crc32(copy) != le_read(header, 16, 4)) return invalid("GPT header CRC mismatch");
  return {};
}

Result<GptEntryArray> gpt_entry_array_read(PartitionSource& source, std::uint64_t sector_bytes,
                                           std::uint64_t entry_lba, std::uint32_t entry_count,
                                           std::uint32_t entry_size) {
  if (entry_count == 0 || entry_size < 128 || entry_size % 128 != 0 || (entry_size & (entry_size - 1)) != 0)
    return invalid("unsupported GPT entry count or size");
  // Widened to 64 bits before multiplying, so two 32-bit values from the header cannot wrap past
  // the bounds check.
  std::uint64_t length = std::uint64_t{entry_count} * entry_size;
  if (length < kArrayMin || length > kArrayMax) return invalid("GPT entry array exceeds supported bounds");
  std::uint64_t padded = 0, offset = 0;
  // Rounds the length up to whole sectors. With 512-byte sectors, 129 entries of 128 bytes are
  // 16512 bytes; adding 511 gives 17023, and dropping the remainder of 127 leaves 16896, or 33
  // sectors.
  if (__builtin_add_overflow(length, sector_bytes - 1, &padded)) return invalid("GPT entry padding overflow");
  padded -= padded % sector_bytes;
  if (__builtin_mul_overflow(entry_lba, sector_bytes, &offset)) return invalid("GPT array offset overflow");
  GptEntryArray array;
  array.padded = MORVA_TRY(partition_source_read_at(source, offset, static_cast<std::size_t>(padded)));
  // The array CRC covers only the entries themselves, so they are kept apart from the sector
  // padding that follows them.
  array.exact.assign(array.padded.begin(), array.padded.begin() + static_cast<std::ptrdiff_t>(length));
  return array;
}

Status gpt_entries_validate(std::span<const std::uint8_t> entries, std::uint32_t entry_count,
                            std::uint32_t entry_size, std::uint64_t first_usable_lba,
                            std::uint64_t last_usable_lba) {
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, GuidHash> guids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    auto entry = entries.subspan(std::size_t{i} * entry_size, entry_size);
    // A zero type GUID in the first 16 bytes marks an unused entry, which must then be zero
    // throughout.
    if (all_zero(entry.first(16))) {
      if (!all_zero(entry)) return invalid("unused GPT partition entry contains nonzero fields");
      continue;
    }
    auto unique = entry.subspan(16, 16);
    if (all_zero(unique)) return invalid("GPT partition has a zero unique GUID");
    if (!guids.insert({le_read(unique, 0, 8), le_read(unique, 8, 8)}).second)
      return invalid("GPT partition unique GUID is duplicated");
    std::uint64_t first = le_read(entry, 32, 8), last = le_read(entry, 40, 8);
    if (first < first_usable_lba || last > last_usable_lba || last < first)
      return invalid("GPT partition extent is outside usable LBAs");
    extents.emplace_back(first, last);
  }
  // Once sorted by first LBA, any overlap shows up between some pair of neighbours, so one pass is
  // enough. Both ends are inclusive: after 34 to 99, an extent starting at 99 overlaps and one
  // starting at 100 does not.
  std::sort(extents.begin(), extents.end());
  for (std::size_t i = 1; i < extents.size(); ++i)
    if (extents[i - 1].second >= extents[i].first) return invalid("GPT partition extents overlap");
  return {};
}

Result<std::uint64_t> gpt_entries_end_lba(const ValidatedGpt& gpt) {
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < gpt.entry_count; ++i) {
    auto entry = std::span<const std::uint8_t>(gpt.entries).subspan(std::size_t{i} * gpt.entry_size, gpt.entry_size);
    if (all_zero(entry.first(16))) continue;
    std::uint64_t last = le_read(entry, 40, 8);
    // Adding 1 to the largest 64-bit value would wrap to 0 and hide this entry from the maximum.
    if (last == ~0ull) return invalid("GPT extent overflow");
    end = std::max(end, last + 1);
  }
  return end;
}

// Returns nullopt only when sector 0 does not point to a GPT and sector 1 has no GPT signature;
// one without the other is an error. total_lbas must be at least 1, because the last LBA is
// computed as total_lbas - 1.
Result<std::optional<ValidatedGpt>> gpt_read_validated(PartitionSource& source, std::uint64_t b,
                                                       std::uint64_t total_lbas) {
  const auto sector = static_cast<std::size_t>(b);
  auto mbr = MORVA_TRY(partition_source_read_at(source, 0, sector));
  std::optional<Bytes> sector1;
  bool sign = false;
  if (total_lbas >= 2) {
    sector1 = MORVA_TRY(partition_source_read_at(source, b, sector));
    sign = has_signature(*sector1);
  }
  if (!mbr_signature_valid(mbr)) {
    if (sign) return invalid("GPT header is present but the MBR signature is invalid");
    return std::nullopt;
  }
  auto entry_at = [&](std::size_t i) {
    return std::span<const std::uint8_t>(mbr).subspan(kMbrEntryOffset + kMbrEntrySize * i, kMbrEntrySize);
  };
  bool any_protective = false;
  for (std::size_t i = 0; i < 4; ++i) any_protective |= entry_at(i)[4] == kGptProtectiveType;
  if (!any_protective) {
    if (sign) return invalid("GPT header is present but the protective MBR is missing");
    return std::nullopt;
  }
  // The MBR count field has 32 bits, so larger sources must store 0xFFFFFFFF. A source of 100000
  // sectors must store 99999, everything after sector 0.
  const std::uint64_t expected_count = std::min<std::uint64_t>(total_lbas - 1, 0xFFFFFFFF);
  std::size_t protective_count = 0, protective_index = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto e = entry_at(i);
    auto f = mbr_entry_fields(e);
    if (f.type == 0) {
      if (!all_zero(e)) return invalid("unused MBR partition entry is not empty");
    } else if (f.type == kGptProtectiveType) {
      if (f.status != 0 || f.first_lba != 1 || f.sector_count != expected_count)
        return invalid("protective MBR extent does not match source capacity");
      if (protective_count++ == 0) protective_index = i;
    } else {
      return invalid("hybrid protective MBR is unsupported");
    }
  }
  if (protective_count > 1) return invalid("protective MBR must contain exactly one EE entry");

  if (!sector1) sector1 = MORVA_TRY(partition_source_read_at(source, b, sector));
  const Bytes& header = *sector1;
  if (!has_signature(header)) return invalid("protective MBR has no GPT primary header");
  MORVA_CHECK(gpt_header_check(header));
  if (le_read(header, 8, 4) != kRevision) return invalid("unsupported GPT revision");
  if (le_read(header, 24, 8) != 1 || le_read(header, 32, 8) != total_lbas - 1)
    return invalid("GPT primary header LBA fields are inconsistent");
  if (all_zero(std::span(header).subspan(56, 16))) return invalid("GPT disk GUID is zero");

  const std::uint64_t entry_lba = le_read(header, 72, 8);
  const auto count = static_cast<std::uint32_t>(le_read(header, 80, 4));
  const auto size = static_cast<std::uint32_t>(le_read(header, 84, 4));
  auto array = MORVA_TRY(gpt_entry_array_read(source, b, entry_lba, count, size));
  if (gpt_crc32(array.exact) != le_read(header, 88, 4)) return invalid("GPT primary entry array CRC mismatch");
  // The padded array is a whole number of sectors, so this is exact: 16384 bytes are 32 sectors of
  // 512 or 4 of 4096.
  const std::uint64_t j = array.padded.size() / b;
  // Keeps total_lbas - 1 - j from wrapping below zero in the backup header and the usable-range
  // check.
  if (j > total_lbas - 1) return invalid("GPT entry array does not fit before backup header");
  if (entry_lba != 2) return invalid("GPT primary entry array is not in the supported standard location");

  // The backup swaps the two header LBAs and places its array directly before itself. With 1000
  // sectors and j of 32, the header is at 999 and the array at 967. The CRC is set last because it
  // covers all three edits.
  Bytes backup = header;
  le_write(backup, 24, total_lbas - 1, 8);
  le_write(backup, 32, 1, 8);
  le_write(backup, 72, total_lbas - 1 - j, 8);
  gpt_header_set_crc(backup);

  const std::uint64_t first_usable = le_read(header, 40, 8), last_usable = le_read(header, 48, 8);
  // Two sectors for MBR and header plus 16384 bytes of entries give 2 + 32 = 34 or 2 + 4 = 6. The
  // j + 2 test raises this minimum for larger arrays.
  const std::uint64_t min_first = b == 512 ? 34 : 6;
  if (first_usable < min_first || first_usable < j + 2 || last_usable < first_usable ||
      last_usable >= total_lbas - 1 - j)
    return invalid("GPT usable-LBA bounds overlap reserved metadata or are invalid");
  MORVA_CHECK(gpt_entries_validate(array.exact, count, size, first_usable, last_usable));

  ValidatedGpt gpt;
  gpt.entries = std::move(array.exact);
  gpt.entries_padded = std::move(array.padded);
  gpt.mbr = std::move(mbr);
  gpt.primary_header = header;
  gpt.backup_header = std::move(backup);
  gpt.sector_bytes = b;
  gpt.total_lbas = total_lbas;
  gpt.first_usable_lba = first_usable;
  gpt.last_usable_lba = last_usable;
  gpt.protective_entry_index = protective_index;
  gpt.entry_count = count;
  gpt.entry_size = size;
  return gpt;
}

CapturedImageWindow::CapturedImageWindow(Bytes head, Bytes tail, std::uint64_t decoded_size)
    : head_(std::move(head)), tail_(std::move(tail)), decoded_size_(decoded_size) {
  // The last tail byte lines up with the last image byte: 4096 tail bytes of a 10000-byte image
  // start at 5904. The comparison avoids an unsigned wrap when the tail is longer.
  tail_start_ = tail_.size() > decoded_size_ ? 0 : decoded_size_ - tail_.size();
}

Status CapturedImageWindow::seek(std::uint64_t offset) {
  // Seeking exactly to the end is allowed, and the next read then returns 0.
  if (offset > decoded_size_) return fail(ErrorKind::InvalidInput, "GPT metadata seek is outside source bounds");
  position_ = offset;
  return {};
}

// One call copies from the head or the tail, not both, so it may return less than asked. With a
// 4096-byte head, a 1000-byte read at 4000 returns 96, and the caller has to call again for the
// rest.
Result<std::size_t> CapturedImageWindow::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= decoded_size_) return std::size_t{0};
  std::uint64_t want = std::min<std::uint64_t>(buffer.size(), decoded_size_ - position_);
  std::size_t n = 0;
  if (position_ < head_.size()) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(want, head_.size() - position_));
    std::memcpy(buffer.data(), head_.data() + position_, n);
  } else if (position_ >= tail_start_) {
    // The tail starts at byte 0 of the image when it is longer than the image.
    std::uint64_t at = position_ - tail_start_;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(want, tail_.size() - at));
    std::memcpy(buffer.data(), tail_.data() + at, n);
  } else {
    // Bytes between head and tail are an error, not zeros or an end of data, so a gap cannot pass
    // for image content. The position stays where it was.
    return invalid("GPT metadata probe requested uncaptured image bytes");
  }
  position_ += n;
  return n;
}

}  // namespace morva::disk
