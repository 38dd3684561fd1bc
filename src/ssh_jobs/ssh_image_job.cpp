/*
 * Runs one SSH image job from its first checks to the removal of its saved state. It settles what
 * an earlier run left of a replacement, plans the image from the remote disk, checks or creates
 * the journal, and then gives resumable_image_open a set of callbacks for seeking, capture, checks
 * and progress. A replacement is built at a staging path and committed afterwards. The saved state
 * goes last, so a run cut off after the commit can be recognised and finished by the next one.
 */
#include "ssh_jobs/ssh_image_job.hpp"

#include "core/cancellation.hpp"
#include "imaging/capture_pipeline.hpp"
#include "imaging/image_set_replace_commit.hpp"
#include "imaging/local_output_leftovers.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "imaging/resumable_image_open.hpp"
#include "ssh_jobs/remote_job_source.hpp"
#include "ssh_jobs/ssh_image_capture.hpp"
#include "ssh_jobs/ssh_job_leftovers.hpp"
#include "transfer/ssh_job_replacement_cleanup.hpp"
#include "transfer/transfer_state_dir.hpp"
#include "transfer/resumable_journal_services.hpp"

namespace morva::ssh_jobs {
namespace fs = std::filesystem;

namespace {

Error invalid_input(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// Where a replacement of an earlier run of this job stands. A commit that
// stopped half-way is rolled back, so the job can publish and commit again.
enum class ReplacementStand : std::uint8_t { to_commit, committed };

}  // namespace

// Shows that the image now at the final path is the one this journal describes: the `out` part of
// the journal's destination identity must equal the identity taken from that path.
// replacement_stand relies on this before it accepts a COMMITTED record.
Status committed_image_check(const imaging::ReplacementPlan& plan, const imaging::TransferJournal& journal) {
  const imaging::ResumableIdentityParts parts =
      MORVA_TRY(imaging::resumable_identity_split(journal.destination_identity));
  const std::string published = MORVA_TRY(imaging::incomplete_image_identity(plan.consent.image));
  if (published != parts.out)
    return fail(invalid_input(plan.consent.image.string() +
                              " is not the image this transfer wrote, although its replacement record says "
                              "COMMITTED; discard this transfer"));
  return {};
}

namespace {

Result<ReplacementStand> replacement_stand(const imaging::ReplacementPlan& plan,
                                           const std::optional<imaging::TransferJournal>& journal) {
  const fs::path record_path = plan.backup_dir / imaging::kReplacementTransactionFile;
  const auto record = MORVA_TRY(imaging::replacement_transaction_parse(record_path));
  // No record means no commit has left a trace, so the plan must still hold as a whole.
  if (!record) {
    MORVA_CHECK(imaging::replacement_plan_validate(plan));
    return ReplacementStand::to_commit;
  }
  if (record->image != plan.consent.image)
    return fail(invalid_input("replacement transaction record is invalid: " + record_path.string() +
                              " names another image"));
  // The folders are checked before the rollback works in them, and the full plan only after it,
  // when the half-way commit has been undone.
  if (record->state == "PREPARED") {
    MORVA_CHECK(imaging::replacement_plan_folders_validate(plan));
    MORVA_CHECK(imaging::replacement_prepared_rollback(plan));
    MORVA_CHECK(imaging::replacement_plan_validate(plan));
    return ReplacementStand::to_commit;
  }
  // Any state but PREPARED is handled as COMMITTED from here on. Without a journal this job cannot
  // have made that commit, so the record is not taken over.
  if (!journal)
    return fail(invalid_input("image replacement is COMMITTED before this job ran: " + record_path.string() +
                              " belongs to another replacement; choose the output again"));
  MORVA_CHECK(committed_image_check(plan, *journal));
  MORVA_TRY(imaging::image_replacement_commit(plan));
  return ReplacementStand::committed;
}

// A new job stores its job file before it writes anything else, so that
// every state it can be interrupted in is a saved transfer whose files are
// known. An ".incomplete" already at its name is refused by name first.
Status new_image_job_file_store(const DestinationStepInputs& in, const fs::path& target) {
  MORVA_CHECK(leftover_incomplete_refuse(in.state.executable_folder, target, in.config.id));
  MORVA_CHECK(transfer::transfer_dir_require_real_directory(in.state.state_root / in.config.id));
  return transfer::ssh_job_config_load_verified(in.state.executable_folder, in.config);
}

// A new job that failed before its first checkpoint has no saved state worth
// keeping: its job file goes, and the staging of its replacement, as when it
// ends before it starts. A job with a checkpoint stays for a resume.
Error unstarted_job_undo(const DestinationStepInputs& in, Error error) {
  if (in.journal) return error;
  auto journal = transfer::transfer_journal_load(in.state.state_root, in.config.id);
  // Only a definite NotFound allows the removal: a journal that loads is a state to resume, and
  // one that fails to load for another reason may still be one.
  if (journal || journal.error().kind() != ErrorKind::NotFound) return error;
  (void)transfer::transfer_state_remove(in.state.executable_folder, in.config.id);
  // When the cleanup fails too, the first error's text is kept in front, but the kind becomes
  // Other.
  if (auto cleaned = transfer::ssh_job_replacement_cleanup(in.config.destination); !cleaned)
    return Error(ErrorKind::Other,
                 error.message() + "; replacement staging cleanup also failed: " + cleaned.error().message());
  return error;
}

SshJobOutcome image_outcome(const DestinationStepInputs& in, const ImagePartitionPlan& plan, std::uint64_t reused) {
  SshJobOutcome outcome;
  outcome.id = in.config.id;
  outcome.copied_bytes = plan.copy_boundary;
  outcome.kind = SshDestinationKind::image;
  outcome.plan = SshPlanFacts{.boundary = plan.copy_boundary, .planned_length = plan.planned_length};
  outcome.reused_frames = reused;
  return outcome;
}

imaging::TransferJournal new_image_journal(const DestinationStepInputs& in, const fs::path& resolved,
                                           std::uint64_t planned) {
  imaging::TransferJournal j;
  j.version = 1;
  j.id = in.config.id;
  j.kind = imaging::TransferKind::image;
  j.phase = imaging::TransferPhase::planned;
  j.source_description = remote_source_description(in.config);
  // Description and identity name the resolved final path, not the staging path, even when the job
  // replaces an image.
  j.destination_description = resolved.string();
  j.source_identity = in.source_identity;
  j.destination_identity = "image-target:" + resolved.string();
  j.host_key_fingerprint = in.host_key_fingerprint;
  j.total_source_bytes = planned;
  j.settings_fingerprint = in.settings_fingerprint;
  return j;
}

SshTransferSample stage_sample(SshProgressPhase phase, std::uint64_t done, std::uint64_t total, std::uint64_t output,
                               const std::shared_ptr<std::atomic<std::uint64_t>>& payload) {
  SshTransferSample s;
  s.phase = phase;
  s.committed_source_bytes = done;
  s.total_source_bytes = total;
  s.committed_output_bytes = output;
  if (payload) s.ssh_payload_bytes = payload->load();
  return s;
}

}  // namespace

// With a replacement plan the new image is built at the stage path and reaches its final place
// through image_replacement_commit; without one it is written for the resolved output directly.
fs::path image_job_target(const fs::path& resolved_output, const std::optional<imaging::ReplacementPlan>& plan) {
  return plan ? plan->stage_image : resolved_output;
}

Result<SshJobOutcome> ssh_image_job_execute(DestinationStepInputs in, const transfer::ImageDestination& destination) {
  if (in.config.repair_gpt)
    return fail(
        invalid_input("repair_gpt applies to disk destinations; compact GPT images are repaired during capture"));
  const fs::path resolved = MORVA_TRY(transfer::image_output_path_resolve(destination.output_path));
  // Local jobs killed in this folder leave their partial outputs behind.
  (void)imaging::interrupted_local_outputs_remove(resolved.parent_path());
  ReplacementStand stand = ReplacementStand::to_commit;
  // Settled before the capture writes anything, since a half-way commit has to be rolled back
  // before the job can publish and commit again.
  if (destination.replacement_plan) stand = MORVA_TRY(replacement_stand(*destination.replacement_plan, in.journal));
  const fs::path target = image_job_target(resolved, destination.replacement_plan);

  const std::uint64_t sector = in.config.source.logical_sector_bytes;
  // Zero is tested first, as the remainder would divide by it. A block of 1,048,576 bytes holds
  // 256 sectors of 4,096; one of 6,144 bytes would be refused.
  if (sector == 0 || in.block_bytes % sector != 0)
    return fail(invalid_input("transfer block size is not source-sector aligned"));
  if (sector != 512 && sector != 4096)
    return fail(ErrorKind::InvalidData, "logical sector size must be 512 or 4096 bytes");

  JobRemoteSource& remote = *in.source.source;
  const ImagePartitionPlan plan = MORVA_TRY(image_partition_plan(remote, sector));
  if (plan.planned_length % sector != 0)
    return fail(invalid_input("planned image length is not source-sector aligned"));
  MORVA_CHECK(job_stream_settings_apply(remote, in.config.image_checkpoint, plan.copy_boundary));

  imaging::TransferJournal journal;
  // A resume goes on from the saved counts, so the identity check comes before the journal is
  // adopted.
  if (in.journal) {
    MORVA_CHECK(transfer_journal_identity_check(*in.journal, imaging::TransferKind::image, in.source_identity,
                                                in.journal->destination_identity, in.host_key_fingerprint,
                                                in.settings_fingerprint, plan.planned_length));
    journal = *in.journal;
  } else {
    journal = new_image_journal(in, resolved, plan.planned_length);
    MORVA_CHECK(new_image_job_file_store(in, target));
  }
  // The replacement was committed before the job's state was finished: the
  // new set is in place, and only the saved state is left to delete.
  if (stand == ReplacementStand::committed) {
    MORVA_CHECK(transfer::transfer_state_finish(in.state.state_root, in.config.id));
    return image_outcome(in, plan, 0);
  }

  // Copied before in.source is moved into the capture source below, because the callbacks still
  // need both.
  auto payload = in.source.payload_bytes;
  auto slot = in.source.frame_slot;
  // Planning used the same remote source, so it is set to the start again; a resume gets its
  // offset later through source_seek.
  remote.set_position(0);
  auto source = MORVA_TRY(ssh_capture_source_open(std::move(in.source), plan));

  ImageProgressContext context;
  context.resuming = in.journal.has_value();
  context.stages = in.stages;
  context.handle = in.progress;

  imaging::ResumableOutputRequest request;
  request.transfers_root = in.state.state_root;
  request.output_path = target;
  // The format's number is used as the codec's, and frame_encode casts it back, so both enums must
  // give each format the same value.
  request.codec = static_cast<helper_protocol::TransportCodec>(destination.format);
  request.hash_image = in.config.hash_image;
  request.checksum = in.config.transfer.checksum;
  request.checkpoint = in.config.image_checkpoint;

  imaging::ResumableJournalServices journal_services = transfer::resumable_journal_services();
  journal_services.frame_encode = [](helper_protocol::TransportCodec codec, std::span<const std::uint8_t> bytes) {
    return imaging::image_frame_encode(static_cast<imaging::ImageFormat>(codec), bytes);
  };

  // The stage reports get no image to read the stored length from, so it is kept here. It starts
  // from the journal, so reports made before any capture show the saved length.
  std::uint64_t committed_output = journal.committed_output_bytes;
  const std::uint64_t planned = plan.planned_length;
  imaging::ResumableCaptureServices capture;
  // The callbacks hold this function's locals by reference and must not be called after it
  // returns.
  capture.job_config_verified = [&]() -> Status {
    // A resumed job passes over this fault point, as it began with a journal already stored.
    if (!context.resuming) imaging::fault_point_reach("runner.first_journal_stored");
    return transfer::ssh_job_config_load_verified(in.state.executable_folder, in.config);
  };
  capture.source_seek = [&](std::uint64_t offset) { return source->seek(offset); };
  capture.checkpoint_verify = [&](const imaging::TransferJournal& j) {
    return remote_image_checkpoint_verify(*source, j);
  };
  capture.capture = [&](imaging::ResumableImage& image, std::uint64_t remaining, std::uint64_t depth) -> Status {
    CaptureLoopInputs loop{.in_flight = depth,
                           .remaining = remaining,
                           .planned_length = planned,
                           .cancel = in.cancel,
                           .progress = &context,
                           .payload_bytes = payload,
                           .frame_slot = slot};
    auto status = remote_image_capture(image, *source, loop);
    // Taken whatever the status, so later reports also count the frames of a capture that failed
    // or was cancelled.
    committed_output = image.working.committed_output_bytes;
    return status;
  };
  // Without partition records there is nothing to reread, and the callback stays unset.
  if (plan.records)
    capture.partition_table_recheck = [&]() { return remote_partition_table_recheck(*source, *plan.records); };
  // The source counts as complete in these samples: done and total are both the planned length.
  // The stage number is cast to the phase, so the two numberings must agree.
  capture.stage_report = [&](std::uint8_t stage) {
    ssh_job_progress_publish(
        context, stage_sample(static_cast<SshProgressPhase>(stage), planned, planned, committed_output, payload));
  };
  // Here done and total are the counts of the finalising stage itself.
  capture.finalize_progress = [&](const imaging::FinalizeProgressReport& report) {
    ssh_job_progress_publish(context, stage_sample(static_cast<SshProgressPhase>(report.stage), report.done,
                                                   report.total, committed_output, payload));
  };

  auto published = imaging::resumable_image_open(request, journal, std::move(journal_services), capture,
                                                 plan.planned_length, plan.records, static_cast<std::uint32_t>(sector));
  if (!published) return fail(unstarted_job_undo(in, std::move(published).error()));
  // With a replacement, the call above published the image at the stage path; this commit puts it
  // in place of the old one.
  if (destination.replacement_plan) MORVA_TRY(imaging::image_replacement_commit(*destination.replacement_plan));
  imaging::fault_point_reach("image_job.committed");
  // Must follow the commit, because the journal is what lets replacement_stand accept a COMMITTED
  // record. Were it removed earlier, a run cut off just after committing would leave a record that
  // the next run refuses as another replacement's.
  MORVA_CHECK(transfer::transfer_state_finish(in.state.state_root, in.config.id));
  return image_outcome(in, plan, context.reused_frames);
}

}  // namespace morva::ssh_jobs
