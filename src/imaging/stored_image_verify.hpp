// Verification of a stored image file exactly as it is stored: its length and
// stream kind against the metadata, and the SHA-256 of the stored bytes against
// the digest the metadata or a SHA-256 manifest records. Also the body of the
// re-check job and the two stored-file digest passes (job and workspace form).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/shared_progress.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/image_create.hpp"
#include "imaging/job_progress.hpp"
#include "imaging/local_job.hpp"

namespace morva::imaging {

struct StoredImageVerification {
  std::optional<std::string> stored_sha256;  // absent when no digest pass ran
  bool verified = false;                     // compared with a trusted digest and matched
  ImageSidecars sidecars;
};

// The sidecar requirement a hash policy demands.
SidecarRequirement sidecar_requirement_for(HashPolicy policy);

// The job form of the digest pass: 1 MiB reads from offset 0, a sample of
// `phase` after each, "SHA-256 verification cancelled" when the job stops
// before a read, a finished sample at the end, and the file left at offset 0.
Result<std::string> stored_file_sha256_job(int fd, JobPhase phase, const ImageJobContext& job);

// The workspace form: the same pass with one cancel flag and a shared
// (done, total) pair.
Result<std::string> stored_file_sha256(int fd, const std::atomic<bool>& cancel, SharedProgress& progress);

// The job instance: sidecars by policy, size and stream kind against the
// metadata, digest pass (reported as HashVerify) and comparison.
Result<StoredImageVerification> stored_image_verify(const std::filesystem::path& image_path, int fd,
                                                    HashPolicy policy, const ImageJobContext& job);

// The body of the re-check job.
Result<RecheckReport> stored_image_recheck(const std::filesystem::path& image_path, HashPolicy policy,
                                           const ImageJobContext& job);

// Before a working copy is made: sidecars always required, one cancel flag.
Result<StoredImageVerification> stored_image_verify_workspace(const std::filesystem::path& image_path, int fd,
                                                              const std::atomic<bool>& cancel,
                                                              SharedProgress& progress);

// Right after a partition backup image was written: the verified stored digest.
Result<std::optional<std::string>> stored_image_verify_backup(const std::filesystem::path& image_path,
                                                              const std::atomic<bool>& cancel);

// The `Recheck` kind of the job worker.
Result<RecheckReport> recheck_job(const RecheckRequest& request, const ImageJobContext& job);

}  // namespace morva::imaging
