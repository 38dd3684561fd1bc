/*
 * Turns the first sector of a disk, and the chain of extended boot records behind it, into a list
 * of metadata sectors and the byte at which the partitioned area ends. The layout read and the
 * prefix variant share one pass over the four primary entries, then multiply the largest end LBA
 * by the sector size. The chain is followed by the layout read alone, which appends each EBR to
 * the record list after the MBR. A broken rule ends the whole call with InvalidData, while a
 * missing signature, an empty table or a protective GPT entry gives nullopt.
 */
#include "disk/partition_mbr.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace morva::disk {
namespace {

// Bounds the time and memory of a chain walk. The visited set stops loops, so this limit is for
// long chains that never repeat a sector.
constexpr std::size_t kMaxEbrs = 4096;

// Reads little-endian whatever the host order: bytes 00 08 00 00 give 2048. Each byte is widened
// before its shift, since shifting a promoted int by 24 could reach the sign bit. The caller
// ensures that at + 3 is in range.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

// Entry 3 ends at 446 + 64 = 510, just where the signature begins. subspan does not check its
// bounds, so callers test the signature first, which also proves that 512 bytes are there.
std::span<const std::uint8_t> entry_slice(std::span<const std::uint8_t> sector, std::size_t i) {
  return sector.subspan(kMbrEntryOffset + kMbrEntrySize * i, kMbrEntrySize);
}

// The primary-entry pass shared by the layout read and the captured prefix:
// steps over the four entries; sets `protective` when a 0xEE entry is met.
struct PrimaryScan {
  std::vector<Extent> primaries;
  // Its end is not part of highest_end; callers add it once check_container has passed.
  std::optional<Extent> container;
  // Starts just past the MBR sector. A used entry begins at LBA 1 or later and is not empty, so
  // any primary raises this to at least 2.
  std::uint64_t highest_end = 1;
  // When set, the other fields hold only what came before the 0xEE entry, and callers drop them.
  bool protective = false;
};

Result<PrimaryScan> scan_primaries(std::span<const std::uint8_t> sector, std::uint64_t total_sectors) {
  PrimaryScan scan;
  for (std::size_t i = 0; i < 4; ++i) {
    auto entry = MORVA_TRY(mbr_entry_parse(entry_slice(sector, i)));
    if (!entry.used) continue;
    // Checked before the type is looked at, so containers and 0xEE entries must fit the disk too.
    auto end = MORVA_TRY(partition_extent_end(entry.first_lba, entry.sector_count, total_sectors,
                                              "primary partition"));
    Extent extent{entry.first_lba, end};
    if (mbr_type_is_extended(entry.type)) {
      if (scan.container) return invalid("multiple extended MBR containers are unsupported");
      scan.container = extent;
    } else if (entry.type == kGptProtectiveType) {
      scan.protective = true;
      // Slots after the protective entry are not parsed.
      return scan;
    } else {
      // Comparing with earlier extents only tests each pair once. Touching extents such as [2048,
      // 4096) and [4096, 8192) pass, because the ends are exclusive.
      for (const auto& p : scan.primaries)
        if (p.overlaps(extent)) return invalid("primary partitions overlap");
      scan.primaries.push_back(extent);
      scan.highest_end = std::max(scan.highest_end, end);
    }
  }
  return scan;
}

// Needs scan.container to be set. It runs after the full pass because a primary may sit in a later
// slot than the container.
Status check_container(const PrimaryScan& scan) {
  for (const auto& p : scan.primaries)
    if (p.overlaps(*scan.container)) return invalid("extended container overlaps a primary partition");
  return {};
}

// An end LBA of 4096 with 512-byte sectors gives 2097152.
Result<std::uint64_t> boundary_of(std::uint64_t highest_end, std::uint64_t sector_bytes) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(highest_end, sector_bytes, &bytes)) return invalid("MBR byte boundary overflow");
  return bytes;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// The CHS bytes are copied undecoded; extents are computed from the LBA fields alone.
MbrEntryFields mbr_entry_fields(std::span<const std::uint8_t> e) {
  MbrEntryFields f;
  f.status = e[0];
  f.chs_first = {e[1], e[2], e[3]};
  f.type = e[4];
  f.chs_last = {e[5], e[6], e[7]};
  f.first_lba = le32(e, 8);
  f.sector_count = le32(e, 12);
  return f;
}

// The size test comes first so that the indexing stays in range. With 4096-byte sectors the
// signature is still at byte 510, not at the end of the sector.
bool mbr_signature_valid(std::span<const std::uint8_t> sector) {
  return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

bool mbr_type_is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// A type of 0 means empty, and then all 16 bytes must be zero, CHS included. The sfdisk renderer
// has a looser rule for this case.
Result<MbrEntry> mbr_entry_parse(std::span<const std::uint8_t> entry) {
  if (entry.size() != kMbrEntrySize) return invalid("truncated MBR entry");
  auto f = mbr_entry_fields(entry);
  if (f.type != 0) {
    // The mask lets through only status 0x00 and 0x80; 0x01, for one, leaves a nonzero result and
    // is refused.
    if ((f.status & 0x7F) != 0 || f.first_lba == 0 || f.sector_count == 0)
      return invalid("malformed nonempty MBR entry");
    return MbrEntry{true, f.status, f.type, f.first_lba, f.sector_count};
  }
  if (!all_zero(entry)) return invalid("malformed empty MBR entry");
  return MbrEntry{};
}

// The end is exclusive, so it may equal total_sectors: first 2048 with count 2048 on a disk of
// 4096 sectors returns 4096.
Result<std::uint64_t> partition_extent_end(std::uint64_t first_lba, std::uint64_t sector_count,
                                           std::uint64_t total_sectors, std::string_view label) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(first_lba, sector_count, &end))
    return invalid(std::string(label) + " extent overflow");
  if (end > total_sectors) return invalid(std::string(label) + " extends beyond source");
  return end;
}

Result<Bytes> mbr_sector_read(PartitionSource& source, std::uint64_t lba, std::uint64_t sector_bytes,
                              std::uint64_t source_bytes) {
  std::uint64_t offset = 0, end = 0;
  // Both steps are checked for overflow because a wrapped offset or end could pass the comparison
  // with source_bytes.
  if (__builtin_mul_overflow(lba, sector_bytes, &offset)) return invalid("sector offset overflow");
  if (__builtin_add_overflow(offset, sector_bytes, &end)) return invalid("sector end overflow");
  if (end > source_bytes) return invalid("partition metadata lies beyond source");
  return partition_source_read_at(source, offset, static_cast<std::size_t>(sector_bytes));
}

Result<std::optional<MbrLayout>> mbr_layout_read(PartitionSource& source, std::uint64_t source_bytes,
                                                 std::uint64_t sector_bytes) {
  // Divisibility makes total_sectors exact, and a nonzero size then guarantees one whole sector
  // for the read of LBA 0.
  if ((sector_bytes != 512 && sector_bytes != 4096) || source_bytes == 0 || source_bytes % sector_bytes != 0)
    return invalid("invalid MBR source geometry");
  const std::uint64_t total_sectors = source_bytes / sector_bytes;
  auto sector0 = MORVA_TRY(mbr_sector_read(source, 0, sector_bytes, source_bytes));
  if (!mbr_signature_valid(sector0)) return std::nullopt;

  MbrLayout layout;
  auto scan = MORVA_TRY(scan_primaries(sector0, total_sectors));
  if (scan.protective) return std::nullopt;
  if (scan.primaries.empty() && !scan.container) return std::nullopt;
  // sector0 can be moved away here because the scan kept numbers, not views into it. It must go in
  // before the walk, which appends the EBRs behind it.
  layout.records.push_back({0, std::move(sector0)});
  if (scan.container) {
    MORVA_CHECK(check_container(scan));
    MORVA_CHECK(ebr_chain_walk(source, source_bytes, sector_bytes, total_sectors, *scan.container,
                               scan.primaries, layout.records));
    // The whole container counts, even if its last logical partition stops earlier. Logicals have
    // to lie inside it, so they cannot raise the boundary further.
    scan.highest_end = std::max(scan.highest_end, scan.container->end);
  }
  layout.boundary_bytes = MORVA_TRY(boundary_of(scan.highest_end, sector_bytes));
  return layout;
}

// Follows the chain from the container's first sector. A logical's start is relative to the EBR
// that holds it, but a link is relative to the container's start. Records are appended along the
// way, so after a failure the vector keeps those read so far.
Status ebr_chain_walk(PartitionSource& source, std::uint64_t source_bytes, std::uint64_t sector_bytes,
                      std::uint64_t total_sectors, const Extent& container,
                      const std::vector<Extent>& primaries, std::vector<MbrRecord>& records) {
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint64_t> visited_order;
  std::vector<Extent> logicals;
  std::size_t count = 0;
  std::uint64_t n = container.start;
  for (;;) {
    if (n >= total_sectors || n < container.start || n >= container.end)
      return invalid("EBR sector lies outside its extended container");
    if (visited.contains(n)) return invalid("cyclic EBR chain");
    // Catches an EBR inside a partition found earlier. The opposite case, a new logical covering
    // an earlier EBR, is caught below through visited_order.
    for (const auto& e : primaries)
      if (e.contains(n)) return invalid("EBR metadata overlaps a partition");
    for (const auto& e : logicals)
      if (e.contains(n)) return invalid("EBR metadata overlaps a partition");
    ++count;
    visited.insert(n);
    visited_order.push_back(n);

    auto sector = MORVA_TRY(mbr_sector_read(source, n, sector_bytes, source_bytes));
    if (!mbr_signature_valid(sector)) return invalid("invalid EBR signature");
    // The product cannot wrap, since mbr_sector_read has already checked it for the same n.
    records.push_back({n * sector_bytes, sector});

    // Slot 0 describes the logical partition and slot 1 the next EBR; the two slots after them
    // must be zero.
    auto logical = MORVA_TRY(mbr_entry_parse(entry_slice(sector, 0)));
    auto link = MORVA_TRY(mbr_entry_parse(entry_slice(sector, 1)));
    if (!all_zero(std::span<const std::uint8_t>(sector).subspan(kMbrEntryOffset + 2 * kMbrEntrySize,
                                                                 2 * kMbrEntrySize)))
      return invalid("unsupported nonzero EBR partition entry");

    if (logical.used) {
      if (mbr_type_is_extended(logical.type) || logical.type == kGptProtectiveType)
        return invalid("unsupported partition type in EBR logical entry");
      std::uint64_t start = 0;
      // An EBR at LBA 4096 whose entry has first_lba 2048 places the partition at 6144.
      if (__builtin_add_overflow(n, static_cast<std::uint64_t>(logical.first_lba), &start))
        return invalid("EBR logical start overflow");
      auto end = MORVA_TRY(partition_extent_end(start, logical.sector_count, total_sectors, "logical partition"));
      if (end > container.end) return invalid("logical partition lies outside extended container");
      if (start <= n) return invalid("logical partition overlaps its EBR metadata");
      Extent extent{start, end};
      for (const auto& e : primaries)
        if (e.overlaps(extent)) return invalid("logical partition overlaps another partition");
      for (const auto& e : logicals)
        if (e.overlaps(extent)) return invalid("logical partition overlaps another partition");
      for (auto ebr : visited_order)
        if (extent.contains(ebr)) return invalid("logical partition overlaps another partition");
      logicals.push_back(extent);
    }

    // An empty link is the normal end. It is tested after the logical entry so that the last EBR's
    // partition is checked as well.
    if (!link.used) return {};
    if (!mbr_type_is_extended(link.type)) return invalid("unsupported EBR link type");
    std::uint64_t next = 0;
    // With a container at 4096, a link of 10000 leads to LBA 14096, whichever EBR holds it.
    if (__builtin_add_overflow(container.start, static_cast<std::uint64_t>(link.first_lba), &next))
      return invalid("EBR link overflow");
    auto link_end = MORVA_TRY(partition_extent_end(next, link.sector_count, total_sectors, "EBR link"));
    if (next >= container.end || link_end > container.end)
      return invalid("EBR link lies outside extended container");
    // Tested only when another link follows, so a chain of exactly 4096 EBRs is accepted.
    if (count >= kMaxEbrs) return invalid("EBR chain exceeds traversal limit");
    n = next;
  }
}

// No EBR is needed because the container's own end bounds its logicals. source_bytes is the size
// of the full image, against which extents are checked, not that of the prefix.
Result<std::optional<std::uint64_t>> mbr_boundary_from_prefix(std::span<const std::uint8_t> prefix,
                                                              std::uint64_t source_bytes,
                                                              std::uint64_t sector_bytes) {
  if ((sector_bytes != 512 && sector_bytes != 4096) || prefix.size() < 512 || source_bytes % sector_bytes != 0)
    return invalid("invalid captured MBR geometry or prefix");
  if (!mbr_signature_valid(prefix)) return std::nullopt;
  auto scan = MORVA_TRY(scan_primaries(prefix, source_bytes / sector_bytes));
  if (scan.protective) return std::nullopt;
  if (scan.primaries.empty() && !scan.container) return std::nullopt;
  if (scan.container) {
    MORVA_CHECK(check_container(scan));
    scan.highest_end = std::max(scan.highest_end, scan.container->end);
  }
  return MORVA_TRY(boundary_of(scan.highest_end, sector_bytes));
}

}  // namespace morva::disk
