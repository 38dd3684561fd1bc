#include "ssh_jobs/ssh_capture_source.hpp"

#include <limits>

#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"

namespace morva::ssh_jobs {
namespace {

Result<std::optional<ImagePartitionPlan>> compact_gpt_plan(JobRemoteSource& source, RemotePartitionSource& disk,
                                                           std::uint64_t sector_bytes) {
  const std::uint64_t sectors = source.size_bytes() / sector_bytes;
  source.set_position(0);
  auto gpt = MORVA_TRY(disk::gpt_read_validated(disk, sector_bytes, sectors));
  if (!gpt) return std::optional<ImagePartitionPlan>{};
  const std::uint64_t target_sectors = MORVA_TRY(disk::gpt_compact_size_lbas(*gpt));
  std::uint64_t target_bytes = 0;
  if (__builtin_mul_overflow(target_sectors, sector_bytes, &target_bytes))
    return fail(ErrorKind::InvalidData, "compact GPT size overflow");
  source.set_position(0);
  auto plan = MORVA_TRY(disk::gpt_compact_plan(disk, target_bytes, sector_bytes));
  if (!plan) return std::optional<ImagePartitionPlan>{};
  ImagePartitionPlan out;
  out.records = MORVA_TRY(disk::gpt_table_records_collect(*plan, sector_bytes));
  out.copy_boundary = plan->boundary_bytes;
  out.planned_length = plan->target_bytes;
  out.table = ImageTableKind::gpt;
  out.compact = std::move(*plan);
  return std::optional<ImagePartitionPlan>(std::move(out));
}

}  // namespace

Result<ImagePartitionPlan> image_partition_plan(JobRemoteSource& source, std::uint64_t sector_bytes) {
  RemotePartitionSource disk(source);
  if (auto gpt = MORVA_TRY(compact_gpt_plan(source, disk, sector_bytes))) return std::move(*gpt);
  source.set_position(0);
  auto layout = MORVA_TRY(disk::mbr_layout_read(disk, source.size_bytes(), sector_bytes));
  ImagePartitionPlan plan;
  if (layout) {
    plan.records = disk::mbr_table_records(*layout, static_cast<std::uint32_t>(sector_bytes));
    plan.copy_boundary = layout->boundary_bytes;
    plan.planned_length = layout->boundary_bytes;
    plan.table = ImageTableKind::mbr;
  } else {
    plan.copy_boundary = source.size_bytes();
    plan.planned_length = source.size_bytes();
    plan.table = ImageTableKind::none;
  }
  return plan;
}

Result<std::size_t> SshCaptureSource::read(std::span<std::uint8_t> out) {
  if (compact_) return compact_->read(out);
  return bounded_->read(out);
}

Status SshCaptureSource::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, "capture source seek is outside the supported range");
  if (compact_) {
    MORVA_CHECK(compact_->seek(disk::SeekFrom::Start, static_cast<std::int64_t>(offset)));
  } else {
    MORVA_CHECK(bounded_->seek(disk::SeekFrom::Start, static_cast<std::int64_t>(offset)));
  }
  return {};
}

Result<std::unique_ptr<SshCaptureSource>> ssh_capture_source_open(JobSourceParts parts,
                                                                  const ImagePartitionPlan& plan) {
  std::unique_ptr<SshCaptureSource> out(new SshCaptureSource());
  out->parts_ = std::move(parts);
  JobRemoteSource& remote = *out->parts_.source;
  remote.set_position(0);
  out->capture_ =
      std::make_unique<imaging::RemoteCaptureSource>(remote, out->parts_.payload_bytes, out->parts_.frame_slot);
  if (plan.compact) {
    // The compact source reads the disk only below the boundary.
    out->bounded_ = std::make_unique<imaging::BoundedRemoteSource>(*out->capture_, plan.copy_boundary);
    imaging::BoundedRemoteSource* bounded = out->bounded_.get();
    out->compact_ =
        std::make_unique<imaging::CompactGptSource>(*bounded, *plan.compact, [bounded](std::uint64_t at) -> Status {
          MORVA_CHECK(bounded->seek(disk::SeekFrom::Start, static_cast<std::int64_t>(at)));
          return {};
        });
  } else {
    out->bounded_ = std::make_unique<imaging::BoundedRemoteSource>(*out->capture_, plan.copy_boundary);
  }
  return out;
}

}  // namespace morva::ssh_jobs
