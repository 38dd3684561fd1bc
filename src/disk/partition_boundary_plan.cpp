/*
 * Decides how many bytes of a source to copy by looking for a GPT first, then an MBR layout, and
 * taking the full capacity when neither is found. The GPT must come first because such a disk also
 * carries a protective MBR in its first sector. An error while reading or validating a GPT ends
 * planning; only a clear absence leads on to the MBR. Readers share the source's position, so it
 * is rewound before the MBR is read.
 */
#include "disk/partition_boundary_plan.hpp"

#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"

namespace morva::disk {
namespace {

std::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::InvalidData, std::move(message)); }

bool sector_size_supported(std::uint64_t b) { return b == 512 || b == 4096; }

PartitionBoundaryPlan gpt_outcome(CompactGptPlan plan) {
  PartitionBoundaryPlan out;
  // The boundary is read out before the plan is moved into the result. Both sizes start equal; the
  // preview later raises the layout size.
  out.copy_bytes = out.layout_bytes = plan.boundary_bytes;
  out.kind = BoundaryKind::GptBoundary;
  out.fallback = BoundaryFallback::NoFallback;
  out.compact = std::move(plan);
  return out;
}

PartitionBoundaryPlan full_capacity(std::uint64_t bytes, BoundaryFallback why) {
  PartitionBoundaryPlan out;
  out.copy_bytes = out.layout_bytes = bytes;
  out.kind = BoundaryKind::FullCapacity;
  out.fallback = why;
  return out;
}

PartitionBoundaryPlan mbr_outcome(std::uint64_t boundary_bytes) {
  PartitionBoundaryPlan out;
  out.copy_bytes = out.layout_bytes = boundary_bytes;
  out.kind = BoundaryKind::MbrBoundary;
  out.fallback = BoundaryFallback::NoFallback;
  return out;
}

// The checks of a plan made without GPT repair.
Status check_unrepaired_source(std::uint64_t s, std::uint64_t b) {
  if (!sector_size_supported(b)) return invalid("logical sector size must be 512 or 4096 bytes");
  if (s == 0 || s % b != 0) return invalid("source size is not a nonzero logical-sector multiple");
  // One sector is not enough: 512 bytes with 512-byte sectors pass the multiple test above but are
  // refused here.
  if (s / b < 2) return invalid("source is too small to contain disk metadata");
  return {};
}

}  // namespace

Error partition_boundary_unfit_error() {
  return Error::with_payload(ErrorKind::InvalidInput, DestinationTooSmall{},
                             "destination cannot fit the selected partition boundary");
}

// The target size t matters only to the compact plan. The other outcomes do not compare copy_bytes
// with it, so the caller must check that the copy fits.
Result<PartitionBoundaryPlan> partition_boundary_plan(PartitionSource& source, std::uint64_t s, std::uint64_t t,
                                                      std::uint64_t b, bool repair_gpt) {
  if (repair_gpt) {
    auto plan = MORVA_TRY(gpt_compact_plan(source, t, b));
    // An empty plan means that the source has no GPT, and control goes on to the MBR below.
    if (plan) return gpt_outcome(std::move(*plan));
  } else {
    MORVA_CHECK(check_unrepaired_source(s, b));
    auto gpt = MORVA_TRY(gpt_read_validated(source, b, s / b));
    if (gpt) {
      MORVA_CHECK(source.seek(0));
      // Without repair the GPT keeps describing the source at its full size, with its backup at
      // the far end, so a shorter copy would leave that backup out.
      return full_capacity(s, BoundaryFallback::GptRepairDisabled);
    }
  }
  MORVA_CHECK(source.seek(0));
  auto layout = MORVA_TRY(mbr_layout_read(source, s, b));
  if (layout) return mbr_outcome(layout->boundary_bytes);
  return full_capacity(s, BoundaryFallback::NoRecognizedTable);
}

Result<PartitionBoundaryPlan> partition_boundary_plan_image(std::span<const std::uint8_t> prefix,
                                                            std::span<const std::uint8_t> tail, std::uint64_t s,
                                                            std::uint64_t t, std::uint64_t b, bool repair_gpt) {
  // Presents the two captured pieces as a source of s bytes, so the same GPT validation serves
  // stored images and disks.
  CapturedImageWindow window(Bytes(prefix.begin(), prefix.end()), Bytes(tail.begin(), tail.end()), s);
  if (repair_gpt) {
    if (!sector_size_supported(b)) return invalid("logical sector size must be 512 or 4096 bytes");
    if (t == 0 || s % b != 0 || t % b != 0)
      return invalid("source and target sizes must be nonzero logical-sector multiples");
    auto gpt = MORVA_TRY(gpt_read_validated(window, b, s / b));
    // Plans from the GPT validated just above instead of reading it a second time.
    if (gpt) return gpt_outcome(MORVA_TRY(gpt_compact_plan_for(*gpt, t)));
  } else {
    if (!sector_size_supported(b)) return invalid("logical sector size must be 512 or 4096 bytes");
    if (s % b != 0) return invalid("source size is not a nonzero logical-sector multiple");
    if (s / b < 2) return invalid("source is too small to contain disk metadata");
    auto gpt = MORVA_TRY(gpt_read_validated(window, b, s / b));
    if (gpt) return full_capacity(s, BoundaryFallback::GptRepairDisabled);
  }
  // The MBR step works from the captured head alone; the tail serves only the GPT validation.
  auto boundary = MORVA_TRY(mbr_boundary_from_prefix(prefix, s, b));
  if (boundary) return mbr_outcome(*boundary);
  return full_capacity(s, BoundaryFallback::NoRecognizedTable);
}

Result<PartitionBoundaryPlan> partition_boundary_plan_preview(PartitionSource& source, std::uint64_t d,
                                                              std::uint64_t b) {
  if (!sector_size_supported(b)) return invalid("logical sector size must be 512 or 4096 bytes");
  const std::uint64_t size = MORVA_TRY(source.size());
  auto gpt = MORVA_TRY(gpt_read_validated(source, b, size / b));
  if (gpt) {
    // A preview has no target, so the smallest one that can hold the GPT is used. With A = 2048
    // and J = 33 this is 2048 + 33 + 1 = 2082 sectors, or 1,065,984 bytes at 512 bytes each.
    const std::uint64_t c = MORVA_TRY(gpt_compact_size_lbas(*gpt));
    std::uint64_t layout_bytes = 0;
    if (__builtin_mul_overflow(c, b, &layout_bytes)) return invalid("compact GPT size overflow");
    MORVA_CHECK(source.seek(0));
    auto plan = MORVA_TRY(gpt_compact_plan(source, layout_bytes, b));
    // The plan reads the source anew, so its answer can differ from the first validation, for
    // instance if the disk changed in between.
    if (!plan) return invalid("GPT disappeared while planning the preview");
    // Must run before the plan is moved into the result.
    auto records = MORVA_TRY(gpt_table_records_collect(*plan, b));
    auto out = gpt_outcome(std::move(*plan));
    // Adds the room for the backup array and header. In the example above copy_bytes stays at 2048
    // sectors, 1,048,576 bytes, while the layout takes 1,065,984.
    out.layout_bytes = layout_bytes;
    out.records = std::move(records);
    return out;
  }
  MORVA_CHECK(source.seek(0));
  auto layout = MORVA_TRY(mbr_layout_read(source, d, b));
  if (layout) {
    auto out = mbr_outcome(layout->boundary_bytes);
    out.records = mbr_table_records(*layout, static_cast<std::uint32_t>(b));
    return out;
  }
  // The MBR layout and this fallback use the caller's disk size d, whereas the GPT was validated
  // against the size the source reports.
  return full_capacity(d, BoundaryFallback::NoRecognizedTable);
}

}  // namespace morva::disk
