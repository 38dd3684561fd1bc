/*
 * Brings a fully committed image to its final name together with its sidecars.
 * resumable_image_finalize compares the partition-table artifact with the captured bytes, takes a
 * last checkpoint, stores the finalizing phase, proves the digests and builds the sidecar contents
 * in memory before resumable_publish writes them beside the output. The metadata ties these steps
 * together: an earlier attempt's copy may take its place, so it must be settled before the seek
 * index and the sidecar text are made from it. resumable_published_finalize serves a run that
 * finds the image already in place and has leftovers to clear.
 */
#include "imaging/resumable_image_finalize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/utf8.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "imaging/resumable_readback.hpp"
#include "platform/file_output.hpp"

namespace morva::imaging {
namespace {

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Converts by number, so both enums must keep the same value for the same codec.
ImageFormat format_of(TransportCodec codec) { return static_cast<ImageFormat>(codec); }

// Rebuilds [offset, offset + length) of the source from the frames that hold it.
Result<std::vector<std::uint8_t>> source_range_rebuild(const ResumableImage& image, std::uint64_t offset,
                                                       std::uint64_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(length));
  const auto& entries = image.entries;
  // upper_bound finds the first frame that starts after `offset`, so the frame before it is the
  // one that can hold `offset`; this needs entries sorted by original_offset. With 4-byte frames
  // at 0, 4 and 8, offset 6 and length 4, the search lands on 8 and steps back to 4; the loop then
  // takes bytes 6 to 8 from that frame and 8 to 10 from the next.
  auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                             [](std::uint64_t v, const PartialIndexEntry& e) { return v < e.original_offset; });
  if (it != entries.begin()) --it;
  const std::uint64_t end = offset + length;
  for (; it != entries.end() && it->original_offset < end; ++it) {
    const std::uint64_t frame_end = it->original_offset + it->original_len;
    // The step back can land on a frame that ends before the range when no frame holds `offset`.
    if (frame_end <= offset) continue;
    const std::vector<std::uint8_t> stored = MORVA_TRY(file_read_range(image.image, it->stored_offset, it->stored_len));
    const std::vector<std::uint8_t> decoded = MORVA_TRY(stored_frame_decode(image.codec, stored, it->original_len));
    const std::uint64_t from = std::max(offset, it->original_offset);
    // The decoded size is a bound too, so a frame that decodes short cannot push the copy past the
    // end of its buffer.
    const std::uint64_t to = std::min(end, std::min<std::uint64_t>(frame_end, it->original_offset + decoded.size()));
    if (to > from)
      out.insert(out.end(), decoded.begin() + static_cast<std::ptrdiff_t>(from - it->original_offset),
                 decoded.begin() + static_cast<std::ptrdiff_t>(to - it->original_offset));
  }
  // A range the frames do not fully cover comes back shorter than asked, not as an error; the
  // caller's comparison with the record's data then fails on the length.
  return out;
}

// The span of activity not yet counted in the journal. A negative difference becomes 0, because
// the cast to unsigned would turn it into a huge duration.
std::uint64_t millis_since(const ResumableImage& image) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(image.clock->steady_now() - image.last_active)
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Everything but the codec and the path comes from the metadata, so a fresh publication and a
// rerun on a published image report the same values. A hashless image leaves image_sha256 unset,
// and the sfdisk path is given when the metadata holds a table digest, without looking for the
// file.
ResumableCompletion completion_from(const ImageMetadata& m, const std::filesystem::path& output,
                                    TransportCodec codec) {
  ResumableCompletion c;
  if (!m.integrity_none) c.image_sha256 = m.stored_sha256;
  if (m.partition_table_sha256) c.sfdisk_path = path_append_suffix_resumable(output, ".sfdisk");
  c.source_length = m.original_size;
  c.stored_length = m.stored_size;
  c.hashless = m.integrity_none;
  c.codec = codec;
  return c;
}

}  // namespace

// created_unix_seconds is left out on purpose: a repeated attempt stamps a later time, and
// comparing it would make existing_metadata_adopt refuse the sidecar of the attempt before. A
// field added to ImageMetadata needs a place here, or a difference in it goes unnoticed.
bool image_metadata_equal(const ImageMetadata& a, const ImageMetadata& b) {
  return a.version == b.version && a.integrity_none == b.integrity_none && a.compression == b.compression &&
         a.original_size == b.original_size && a.stored_size == b.stored_size &&
         a.original_sha256 == b.original_sha256 && a.stored_sha256 == b.stored_sha256 &&
         a.logical_sector_bytes == b.logical_sector_bytes && a.partition_table_sha256 == b.partition_table_sha256 &&
         a.partition_table_text == b.partition_table_text;
}

namespace {

// The artifact describes this image: its sector size, a buildable table, and
// records whose bytes are the captured bytes.
Status artifact_matches_capture(const ResumableImage& image, std::uint32_t logical_sector_bytes,
                                const disk::PartitionTableArtifact& artifact, std::uint64_t source_length) {
  if (artifact.logical_sector_bytes != logical_sector_bytes)
    return fail(invalid_data("partition-table artifact sector size does not match the image"));
  // Called for its checks alone; the text it returns is dropped here and built again for the
  // metadata.
  MORVA_CHECK(disk::partition_table_artifact_build(artifact, source_length));
  MORVA_CHECK(disk::partition_table_records_validate(logical_sector_bytes, source_length, artifact.records));
  for (const disk::PartitionTableRecord& record : artifact.records) {
    // Compares with what was really stored: the bytes are read back from the image file and
    // decoded, not taken from memory.
    const std::vector<std::uint8_t> rebuilt = MORVA_TRY(source_range_rebuild(image, record.offset, record.data.size()));
    if (rebuilt != record.data) return fail(invalid_data("partition-table artifact does not match captured image bytes"));
  }
  return {};
}

// Every frame decoded again, its length and digest checked, and the decoded
// stream's digest compared with the captured contents.
Status decoded_contents_verify(const ResumableImage& image, std::uint64_t source_length, const std::string& source_hex,
                               const FinalizeProgressSink& progress) {
  if (progress) progress(finalize_progress_report(5, 0, source_length));
  Sha256 decoded_digest;
  std::uint64_t decoded_bytes = 0;
  for (const PartialIndexEntry& e : image.entries) {
    const std::vector<std::uint8_t> stored = MORVA_TRY(file_read_range(image.image, e.stored_offset, e.stored_len));
    const std::vector<std::uint8_t> decoded = MORVA_TRY(stored_frame_decode(image.codec, stored, e.original_len));
    // The length is checked on its own because an entry without a digest never counts as a
    // mismatch.
    if (decoded.size() != e.original_len || frame_sha256_mismatch(e, decoded))
      return fail(invalid_data("image frame failed decoded length or SHA-256 validation"));
    decoded_digest.update(decoded);
    decoded_bytes += decoded.size();
    if (progress) progress(finalize_progress_report(5, decoded_bytes, source_length));
  }
  // Frames that are each valid could still be missing or out of order; the digest over the whole
  // decoded stream catches that.
  if (sha256_digest_hex(decoded_digest.finish()) != source_hex)
    return fail(invalid_data("decoded image SHA-256 differs from captured contents"));
  return {};
}

// The two digests of a hashed image, after the file on disk (and, when asked,
// the decoded contents) proved them.
Status image_digests_fill(const ResumableImage& image, std::uint64_t stored_length, std::uint64_t source_length,
                          const FinalizeProgressSink& progress, ImageMetadata& metadata) {
  // A raw image has no separate stored digest, since its stored bytes are the source bytes, so the
  // source digest stands in. Both are copied because finish() ends a digest and the running ones
  // belong to the image. source_digest must be set, which is why this is called for hashed images
  // only.
  Sha256 stored_copy = image.stored_digest ? *image.stored_digest : *image.source_digest;
  Sha256 source_copy = *image.source_digest;
  const std::string stored_hex = sha256_digest_hex(stored_copy.finish());
  const std::string source_hex = sha256_digest_hex(source_copy.finish());
  // The digests describe what was meant to be written; they enter the metadata only after the file
  // itself has been checked against them.
  MORVA_CHECK(resumable_file_recheck(image, stored_length, stored_hex, progress));
  if (image.verify_decoded_contents) MORVA_CHECK(decoded_contents_verify(image, source_length, source_hex, progress));
  metadata.stored_sha256 = stored_hex;
  metadata.original_sha256 = source_hex;
  return {};
}

// The metadata of the completed image and the sfdisk text it embeds.
struct CompletedMetadata {
  ImageMetadata metadata;
  // Empty when no artifact was captured; then no .sfdisk sidecar is made.
  std::optional<std::string> sfdisk_text;
};

Result<CompletedMetadata> completed_metadata_build(const ResumableImage& image, std::uint64_t source_length,
                                                  std::uint64_t stored_length, std::uint32_t logical_sector_bytes,
                                                  const std::optional<disk::PartitionTableArtifact>& artifact,
                                                  const FinalizeProgressSink& progress) {
  CompletedMetadata out;
  ImageMetadata& metadata = out.metadata;
  metadata.integrity_none = !image.hash_image;
  // Version 1 goes with digests and version 2 with a hashless image, so this must follow
  // integrity_none.
  metadata.version = image.hash_image ? 1 : 2;
  metadata.compression = format_of(image.codec);
  metadata.original_size = source_length;
  metadata.stored_size = stored_length;
  metadata.logical_sector_bytes = logical_sector_bytes;
  if (image.hash_image) MORVA_CHECK(image_digests_fill(image, stored_length, source_length, progress, metadata));
  if (artifact) {
    // One text serves three places: its digest and a copy go into the metadata, and the same bytes
    // become the .sfdisk sidecar, so they cannot disagree.
    out.sfdisk_text = MORVA_TRY(disk::partition_table_artifact_build(*artifact, source_length));
    if (!utf8_is_valid(*out.sfdisk_text)) return fail(invalid_data("partition-table artifact is not UTF-8"));
    metadata.partition_table_sha256 = sha256_hex_of_text(*out.sfdisk_text);
    metadata.partition_table_text = *out.sfdisk_text;
  }
  const auto now = image.clock->wall_now().time_since_epoch();
  // A time before the epoch would wrap to a huge value in the unsigned field.
  if (now.count() < 0) return fail(invalid_data("system clock is before the Unix epoch"));
  metadata.created_unix_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return out;
}

// The output must still be free; a metadata sidecar already there (from an
// earlier attempt that stopped while publishing) must describe this image and
// is kept as it is.
Status existing_metadata_adopt(const ResumableImage& image, ImageMetadata& metadata) {
  MORVA_CHECK(platform::output_path_check_absent(image.output_path));
  if (auto existing = MORVA_TRY(image_sidecars_load_optional(image.output_path.string()))) {
    if (!image_metadata_equal(*existing, metadata))
      return fail(invalid_data("existing metadata sidecar does not match the completed image"));
    // Taking over the old metadata brings its creation time along. The .meta.ini text made from it
    // can then match the existing file byte for byte, as sidecar_existing_check demands; with the
    // new time it would be refused as a conflict.
    metadata = *existing;
  }
  return {};
}

// The seek index of a compressed image, as the bytes of its sidecar.
Result<std::optional<std::string>> seek_sidecar_bytes(const ResumableImage& image, const ImageMetadata& metadata,
                                                      std::uint64_t stored_length, std::uint64_t source_length) {
  // A raw image needs no index, because a source offset is also the offset in the file.
  if (image.codec == TransportCodec::Raw) return std::optional<std::string>{};
  SeekIndex index;
  index.codec = metadata.compression;
  index.hashed = image.hash_image;
  index.stored_size = stored_length;
  index.original_size = source_length;
  index.stored_sha256 = metadata.stored_sha256;
  index.original_sha256 = metadata.original_sha256;
  index.entries.reserve(image.entries.size());
  for (const PartialIndexEntry& e : image.entries) {
    // A checksum-only transfer keeps frame digests in its partial index but
    // publishes a hashless index.
    SeekIndexEntry s{e.stored_offset, e.stored_len, e.original_offset, e.original_len,
                     image.hash_image && e.has_hash, image.hash_image ? e.sha256 : Sha256Digest{}};
    index.entries.push_back(s);
  }
  // Checked before the bytes are made, so an index that disagrees with the metadata stops the run
  // before any sidecar is written.
  MORVA_CHECK(seek_index_check_against_metadata(index, metadata, stored_length));
  std::vector<std::uint8_t> bytes;
  MORVA_CHECK(seek_index_to_bytes(index, bytes));
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

// The sidecars not yet in place, under temporary names, in the order they are
// written: .meta.ini, then .seek, then .sfdisk (which is renamed first).
Result<std::vector<PendingSidecar>> pending_sidecars_list(const ResumableImage& image, const std::string& metadata_text,
                                                          const std::optional<std::string>& seek_bytes,
                                                          const std::optional<std::string>& sfdisk_text) {
  // Points at the caller's strings, which must stay alive and unchanged while the list is built.
  struct Candidate {
    std::filesystem::path target;
    const std::string* bytes;
    bool renamed_first;
  };
  std::vector<Candidate> candidates = {
      {path_append_suffix_resumable(image.output_path, ".meta.ini"), &metadata_text, false}};
  if (seek_bytes) candidates.push_back({path_append_suffix_resumable(image.output_path, ".seek"), &*seek_bytes, false});
  if (sfdisk_text)
    candidates.push_back({path_append_suffix_resumable(image.output_path, ".sfdisk"), &*sfdisk_text, true});
  std::vector<PendingSidecar> pending;
  std::vector<bool> absent;
  // An existing sidecar is either identical or an error, so past this loop `false` means already
  // in place with the right bytes. All targets are checked before the first temporary name is
  // drawn.
  for (const Candidate& c : candidates)
    absent.push_back(MORVA_TRY(sidecar_existing_check(c.target, *c.bytes)) == SidecarState::absent);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // If an earlier attempt left .meta.ini in place, a compressed image with a table has just
    // .seek and .sfdisk pending.
    if (!absent[i]) continue;
    pending.push_back({candidates[i].target, MORVA_TRY(sidecar_temporary_path(candidates[i].target)),
                       *candidates[i].bytes, candidates[i].renamed_first});
  }
  return pending;
}

}  // namespace

Result<ResumableCompletion> resumable_image_finalize(ResumableImage& image, std::uint32_t logical_sector_bytes,
                                                     const std::optional<disk::PartitionTableArtifact>& artifact,
                                                     const FinalizeProgressSink& progress) {
  // Taken from the journal, not from the frames, so that the completeness check below has
  // something independent to compare with.
  const std::uint64_t source_length = image.working.total_source_bytes;
  image.logical_sector_bytes = logical_sector_bytes;
  // Done before the journal is touched, so a mismatch leaves its phase as it was.
  if (artifact) MORVA_CHECK(artifact_matches_capture(image, logical_sector_bytes, *artifact, source_length));

  if (progress) progress(finalize_progress_report(12, 0, 1));
  // Commits the frames appended since the last checkpoint. Without it the committed count could
  // lag behind and a complete image would fail the next test.
  MORVA_CHECK(resumable_image_checkpoint(image));
  if (image.working.committed_source_bytes != image.working.total_source_bytes)
    return fail(invalid_data("cannot finalize an incomplete image"));

  TransferJournal finalizing = image.working;
  // A resumed run may have reached publishing already; its phase must not go backwards, because
  // sidecars may have been published under it.
  if (finalizing.phase != TransferPhase::publishing) finalizing.phase = TransferPhase::finalizing;
  finalizing.active_elapsed_millis += millis_since(image);
  // Stored before the copies in memory change, so a failed store leaves `working` and `durable` as
  // they were. last_active is reset afterwards, or the same span would be added to the elapsed
  // time again.
  MORVA_CHECK(image.services.store(image.transfers_root, finalizing));
  image.working = finalizing;
  image.durable = std::move(finalizing);
  image.last_active = image.clock->steady_now();
  MORVA_CHECK(platform::file_sync(image.image));
  fault_point_reach("finalize.journal_finalizing");

  // Read after the checkpoint, which can still move the committed output length.
  const std::uint64_t stored_length = image.working.committed_output_bytes;
  CompletedMetadata completed = MORVA_TRY(
      completed_metadata_build(image, source_length, stored_length, logical_sector_bytes, artifact, progress));
  ImageMetadata& metadata = completed.metadata;
  // May replace the metadata, so the seek index and the metadata text have to come after it.
  MORVA_CHECK(existing_metadata_adopt(image, metadata));
  const std::optional<std::string> seek_bytes =
      MORVA_TRY(seek_sidecar_bytes(image, metadata, stored_length, source_length));

  if (progress) progress(finalize_progress_report(1, 0, 1));
  // An earlier attempt's temporaries would stay beside the output for good.
  MORVA_CHECK(publication_temporaries_remove(image.output_path));
  const std::string metadata_text = image_metadata_to_text(metadata);
  // Temporary names are chosen here but nothing is created yet; an empty list is fine and leaves
  // resumable_publish with the image alone.
  std::vector<PendingSidecar> pending =
      MORVA_TRY(pending_sidecars_list(image, metadata_text, seek_bytes, completed.sfdisk_text));
  MORVA_CHECK(resumable_publish(image, pending, progress));
  // The partial index is needed to resume, so it goes only after the image has its final name. A
  // crash just before this line leaves it for resumable_published_finalize.
  MORVA_CHECK(partial_index_cleanup(image.partial_index_path, image.working.destination_identity));
  return completion_from(metadata, image.output_path, image.codec);
}

Result<ResumableCompletion> resumable_published_finalize(ResumableImage& image) {
  struct stat st {};
  // The index may be gone already if the earlier run stopped after its cleanup; ENOENT is
  // therefore normal, while other errors are reported.
  if (::lstat(image.partial_index_path.c_str(), &st) == 0) {
    const std::string& identity = image.working.destination_identity;
    // The index identity is the last part of the bound identity, and "|index=" is 7 characters
    // long: from "...|out=A|index=B" the text from at + 7 on is "B".
    const std::size_t at = identity.rfind("|index=");
    if (at == std::string::npos) return fail(invalid_data("journal has no partial-index identity"));
    if (MORVA_TRY(incomplete_image_identity(image.partial_index_path)) != identity.substr(at + 7))
      return fail(invalid_data("published image has a replaced partial index"));
    MORVA_CHECK(partial_index_cleanup(image.partial_index_path, identity));
  } else if (errno != ENOENT) {
    return fail_errno(errno);
  }
  // The lengths and digests of the completion are read from the sidecar, not computed again, so
  // the run cannot finish without it.
  auto metadata = MORVA_TRY(image_sidecars_load_optional(image.output_path.string()));
  if (!metadata) return fail(invalid_data("published image is missing v1 metadata"));
  // A crash between the renaming of the image and the removal of the temporaries leaves them
  // behind; this completes that step.
  MORVA_CHECK(publication_temporaries_remove(image.output_path));
  return completion_from(*metadata, image.output_path, image.codec);
}

}  // namespace morva::imaging
