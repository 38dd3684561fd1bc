// Finalisation and publication of a resumable image whose every source byte
// is committed: the captured partition-table records are checked against the
// image, the whole image file is checked against the digests kept while
// writing (and optionally decoded again), `.meta.ini`, `.seek` and `.sfdisk`
// are built, written under temporary names and renamed into place, then the
// image, all without replacing any file; the partial index goes last. Every
// step can run again after a crash: identical sidecars are accepted, an
// existing `.meta.ini` that differs only in its creation time is reused, and a
// published image is recognised by its identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "disk/partition_table_artifact.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/resumable_image.hpp"
#include "imaging/resumable_publish.hpp"

namespace morva::imaging {

struct ResumableCompletion {
  std::optional<std::string> image_sha256;       // stored file digest, when hashed
  std::optional<std::filesystem::path> sfdisk_path;
  std::uint64_t source_length = 0;
  std::uint64_t stored_length = 0;
  bool hashless = false;
  TransportCodec codec = TransportCodec::Zstd;
};

// Agreement in everything but the creation time.
bool image_metadata_equal(const ImageMetadata& a, const ImageMetadata& b);

Result<ResumableCompletion> resumable_image_finalize(ResumableImage& image, std::uint32_t logical_sector_bytes,
                                                     const std::optional<disk::PartitionTableArtifact>& artifact,
                                                     const FinalizeProgressSink& progress);

// The resume found the image already at its final name.
Result<ResumableCompletion> resumable_published_finalize(ResumableImage& image);

}  // namespace morva::imaging
