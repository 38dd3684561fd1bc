// DiskWriteReport: what a restore to a disk or a disk clone hands back when it
// finished, and the summary of the partition-boundary plan it copied by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "disk/partition_boundary_plan.hpp"
#include "imaging/image_create.hpp"  // BoundarySummary

namespace morva::imaging {

BoundarySummary boundary_summary_of(const disk::PartitionBoundaryPlan& plan);

struct DiskWriteReport {
  std::string written_sha256;                 // the destination's first copy_bytes as written
  std::optional<std::string> readback_sha256;  // the same range read back; absent without verification
  std::optional<BoundarySummary> boundary_summary;
  std::uint64_t source_bytes = 0;   // decoded image size (restore) or bytes copied (clone)
  std::uint64_t written_bytes = 0;  // the boundary plus what the GPT step wrote
  bool gpt_repaired = false;
  bool complete = false;
  bool image_digest_verified = false;
  bool verification_skipped = false;
  bool operator==(const DiskWriteReport&) const = default;
};

}  // namespace morva::imaging
