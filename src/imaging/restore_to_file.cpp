/*
 * Decodes a stored image into a temporary file and moves it to the target name only after the
 * checks have passed. One descriptor serves verification, the header check and decoding, so these
 * steps read the same open file even if the path is replaced meanwhile. Sidecar metadata, when
 * present, fixes the expected stored size, format, decoded size and digest. Unless hashing is
 * skipped, a stored digest from the first verification is compared with a second hash after
 * decoding. Failures return through Result before the target name is used.
 */
#include "imaging/restore_to_file.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/cancellation.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/stored_image_verify.hpp"
#include "platform/file_input.hpp"
#include "platform/file_output.hpp"

namespace morva::imaging {
namespace {




void report(const ImageJobContext& job, JobPhase phase, std::optional<std::uint64_t> secondary, std::uint64_t done,
            std::uint64_t total, bool finished) {
  if (job.report) job.report(JobSample{secondary, done, total, finished, phase});
}

// A second handle on the same open file with an offset of its own (a dup would
// share the first handle's offset).
Result<platform::FileHandle> reopen_same_file(int fd) {
  // Opening through /proc reaches the file behind fd itself, not whatever the image path names by
  // now.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int again = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (again < 0) return fail_errno(errno, "stored image second handle");
  return platform::FileHandle(again);
}

}  // namespace

Result<ImageWriteReport> restore_to_file(const std::filesystem::path& image_path,
                                                  const std::filesystem::path& target_path, std::uint64_t block_size,
                                                  HashPolicy policy, const ImageJobContext& job) {
  const bool skip = policy == HashPolicy::Skip;
  // 1-3: what must hold before the image is opened.
  MORVA_CHECK(sfdisk_reference_reject_as_image(image_path.string()));
  // A stop request seen this early is reported as a cancelled verification when one would have
  // followed, and as a plain job cancellation under Skip.
  if (skip) {
    MORVA_CHECK(job_cancel_check(job.flags));
  } else if (job_should_stop(job.flags)) {
    return std::unexpected(verification_cancelled_error());
  }
  // An early refusal that spares a long decode. The target can still appear later, so the move at
  // the end has to refuse replacement as well.
  MORVA_CHECK(platform::output_path_check_absent(target_path));

  // 4-5: open and verify.
  auto image = MORVA_TRY(platform::input_file_open_regular(image_path));
  const int fd = image.fd();
  const std::uint64_t stored_length = MORVA_TRY(platform::file_size(image));
  std::optional<ImageMetadata> metadata;
  std::optional<std::string> stored_digest;
  bool verified = false;
  // Skip loads only the metadata and leaves stored_digest empty, which also rules out the second
  // hash further down.
  if (skip) {
    auto sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), SidecarRequirement::metadata_only));
    if (auto* m = std::get_if<ImageMetadata>(&sidecars)) metadata = std::move(*m);
  } else {
    auto verification = MORVA_TRY(stored_image_verify(image_path, fd, policy, job));
    stored_digest = verification.stored_sha256;
    verified = verification.verified;
    if (auto* m = std::get_if<ImageMetadata>(&verification.sidecars)) metadata = std::move(*m);
  }
  MORVA_CHECK(job_cancel_check(job.flags));

  // 7-11: what the stream must be and decode to.
  if (metadata && metadata->stored_size != stored_length)
    return fail(ErrorKind::InvalidData, "image metadata stored_size does not match the stored image");
  std::optional<platform::FileHandle> rehash;
  // Opened before decoding starts, with an offset that decoding through fd doesn't move.
  if (stored_digest && !skip) rehash = MORVA_TRY(reopen_same_file(fd));
  const ImageFormat format = MORVA_TRY(image_stream_header_check(fd, image_path));
  if (metadata && format != metadata->compression)
    return fail(ErrorKind::InvalidData, "image metadata compression does not match the stored image");
  // Decoding must begin at stored byte 0, wherever verification and the header check left the
  // shared offset.
  MORVA_CHECK(stored_file_seek(fd, 0));
  // The output is hashed only when there is a recorded digest to compare it with; the size check
  // below applies even under Skip.
  const bool hash_output = metadata && !skip && !metadata->integrity_none;

  // 12-15: decode into the temporary target.
  auto temporary = MORVA_TRY(platform::incomplete_output_create(target_path));
  report(job, JobPhase::ImageCopy, 0, 0, stored_length, false);
  DecodeSink sink;
  if (metadata) sink.limit = metadata->original_size;
  if (hash_output) sink.digest.emplace();
  sink.output = temporary.file().fd();
  std::atomic<std::uint64_t> stored_read{0};
  DecodeHooks hooks;
  hooks.stop = [&job] { return job_should_stop(job.flags); };
  // The total stays at the length measured on opening, so the count is capped: with a length of
  // 1000, a stored position of 1010 is reported as 1000. Decoded bytes travel as the secondary
  // figure.
  hooks.progress = [&](std::uint64_t stored, std::uint64_t decoded, bool finished) {
    report(job, JobPhase::ImageCopy, decoded, std::min(stored, stored_length), stored_length, finished);
  };
  const std::size_t block = static_cast<std::size_t>(block_size);
  MORVA_TRY(stored_image_decode(fd, format, stored_read, sink, block, hooks));
  const DecodedOutput output = sha256_finish_hex_optional(sink);
  if (metadata) {
    if (output.written != metadata->original_size)
      return fail(ErrorKind::InvalidData, "decoded output size does not match image metadata original_size");
    if (hash_output && (!output.sha256 || *output.sha256 != metadata->original_sha256))
      return fail(ErrorKind::InvalidData, "decoded output SHA-256 does not match image metadata original_sha256");
  }

  // 16: flush.
  report(job, JobPhase::Flush, std::nullopt, 0, 1, false);
  // Synced before the move, so the target name never appears ahead of a successful flush.
  MORVA_CHECK(platform::file_sync(temporary.file()));
  report(job, JobPhase::Flush, std::nullopt, 1, 1, true);

  // 17: the stored file must still be what was verified.
  if (rehash) {
    // Verification and decoding read the file at different times. An equal digest after decoding
    // shows that the stored bytes again match those verified; a different one fails the restore
    // while the output is still unpublished.
    const std::string again = MORVA_TRY(stored_file_sha256_job(rehash->fd(), JobPhase::HashRecheck, job));
    if (again != *stored_digest)
      return fail(ErrorKind::InvalidData, "SHA-256 image changed while it was being restored");
  }
  // The last point where a stop request is honoured; from here the job runs on to publication.
  MORVA_CHECK(job_cancel_check(job.flags));

  // 19: publish without replacing anything.
  report(job, JobPhase::Publish, std::nullopt, 0, 1, false);
  MORVA_CHECK(platform::file_move_no_replace(*temporary.path(), target_path));
  // The path is taken only once the move has succeeded, since until then temporary has to keep
  // hold of the unfinished file.
  temporary.take_path();
  report(job, JobPhase::Publish, std::nullopt, 1, 1, true);

  ImageWriteReport result;
  result.stored_sha256 = skip ? std::nullopt : stored_digest;
  result.original_size = stored_length;
  result.stored_size = stored_length;
  result.written_bytes = output.written;
  result.image_digest_verified = verified;
  // Also true when hashing was requested but the metadata is marked integrity_none, as the decoded
  // bytes were then not compared with a recorded digest.
  result.verification_skipped = skip || (metadata && metadata->integrity_none);
  result.format = format;
  return result;
}

Result<ImageWriteReport> restore_to_file_job(const RestoreToFileRequest& request, const ImageJobContext& job) {
  return restore_to_file(request.image_path, request.target_path, request.block_size_bytes, request.hash_policy, job);
}

}  // namespace morva::imaging
