// Publication steps of a finished resumable image that do not depend on the
// sidecar formats: the check of a sidecar left by an earlier attempt, random
// temporary names, writing and renaming the sidecars and then the image
// without ever replacing a file, the partial index's removal, the image-file
// digest, and the progress reports of finalisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "imaging/format/partial_seek_index.hpp"
#include "imaging/resumable_image.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

// One report of finalisation: the local job phase (a JobPhase: Flush,
// ImageValidation, HashVerify, WriteMetadata or Publish), its counts, and the
// SSH progress view's stage code and flag derived from the phase.
struct FinalizeProgressReport {
  std::uint8_t phase = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint8_t stage = 8;
  bool flag = false;
};
using FinalizeProgressSink = std::function<void(const FinalizeProgressReport&)>;

FinalizeProgressReport finalize_progress_report(std::uint8_t phase, std::uint64_t done, std::uint64_t total);

enum class SidecarState { absent, identical };

// Failures: "image sidecar must be a regular file"; "existing image sidecar
// conflicts with this transfer"; "image sidecar changed while it was opened".
Result<SidecarState> sidecar_existing_check(const std::filesystem::path& path, std::string_view bytes);

// target + "." + 32 random hex + ".tmp". Failures: "could not generate sidecar
// temporary name" (other); "image publication temporary path exists" (already
// exists).
Result<std::filesystem::path> sidecar_temporary_path(const std::filesystem::path& target);

// A sidecar still to be written: where it goes, its temporary, its bytes, and
// whether it is renamed into place ahead of the others (the partition-table
// text, which the metadata refers to).
struct PendingSidecar {
  std::filesystem::path target;
  std::filesystem::path temporary;
  std::string bytes;
  bool renamed_first = false;
};

// Writes each temporary (created new, flushed) in the order given, reports
// Publish, stores the journal in phase publishing, publishes the sidecars
// (those marked renamed_first, then the rest in the order given) as second
// names of their temporaries, flushes the image, checks the bound identity,
// renames the image into place and then removes the temporaries' names.
Status resumable_publish(ResumableImage& image, std::vector<PendingSidecar>& sidecars,
                         const FinalizeProgressSink& progress);

// Deletes the sidecar temporaries a publication of this output left beside it:
// regular files of this user named like the temporaries above
// ("<output><suffix>.<32 hex>.tmp" for ".meta.ini", ".seek" and ".sfdisk").
// With `unpublish_sidecars`, while the image itself is not in place, a
// sidecar already published as a second name of such a temporary goes too
// (a discard). Only the transfer that owns the output calls it.
Status publication_temporaries_remove(const std::filesystem::path& output_path, bool unpublish_sidecars = false);

// Deletes the partial index when it is still the bound one. Failure: "partial
// index identity changed before cleanup".
Status partial_index_cleanup(const std::filesystem::path& path, std::string_view bound_identity);

// Hex SHA-256 of the whole file read in 1 MiB pieces (reporting
// ImageValidation after each).
// With a prefix (the digest of the file's first bytes, read back from it
// earlier) the reading starts after those bytes. Failure: "completed image
// length differs from expected size".
Result<std::string> image_file_sha256_compute(const platform::FileHandle& file, std::uint64_t expected_length,
                                              const FinalizeProgressSink& progress,
                                              const std::optional<ImageFileDigestPrefix>& prefix = std::nullopt);

bool frame_sha256_mismatch(const PartialIndexEntry& entry, std::span<const std::uint8_t> decoded);

}  // namespace morva::imaging
