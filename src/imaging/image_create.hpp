// The bodies of the local image jobs: a regular file, or a disk up to the end
// of its last partition, becomes a published image set (the image, its
// ".seek" for compressed formats, ".sfdisk" when the image carries a
// partition-table artifact, and ".meta.ini").
//
// Every body checks that the image name and every sidecar name are free,
// writes the image under a temporary name through the capture pipeline, writes
// the seek index, the partition-table reference and the metadata under
// temporary names, and publishes them with moves that never replace anything:
// ".sfdisk", ".meta.ini", ".seek", and the image last. Temporaries that are
// not published are deleted on every path.
//
// A GPT disk is captured as a valid, smaller disk: a protective MBR and a
// primary header rewritten for the compact size over the first sectors, the
// disk's own entry array and partitions, then zeros, a copy of the array and
// the synthesised backup header at the new end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/local_disk.hpp"
#include "disk/partition_boundary_plan.hpp"
#include "disk/partition_source.hpp"
#include "disk/partition_table_artifact.hpp"
#include "imaging/capture_pipeline.hpp"
#include "imaging/capture_sources.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/job_progress.hpp"
#include "platform/clock.hpp"

namespace morva::imaging {

struct BoundarySummary {
  std::uint64_t copy_bytes = 0;
  std::uint64_t layout_bytes = 0;
  disk::BoundaryKind kind = disk::BoundaryKind::FullCapacity;
  disk::BoundaryFallback fallback = disk::BoundaryFallback::NoRecognizedTable;
  bool operator==(const BoundarySummary&) const = default;
};

struct ImageWriteReport {
  std::optional<std::string> stored_sha256;
  std::optional<std::filesystem::path> sfdisk_reference;
  std::optional<BoundarySummary> boundary_summary;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::uint64_t written_bytes = 0;
  bool image_digest_verified = false;
  bool verification_skipped = false;
  ImageFormat format = ImageFormat::Raw;
};

// What a job body shares with the worker: the cancellation flags, the
// progress reporter, the wall clock for created_unix_seconds, and the number
// of encoder threads of the compressed capture.
struct ImageJobContext {
  JobCancelFlags flags;
  std::function<void(const JobSample&)> report;
  const platform::Clock* clock = &platform::system_clock();
  CaptureSettings capture{capture_default_encoder_threads()};
};

// Images a whole regular file.
Result<ImageWriteReport> file_image_job(const std::filesystem::path& input, const std::filesystem::path& output,
                                        ImageFormat format, std::uint64_t block_bytes, ImageJobContext& context);

// Images a local disk up to the end of its partition table's layout: opens it
// read-only, proves its identity again, then runs the steps below.
Result<ImageWriteReport> partition_boundary_image_job(const disk::LocalDisk& source,
                                                      const std::filesystem::path& output, ImageFormat format,
                                                      std::uint64_t block_bytes, ImageJobContext& context);

// Images a disk, read through `disk` (positioned reads, its size the disk's
// capacity), up to the end of its partition table's layout: the disk image
// job after the disk was opened and revalidated.
Result<ImageWriteReport> partition_boundary_image_of_source(disk::PartitionSource& disk, std::uint64_t sector_bytes,
                                                            const std::filesystem::path& output, ImageFormat format,
                                                            std::uint64_t block_bytes, ImageJobContext& context);

// Captures `capture_size` bytes of `source` (checked against the artifact's
// records as they pass) and publishes the set.
Result<ImageWriteReport> partition_boundary_image_capture(ByteReader& source, std::uint64_t capture_size,
                                                          std::uint64_t sector_bytes,
                                                          const std::filesystem::path& output, ImageFormat format,
                                                          std::uint64_t block_bytes,
                                                          const std::optional<disk::PartitionTableArtifact>& artifact,
                                                          ImageJobContext& context);

// The capture and publication of partition_boundary_image_capture with the
// logical sector size recorded in the metadata only when given (a partition
// backup records none).
Result<ImageWriteReport> image_stream_capture_publish(ByteReader& source, std::uint64_t capture_size,
                                                      std::optional<std::uint32_t> sector_bytes,
                                                      const std::filesystem::path& output, ImageFormat format,
                                                      std::uint64_t block_bytes,
                                                      const std::optional<disk::PartitionTableArtifact>& artifact,
                                                      ImageJobContext& context);

// The rendered sfdisk bytes as text, or "sfdisk formatter produced invalid UTF-8".
Result<std::string> sfdisk_text_to_string(std::string bytes);
// The lower-case hex SHA-256 of the text, when there is one.
std::optional<std::string> sfdisk_text_sha256(const std::optional<std::string>& text);
// "partition-table artifact publication failed; ..." around the move's error.
Error artifact_publication_error(const Error& move_error);

}  // namespace morva::imaging
