#include "ssh_page/ssh_page.hpp"

#include <unistd.h>

#include <utility>

#include "disk_list/disk_selection.hpp"
#include "helper_client/session_recovery.hpp"
#include "ssh/helper_materialize.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/prompt_answers.hpp"
#include "ssh_page/saved_transfers.hpp"
#include "ssh_page/secrets_text.hpp"
#include "ssh_page/speed_control.hpp"
#include "ssh_page/transfer_start.hpp"
#include "transfer/helper_cache.hpp"

namespace morva::ssh_page {
namespace {

using page_parts::EventLevel;
using ui::tr;

bool flag_set(const ssh::CancelFlag& f) { return f && f->load(std::memory_order_acquire); }

void log(SshPage& page, EventLevel level, std::string_view category, std::string_view message) {
  page_parts::event_log_push(page.window.event_log, level, category, message);
}

std::string display(const SshPage& page, const Error& error) { return ssh_page_redacted(page, error.to_string()); }

// The channels the page owns both ends of.
template <typename T>
struct Ends {
  Sender<T> tx;
  Receiver<T> rx;
};
template <typename T>
Ends<T> ends() {
  auto [tx, rx] = channel<T>();
  return Ends<T>{std::move(tx), std::move(rx)};
}

}  // namespace

Result<std::filesystem::path> executable_directory_of_process() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "executable path"));
  if (!exe.has_parent_path() || exe.parent_path().empty())
    return fail(ErrorKind::NotFound, "executable has no parent directory");
  return exe.parent_path();
}

SshPageServices default_ssh_page_services() {
  SshPageServices s;
  s.connect_worker = [](ssh::ConnectJob job, const ssh::PromptTiming& timing) {
    if (!job.embedded_helper) job.embedded_helper = [] { return transfer::helper_materialize(); };
    ssh::ConnectWorkerTiming t;
    t.prompts = timing;
    ssh::ssh_connect_worker(std::move(job), t);
  };
  s.inventory = [](const ssh::SshSession& session) { return ssh::remote_inventory_fetch(session); };
  s.saved_scan = transfer::pending_transfers_list;
  s.session_is_connected = ssh::ssh_session_is_connected;
  s.session_snapshot = ssh::ssh_session_snapshot;
  s.session_disconnect = [](const ssh::SshSession& session) { (void)ssh::ssh_session_disconnect(session); };
  s.session_clone_with = ssh::ssh_session_handle_clone_with;
  s.session_identity_matches = [](const ssh::SshSession& session, const SshEndpointConfig& endpoint,
                                  const ssh::SshAuthSecret& secret, const std::string& helper) {
    auto current = session.current();
    return current && ssh::ssh_identity_matches_form(current->identity(), endpoint, secret, helper);
  };
  s.helper_materialize = [](const std::filesystem::path& folder) {
    return transfer::helper_materialize_at(folder, ssh::embedded_helper_bytes());
  };
  s.speed_test_start = default_speed_test_starter();
  s.remote_preview_run = default_remote_preview_runner();
  s.job_runner = ssh_jobs::ssh_job_runner_main;
  return s;
}

SshPage::SshPage(page_parts::WindowContext& context, SshPageServices s)
    : window(context),
      services(std::move(s)),
      event_tx(channel<ssh::SshProgressEvent>().first),
      event_rx(channel<ssh::SshProgressEvent>().second),
      prompt_tx(channel<ssh::SshPromptMessage>().first),
      prompt_rx(channel<ssh::SshPromptMessage>().second),
      stage_tx(channel<ssh_jobs::ResumeStage>().first),
      stage_rx(channel<ssh_jobs::ResumeStage>().second) {
  // Without its own, the page asks the window's services, read when needed.
  if (!services.executable_directory)
    services.executable_directory = [ctx = &window]() {
      return ctx->services.executable_directory ? ctx->services.executable_directory()
                                                : executable_directory_of_process();
    };
  // Each pair shares one channel.
  auto e = ends<ssh::SshProgressEvent>();
  event_tx = std::move(e.tx);
  event_rx = std::move(e.rx);
  auto p = ends<ssh::SshPromptMessage>();
  prompt_tx = std::move(p.tx);
  prompt_rx = std::move(p.rx);
  auto st = ends<ssh_jobs::ResumeStage>();
  stage_tx = std::move(st.tx);
  stage_rx = std::move(st.rx);
}

SshPage::~SshPage() { ssh_page_state_drop(*this); }

std::string ssh_page_redacted(const SshPage& page, std::string_view text) {
  return text_redact_secrets(text, {page.form.password, page.form.passphrase, page.sudo_redaction.view()});
}

void ssh_notice_result_set(SshPage& page, std::string text) {
  page.notice_result = text;
  page.notice = std::move(text);
}

bool ssh_notice_failed(const SshPage& page) { return page.notice && page.notice != page.notice_result; }

const char* ssh_transfer_stopped_text(ui::Language l) {
  return ui::tr(l, "Transfer stopped at your request.", "Transferencia detenida a petición suya.");
}

std::string ssh_notice_shown(const SshPage& page, ui::Language l) {
  if (!page.notice) return {};
  const bool stop_notice = page.transfer_cancelled && !ssh_notice_failed(page) &&
                           (*page.notice == ssh_transfer_stopped_text(ui::Language::English) ||
                            *page.notice == ssh_transfer_stopped_text(ui::Language::Spanish));
  return stop_notice ? ssh_transfer_stopped_text(l) : *page.notice;
}

bool ssh_worker_running(const SshPage& page, SshWorkerKind kind) { return page.worker && page.worker->kind == kind; }

bool ssh_page_busy(const SshPage& page) { return page.worker.has_value(); }

std::optional<std::chrono::milliseconds> ssh_page_repaint_after(const SshPage& page) {
  if (speed_running(page.speed)) return std::chrono::milliseconds(33);
  if (page.retry_countdown) return std::chrono::milliseconds(100);
  return std::nullopt;
}

bool ssh_preview_workers_running(const SshPage& page) {
  return page.remote_preview.worker.has_value() || page.destination_preview.worker.has_value();
}

Status ssh_worker_start(SshPage& page, SshWorkerKind kind, const std::string& name, WorkerBody body) {
  if (page.worker) return fail(ErrorKind::WouldBlock, "the SSH worker slot is occupied");
  SshWorker w;
  w.cancel = std::make_shared<std::atomic<bool>>(false);
  w.progress = std::make_shared<TransferProgressRecord>();
  w.kind = kind;
  WorkerTools tools{w.cancel, w.progress};
  auto run = [body = std::move(body), tools]() { return body(tools); };
  MORVA_TRY(w.slot.start(page.window.services.spawn, name, std::move(run), w.cancel));
  w.started = page.window.services.now();
  page.worker.emplace(std::move(w));
  return {};
}

// --- connect ------------------------------------------------------------------

void ssh_connect_start(SshPage& page) {
  if (page.worker || speed_running(page.speed) || ssh_preview_workers_running(page)) return;
  auto endpoint = ssh_endpoint_from_form(page);
  if (!endpoint) {
    page.notice = display(page, endpoint.error());
    return;
  }
  if (auto old = std::exchange(page.session, std::nullopt)) page.services.session_disconnect(*old);
  const std::uint64_t generation = ++page.session_generation;
  ssh_remote_discovery_reset(page);
  speed_panel_clear(page.speed);
  page.notice.reset();
  page.connection_error.reset();
  ssh_prompt_memory_forget(page);

  const std::filesystem::path helper = helper_path_from_text(page.form.helper_path_text);
  auto exe_dir = page.services.executable_directory();
  if (!exe_dir) {
    page.notice = display(page, exe_dir.error());
    return;
  }
  struct Request {
    std::optional<ssh::ConnectJob> job;
    std::optional<Receiver<ssh::ConnectReply>> reply;
    std::filesystem::path exe_dir;
  };
  auto request = std::make_shared<Request>();
  auto [reply_tx, reply_rx] = channel<ssh::ConnectReply>();
  request->reply.emplace(std::move(reply_rx));
  request->exe_dir = *exe_dir;
  request->job.emplace(ssh::ConnectJob{*endpoint, ssh_session_secrets_from_form(page.form), page.prompt_tx,
                                       helper.string(), helper, generation, page.event_tx, std::move(reply_tx), nullptr,
                                       nullptr});
  auto connect = page.services.connect_worker;
  auto materialize = page.services.helper_materialize;
  const ssh::PromptTiming timing = page.services.prompt_timing;
  WorkerBody body = [request, connect, materialize, timing](const WorkerTools& tools) -> std::optional<SshWorkerReply> {
    ssh::ConnectJob job = std::move(*request->job);
    request->job.reset();
    job.cancel = tools.cancel;
    // The embedded helper is used as the file cached below this program's folder.
    if (job.helper_file.empty() && materialize) {
      auto cached = materialize(request->exe_dir);
      if (!cached) {
        return reply::Connected{job.endpoint, job.helper_file_value, cached.error(), job.request};
      }
      job.helper_file = cached->string();
    }
    connect(std::move(job), timing);
    auto got = request->reply->try_recv();
    if (!got) return std::nullopt;
    return reply::Connected{std::move(got->endpoint), std::move(got->helper_file_value), std::move(got->outcome),
                            got->request};
  };
  if (auto started = ssh_worker_start(page, SshWorkerKind::Connect, kWorkerThreadName, std::move(body)); !started)
    page.notice = display(page, started.error());
  ssh_stage_line_reset(page);
}

// --- saved transfers and local inventory ----------------------------------------

void ssh_saved_transfers_scan_start(SshPage& page) {
  page.saved_transfers_error.reset();
  auto exe_dir = page.services.executable_directory();
  if (!exe_dir) {
    page.saved_transfers_error = display(page, exe_dir.error());
    page.saved_transfers_loaded = true;
    return;
  }
  page.saved_transfers_loaded = false;
  if (page.worker) return;
  auto scan = page.services.saved_scan;
  WorkerBody body = [scan, dir = *exe_dir](const WorkerTools&) -> std::optional<SshWorkerReply> {
    return reply::SavedTransfersListed{scan(dir)};
  };
  if (auto started = ssh_worker_start(page, SshWorkerKind::SavedState, kWorkerThreadName, std::move(body)); !started)
    page.notice = display(page, started.error());
}

// --- discovery reset, cancel, drop ---------------------------------------------

void ssh_remote_discovery_reset(SshPage& page) {
  page.remote_disks.clear();
  page.remote_selection.reset();
  page.remote_preview_key.reset();
  page_parts::preview_slot_clear(page.remote_preview);
  page.session_endpoint.reset();
  page.session_helper_path.reset();
}

void ssh_cancel_pending_operations(SshPage& page) {
  ssh_sudo_field_clear(page);
  page.start_confirmation_requested = false;
  if (auto current = std::exchange(page.current_prompt, std::nullopt))
    (void)current->reply.send(ssh::answer::Cancelled{});
  while (auto waiting = page.prompt_rx.try_recv()) (void)waiting->reply.send(ssh::answer::Cancelled{});
  if (page.worker && page.worker->cancel) page.worker->cancel->store(true);
}

void ssh_page_state_drop(SshPage& page) {
  if (page.dropped) return;
  page.dropped = true;
  if (page.speed.run) {
    speed_run_end(*page.speed.run);
    page.speed.run.reset();
  }
  ssh_cancel_pending_operations(page);
  ssh_previews_cancel(page);
  if (auto session = std::exchange(page.session, std::nullopt)) page.services.session_disconnect(*session);
  // The preview threads end once the session is closed; none outlives the page.
  ssh_previews_join(page);
  if (page.worker) {
    page.worker->slot.join();
    page.worker.reset();
  }
  ssh_prompt_memory_forget(page);
}

// --- the drain ------------------------------------------------------------------

namespace {

void progress_snapshot_take(SshPage& page) {
  if (!page.worker || !page.worker->progress) return;
  auto guard = page.worker->progress->sample.lock_unpoisoned();
  if (!guard || !**guard) return;
  TransferProgressSample sample = transfer_progress_sample_from_job(***guard);
  guard.reset();
  const bool new_phase = !page.progress || page.progress->phase != sample.phase;
  if (page.progress) {
    if (!sample.cipher_name) sample.cipher_name = page.progress->cipher_name;
    if (!sample.note) sample.note = page.progress->note;
  }
  if (new_phase) page.phase_started = std::make_pair(sample.phase, page.window.services.now());
  page.progress = std::move(sample);
}

// A worker's end as the page takes it: a panic is reported, a reply applied.
void worker_end_apply(SshPage& page, page_parts::WorkerEnd end, std::optional<SshWorkerReply> reply,
                      const SshWorker& finished) {
  if (end == page_parts::WorkerEnd::Panicked) {
    if (finished.kind == SshWorkerKind::Connect) {
      page.connection_error = kWorkerPanicked;
      page.notice.reset();
    } else {
      page.notice = kWorkerPanicked;
    }
    return;
  }
  if (end == page_parts::WorkerEnd::NoValue || !reply) return;
  ssh_worker_reply_apply(page, std::move(*reply), finished.kind, flag_set(finished.cancel));
}

void reply_take(SshPage& page) {
  if (!page.worker) return;
  std::optional<SshWorkerReply> reply;
  const page_parts::WorkerEnd end = page.worker->slot.poll(reply);
  if (end == page_parts::WorkerEnd::Pending) return;
  SshWorker finished = std::move(*page.worker);
  page.worker.reset();
  page.resume_stage.reset();
  worker_end_apply(page, end, std::move(reply), finished);
  // Whatever the worker's last event said, its end leaves the stage line to
  // what the page holds now; a saved-transfer scan sends no events.
  if (finished.kind != SshWorkerKind::SavedState) ssh_stage_line_reset(page);
}

void lost_session_check(SshPage& page) {
  if (ssh_preview_workers_running(page) || page.worker || speed_running(page.speed) || !page.session) return;
  if (page.services.session_is_connected(*page.session)) return;
  const ssh::SshSessionSnapshot snapshot = page.services.session_snapshot(*page.session);
  if (snapshot.status != ssh::kSessionLost) return;
  // The chosen source is chosen again by the next list, when that list still
  // holds the same disk (same path and prefix fingerprint).
  if (page.remote_selection && *page.remote_selection < page.remote_disks.size()) {
    const RemoteDisk& chosen = page.remote_disks[*page.remote_selection];
    page.remote_selection_hint = RemoteSelectionHint{chosen.path, chosen.prefix_fingerprint};
  }
  page.session.reset();
  ++page.session_generation;
  ssh_remote_discovery_reset(page);
  ssh_speed_test_reset(page);
  log(page, EventLevel::Error, "Disconnected", "The SSH connection was lost; reconnect before continuing.");
  page.connection_error = snapshot.cause ? ssh_page_redacted(page, *snapshot.cause)
                                         : std::string("SSH connection was lost. Connect again to continue.");
  if (!page.transfer_view) page.notice.reset();  // a shown transfer's result stays until "New transfer"
  ssh_prompt_memory_forget(page);
  ssh_stage_line_reset(page);
}

}  // namespace

void ssh_worker_events_poll(SshPage& page) {
  page.window.ssh_form.host = page.form.host;
  page.window.ssh_form.port = page.form.port;
  page.window.ssh_form.username = page.form.username;
  while (auto event = page.event_rx.try_recv()) ssh_progress_event_apply(page, *event);
  while (auto stage = page.stage_rx.try_recv()) ssh_resume_stage_apply(page, static_cast<std::uint8_t>(*stage));
  progress_snapshot_take(page);
  reply_take(page);
  speed_messages_poll(page);
  lost_session_check(page);
  ssh_previews_poll(page);
  ssh_prompt_take_next(page);
  if (!page.saved_transfers_loaded && !page.worker && !page.window.closing) ssh_saved_transfers_scan_start(page);
}

// --- replies --------------------------------------------------------------------

namespace {

template <typename R>
bool reply_current(const SshPage& page, const R& r, bool cancelled) {
  if (cancelled || r.generation != page.session_generation) return false;
  auto endpoint = ssh_endpoint_from_form(page);
  return endpoint && *endpoint == r.endpoint && helper_path_from_text(page.form.helper_path_text) == r.helper_path;
}

void discovery_failed(SshPage& page, const Error& error, bool clear_list) {
  log(page, EventLevel::Error, "Inventory", "Remote disk discovery failed; see the setup panel for details.");
  if (clear_list) {
    page.remote_disks.clear();
    page.remote_selection.reset();
    page.session_endpoint.reset();
    page.session_helper_path.reset();
  }
  page.connection_error = display(page, error);
  page.notice.reset();
}

void disk_list_take(SshPage& page, std::vector<RemoteDisk> disks, const SshEndpointConfig& endpoint,
                    const std::filesystem::path& helper) {
  const bool hinted = page.remote_selection_hint.has_value();
  page.remote_disks = std::move(disks);
  page.remote_selection = remote_disk_find_by_hint(page.remote_selection_hint, page.remote_disks);
  page.session_endpoint = endpoint;
  page.session_helper_path = helper;
  if (hinted && !page.remote_selection)
    page.notice = "The saved remote source changed or is unavailable. Select a source again.";
  else
    ssh_notice_result_set(page, "Discovered " + std::to_string(page.remote_disks.size()) + " eligible remote disks");
}

void connected_apply(SshPage& page, reply::Connected r, SshWorkerKind kind, bool cancelled) {
  const bool current = reply_current(page, r, cancelled);
  if (auto* error = std::get_if<Error>(&r.outcome)) {
    if (!current) return;
    log(page, EventLevel::Error, "Connection",
        "SSH connection or helper setup failed; see the setup panel for details.");
    if (auto old = std::exchange(page.session, std::nullopt)) page.services.session_disconnect(*old);
    page.remote_disks.clear();
    page.remote_selection.reset();
    page.session_endpoint.reset();
    page.session_helper_path.reset();
    // A changed host key is refused whatever was answered; the transport's
    // text does not say so, the page does, with where the stored key is.
    page.connection_error =
        page.host_key_changed
            ? ssh_page_redacted(page, ssh_host_key_changed_text(*page.host_key_changed, r.endpoint.known_hosts_path,
                                                                page.window.language))
            : display(page, *error);
    page.notice.reset();
    return;
  }
  auto& outcome = std::get<ssh::ConnectedOutcome>(r.outcome);
  if (kind != SshWorkerKind::Connect || !current || !page.services.session_is_connected(outcome.session)) {
    page.services.session_disconnect(outcome.session);
    return;
  }
  if (auto old = std::exchange(page.session, std::move(outcome.session)); old && old->shared != page.session->shared)
    page.services.session_disconnect(*old);
  if (!outcome.disks) {
    discovery_failed(page, outcome.disks.error(), true);
    return;
  }
  disk_list_take(page, std::move(*outcome.disks), r.endpoint, r.helper_path);
}

void rediscovered_apply(SshPage& page, reply::DisksRediscovered r, SshWorkerKind kind, bool cancelled) {
  if (!reply_current(page, r, cancelled) || !page.session || !page.services.session_is_connected(*page.session)) return;
  if (!r.disks) {
    discovery_failed(page, r.disks.error(), false);
    return;
  }
  if (kind == SshWorkerKind::DiskRefresh) disk_list_take(page, std::move(*r.disks), r.endpoint, r.helper_path);
}

void local_listed_apply(SshPage& page, reply::LocalDisksListed r) {
  if (!r.disks) {
    page.inventory_access_denied = r.disks.error().kind() == ErrorKind::PermissionDenied;
    page.notice = display(page, r.disks.error());
    return;
  }
  page.local_disks = std::move(*r.disks);
  std::optional<elevation::DiskSelectionHint> hint = std::exchange(page.pending_destination_hint, std::nullopt);
  if (!hint) hint = page.inventory_destination_hint;
  page.inventory_destination_hint.reset();
  page.inventory_access_denied = false;
  if (!hint) {
    page.local_selection.reset();
    page.saved_destination_changed = false;
    page_parts::preview_slot_clear(page.destination_preview);
    return;
  }
  // The single matching disk that may be written.
  auto found = page_parts::disk_find_by_selection_hint(page.local_disks, *hint, true);
  if (found) {
    page.local_selection = found;
    page.saved_destination_changed = false;
    return;
  }
  page.local_selection.reset();
  page.saved_destination_changed = true;
  page.notice = "The saved local destination changed or is unavailable. Select a destination again.";
  page_parts::preview_slot_clear(page.destination_preview);
}

}  // namespace

void ssh_worker_reply_apply(SshPage& page, SshWorkerReply reply, SshWorkerKind kind, bool cancelled) {
  if (auto* r = std::get_if<reply::Connected>(&reply)) return connected_apply(page, std::move(*r), kind, cancelled);
  if (auto* r = std::get_if<reply::DisksRediscovered>(&reply))
    return rediscovered_apply(page, std::move(*r), kind, cancelled);
  if (auto* r = std::get_if<reply::LocalDisksListed>(&reply)) return local_listed_apply(page, std::move(*r));
  if (auto* r = std::get_if<reply::SavedTransfersListed>(&reply)) {
    if (r->rows) {
      page.saved_transfers = std::move(*r->rows);
      page.saved_transfers_error.reset();
    } else {
      page.saved_transfers.clear();
      page.saved_transfers_error = display(page, r->rows.error());
    }
    page.saved_transfers_loaded = true;
    ssh_transfer_kept_resolve(page);
    return;
  }
  if (auto* r = std::get_if<reply::SavedStateRemoved>(&reply)) {
    if (r->outcome)
      ssh_notice_result_set(page,
                            ssh_page_redacted(page, "Saved checkpoint " + r->id + " removed; destination untouched."));
    else
      page.notice = ssh_page_redacted(page, "Could not remove saved state: " + display(page, r->outcome.error()));
    ssh_saved_transfers_scan_start(page);
    return;
  }
  if (auto* r = std::get_if<reply::TransferFinished>(&reply)) {
    // A disk job may have written the destination (also when it stopped): its
    // layout is read again the next time the card shows it.
    page_parts::preview_slot_clear(page.destination_preview);
    if (r->outcome) {
      page.transfer_succeeded = true;
      ssh_notice_result_set(
          page, "Transfer " + r->outcome->id + " completed: " + std::to_string(r->outcome->bytes) + " bytes");
      ssh_saved_transfers_scan_start(page);
      return;
    }
    const Error& error = r->outcome.error();
    const bool image = ssh_last_job_is_image(page);
    page.transfer_cancelled = cancelled;
    page.transfer_succeeded = false;
    page.transfer_needs_elevation = !image && error.kind() == ErrorKind::PermissionDenied;
    // A leftover ".incomplete" that no saved transfer uses is offered for
    // deletion.
    if (const auto* leftover = error.payload<imaging::LeftoverIncompleteImage>()) page.leftover_incomplete = *leftover;
    // A stop the user asked for is a stop, not a failure; either way the
    // saved transfers are scanned again, so the page can tell what was kept.
    const char* category = image ? "Image transfer" : "Transfer";
    if (cancelled) {
      log(page, EventLevel::Info, category,
          image ? "Image transfer stopped by the user." : "Disk transfer stopped by the user.");
      ssh_notice_result_set(page, ssh_transfer_stopped_text(page.window.language));
    } else {
      log(page, EventLevel::Error, category, image ? "Image transfer failed." : "Disk transfer failed.");
      page.notice = ssh_page_redacted(page, "Transfer stopped: " + error.to_string());
    }
    page.transfer_kept = TransferKept{};
    ssh_saved_transfers_scan_start(page);
    return;
  }
  if (auto* r = std::get_if<reply::SavedTransferDiscarded>(&reply)) return saved_discard_apply(page, *r);
  if (auto* r = std::get_if<reply::LeftoverIncompleteDeleted>(&reply)) return leftover_deleted_apply(page, *r);
  if (auto* r = std::get_if<reply::TransferDiscarded>(&reply)) {
    page_parts::preview_slot_clear(page.destination_preview);
    if (!r->outcome)
      page.notice = ssh_page_redacted(page, "Transfer stopped, but discard failed: " + r->outcome.error().to_string() +
                                                ". Saved state retained where possible.");
    else if (ssh_last_job_is_image(page))
      ssh_notice_result_set(page, tr(page.window.language,
                                     "Transfer cancelled and discarded. The partial image and its checkpoint were "
                                     "deleted.",
                                     "Transferencia cancelada y descartada. Se eliminaron la imagen parcial y su "
                                     "punto de control."));
    else
      ssh_notice_result_set(page, "Transfer cancelled and discarded. Data already written to a disk remains.");
    ssh_saved_transfers_scan_start(page);
  }
}

}  // namespace morva::ssh_page
