// Thin adapters that let the readers written against other interfaces run
// over a RemoteSource, with no read path of their own: the partition-table
// readers (PartitionSource, and their remote instances below) and the engine's
// remote capture sources (RemoteSourceAccess). Each holds a reference to a
// source that outlives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "disk/gpt.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_boundary_plan.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/partition_source.hpp"
#include "helper_client/remote_source_state.hpp"
#include "imaging/capture_sources.hpp"

namespace morva::ssh {

// The remote disk as a PartitionSource: its opened size, seeks that set the
// position, reads through remote_source_read.
class RemotePartitionSource final : public disk::PartitionSource {
 public:
  explicit RemotePartitionSource(RemoteSource& source) : source_(&source) {}
  Result<uint64_t> size() override;
  Status seek(uint64_t offset) override;
  Result<size_t> read(std::span<uint8_t> buffer) override;

 private:
  RemoteSource* source_;
};

// The partition-table readers over an opened remote disk.
Result<std::optional<disk::MbrLayout>> mbr_layout_read_remote(RemoteSource& source, uint64_t source_bytes,
                                                              uint64_t sector_bytes);
Result<std::optional<disk::ValidatedGpt>> gpt_read_validated_remote(RemoteSource& source, uint64_t sector_bytes,
                                                                    uint64_t total_lbas);
Result<std::optional<disk::CompactGptPlan>> gpt_compact_plan_remote(RemoteSource& source, uint64_t target_bytes,
                                                                    uint64_t sector_bytes);
Result<disk::PartitionBoundaryPlan> partition_boundary_plan_remote(RemoteSource& source, uint64_t source_bytes,
                                                                   uint64_t target_bytes, uint64_t sector_bytes,
                                                                   bool repair_gpt);

// The remote disk as the capture sources see it: reads at its position, the
// wire-byte count, and a reusable helper-compressed frame of the data just
// read (usable when the block was a whole 4 MiB compressed image frame).
class RemoteSourceAccessAdapter final : public imaging::RemoteSourceAccess {
 public:
  explicit RemoteSourceAccessAdapter(RemoteSource& source) : source_(&source) {}
  Result<size_t> read(std::span<uint8_t> out) override;
  uint64_t position() const override;
  void set_position(uint64_t position) override;
  uint64_t payload_bytes_received() const override;
  std::optional<imaging::HelperEncodedFrame> take_encoded_frame() override;

 private:
  RemoteSource* source_;
};

}  // namespace morva::ssh
