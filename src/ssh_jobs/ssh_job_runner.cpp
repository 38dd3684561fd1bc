/*
 * Runs one SSH job request from start to result. The main function blocks system sleep, prepares
 * the state folder and helper, then takes the new or the resumed path; both claim the transfer
 * identifier before they meet in the shared preflight, which checks the remote side and hands over
 * to the disk or image step. JobRun carries the claim, identifier and outcome back out, so that a
 * failed run can still be discarded under the same claim. Each request ends in a single result,
 * either of the transfer or of its discard.
 */
#include "ssh_jobs/ssh_job_runner.hpp"

#include "core/block_size.hpp"
#include "disk/destination_lock.hpp"
#include "disk/sleep_inhibitor.hpp"
#include "ssh/endpoint_identity.hpp"
#include "ssh/helper_materialize.hpp"
#include "ssh_jobs/remote_job_source.hpp"
#include "ssh_jobs/ssh_disk_job.hpp"
#include "ssh_jobs/ssh_image_job.hpp"
#include "transfer/helper_cache.hpp"
#include "transfer/ssh_job_replacement_cleanup.hpp"
#include "transfer/transfer_dir_lock.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
using disk::default_disk_system;
using disk::destination_lock_acquire;
using disk::DestinationLock;
using disk::sleep_inhibitor_acquire;
using disk::windows_disk_inventory;
namespace fs = std::filesystem;

namespace {

Error invalid_input(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// A request without a result sender runs all the same, and a failed send is ignored because nobody
// is left to tell.
void result_send(SshJobRequest& request, SshJobResult result) {
  if (request.results) (void)request.results->send(std::move(result));
}

// On resume the page starts from the checkpoint's byte counts instead of from zero; a new job
// leaves these fields at their defaults.
SshTransferSample preflight_sample(const std::optional<imaging::TransferJournal>& journal) {
  SshTransferSample s;
  s.phase = SshProgressPhase::connect_and_validate;
  if (journal) {
    s.committed_source_bytes = journal->committed_source_bytes;
    s.committed_output_bytes = journal->committed_output_bytes;
    s.total_source_bytes = journal->total_source_bytes;
  }
  return s;
}

// Opens the transfer state and makes sure a helper file exists, with the
// staging cleanup of an unstarted replacement when either fails.
Result<transfer::TransferStateLocation> state_and_helper_prepare(SshJobRequest& request) {
  // The steps sit in a lambda so that an early return from either one lands in the cleanup below
  // instead of leaving the function.
  auto prepared = [&]() -> Result<transfer::TransferStateLocation> {
    auto state = MORVA_TRY(transfer::transfer_state_open(request.executable_folder));
    // A helper path already set in the request is kept as it is, and nothing is materialized.
    if (request.config.helper_binary.empty()) {
      const fs::path helper = MORVA_TRY(request.services.helper_materialize(request.executable_folder));
      request.config.helper_binary = helper.string();
    }
    return state;
  }();
  if (prepared) return prepared;
  // When the cleanup succeeds, the first error is returned unchanged with its kind. When it fails
  // too, both messages are joined under the kind Other.
  if (auto cleanup = transfer::ssh_job_replacement_cleanup(request.config.destination); !cleanup)
    return fail(ErrorKind::Other,
                prepared.error().message() + "; replacement staging cleanup also failed: " + cleanup.error().message());
  return prepared;
}

struct JobRun {
  // Held until the runner has sent its result, so no other job can take this identifier between a
  // failed run and its discard.
  std::optional<transfer::TransferDirLock> claim;
  std::string id;  // the identifier a discard names
  Result<SshJobOutcome> outcome = fail(ErrorKind::Other, "SSH job did not run");
  // Set when the claim failed with WouldBlock, meaning it is held elsewhere. The runner then skips
  // the discard, which would otherwise delete the state of a job in progress.
  bool claim_refused = false;
};

// Records the identifier before trying the lock, so a run that fails here can still be named by a
// discard.
Status claim_take(JobRun& run, std::string id) {
  run.id = id;
  auto claim = transfer::transfer_dir_lock(id);
  if (!claim) {
    run.claim_refused = claim.error().kind() == ErrorKind::WouldBlock;
    return fail(claim.error());
  }
  run.claim = std::move(*claim);
  return {};
}

Result<SshJobOutcome> new_job_run(SshJobRequest& request, const transfer::TransferStateLocation& state,
                                  const ssh::SshSession& session, JobRun& run) {
  if (!request.config.id.empty()) {
    run.id = request.config.id;
    return fail(invalid_input("new SSH job must not already have a transfer ID"));
  }
  request.config.id = MORVA_TRY(transfer::transfer_id_generate());
  // The claim comes before validation and before any preflight work, so everything the job writes
  // under its new identifier is covered by it.
  MORVA_CHECK(claim_take(run, request.config.id));
  MORVA_CHECK(transfer::ssh_job_config_validate(request.config));
  return ssh_job_preflight(PreflightInputs{.state = state,
                                           .config = request.config,
                                           .journal = std::nullopt,
                                           .session = session,
                                           .connected_endpoint = std::nullopt,
                                           .cancel = request.cancel,
                                           .progress = request.progress,
                                           .stages = std::nullopt},
                           request.services);
}

// Loads the saved configuration and journal and uses these in place of the request's own
// configuration. They are read after the claim is taken, so another holder cannot change them in
// between.
Result<SshJobOutcome> resumed_job_run(SshJobRequest& request, const transfer::TransferStateLocation& state,
                                      const ssh::SshSession& session, JobRun& run) {
  const std::string& id = *request.resume_id;
  run.id = id;
  if (!request.connected_endpoint)
    return fail(invalid_input("connected SSH endpoint details are unavailable for resume"));
  MORVA_CHECK(claim_take(run, id));
  imaging::TransferJournal journal = MORVA_TRY(transfer::transfer_journal_load(state.state_root, id));
  transfer::SshJobConfig saved = MORVA_TRY(transfer::ssh_job_config_load(state.executable_folder, id));
  // The fingerprint is computed again from the saved configuration, so a job file edited after the
  // checkpoint is refused here instead of continuing an output begun with other settings.
  const std::string fingerprint = MORVA_TRY(transfer::job_settings_fingerprint(saved));
  if (saved.id != id || fingerprint != journal.settings_fingerprint)
    return fail(invalid_input("saved SSH job configuration does not match its journal"));
  MORVA_CHECK(transfer::ssh_job_config_validate(saved));
  MORVA_CHECK(transfer::resume_endpoint_validate(*request.connected_endpoint));
  return ssh_job_preflight(PreflightInputs{.state = state,
                                           .config = std::move(saved),
                                           .journal = std::move(journal),
                                           .session = session,
                                           .connected_endpoint = request.connected_endpoint,
                                           .cancel = request.cancel,
                                           .progress = request.progress,
                                           .stages = request.stage_events},
                           request.services);
}

}  // namespace

// Tells two failures apart: no current connection is invalid input, while a dropped connection or
// one to another endpoint, or with another helper, is a denied permission.
Status ssh_session_job_check(const ssh::SshSession& session, const transfer::SshEndpointConfig& expected,
                             const transfer::SshJobConfig& config) {
  auto connection = session.current();
  if (!connection) return fail(invalid_input("SSH options provider is required for a one-shot job"));
  if (!ssh::ssh_session_is_connected(session) ||
      !ssh::ssh_identity_matches_job(connection->identity(), expected, config.helper_binary))
    return fail(ErrorKind::PermissionDenied, "persistent SSH session does not match the saved job endpoint");
  return {};
}

// The outside dependencies of a job are gathered here as replaceable functions, so preflight can
// run against substitutes. The disk system is a borrowed pointer and must outlive the services.
SshJobServices ssh_job_services_default() {
  SshJobServices s;
  s.helper_materialize = [](const fs::path& folder) {
    return transfer::helper_materialize_at(folder, ssh::embedded_helper_bytes());
  };
  s.session_check = ssh_session_job_check;
  s.source_open = [](const ssh::SshSession& session, const transfer::SshJobConfig& config) {
    return remote_job_source_open(session, config);
  };
  s.disk_inventory = [] { return windows_disk_inventory(); };
  s.disk_system = &default_disk_system();
  return s;
}

// The order matters: the destination disk is locked first, the session is checked before the
// source is opened through it, and the source must match the configuration and journal before a
// destination step may write.
Result<SshJobOutcome> ssh_job_preflight(PreflightInputs in, const SshJobServices& services) {
  // Declared at function scope so that the lock lasts through the disk step called at the end.
  std::optional<DestinationLock> destination_lock;
  if (auto* disk = std::get_if<transfer::DiskDestination>(&in.config.destination))
    destination_lock = MORVA_TRY(destination_lock_acquire(disk->selection.serial));

  // The cipher is not known until the source is open, so the first sample is stored without it;
  // the handle is filled in below and later samples take it from there.
  SshProgressHandle handle{.progress = in.progress, .cipher_name = std::nullopt, .cipher_note = std::nullopt};
  ssh_job_progress_store(handle, preflight_sample(in.journal));
  if (in.journal) resume_stage_send(in.stages, ResumeStage::validating_source);

  // A resumed job is checked against the endpoint connected now, and a new job against the one in
  // its configuration.
  const transfer::SshEndpointConfig& expected = in.connected_endpoint ? *in.connected_endpoint : in.config.endpoint;
  MORVA_CHECK(services.session_check(in.session, expected, in.config));

  JobSourceParts parts;
  parts.source = MORVA_TRY(services.source_open(in.session, in.config));
  JobRemoteSource& source = *parts.source;
  // A source of 1000 bytes in the configuration that now reports 2000 is refused, since offsets
  // planned for the old geometry would no longer fit.
  if (source.size_bytes() != in.config.source.size_bytes ||
      source.logical_sector_bytes() != in.config.source.logical_sector_bytes)
    return fail(invalid_input("remote source geometry changed after inventory"));

  const RemoteSessionFacts facts = source.session_facts();
  handle.cipher_name = facts.cipher_name;
  handle.cipher_note = facts.cipher_note;
  SshTransferSample second = preflight_sample(in.journal);
  second.ssh_payload_bytes = source.payload_bytes_received();
  ssh_job_progress_store(handle, second);

  // A new job has no journal and so nothing to compare; the key seen now is passed on to the
  // destination step.
  if (in.journal && in.journal->host_key_fingerprint != facts.host_key_fingerprint)
    return fail(invalid_input("SSH host key changed since this job was checkpointed"));
  const std::string source_identity =
      source_identity_text(in.config.source.source_id, in.config.source.prefix_fingerprint);
  if (in.journal && in.journal->source_identity != source_identity)
    return fail(invalid_input("remote source identity or prefix changed since checkpoint"));
  const std::uint64_t block_bytes = MORVA_TRY(block_size_mib_to_bytes(in.config.block_mib));
  const std::string settings = MORVA_TRY(transfer::job_settings_fingerprint(in.config));

  // Both are shared pointers because the source parts are moved into the step while other holders
  // may still need the same counter and slot.
  parts.payload_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  parts.frame_slot = std::make_shared<imaging::EncodedFrameSlot>();
  if (in.journal) resume_stage_send(in.stages, ResumeStage::checking_checkpoint);

  // The journal is moved out here, so in.journal must not be read after this point.
  DestinationStepInputs step{.state = in.state,
                             .config = in.config,
                             .journal = std::move(in.journal),
                             .source = std::move(parts),
                             .host_key_fingerprint = facts.host_key_fingerprint,
                             .source_identity = source_identity,
                             .settings_fingerprint = settings,
                             .block_bytes = block_bytes,
                             .cancel = in.cancel,
                             .progress = handle,
                             .stages = std::move(in.stages)};
  if (auto* disk = std::get_if<transfer::DiskDestination>(&in.config.destination))
    return ssh_disk_job_execute(std::move(step), disk->selection, services);
  return ssh_image_job_execute(std::move(step), std::get<transfer::ImageDestination>(in.config.destination));
}

void ssh_job_runner_main(SshJobRequest request) {
  // Kept in a local until the function returns, so that sleep stays blocked during a discard as
  // well.
  auto inhibitor = sleep_inhibitor_acquire();
  if (!inhibitor) {
    result_send(request, SshJobTransferResult{fail(
                             inhibitor.error().kind(),
                             "could not prevent system sleep during SSH transfer: " + inhibitor.error().message())});
    return;
  }
  auto state = state_and_helper_prepare(request);
  if (!state) {
    result_send(request, SshJobTransferResult{fail(state.error())});
    return;
  }
  // The cloned handle is tied to this request's cancel signal, so the job does not use the
  // caller's handle directly.
  const ssh::SshSession session = ssh::ssh_session_handle_clone_with(request.session, request.cancel);
  JobRun run;
  run.outcome =
      request.resume_id ? resumed_job_run(request, *state, session, run) : new_job_run(request, *state, session, run);
  // Read after the run has ended, so a discard asked for while the job was running still counts.
  // It applies to a failed run; a finished job reports its outcome even if the flag is set.
  const bool discard = request.discard && request.discard->load();
  if (!run.outcome && discard && !run.claim_refused && !run.id.empty()) {
    // A run that failed before or while taking the claim tries for it now. If that fails, nothing
    // is deleted and the error becomes the discard result.
    Status discarded = run.claim ? Status{} : claim_take(run, run.id);
    if (discarded) discarded = ssh_job_discard(state->executable_folder, run.id);
    result_send(request, SshJobDiscardResult{std::move(discarded)});
  } else {
    result_send(request, SshJobTransferResult{std::move(run.outcome)});
  }
}

}  // namespace morva::ssh_jobs
