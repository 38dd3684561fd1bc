// The image bytes of an SSH image job, read from the opened remote disk: the
// plan of the image (compact GPT, MBR or the whole disk), the disk as a
// partition-table source, and the capture source that owns the remote disk.
//
// Not here: the capture loop (ssh_image_capture).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_source.hpp"
#include "disk/partition_table_artifact.hpp"
#include "imaging/capture_sources.hpp"
#include "ssh_jobs/ssh_job_types.hpp"

namespace morva::ssh_jobs {

enum class ImageTableKind : std::uint8_t { gpt = 0, mbr = 1, none = 2 };

struct ImagePartitionPlan {
  std::optional<disk::CompactGptPlan> compact;
  std::optional<disk::PartitionTableArtifact> records;  // with the logical sector size
  std::uint64_t copy_boundary = 0;
  std::uint64_t planned_length = 0;
  ImageTableKind table = ImageTableKind::none;
};

// The remote disk as a partition-table source (reads move its position).
class RemotePartitionSource final : public disk::PartitionSource {
 public:
  explicit RemotePartitionSource(JobRemoteSource& source) : source_(&source) {}
  Result<std::uint64_t> size() override { return source_->size_bytes(); }
  Status seek(std::uint64_t offset) override {
    source_->set_position(offset);
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return source_->read(buffer); }

 private:
  JobRemoteSource* source_;
};

// The image plan of a remote disk of `sector_bytes` sectors: a validated GPT
// gives the compact GPT of target E + 1 + max(first usable + 1, U, E + 2)
// sectors; else an MBR layout up to its boundary; else the whole disk.
Result<ImagePartitionPlan> image_partition_plan(JobRemoteSource& source, std::uint64_t sector_bytes);

// A readable, seekable capture source; it owns the remote disk.
class SshCaptureSource final : public ByteReader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  Status seek(std::uint64_t offset);
  JobRemoteSource& remote() { return *parts_.source; }

 private:
  friend Result<std::unique_ptr<SshCaptureSource>> ssh_capture_source_open(JobSourceParts parts,
                                                                           const ImagePartitionPlan& plan);
  SshCaptureSource() = default;
  JobSourceParts parts_;
  std::unique_ptr<imaging::RemoteCaptureSource> capture_;
  std::unique_ptr<imaging::BoundedRemoteSource> bounded_;
  std::unique_ptr<imaging::CompactGptSource> compact_;
};

// Without a compact GPT plan, the remote disk bounded at the copy boundary;
// with one, the compact-GPT image of the plan. The remote disk is read from
// offset 0 and passes into the source whole.
Result<std::unique_ptr<SshCaptureSource>> ssh_capture_source_open(JobSourceParts parts, const ImagePartitionPlan& plan);

}  // namespace morva::ssh_jobs
