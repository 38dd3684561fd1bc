/*
 * Opens a disk image for browsing: it reads sector 0, decides between GPT and MBR, and turns the
 * table into ScanRecords counted in sectors. The parsers check checksums, bounds and overlaps, and
 * an error from them ends the open. image_browser_open then converts each record to a byte range,
 * builds a reader for that window over the one shared image reader, and probes its first bytes. A
 * partition whose filesystem cannot be browsed stays in the list with a reason, while a broken
 * table yields no list at all.
 */
#include "browse/image_browser_open.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <utility>

#include "browse/ntfs_volume_flags.hpp"
#include "core/ascii.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_table_artifact.hpp"
#include "core/utf8.hpp"

namespace morva::browse {
namespace {

using disk::le_read;

auto invalid(const char* message) { return fail(ErrorKind::InvalidData, message); }

constexpr std::uint64_t kProbeBytes = 4096;
// The largest entry array gpt_parse accepts, 16 MiB; raising a limit there means raising this too,
// or the static_assert no longer covers the read.
constexpr std::uint64_t kEntryArrayMaxBytes = 4096ull * 4096ull;
// Lower case, because it is compared as text with what guid_text returns.
constexpr const char* kEfiSystemGuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// A partition as the table scan found it, before its filesystem is looked at.
struct ScanRecord {
  std::string name;
  std::string description;
  // Set for the EFI System type alone; it becomes the reason text when no filesystem is
  // recognised.
  std::optional<std::string> type_name;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  // The table slot counted from 1; logical partitions start at 5 whatever primary slots are in
  // use.
  std::uint32_t number = 0;
};

// Both ranges are half-open, so neighbours that touch are accepted: 2048 to 4096 and 4096 to 8192
// give 4096 < 4096, which is false.
bool ranges_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

std::string hex_byte(std::uint8_t b) {
  static const char* digits = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

Result<disk::Bytes> read_at(PartitionReader& reader, std::uint64_t offset, std::size_t length) {
  disk::Bytes bytes(length);
  MORVA_CHECK(partition_reader_read_at(reader, offset, bytes));
  return bytes;
}

// Follows the linked EBR sectors of an extended container. Two bases are in play: a logical
// partition's start is relative to the EBR that describes it, the link to the next EBR is relative
// to the container's start. With the container at 10000 and an EBR at 30000, a relative start of
// 63 gives sector 30063 and a link of 50000 gives the next EBR at 60000.
Status ebr_chain_walk(PartitionReader& whole, std::uint32_t sector_bytes, std::uint64_t total, std::uint64_t c_start,
                      std::uint64_t c_end, std::vector<ScanRecord>& records) {
  const std::uint64_t limit = std::min(total, c_end);
  std::set<std::uint64_t> visited;
  std::uint64_t current = c_start;
  std::uint32_t logicals = 0;
  for (std::uint32_t walked = 1;; ++walked) {
    if (!visited.insert(current).second) return invalid("cyclic MBR extended partition chain");
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(current, static_cast<std::uint64_t>(sector_bytes), &offset))
      return invalid("EBR offset overflow");
    const disk::Bytes ebr = MORVA_TRY(read_at(whole, offset, 512));
    if (ebr[510] != 0x55 || ebr[511] != 0xAA) return invalid("invalid MBR extended partition record");
    const std::uint8_t type = ebr[446 + 4];
    const std::uint64_t rel = le_read(ebr, 446 + 8, 4);
    const std::uint64_t count = le_read(ebr, 446 + 12, 4);
    // An EBR without a partition uses up no logical number, and its link is still followed.
    if (type != 0 && count != 0) {
      std::uint64_t start = 0, end = 0;
      if (__builtin_add_overflow(current, rel, &start)) return invalid("logical partition offset overflow");
      if (__builtin_add_overflow(start, count, &end)) return invalid("logical partition extent overflow");
      if (end > limit) return invalid("logical partition exceeds extended container");
      ++logicals;
      ScanRecord r;
      r.name = "Logical " + std::to_string(logicals);
      r.description = "MBR 0x" + hex_byte(type);
      r.start = start;
      r.count = count;
      r.number = 4 + logicals;
      records.push_back(std::move(r));
    }
    // The second slot holds the link; a zero type or start is the normal end of the chain.
    const std::uint8_t link_type = ebr[462 + 4];
    const std::uint64_t link = le_read(ebr, 462 + 8, 4);
    if (link == 0 || link_type == 0) return {};
    std::uint64_t next = 0;
    if (__builtin_add_overflow(c_start, link, &next)) return invalid("EBR link overflow");
    if (next >= c_end) return invalid("EBR link is outside extended container");
    // Tested after the end-of-chain check, so a chain of exactly kEbrChainMax records passes and
    // one more link fails.
    if (walked >= kEbrChainMax) return invalid("EBR chain exceeds traversal limit");
    current = next;
  }
}

Result<std::vector<ScanRecord>> mbr_parse(PartitionReader& whole, std::span<const std::uint8_t> mbr,
                                          std::uint32_t sector_bytes, std::uint64_t total) {
  std::vector<ScanRecord> records;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> container;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = 446 + 16 * i;
    const std::uint8_t type = mbr[at + 4];
    const std::uint64_t start = le_read(mbr, at + 8, 4);
    const std::uint64_t count = le_read(mbr, at + 12, 4);
    if (type == 0 || count == 0) continue;
    // image_browser_open sends a 0xEE in the first slot to gpt_parse, so this meets one in a later
    // slot, when the sector after the MBR holds no GPT signature.
    if (type == 0xEE) return invalid("protective MBR present but GPT header is invalid");
    // Both fields are 32 bits wide and held in 64, so the sum cannot wrap. Start 0 would lay the
    // partition over the MBR itself.
    if (start == 0 || start + count > total) return invalid("MBR partition extends beyond image bounds");
    if (type == 0x05 || type == 0x0F || type == 0x85) {
      if (container) return invalid("multiple MBR extended containers are unsupported");
      container = {start, start + count};
      continue;
    }
    for (const auto& r : records)
      if (ranges_overlap(start, start + count, r.start, r.start + r.count))
        return invalid("MBR primary partitions overlap");
    ScanRecord r;
    r.name = "Partition " + std::to_string(i + 1);
    r.description = "MBR 0x" + hex_byte(type);
    r.start = start;
    r.count = count;
    r.number = static_cast<std::uint32_t>(i + 1);
    records.push_back(std::move(r));
  }
  if (container) {
    // Checked after the loop because a primary may sit in a slot behind the container's. Logical
    // partitions lie inside the container, so this keeps them clear of the primaries as well.
    for (const auto& r : records)
      if (ranges_overlap(container->first, container->second, r.start, r.start + r.count))
        return invalid("MBR extended container overlaps a primary partition");
    MORVA_CHECK(ebr_chain_walk(whole, sector_bytes, total, container->first, container->second, records));
  }
  // Goes over the pairs again with the logical partitions included, which is what finds two
  // logicals that overlap each other.
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(records[i].start, records[i].count, &end)) return invalid("MBR partition extent overflow");
    for (std::size_t j = 0; j < i; ++j)
      if (ranges_overlap(records[i].start, end, records[j].start, records[j].start + records[j].count))
        return invalid("MBR partitions overlap");
  }
  return records;
}

// Uses the primary header in sector 1; the backup's position is checked but its contents are not
// read. Order matters: the header size is bounded before the checksum runs over that many bytes,
// and the table's dimensions before the entry array is allocated.
Result<std::vector<ScanRecord>> gpt_parse(PartitionReader& whole, std::uint32_t sector_bytes, std::uint64_t image_bytes,
                                          std::uint64_t total) {
  disk::Bytes header = MORVA_TRY(read_at(whole, sector_bytes, sector_bytes));
  if (std::memcmp(header.data(), "EFI PART", 8) != 0) return invalid("invalid GPT signature");
  const std::uint64_t header_size = le_read(header, 12, 4);
  if (header_size < 92 || header_size > sector_bytes) return invalid("invalid GPT header size");
  {
    // The checksum is defined with its own field set to zero, so it runs over a copy and `header`
    // keeps the stored value.
    disk::Bytes copy(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_size));
    std::memset(copy.data() + 16, 0, 4);
    if (disk::gpt_crc32(copy) != le_read(header, 16, 4)) return invalid("GPT header checksum mismatch");
  }
  const std::uint64_t entry_count = le_read(header, 80, 4);
  const std::uint64_t entry_size = le_read(header, 84, 4);
  if (entry_count < 1 || entry_count > kGptEntryCountMax || entry_size < 128 || entry_size > 4096 ||
      entry_size % 8 != 0)
    return invalid("unsupported GPT partition table dimensions");
  const std::uint64_t first_usable = le_read(header, 40, 8);
  const std::uint64_t last_usable = le_read(header, 48, 8);
  const std::uint64_t current_lba = le_read(header, 24, 8);
  const std::uint64_t backup_lba = le_read(header, 32, 8);
  if (last_usable >= total || first_usable > last_usable || current_lba != 1 || backup_lba == 1 || backup_lba >= total)
    return invalid("invalid GPT header LBA bounds");
  const std::uint64_t array_lba = le_read(header, 72, 8);
  std::uint64_t array_offset = 0, array_end = 0;
  if (__builtin_mul_overflow(array_lba, static_cast<std::uint64_t>(sector_bytes), &array_offset))
    return invalid("GPT entry table offset overflow");
  const std::uint64_t array_bytes = entry_count * entry_size;  // at most 16 MiB
  if (__builtin_add_overflow(array_offset, array_bytes, &array_end) || array_end > image_bytes)
    return invalid("GPT entry table exceeds image bounds");
  // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, 32 sectors of 512 or 4
  // of 4096.
  const std::uint64_t array_sectors = (array_bytes + sector_bytes - 1) / sector_bytes;
  // Sectors 0 and 1 hold the MBR and this header. The sum cannot wrap, because array_lba times the
  // sector size was found to fit in 64 bits.
  if (array_lba < 2 || (array_lba <= backup_lba && backup_lba < array_lba + array_sectors))
    return invalid("GPT entry table overlaps a header or exceeds GPT metadata bounds");
  std::uint64_t array_end_sector = 0;
  if (__builtin_add_overflow(array_lba, array_sectors, &array_end_sector) || array_end_sector > first_usable)
    return invalid("primary GPT entry table overlaps usable partitions");
  static_assert(kEntryArrayMaxBytes <= kPartitionReadBudgetBytes);
  const disk::Bytes entries = MORVA_TRY(read_at(whole, array_offset, static_cast<std::size_t>(array_bytes)));
  if (disk::gpt_crc32(entries) != le_read(header, 88, 4)) return invalid("GPT partition table checksum mismatch");

  std::vector<ScanRecord> records;
  for (std::uint64_t i = 0; i < entry_count; ++i) {
    const std::span<const std::uint8_t> entry(entries.data() + i * entry_size, static_cast<std::size_t>(entry_size));
    // An all-zero type GUID marks an unused slot. Skipping it leaves the numbering alone: with
    // slots 1 and 3 in use the numbers are 1 and 3.
    if (std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; })) continue;
    const std::uint64_t first = le_read(entry, 32, 8);
    const std::uint64_t last = le_read(entry, 40, 8);
    std::uint64_t count = 0, end = 0;
    // `last` is inclusive: 2048 to 4095 is 2048 sectors with the exclusive end 4096. Adding 1
    // overflows only for the span from 0 to the largest 64-bit value.
    if (last < first || __builtin_add_overflow(last - first, 1, &count)) return invalid("invalid GPT partition extent");
    if (__builtin_add_overflow(first, count, &end)) return invalid("GPT partition extent overflow");
    if (first < first_usable || last > last_usable || end > total)
      return invalid("GPT partition extends beyond image bounds");
    for (const auto& r : records)
      if (ranges_overlap(first, end, r.start, r.start + r.count)) return invalid("GPT partitions overlap");
    ScanRecord r;
    const std::string type = guid_text(entry.first(16));
    r.name = utf16le_name(entry.subspan(56, 72));
    if (r.name.empty()) r.name = "Partition " + std::to_string(i + 1);
    r.description = "GPT " + type;
    if (type == kEfiSystemGuid) r.type_name = "EFI System";
    r.start = first;
    r.count = count;
    r.number = static_cast<std::uint32_t>(i + 1);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

std::optional<std::string> filesystem_tag_name(FilesystemKind::Tag tag) {
  using Tag = FilesystemKind::Tag;
  switch (tag) {
    case Tag::Fat32: return "FAT32";
    case Tag::Ntfs: return "NTFS";
    case Tag::Ext4: return "ext4";
    case Tag::Ext4NeedsRecovery: return "ext4*";
    case Tag::Unsupported: break;
  }
  return std::nullopt;
}

std::string guid_text(std::span<const std::uint8_t> b) {
  return ascii_lower(disk::gpt_guid_text(b));
}

std::string utf16le_name(std::span<const std::uint8_t> bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return utf8_from_utf16_lossy(units);
}

// Returns at the first signature that fits. Unsupported is a success that carries a reason; the
// error is for an ext superblock cut short. image_browser_open never meets it, since its
// partitions are whole sectors and so hold at least 1536 bytes once the magic at 1080 is in reach.
Result<FilesystemKind> browse_filesystem_recognize(std::span<const std::uint8_t> h,
                                                   const std::optional<std::string>& type_name) {
  using Tag = FilesystemKind::Tag;
  const std::size_t l = h.size();
  // The dirty state of NTFS lives in $Volume, not in the boot sector (see ntfs_volume_dirty).
  if (l >= 11 && std::memcmp(h.data() + 3, "NTFS    ", 8) == 0) return FilesystemKind{Tag::Ntfs, {}};
  if (l >= 8 && std::memcmp(h.data() + 3, "EXFAT", 5) == 0) return FilesystemKind::unsupported("exFAT");
  if (l >= 90 && std::memcmp(h.data() + 82, "FAT32   ", 8) == 0 && l >= 512 && h[510] == 0x55 && h[511] == 0xAA)
    return FilesystemKind{Tag::Fat32, {}};
  // The ext superblock starts at byte 1024, so its magic at 56 is byte 1080, the incompatible
  // features at 96 are byte 1120, and bit 0x2 of byte 1125 is 0x200 of the little-endian read-only
  // compatible features at 100.
  if (l >= 1082 && le_read(h, 1080, 2) == 0xEF53) {
    if (l < 1124) return invalid("truncated ext filesystem superblock");
    const std::uint64_t incompat = le_read(h, 1120, 4);
    if (incompat & 0x1) return FilesystemKind::unsupported("ext4: compression feature is unsupported for browsing");
    if (incompat & 0x8) return FilesystemKind::unsupported("ext4: external journal is unsupported for browsing");
    if (incompat & 0x10000) return FilesystemKind::unsupported("ext4: encryption feature is unsupported for browsing");
    if (l < 1128) return invalid("truncated ext filesystem superblock");
    if (h[1125] & 0x2) return FilesystemKind::unsupported("ext4: bigalloc feature is unsupported for browsing");
    // Extents (0x40) are what tells ext4 from the older ext formats here. 0x4 says the journal
    // still has to be replayed, which does not refuse the volume but gives it its own tag.
    if (incompat & 0x40) return FilesystemKind{(incompat & 0x4) ? Tag::Ext4NeedsRecovery : Tag::Ext4, {}};
    return FilesystemKind::unsupported("ext filesystem: only ext4 browsing is enabled");
  }
  return FilesystemKind::unsupported(type_name ? *type_name : "unrecognized filesystem");
}

Result<OpenedImage> image_browser_open(std::unique_ptr<BrowseStream> stream, std::uint64_t image_bytes,
                                       std::optional<std::uint32_t> sector) {
  const std::uint32_t sector_bytes = sector.value_or(512);
  if ((sector_bytes != 512 && sector_bytes != 4096) || image_bytes == 0 || image_bytes % sector_bytes != 0)
    return invalid("invalid image length or logical sector size");
  const std::uint64_t total = image_bytes / sector_bytes;
  OpenedImage opened;
  opened.reader = shared_image_reader_new(std::move(stream));
  opened.image_bytes = image_bytes;
  opened.sector_bytes = sector_bytes;
  PartitionReader whole = MORVA_TRY(partition_reader_new(opened.reader, 0, image_bytes));

  const disk::Bytes mbr = MORVA_TRY(read_at(whole, 0, sector_bytes));
  // No boot signature means no partition table, which is a success: a reader, no partitions and
  // TableKind::None.
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return opened;
  // Byte 450 is the type of the first slot. 0xEE commits to GPT, so a damaged header is then an
  // error and not a fallback to MBR.
  bool gpt = mbr[450] == 0xEE;
  if (!gpt) {
    const disk::Bytes signature = MORVA_TRY(read_at(whole, sector_bytes, 8));
    gpt = std::memcmp(signature.data(), "EFI PART", 8) == 0;
  }
  std::vector<ScanRecord> records;
  if (gpt) {
    records = MORVA_TRY(gpt_parse(whole, sector_bytes, image_bytes, total));
    opened.table_kind = TableKind::Gpt;
  } else {
    records = MORVA_TRY(mbr_parse(whole, mbr, sector_bytes, total));
    opened.table_kind = records.empty() ? TableKind::None : TableKind::Mbr;
  }

  for (auto& r : records) {
    BrowsePartition p;
    if (__builtin_mul_overflow(r.start, static_cast<std::uint64_t>(sector_bytes), &p.offset_bytes))
      return invalid("partition offset overflow");
    if (__builtin_mul_overflow(r.count, static_cast<std::uint64_t>(sector_bytes), &p.length_bytes))
      return invalid("partition size overflow");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(p.offset_bytes, p.length_bytes, &end) || end > image_bytes)
      return invalid("partition extends beyond image bounds");
    PartitionReader part = MORVA_TRY(partition_reader_new(opened.reader, p.offset_bytes, p.length_bytes));
    const disk::Bytes head =
        MORVA_TRY(read_at(part, 0, static_cast<std::size_t>(std::min(p.length_bytes, kProbeBytes))));
    p.filesystem = MORVA_TRY(browse_filesystem_recognize(head, r.type_name));
    // Asked only once the NTFS signature has matched; a dirty volume stays in the list but loses
    // its Ntfs tag.
    if (p.filesystem.tag == FilesystemKind::Tag::Ntfs && MORVA_TRY(ntfs_volume_dirty(part, head)))
      p.filesystem = FilesystemKind::unsupported(kNtfsDirtyReason);
    p.name = std::move(r.name);
    p.description = std::move(r.description);
    // `index` is the place in this list from 0, `number` the slot in the table from 1, so empty
    // slots make them drift apart.
    p.index = opened.partitions.size();
    p.number = r.number;
    p.start_sector = r.start;
    p.sector_count = r.count;
    opened.partitions.push_back(std::move(p));
  }
  return opened;
}

}  // namespace morva::browse
