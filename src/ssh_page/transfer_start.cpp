/*
 * Carries the page from a Start click to a running job: readiness is checked, existing image files
 * become a consent, a configuration is built from the form or copied from a saved transfer, and
 * the job goes into the page's single worker slot. The consent waits in page.start between the
 * click and the start, which takes it out once. The worker bodies capture copies and shared
 * pointers, not the page, and hand their outcome back as a reply. The remaining functions discard
 * a run, list the local disks through the same slot and reset the view.
 */
#include "ssh_page/transfer_start.hpp"

#include <utility>

#include "disk_list/disk_selection.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/ssh_page.hpp"
#include "transfer/ssh_job_replacement_cleanup.hpp"

namespace morva::ssh_page {
namespace {

// A null flag reads as clear, so callers need no check of their own.
bool flag_set(const std::shared_ptr<std::atomic<bool>>& f) { return f && f->load(std::memory_order_acquire); }

// The selection is an index kept apart from the list, so it can outlive the entry it meant: with
// three disks, index 3 gives null. The pointer refers into page.remote_disks and holds only until
// that list changes.
const RemoteDisk* selected_remote(const SshPage& page) {
  if (!page.remote_selection || *page.remote_selection >= page.remote_disks.size()) return nullptr;
  return &page.remote_disks[*page.remote_selection];
}

const LocalDisk* selected_local(const SshPage& page) {
  if (!page.local_selection || *page.local_selection >= page.local_disks.size()) return nullptr;
  return &page.local_disks[*page.local_selection];
}

bool image_path_set(const SshPage& page) {
  return page.destination.image_path && !page.destination.image_path->empty();
}

}  // namespace

transfer::LocalDiskSelection ssh_disk_selection_of(const LocalDisk& disk) {
  transfer::LocalDiskSelection s;
  s.path = disk.path;
  s.size_bytes = disk.size_bytes;
  s.logical_sector_bytes = disk.logical_sector_bytes.value_or(0);
  s.model = disk.model;
  s.serial = disk.serial.value_or("");
  if (disk.connection) s.connection_bus = disk.connection->bus;
  return s;
}

namespace {

// Error texts are set through here so that they are redacted before they are shown; the fixed
// texts in not_connected are assigned directly.
void notice_set(SshPage& page, std::string_view text) { page.notice = ssh_page_redacted(page, text); }

// A saved transfer's endpoint, copied into the connection form.
void form_fill_from_saved(SshPage& page, const transfer::SshJobConfig& config) {
  ConnectionForm& f = page.form;
  const SshEndpointConfig& e = config.endpoint;
  f.host = e.host;
  f.port = std::to_string(e.port);
  f.username = e.username;
  if (auto* key = std::get_if<transfer::PrivateKeyAuth>(&e.auth)) {
    f.auth_kind = 1;
    f.key_path = key->key_path;
  } else {
    // Any authentication other than a private key selects kind 0. key_path is left alone, so a
    // path already in the form stays there.
    f.auth_kind = 0;
  }
  f.helper_path_text = config.helper_binary;
  f.cipher = e.cipher;
  f.ignore_host_key = e.ignore_host_key_verification;
}

// Gives the first row with that name, as a pointer into page.saved_transfers that holds only until
// the list changes.
const transfer::PendingTransfer* saved_find(const SshPage& page, const std::string& id) {
  for (const auto& row : page.saved_transfers)
    if (row.name == id) return &row;
  return nullptr;
}

void not_connected(SshPage& page, const std::optional<std::string>& resume_id) {
  const transfer::PendingTransfer* saved = resume_id ? saved_find(page, *resume_id) : nullptr;
  if (!saved || !saved->config) {
    page.notice = kConnectFirst;
    return;
  }
  // The form is filled once per saved transfer, so edits made after the first Resume click survive
  // the next one. Resuming "a" twice fills once; resuming "a", "b", "a" fills three times, because
  // only the last id is remembered.
  if (page.start.form_filled_from != *resume_id) {
    form_fill_from_saved(page, *saved->config);
    page.start.form_filled_from = *resume_id;
  }
  page.connection_error.reset();
  page.notice = kResumePreflight;
}

SshWorkerReply reply_of(ssh_jobs::SshJobResult result) {
  if (auto* discarded = std::get_if<ssh_jobs::SshJobDiscardResult>(&result))
    return reply::TransferDiscarded{std::move(discarded->outcome)};
  auto& finished = std::get<ssh_jobs::SshJobTransferResult>(result);
  if (!finished.outcome) return reply::TransferFinished{std::unexpected(finished.outcome.error())};
  return reply::TransferFinished{TransferReport{finished.outcome->id, finished.outcome->copied_bytes}};
}

}  // namespace

bool ssh_transfer_start_ready(const SshPage& page) {
  if (!ssh_session_usable(page) || !ssh_session_matches_form(page)) return false;
  const RemoteDisk* source = selected_remote(page);
  if (!source) return false;
  const SshTransferSettings& s = page.settings;
  // A source without connection facts counts as not USB, so Force Bulk refuses it as well.
  if (s.source_usb_transport == imaging::UsbTransportPreference::ForceBulk &&
      !(source->connection && source->connection->bus == ConnectionBus::Usb))
    return false;
  // An image returns before the destination transport is looked at, so a Force Bulk left over from
  // disk mode does not block it.
  if (page.image_mode) return image_path_set(page);
  const LocalDisk* destination = selected_local(page);
  return destination && page_parts::disk_eligible_as_destination(*destination) &&
         s.destination_usb_transport != imaging::UsbTransportPreference::ForceBulk;
}

void ssh_start_clicked(SshPage& page) {
  if (!ssh_transfer_start_ready(page) || page.worker || speed_running(page.speed) || ssh_preview_workers_running(page))
    return;
  if (page.image_mode && image_path_set(page)) {
    auto existing = imaging::image_companion_files_existing(*page.destination.image_path);
    if (!existing) {
      notice_set(page, existing.error().to_string());
      return;
    }
    // Kept until ssh_transfer_start takes it; no staging directory is made at the click.
    page.start.prepared_consent = std::move(*existing);
  } else {
    // A consent prepared by an earlier image click must not reach a disk start.
    page.start.prepared_consent.reset();
  }
  page.start_confirmation_requested = true;
}

// Checks the selections itself instead of relying on the click's readiness test, since the page
// may have changed while the confirmation was open. The first failing step decides the error:
// endpoint, then source, then destination.
Result<transfer::SshJobConfig> ssh_job_config_build(const SshPage& page) {
  transfer::SshJobConfig c;
  c.endpoint = MORVA_TRY(ssh_endpoint_from_form(page));
  const RemoteDisk* source = selected_remote(page);
  if (!source) return fail(ErrorKind::InvalidInput, kSelectRemoteSource);
  const SshTransferSettings& s = page.settings;
  if (page.image_mode) {
    if (!image_path_set(page)) return fail(ErrorKind::InvalidInput, kSelectImagePath);
    c.destination = transfer::ImageDestination{page.destination.image_path->string(), page.destination.image_format,
                                                 std::nullopt};
  } else {
    const LocalDisk* destination = selected_local(page);
    if (!destination || !page_parts::disk_eligible_as_destination(*destination))
      return fail(ErrorKind::InvalidInput, kSelectLocalDisk);
    c.destination = transfer::DiskDestination{ssh_disk_selection_of(*destination)};
  }
  c.id.clear();
  c.helper_binary = helper_path_from_text(page.form.helper_path_text).string();
  c.source = *source;
  c.block_mib = s.block_mib;
  c.image_checkpoint = imaging::ImageCheckpointOptions{s.interval_mib, s.interval_seconds, s.prefetch_ram_mib,
                                                       s.remote_buffer_mib, s.verify_decoded_contents};
  // The setting counts for a disk destination only; a value left on from disk mode does not reach
  // an image job.
  c.repair_gpt = page.image_mode ? false : s.repair_gpt;
  c.hash_batches = s.hash_batches;
  c.hash_image = s.hash_image;
  c.transfer.compression = s.transfer_compression;
  c.transfer.compression_level = s.compression_level;
  // MiB to bytes: a setting of 4 gives 4 * 1048576 = 4194304.
  c.transfer.chunk_size = s.chunk_mib * 1048576u;
  // Follows the same setting as hash_batches above, so the two cannot disagree in a new job.
  c.transfer.checksum = s.hash_batches;
  c.source_usb_transport = s.source_usb_transport;
  c.destination_usb_transport = s.destination_usb_transport;
  return c;
}

void ssh_transfer_start(SshPage& page, const std::optional<std::string>& resume_id) {
  // An occupied slot starts nothing and changes nothing.
  if (page.worker || page.window.closing) return;
  // The service is asked as well, because a session object may still be held after its connection
  // has dropped.
  if (!page.session || !page.services.session_is_connected(*page.session)) return not_connected(page, resume_id);

  transfer::SshJobConfig config;
  std::uint64_t baseline_bytes = 0;
  std::uint64_t baseline_millis = 0;
  if (!resume_id) {
    auto built = ssh_job_config_build(page);
    if (!built) return notice_set(page, built.error().to_string());
    config = std::move(*built);
  } else {
    const transfer::PendingTransfer* saved = saved_find(page, *resume_id);
    if (!saved || !saved->config) return notice_set(page, kSavedConfigUnavailable);
    // A resume runs with the saved configuration as it stands; the page's present settings are not
    // merged in.
    config = *saved->config;
    // The journal's totals become the worker's starting values. With 60000 ms and 3000000 bytes
    // recorded, the display continues from one minute and 3000000 bytes instead of zero. Without a
    // journal both stay 0.
    if (saved->journal) {
      baseline_bytes = saved->journal->committed_source_bytes;
      baseline_millis = saved->journal->active_elapsed_millis;
    }
  }

  if (!resume_id) {
    // Taken out of the page before anything below can fail, so one consent serves at most one
    // start; after a failure the next Start click has to prepare a new one.
    std::optional<imaging::ReplacementConsent> consent = std::exchange(page.start.prepared_consent, std::nullopt);
    auto* image = std::get_if<transfer::ImageDestination>(&config.destination);
    if (image && consent) {
      // From here on staging directories may exist, so both later failure exits call the cleanup.
      auto plan = imaging::replacement_directories_allocate(std::move(*consent));
      if (!plan) return notice_set(page, plan.error().to_string());
      image->replacement_plan = std::move(*plan);
    }
  }

  auto folder = page.services.executable_directory();
  if (!folder) {
    std::string text = folder.error().to_string();
    // A failed cleanup is appended to the first error, so the cause of the failed start stays
    // visible.
    if (auto cleaned = transfer::ssh_job_replacement_cleanup(config.destination); !cleaned)
      text += "; replacement staging cleanup also failed: " + cleaned.error().to_string();
    return notice_set(page, text);
  }

  // The last run's state is cleared only now, after the early exits, so a start refused above
  // leaves it as it was.
  page.progress.reset();
  page.phase_started.reset();
  page.resume_stage.reset();
  // Both queues are drained before the new worker can send; otherwise events left by an earlier
  // run would show up as progress of this one.
  while (page.event_rx.try_recv()) {}
  while (page.stage_rx.try_recv()) {}
  // Must be copied before config is moved into the request: the failure path below needs the
  // destination from this copy.
  page.start.last_started_job = config;
  page.start.last_resume_id = resume_id;
  page.start.saved_before_start.clear();
  for (const auto& row : page.saved_transfers) page.start.saved_before_start.push_back(row.name);
  page.notice.reset();
  page.transfer_view = true;
  page.transfer_succeeded = false;
  page.transfer_cancelled = false;
  page.transfer_needs_elevation = false;
  page.transfer_kept.reset();
  // The same flag object is shared with each job, so a discard asked of an earlier run has to be
  // cleared before this one starts.
  page.start.discard->store(false);

  ssh_jobs::SshJobRequest request;
  request.config = std::move(config);
  request.stage_events = page.stage_tx;
  request.executable_folder = *folder;
  request.resume_id = resume_id;
  request.connected_endpoint = page.session_endpoint;
  request.discard = page.start.discard;
  // Held by shared pointer, so copying the body does not copy the request.
  auto shared_request = std::make_shared<ssh_jobs::SshJobRequest>(std::move(request));
  auto runner = page.services.job_runner;
  auto clone_with = page.services.session_clone_with;
  const ssh::SshSession session = *page.session;
  // The runner's progress events travel on the session's own event sink,
  // which the connect gave the page's event sender.
  WorkerBody body = [shared_request, runner, clone_with,
                     session](const WorkerTools& tools) -> std::optional<SshWorkerReply> {
    // Moves the request out of the shared object, so the body is good for one run only.
    ssh_jobs::SshJobRequest job = std::move(*shared_request);
    auto [results_tx, results_rx] = channel<ssh_jobs::SshJobResult>();
    job.session = clone_with(session, tools.cancel);
    job.cancel = tools.cancel;
    job.progress = tools.progress;
    job.results = std::move(results_tx);
    runner(std::move(job));
    // try_recv does not wait: the runner must have sent its result before it returns. If it sent
    // none, the worker ends without a reply.
    auto got = results_rx.try_recv();
    if (!got) return std::nullopt;
    return reply_of(std::move(*got));
  };
  auto started = ssh_worker_start(page, SshWorkerKind::Transfer, kWorkerThreadName, std::move(body));
  if (!started) {
    // Nothing runs: no transfer view is left behind, and the staging made
    // for this start goes again.
    page.transfer_view = false;
    std::string text = started.error().to_string();
    if (auto cleaned = transfer::ssh_job_replacement_cleanup(page.start.last_started_job->destination); !cleaned)
      text += "; replacement staging cleanup also failed: " + cleaned.error().to_string();
    notice_set(page, text);
    return;
  }
  // The slot was empty on entry and is filled by the successful start, so it can be dereferenced
  // only from here on.
  page.worker->elapsed = std::chrono::milliseconds(baseline_millis);
  page.worker->value = baseline_bytes;
  // No retry status of an earlier run carries over into this one.
  ssh_stage_line_reset(page);
}

bool ssh_cancel_discard_allowed(const SshPage& page) {
  return ssh_worker_running(page, SshWorkerKind::Transfer) && !flag_set(page.start.discard);
}

void ssh_cancel_discard(SshPage& page) {
  if (!ssh_cancel_discard_allowed(page)) return;
  // The flag goes first: a job that noticed the cancellation before the flag could end as a plain
  // cancel and keep its saved state.
  page.start.discard->store(true);
  ssh_cancel_pending_operations(page);
}

const char* ssh_cancel_discard_hover(const SshPage& page, ui::Language l) {
  if (ssh_last_job_is_image(page))
    return ui::tr(l, "Stop and delete the partial image and checkpoint.",
                  "Detener y eliminar la imagen parcial y el punto de control.");
  return ui::tr(l, "Stop and delete the checkpoint. Data already written to the disk remains.",
                "Detener y eliminar el punto de control. Los datos ya escritos en el disco permanecen.");
}

void ssh_local_inventory_start(SshPage& page) {
  if (page.worker || page.window.closing || speed_running(page.speed)) return;
  auto inventory = page.window.services.inventory;
  if (!inventory) return;
  std::optional<elevation::DiskSelectionHint> hint;
  // The hint is taken from the present list, because the index may mean another disk once the list
  // is replaced. It stays local until the worker has started, so a failed start keeps the former
  // hint.
  if (const LocalDisk* selected = selected_local(page)) hint = elevation::disk_selection_hint_from_disk(*selected);
  WorkerBody body = [inventory](const WorkerTools& tools) -> std::optional<SshWorkerReply> {
    // The listing takes no cancel flag, so a cancellation is noticed only before it begins.
    if (flag_set(tools.cancel)) return reply::LocalDisksListed{fail(ErrorKind::Interrupted, "cancelled")};
    auto report = inventory();
    if (!report) return reply::LocalDisksListed{std::unexpected(report.error())};
    return reply::LocalDisksListed{std::move(report->disks)};
  };
  auto started = ssh_worker_start(page, SshWorkerKind::DiskRefresh, kLocalInventoryThreadName, std::move(body));
  if (!started) {
    notice_set(page, started.error().to_string());
    return;
  }
  page.inventory_destination_hint = std::move(hint);
  page.start.local_inventory_started = true;
  page.inventory_access_denied = false;
}

// Can be called repeatedly: after a real start the flag ends it, while a start refused by a busy
// slot leaves the flag clear and a later call tries again.
void ssh_local_inventory_auto_start(SshPage& page) {
  if (page.image_mode || page.start.local_inventory_started || !page.session_endpoint) return;
  if (!ssh_session_matches_form(page)) return;
  ssh_local_inventory_start(page);
}

bool ssh_page_holds_progress(const SshPage& page) { return page.transfer_view; }

ui::OperationKind ssh_page_operation(const SshPage& page) {
  return page.image_mode ? ui::OperationKind::RemoteDiskToLocalImage : ui::OperationKind::RemoteDiskToLocalDisk;
}

void ssh_page_back_to_setup(SshPage& page) {
  page.transfer_view = false;
  page.start.prepared_consent.reset();
  page.show_pending = false;
}

// The last started job is kept, so ssh_last_job_is_image still answers for it after the reset.
void ssh_page_new_transfer(SshPage& page) {
  ssh_page_back_to_setup(page);
  page.progress.reset();
  page.phase_started.reset();
  page.notice.reset();
  page.transfer_needs_elevation = false;
  page.transfer_succeeded = false;
  page.transfer_cancelled = false;
  page.transfer_kept.reset();
  ssh_stage_line_reset(page);
}

// Goes by the job and not the page's mode, which may differ by now: an image job still gives true
// after a switch to disk mode.
bool ssh_last_job_is_image(const SshPage& page) {
  const auto& job = page.start.last_started_job;
  return job ? std::holds_alternative<transfer::ImageDestination>(job->destination) : page.image_mode;
}

TransferProgressSample transfer_progress_sample_from_job(const ssh_jobs::SshTransferSample& sample) {
  TransferProgressSample s;
  s.phase = static_cast<std::uint8_t>(sample.phase);
  s.counts = sample.step;
  s.copied_bytes = sample.committed_source_bytes;
  s.total_bytes = sample.total_source_bytes;
  // Output bytes and SSH payload are counted apart from source bytes; only copied_bytes and
  // total_bytes are both source counts and can be set against each other.
  s.stored_bytes = sample.committed_output_bytes;
  s.payload_bytes = sample.ssh_payload_bytes;
  s.cipher_name = sample.cipher_name;
  s.note = sample.cipher_note;
  return s;
}

}  // namespace morva::ssh_page
