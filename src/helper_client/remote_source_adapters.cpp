#include "helper_client/remote_source_adapters.hpp"

#include "helper_client/remote_source.hpp"

namespace morva::ssh {

Result<uint64_t> RemotePartitionSource::size() { return remote_source_stream_len(*source_); }

Status RemotePartitionSource::seek(uint64_t offset) {
  source_->position = offset;
  return {};
}

Result<size_t> RemotePartitionSource::read(std::span<uint8_t> buffer) { return remote_source_read(*source_, buffer); }

Result<std::optional<disk::MbrLayout>> mbr_layout_read_remote(RemoteSource& source, uint64_t source_bytes,
                                                              uint64_t sector_bytes) {
  RemotePartitionSource disk(source);
  return disk::mbr_layout_read(disk, source_bytes, sector_bytes);
}

Result<std::optional<disk::ValidatedGpt>> gpt_read_validated_remote(RemoteSource& source, uint64_t sector_bytes,
                                                                    uint64_t total_lbas) {
  RemotePartitionSource disk(source);
  return disk::gpt_read_validated(disk, sector_bytes, total_lbas);
}

Result<std::optional<disk::CompactGptPlan>> gpt_compact_plan_remote(RemoteSource& source, uint64_t target_bytes,
                                                                    uint64_t sector_bytes) {
  RemotePartitionSource disk(source);
  return disk::gpt_compact_plan(disk, target_bytes, sector_bytes);
}

Result<disk::PartitionBoundaryPlan> partition_boundary_plan_remote(RemoteSource& source, uint64_t source_bytes,
                                                                   uint64_t target_bytes, uint64_t sector_bytes,
                                                                   bool repair_gpt) {
  RemotePartitionSource disk(source);
  return disk::partition_boundary_plan(disk, source_bytes, target_bytes, sector_bytes, repair_gpt);
}

Result<size_t> RemoteSourceAccessAdapter::read(std::span<uint8_t> out) { return remote_source_read(*source_, out); }

uint64_t RemoteSourceAccessAdapter::position() const { return remote_source_stream_position(*source_); }

void RemoteSourceAccessAdapter::set_position(uint64_t position) { source_->position = position; }

uint64_t RemoteSourceAccessAdapter::payload_bytes_received() const { return remote_source_wire_bytes(*source_); }

std::optional<imaging::HelperEncodedFrame> RemoteSourceAccessAdapter::take_encoded_frame() {
  auto block = remote_source_take_last_block(*source_);
  if (!block) return std::nullopt;
  imaging::HelperEncodedFrame frame;
  frame.usable = block->frame_codec.has_value();
  if (frame.usable) frame.bytes = std::move(block->encoded);
  return frame;
}

}  // namespace morva::ssh
