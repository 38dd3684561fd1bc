/*
 * Checks a stored image file against its sidecars: cheap comparisons of length and stream kind
 * come first, then a SHA-256 pass over the stored bytes. The public entry points differ in how
 * they are cancelled, how they report progress and which sidecars they demand; verify_loaded holds
 * the decisions they share and receives the digest pass as a callable. Sidecars are loaded before
 * verify_loaded runs, and the digest passes rewind the descriptor before and after reading, so a
 * successful verification leaves it at offset 0 for the next reader.
 */
#include "imaging/stored_image_verify.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

constexpr std::size_t kDigestReadBytes = 1u << 20;

// One read of the digest passes; interrupted system calls are repeated.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  // A short read is passed on as it is; callers loop until 0, which marks the end of the file.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno, "stored image read");
  }
}

// Adding 10 to UINT64_MAX - 5 gives UINT64_MAX instead of wrapping to 4, so a byte count never
// falls back.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The stored file's length and stream kind against the metadata.
Status metadata_matches_file(int fd, const std::filesystem::path& image_path, const ImageMetadata& metadata) {
  const std::uint64_t length = MORVA_TRY(stored_file_length(fd));
  // Comparing the length first rejects a truncated or extended file without reading its contents.
  if (length != metadata.stored_size)
    return fail(ErrorKind::InvalidData, "image metadata stored_size does not match the stored image");
  const ImageFormat detected = MORVA_TRY(image_stream_header_check(fd, image_path));
  if (detected != metadata.compression)
    return fail(ErrorKind::InvalidData, "image metadata compression does not match the stored image");
  return {};
}

// Steps shared by the job and workspace instances once the sidecars are loaded:
// `digest_pass` computes the stored digest (leaving the file at 0).
template <typename DigestPass>
Result<StoredImageVerification> verify_loaded(const std::filesystem::path& image_path, int fd, ImageSidecars sidecars,
                                              bool integrity_none_is_error, DigestPass&& digest_pass) {
  if (const auto* metadata = std::get_if<ImageMetadata>(&sidecars)) {
    MORVA_CHECK(metadata_matches_file(fd, image_path, *metadata));
    // Metadata may state that no hashes exist. A strict caller gets NotFound; otherwise the result
    // carries no digest and verified stays false, although length and stream kind have been
    // compared. The seek puts the file at offset 0, where a digest pass would have left it.
    if (metadata->integrity_none) {
      if (integrity_none_is_error)
        return fail(ErrorKind::NotFound, "image metadata declares that SHA-256 hashes are unavailable");
      MORVA_CHECK(stored_file_seek(fd, 0));
      return StoredImageVerification{std::nullopt, false, std::move(sidecars)};
    }
  }
  const std::string digest = MORVA_TRY(digest_pass());
  // Stays false when the sidecars hold neither a manifest nor metadata: the digest is then still
  // returned, but nothing vouches for it.
  bool verified = false;
  if (const auto* manifest = std::get_if<ManifestOnly>(&sidecars)) {
    if (digest != manifest->sha256) return fail(ErrorKind::InvalidData, "SHA-256 manifest does not match the stored image");
    verified = true;
  } else if (const auto* metadata = std::get_if<ImageMetadata>(&sidecars)) {
    if (digest != metadata->stored_sha256)
      return fail(ErrorKind::InvalidData, "SHA-256 metadata does not match the stored image");
    verified = true;
  }
  // `manifest` and `metadata` point into `sidecars`, so it is moved out only after the
  // comparisons.
  return StoredImageVerification{digest, verified, std::move(sidecars)};
}

}  // namespace

SidecarRequirement sidecar_requirement_for(HashPolicy policy) {
  switch (policy) {
    case HashPolicy::Verify: return SidecarRequirement::required;
    case HashPolicy::AcceptMissing: return SidecarRequirement::optional;
    case HashPolicy::Skip: return SidecarRequirement::metadata_only;
  }
  // Reached only by a value outside the enumerators, which is treated as strictly as Verify.
  return SidecarRequirement::required;
}

Result<std::string> stored_file_sha256_job(int fd, JobPhase phase, const ImageJobContext& job) {
  const std::uint64_t length = MORVA_TRY(stored_file_length(fd));
  MORVA_CHECK(stored_file_seek(fd, 0));
  Sha256 digest;
  std::vector<std::uint8_t> buffer(kDigestReadBytes);
  std::uint64_t total = 0;
  auto report = [&](bool finished) {
    // `length` was taken before reading, while the loop runs to the actual end of the file. The
    // cap keeps done within total if the file grows meanwhile: 120 bytes read of a measured 100
    // are reported as 100.
    if (job.report) job.report(JobSample{std::nullopt, std::min(total, length), length, finished, phase});
  };
  for (;;) {
    // Tested before the read that finds the end of the file too, so a stop during the last piece
    // still cancels and no digest is returned.
    if (job_should_stop(job.flags)) return std::unexpected(verification_cancelled_error());
    const std::size_t n = MORVA_TRY(read_some(fd, buffer));
    if (n == 0) break;
    digest.update(std::span(buffer).first(n));
    total = saturating_add(total, n);
    report(false);
  }
  // An empty file produces no sample inside the loop, so this is the one it gets.
  report(true);
  MORVA_CHECK(stored_file_seek(fd, 0));
  return sha256_digest_hex(digest.finish());
}

Result<std::string> stored_file_sha256(int fd, const std::atomic<bool>& cancel, SharedProgress& progress) {
  if (cancel.load()) return std::unexpected(verification_cancelled_error());
  const std::uint64_t length = MORVA_TRY(stored_file_length(fd));
  MORVA_CHECK(stored_file_seek(fd, 0));
  Sha256 digest;
  std::vector<std::uint8_t> buffer(kDigestReadBytes);
  // Publishes the total before the first read, so that a reader of the shared pair sees the size
  // of the work from the start.
  shared_progress_set(progress, 0, length);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) return std::unexpected(verification_cancelled_error());
    const std::size_t n = MORVA_TRY(read_some(fd, buffer));
    if (n == 0) break;
    digest.update(std::span(buffer).first(n));
    total = saturating_add(total, n);
    shared_progress_set(progress, std::min(total, length), length);
  }
  MORVA_CHECK(stored_file_seek(fd, 0));
  shared_progress_set(progress, std::min(total, length), length);
  return sha256_digest_hex(digest.finish());
}

Result<StoredImageVerification> stored_image_verify(const std::filesystem::path& image_path, int fd,
                                                    HashPolicy policy, const ImageJobContext& job) {
  if (job_should_stop(job.flags)) return std::unexpected(verification_cancelled_error());
  auto sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), sidecar_requirement_for(policy)));
  // Only Verify treats metadata without hashes as an error. The digest pass is a lambda so that
  // verify_loaded can leave it out when there is nothing to compare.
  return verify_loaded(image_path, fd, std::move(sidecars), policy == HashPolicy::Verify,
                       [&] { return stored_file_sha256_job(fd, JobPhase::HashVerify, job); });
}

Result<RecheckReport> stored_image_recheck(const std::filesystem::path& image_path, HashPolicy policy,
                                           const ImageJobContext& job) {
  MORVA_CHECK(sfdisk_reference_reject_as_image(image_path.string()));
  // Skip never computes a digest. Without metadata it succeeds before the image is even opened;
  // with metadata the length and stream kind must still match. The report is empty in both cases.
  if (policy == HashPolicy::Skip) {
    if (job_should_stop(job.flags)) return std::unexpected(operation_cancelled_error());
    auto sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), SidecarRequirement::metadata_only));
    const auto* metadata = std::get_if<ImageMetadata>(&sidecars);
    if (!metadata) return RecheckReport{};
    auto file = MORVA_TRY(platform::input_file_open_regular(image_path));
    MORVA_CHECK(metadata_matches_file(file.fd(), image_path, *metadata));
    return RecheckReport{};
  }
  auto file = MORVA_TRY(platform::input_file_open_regular(image_path));
  auto result = MORVA_TRY(stored_image_verify(image_path, file.fd(), policy, job));
  RecheckReport report;
  // A digest that was computed but not compared, as under AcceptMissing with no sidecar, is left
  // out of the report, so a digest found there has matched a recorded one.
  if (result.verified) report.stored_sha256 = std::move(result.stored_sha256);
  return report;
}

Result<StoredImageVerification> stored_image_verify_workspace(const std::filesystem::path& image_path, int fd,
                                                              const std::atomic<bool>& cancel,
                                                              SharedProgress& progress) {
  if (cancel.load()) return std::unexpected(verification_cancelled_error());
  auto sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), SidecarRequirement::required));
  // Passing true makes metadata without hashes fail here, whatever hash policy a job might use.
  return verify_loaded(image_path, fd, std::move(sidecars), true,
                       [&] { return stored_file_sha256(fd, cancel, progress); });
}

Result<std::optional<std::string>> stored_image_verify_backup(const std::filesystem::path& image_path,
                                                              const std::atomic<bool>& cancel) {
  MORVA_CHECK(sfdisk_reference_reject_as_image(image_path.string()));
  auto file = MORVA_TRY(platform::input_file_open_regular(image_path));
  if (cancel.load()) return std::unexpected(verification_cancelled_error());
  auto sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), SidecarRequirement::required));
  const int fd = file.fd();
  // The same pass without progress reports. The return type is spelled out because the lambda
  // returns both errors and a string, from which no single type could be deduced.
  auto result = MORVA_TRY(verify_loaded(image_path, fd, std::move(sidecars), true, [&]() -> Result<std::string> {
    MORVA_CHECK(stored_file_seek(fd, 0));
    Sha256 digest;
    std::vector<std::uint8_t> buffer(kDigestReadBytes);
    for (;;) {
      if (cancel.load()) return std::unexpected(verification_cancelled_error());
      const std::size_t n = MORVA_TRY(read_some(fd, buffer));
      if (n == 0) break;
      digest.update(std::span(buffer).first(n));
    }
    MORVA_CHECK(stored_file_seek(fd, 0));
    return sha256_digest_hex(digest.finish());
  }));
  // An empty optional means success without a comparison, which keeps an unproven digest from
  // passing as a verified one.
  if (!result.verified) return std::optional<std::string>{};
  return result.stored_sha256;
}

Result<RecheckReport> recheck_job(const RecheckRequest& request, const ImageJobContext& job) {
  return stored_image_recheck(request.image_path, request.hash_policy, job);
}

}  // namespace morva::imaging
