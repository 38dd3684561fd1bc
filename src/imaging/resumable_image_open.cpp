/*
 * Runs one transfer from opening the output to publishing it, calling the job's callbacks in a
 * fixed order. A fresh or resumed image is captured from its committed offset on and finalised,
 * while an already published one skips the capture. The caller's journal is brought up to date on
 * both ways out.
 */
#include "imaging/resumable_image_open.hpp"

#include "imaging/format/image_format.hpp"
#include "imaging/format/image_sidecars.hpp"

namespace morva::imaging {

Result<ResumableCompletion> resumable_image_open(const ResumableOutputRequest& request, TransferJournal& journal,
                                                 ResumableJournalServices journal_services,
                                                 const ResumableCaptureServices& capture,
                                                 std::uint64_t planned_source_length,
                                                 const std::optional<disk::PartitionTableArtifact>& artifact,
                                                 std::uint32_t logical_sector_bytes) {
  // The output's ending must name its codec before anything is created.
  MORVA_CHECK(journal_services.validate(journal));
  MORVA_CHECK(image_extension_matches_format(request.output_path.string(), static_cast<ImageFormat>(request.codec)));
  ResumableImage image = MORVA_TRY(resumable_image_prepare(request, journal, std::move(journal_services)));
  MORVA_CHECK(image_checkpoint_options_validate(request.checkpoint));
  if (capture.job_config_verified) MORVA_CHECK(capture.job_config_verified());
  if (image.published) {
    journal = image.working;
    return resumable_published_finalize(image);
  }
  const std::uint64_t committed = image.working.committed_source_bytes;
  // Also protects the unsigned subtraction below: 10 committed of 8 planned bytes would wrap to a
  // huge remainder.
  if (committed > planned_source_length)
    return fail(ErrorKind::InvalidInput, "image resume offset exceeds planned source length");
  MORVA_CHECK(capture.source_seek(committed));
  MORVA_CHECK(capture.checkpoint_verify(image.working));
  // The check may read from the source and move its position, so the capture needs a second seek.
  MORVA_CHECK(capture.source_seek(committed));
  MORVA_CHECK(capture.capture(image, planned_source_length - committed,
                              resumable_prefetch_depth(request.checkpoint.prefetch_ram_mib)));
  if (capture.stage_report) capture.stage_report(8);
  if (artifact && capture.partition_table_recheck) MORVA_CHECK(capture.partition_table_recheck());
  auto done = resumable_image_finalize(image, logical_sector_bytes, artifact, capture.finalize_progress);
  // Copied before the result is looked at, so that after a failure too the caller holds the phase
  // and offsets last reached.
  journal = image.working;
  if (!done) return done;
  if (capture.stage_report) capture.stage_report(9);
  return done;
}

}  // namespace morva::imaging
