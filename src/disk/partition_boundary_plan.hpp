// Partition-boundary plans: how much of a source a whole-disk copy takes (up to
// the end of the GPT or MBR layout, or the full capacity) and, for a GPT source
// with repair requested, the compact GPT plan that makes the copy a valid disk.
// Instances: a source read through PartitionSource (local or remote disk), a
// stored image's captured head and tail (restore), and a disk under preview.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_source.hpp"
#include "disk/partition_table_artifact.hpp"

namespace morva::disk {

enum class BoundaryKind : std::uint8_t { GptBoundary = 0, MbrBoundary = 1, FullCapacity = 2 };
enum class BoundaryFallback : std::uint8_t { NoRecognizedTable = 0, GptRepairDisabled = 1, NoFallback = 2 };

struct PartitionBoundaryPlan {
  std::optional<CompactGptPlan> compact;
  std::optional<PartitionTableArtifact> records;  // preview only
  std::uint64_t copy_bytes = 0;
  std::uint64_t layout_bytes = 0;
  BoundaryKind kind = BoundaryKind::FullCapacity;
  BoundaryFallback fallback = BoundaryFallback::NoRecognizedTable;
};

// "destination cannot fit the selected partition boundary" (invalid input,
// carrying DestinationTooSmall): a destination smaller than a plan's copy.
Error partition_boundary_unfit_error();

// Local and remote disks: `source_bytes` is the size planned with, `target_bytes`
// the destination's capacity.
Result<PartitionBoundaryPlan> partition_boundary_plan(PartitionSource& source, std::uint64_t source_bytes,
                                                      std::uint64_t target_bytes, std::uint64_t sector_bytes,
                                                      bool repair_gpt);

// Restore planning from the captured prefix and tail of the decoded image.
Result<PartitionBoundaryPlan> partition_boundary_plan_image(std::span<const std::uint8_t> prefix,
                                                            std::span<const std::uint8_t> tail,
                                                            std::uint64_t decoded_bytes, std::uint64_t target_bytes,
                                                            std::uint64_t sector_bytes, bool repair_gpt);

// The smallest copy of a disk under preview, with its partition-table records.
Result<PartitionBoundaryPlan> partition_boundary_plan_preview(PartitionSource& source, std::uint64_t disk_bytes,
                                                              std::uint64_t sector_bytes);

}  // namespace morva::disk
