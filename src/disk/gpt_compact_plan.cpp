/*
 * Works out whether a validated GPT still fits a target of another size and, if so, prepares the
 * MBR and both headers for that size. The entries stay as they are, so partitions keep their LBAs
 * and the array CRC in the headers remains right. gpt_compact_plan checks the sizes, reads the
 * source and passes the result to gpt_compact_plan_for, which builds everything in memory and
 * writes to no disk.
 */
#include "disk/gpt_compact_plan.hpp"

#include <algorithm>

#include "disk/partition_mbr.hpp"

namespace morva::disk {
namespace {

std::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::InvalidData, std::move(message)); }

bool sector_size_supported(std::uint64_t b) { return b == 512 || b == 4096; }

}  // namespace

// Recognises the error by its payload, as its kind, InvalidData, is shared with other failures
// here.
bool is_destination_too_small(const Error& error) { return error.has_payload<DestinationTooSmall>(); }

Result<std::uint64_t> gpt_boundary_lba(const ValidatedGpt& gpt) {
  const std::uint64_t u = MORVA_TRY(gpt_entries_end_lba(gpt));
  const std::uint64_t first_plus_one =
      gpt.first_usable_lba == ~0ull ? ~0ull : gpt.first_usable_lba + 1;
  // With first usable LBA 34, an array of 32 sectors and partitions ending before 2048, the
  // boundary is 2048; with no partitions it is 35.
  return std::max({first_plus_one, u, gpt.array_sectors() + 2});
}

Result<std::uint64_t> gpt_compact_size_lbas(const ValidatedGpt& gpt) {
  const std::uint64_t a = MORVA_TRY(gpt_boundary_lba(gpt));
  std::uint64_t c = 0;
  if (__builtin_add_overflow(a, gpt.array_sectors(), &c) || __builtin_add_overflow(c, 1, &c))
    return invalid("compact GPT size overflow");
  return c;
}

Result<CompactGptPlan> gpt_compact_plan_for(const ValidatedGpt& gpt, std::uint64_t target_bytes) {
  const std::uint64_t b = gpt.sector_bytes;
  const std::uint64_t m = target_bytes / b;
  const std::uint64_t j = gpt.array_sectors();
  const std::uint64_t u = MORVA_TRY(gpt_entries_end_lba(gpt));
  // Must come before l is computed, since m - j - 2 would wrap on a smaller target.
  if (m < j + 2) return invalid("target too small for backup GPT metadata");
  const std::uint64_t a = MORVA_TRY(gpt_boundary_lba(gpt));
  // The new last usable LBA. A target of 4096 sectors with j of 32 gives 4062, followed by the
  // backup array at 4063 and the header at 4095.
  const std::uint64_t l = m - j - 2;
  std::uint64_t needed = 0;
  const bool fits = !__builtin_add_overflow(j, a, &needed) && !__builtin_add_overflow(needed, 1, &needed) &&
                    needed <= m && l >= gpt.first_usable_lba && l >= (u == 0 ? 0 : u - 1);
  if (!fits)
    return fail(Error::with_payload(ErrorKind::InvalidData, DestinationTooSmall{},
                                    "target cannot fit the source partitions and GPT metadata"));

  CompactGptPlan plan;
  plan.primary_header = gpt.primary_header;
  le_write(plan.primary_header, 32, m - 1, 8);
  le_write(plan.primary_header, 48, l, 8);
  plan.backup_header = gpt.backup_header;
  le_write(plan.backup_header, 24, m - 1, 8);
  le_write(plan.backup_header, 32, 1, 8);
  le_write(plan.backup_header, 48, l, 8);
  le_write(plan.backup_header, 72, m - 1 - j, 8);
  // Both CRCs are set after the last header edit, because they cover the changed fields.
  gpt_header_set_crc(plan.primary_header);
  gpt_header_set_crc(plan.backup_header);
  plan.mbr = gpt.mbr;
  // Offset 12 in the protective entry is its sector count, which must match the new size for the
  // result to validate again.
  le_write(plan.mbr, kMbrEntryOffset + kMbrEntrySize * gpt.protective_entry_index + 12,
           std::min<std::uint64_t>(m - 1, 0xFFFFFFFF), 4);
  plan.sector_bytes = b;
  plan.boundary_bytes = a * b;  // a < m, so this fits
  plan.target_bytes = target_bytes;
  plan.backup_array_lba = m - 1 - j;
  plan.source = gpt;
  return plan;
}

Result<std::optional<CompactGptPlan>> gpt_compact_plan(PartitionSource& source, std::uint64_t target_bytes,
                                                       std::uint64_t b) {
  if (!sector_size_supported(b)) return invalid("logical sector size must be 512 or 4096 bytes");
  const std::uint64_t s = MORVA_TRY(source.size());
  if (s == 0 || target_bytes == 0 || s % b != 0 || target_bytes % b != 0)
    return invalid("source and target sizes must be nonzero logical-sector multiples");
  auto gpt = MORVA_TRY(gpt_read_validated(source, b, s / b));
  if (!gpt) return std::nullopt;
  return MORVA_TRY(gpt_compact_plan_for(*gpt, target_bytes));
}

}  // namespace morva::disk
