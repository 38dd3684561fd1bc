// Compact GPT plan: the rewrite of a source's GPT for a target of another size
// (a new protective MBR and new primary and backup headers that describe the
// same partitions, with the backup entry array and header at the target's
// end). The entry array itself is reused unchanged, so its CRC stays valid.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_source.hpp"

namespace morva::disk {

// The payload of a refusal because the destination is smaller than what must
// be written to it: the compacted GPT ("target cannot fit the source
// partitions and GPT metadata") or the copy up to a partition boundary
// (partition_boundary_unfit_error). Callers that treat a too small disk apart
// from other planning failures test for it with is_destination_too_small.
struct DestinationTooSmall {};

bool is_destination_too_small(const Error& error);

struct CompactGptPlan {
  ValidatedGpt source;
  Bytes mbr;
  Bytes primary_header;
  Bytes backup_header;
  std::uint64_t sector_bytes = 0;
  std::uint64_t boundary_bytes = 0;  // A × sector size: the source bytes to copy
  std::uint64_t target_bytes = 0;
  std::uint64_t backup_array_lba = 0;
};

// A = max(first usable LBA + 1, end of the highest partition, J + 2).
Result<std::uint64_t> gpt_boundary_lba(const ValidatedGpt& gpt);
// The smallest target for which a compact plan exists: A + J + 1 sectors.
Result<std::uint64_t> gpt_compact_size_lbas(const ValidatedGpt& gpt);

// nullopt: the source has no GPT. The source's size is taken from the source.
Result<std::optional<CompactGptPlan>> gpt_compact_plan(PartitionSource& source, std::uint64_t target_bytes,
                                                       std::uint64_t sector_bytes);
// The plan for an already validated GPT (steps after the validation).
Result<CompactGptPlan> gpt_compact_plan_for(const ValidatedGpt& gpt, std::uint64_t target_bytes);

}  // namespace morva::disk
