/*
 * Takes a job request from the window to the worker thread and settles what the page keeps once
 * the job has ended. local_job_start records the class, lets spawn_request prepare the rows and
 * the progress record, and moves the wizard to the Progress step if the thread started.
 * local_job_body is what that thread runs, and it works on captured copies and shared pointers.
 * After the poll has set a final state, local_job_after_poll drops the kept requests or uses them
 * to open the question about a missing checksum. The answers then lead to a new start, a new
 * confirmation or a status message.
 */
#include "local_pages/local_job_start.hpp"

#include "core/cancellation.hpp"
#include "disk/sleep_inhibitor.hpp"
#include "local_pages/replacement_request.hpp"
#include "window/event_log.hpp"

namespace morva::local_pages {
namespace {

constexpr const char* kCategory = "Local operation";

Status spawn_request(LocalPages& page, const imaging::LocalJobRequest& request) {
  LocalPagesState& pages = page.pages;
  pages.row_plan = local_job_row_plan(request);
  auto progress = std::make_shared<imaging::JobProgress>();
  // Must be set before local_job_body is called below, because the body captures this pointer. A
  // fresh record per job also keeps the counts of an earlier job out of the new one's display.
  pages.progress = progress;
  const bool restore = local_job_kind_is_restore(imaging::kind_of(request));
  MORVA_CHECK(local_job_spawn(page.local_job, page.window.services.spawn, local_job_body(page, request), restore));
  // Set once the thread has started: on a failed spawn the macro has already returned, and
  // running_request stays as it was.
  pages.running_request = request;
  return {};
}

// The disk layer's guard, held for as long as the worker keeps the inhibition.
class SystemSleepInhibition final : public imaging::SleepInhibition {
 public:
  explicit SystemSleepInhibition(disk::SleepInhibitor guard) : guard_(std::move(guard)) {}

 private:
  disk::SleepInhibitor guard_;
};

Result<std::unique_ptr<imaging::SleepInhibition>> system_sleep_inhibitor_acquire() {
  disk::SleepInhibitor guard = MORVA_TRY(disk::sleep_inhibitor_acquire());
  return std::unique_ptr<imaging::SleepInhibition>(std::make_unique<SystemSleepInhibition>(std::move(guard)));
}

}  // namespace

ControllerState controller_state(LocalJobState s) {
  switch (s) {
    case LocalJobState::Idle: return ControllerState::Idle;
    case LocalJobState::Running: return ControllerState::Running;
    case LocalJobState::AwaitingSkipConfirmation: return ControllerState::AwaitingSkip;
    case LocalJobState::Completed: return ControllerState::Completed;
    case LocalJobState::Cancelled: return ControllerState::Cancelled;
    case LocalJobState::Failed: return ControllerState::Failed;
  }
  return ControllerState::Idle;
}

// Returns a default state when no job has been spawned yet or when the snapshot can't be taken, so
// callers need no null check.
imaging::JobProgressState local_job_progress_snapshot(LocalPages& page) {
  if (!page.pages.progress) return imaging::JobProgressState{};
  auto snap = imaging::job_progress_snapshot(*page.pages.progress);
  return snap ? std::move(*snap) : imaging::JobProgressState{};
}

// Reads the page here, on the calling thread, and captures no reference to it. The returned body
// can therefore run on the worker while the window goes on changing the page.
LocalJobBody local_job_body(LocalPages& page, imaging::LocalJobRequest request) {
  auto progress = page.pages.progress;
  imaging::SleepInhibitorAcquire acquire = page.pages.sleep_inhibitor;
  // A function set in the page state takes precedence; the system's sleep inhibitor is the
  // fallback.
  if (!acquire) acquire = system_sleep_inhibitor_acquire;
  const imaging::LocalJobKind kind = imaging::kind_of(request);
  return
      [request = std::move(request), progress, acquire, kind](const LocalJobFlags& flags) -> Result<LocalJobOutcome> {
        auto [tx, rx] = channel<imaging::JobOutcome>();
        imaging::LocalJobHandles handles;
        handles.progress = progress;
        handles.cancel = flags.cancel;
        handles.stop_checksum = flags.stop_checksum;
        handles.acquire_sleep_inhibitor = acquire;
        // Runs the whole job on the current thread and returns when it is over. Its result is then
        // already in the channel, which is why try_recv is enough and no waiting is needed.
        imaging::local_job_worker(request, std::move(handles), std::move(tx));
        auto message = rx.try_recv();
        // A worker that returned without sending anything is turned into an error, so the job
        // still ends with a result.
        if (!message) return fail(ErrorKind::Other, "background worker exited without a completion result");
        if (auto* failed = std::get_if<imaging::JobFailed>(&*message)) return std::unexpected(failed->error);
        LocalJobOutcome outcome;
        // The two booleans come from the request's kind, while the reports below come from the
        // type of the message. At most one report is filled, as the message holds one alternative.
        outcome.disk_outcome = kind == imaging::LocalJobKind::Clone || kind == imaging::LocalJobKind::RestoreToDisk;
        outcome.recheck_outcome = kind == imaging::LocalJobKind::Recheck;
        if (auto* written = std::get_if<imaging::ImageWritten>(&*message)) outcome.image = written->report;
        if (auto* checked = std::get_if<imaging::Rechecked>(&*message)) outcome.recheck = checked->report;
        if (auto* disk = std::get_if<imaging::DiskWritten>(&*message)) outcome.disk = disk->report;
        return outcome;
      };
}

void local_job_start(LocalPages& page, imaging::LocalJobRequest request, std::string start_message) {
  LocalPagesState& pages = page.pages;
  const imaging::LocalJobKind kind = imaging::kind_of(request);
  pages.job_class = local_job_class(kind);
  // Stays empty for kinds without a disk. Moving it into the page after a successful start then
  // also clears the request of the job before.
  std::optional<imaging::LocalJobRequest> kept_disk;
  if (local_job_kind_keeps_disk_request(kind)) kept_disk = request;
  Status started;
  // The state covers a job that waits for the skip answer, and the worker check covers a slot
  // still in use. Either one refuses the start with WouldBlock.
  if (local_job_is_active(page.local_job) || page.local_job.worker.running())
    started = fail(ErrorKind::WouldBlock, "a GUI job is still active");
  else
    started = spawn_request(page, request);
  if (!started) {
    // spawn_request took the request by const reference, so its replacement plan can still be read
    // here. With a plan, the reported error comes from the staging cleanup, which is given the
    // start error; without one it is the start error itself.
    pages.kept_disk_request.reset();
    // The dropped request of a replacement leaves no staging folders behind.
    const imaging::ReplacementPlan* plan = imaging::replacement_plan_of(request);
    Error error =
        plan ? imaging::job_error_with_staging_cleanup(std::optional<imaging::ReplacementPlan>(*plan), started.error())
             : started.error();
    local_status_set(page, error.message());
    page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Error, kCategory,
                               "Could not start operation.");
    return;
  }
  if (kind == imaging::LocalJobKind::RestoreToFile) {
    // The restore questions need the paths of a started restore to a file.
    const auto& r = std::get<imaging::RestoreToFileRequest>(request);
    // Reached after a successful start alone, since the failure branch has returned. If the job
    // later fails for want of a manifest, restore_checksum_answer rebuilds the request from these
    // three values.
    pages.kept_file_restore = KeptFileRestore{r.image_path, r.target_path, r.block_size_bytes};
  }
  page.window.step = ui::WizardStep::Progress;
  local_status_set(page, start_message);
  pages.kept_disk_request = std::move(kept_disk);
  page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Info, kCategory, start_message);
}

void local_job_start_confirmed(LocalPages& page, imaging::LocalJobRequest request) {
  const imaging::LocalJobKind kind = imaging::kind_of(request);
  const auto message = confirmed_start_message(page.window.language, kind, request_disks_usb(request));
  if (!message) return;
  // The copy has to be made before the request is moved into local_job_start. local_job_after_poll
  // uses it to decide whether the checksum question can be asked.
  if (kind == imaging::LocalJobKind::RestoreToDisk) page.pages.kept_restore_request = request;
  local_job_start(page, std::move(request), std::string(*message));
}

void restore_checksum_question_open(LocalPages& page) {
  page.restore_without_checksum_open = true;
  page.pages.restore_question_focus_taken = false;
}

// Sorts the kept requests by how the job ended. Completed and Cancelled drop them, except that a
// file restore is kept while its question is open. Failed keeps them just when the manifest was
// missing, as that is the failure the user can answer; another failure drops the request of that
// restore class.
void local_job_after_poll(LocalPages& page) {
  LocalPagesState& pages = page.pages;
  const LocalJobState state = page.local_job.state;
  // While the skip answer is pending, running_request must survive, because local_job_skip_answer
  // restarts the job from it.
  if (state == LocalJobState::AwaitingSkipConfirmation || state == LocalJobState::Running) return;
  pages.running_request.reset();
  const auto job_class = pages.job_class;
  if (state == LocalJobState::Completed || state == LocalJobState::Cancelled) {
    if (job_class == LocalJobClass::DiskRestore) pages.kept_restore_request.reset();
    if (job_class == LocalJobClass::FileRestore && !page.restore_without_checksum_open) pages.kept_file_restore.reset();
    return;
  }
  if (state != LocalJobState::Failed) return;
  const bool manifest_missing = page.local_job.failure_manifest_missing;
  if (job_class == LocalJobClass::FileRestore) {
    if (pages.kept_file_restore && manifest_missing) {
      page.restore_without_checksum_open = true;
    } else {
      pages.kept_file_restore.reset();
    }
  } else if (job_class == LocalJobClass::DiskRestore) {
    if (pages.kept_restore_request && manifest_missing)
      restore_checksum_question_open(page);
    else
      pages.kept_restore_request.reset();
  }
}

void local_job_cancel_from_page(LocalPages& page) {
  // Read before the cancel, which turns this state into Cancelled. A job that is still running
  // keeps its running_request until the poll sees it end.
  const bool awaiting = page.local_job.state == LocalJobState::AwaitingSkipConfirmation;
  local_job_cancel(page.local_job);
  if (awaiting) page.pages.running_request.reset();
}

// Valid just while the skip question is pending; another state gives InvalidInput and changes
// nothing. A restart runs the whole restore again from its request with HashPolicy::Skip, under a
// new progress record and row plan, instead of resuming the stopped one.
Status local_job_skip_answer(LocalPages& page, bool restart) {
  LocalJobController& job = page.local_job;
  LocalPagesState& pages = page.pages;
  if (job.state != LocalJobState::AwaitingSkipConfirmation)
    return fail(ErrorKind::InvalidInput, "no skip-verification confirmation is pending");
  if (!restart) {
    job.state = LocalJobState::Cancelled;
    pages.running_request.reset();
    return {};
  }
  if (!pages.running_request || !local_job_kind_is_restore(imaging::kind_of(*pages.running_request)))
    return fail(ErrorKind::Other, "skip-verification confirmation is not for a restore job");
  const imaging::LocalJobRequest copy = with_hash_policy(*pages.running_request, imaging::HashPolicy::Skip);
  job.state = LocalJobState::Idle;  // lets the spawn through; it sets Running
  auto spawned = spawn_request(page, copy);
  if (!spawned) {
    // The wizard is already past the start, so the failure is shown as the end of the job.
    // local_job_spawn cleared the failure fields at its beginning, so they have to be filled after
    // it has returned.
    job.state = LocalJobState::Failed;
    pages.running_request.reset();
    job.failure_kind = static_cast<std::uint8_t>(spawned.error().kind());
    job.failure_text = spawned.error().message();
    return spawned;
  }
  return {};
}

// Handles both kinds of restore, and the disk restore is looked at first. Accepting a disk restore
// doesn't start it: the request goes back as a pending one and has to pass the confirmation.
// Accepting a file restore starts the job at once. Both use HashPolicy::AcceptMissing, unlike the
// skip answer, which uses Skip.
void restore_checksum_answer(LocalPages& page, bool continue_without) {
  LocalPagesState& pages = page.pages;
  const ui::Language l = page.window.language;
  page.restore_without_checksum_open = false;
  if (continue_without) {
    if (pages.kept_restore_request) {
      // Moved out and reset before use, so one answer can't serve the same kept request twice.
      imaging::LocalJobRequest kept = std::move(*pages.kept_restore_request);
      pages.kept_restore_request.reset();
      if (imaging::kind_of(kept) == imaging::LocalJobKind::RestoreToDisk) {
        pages.pending_request = with_hash_policy(kept, imaging::HashPolicy::AcceptMissing);
        pages.pending_shown = false;
        page.pending_confirmed_request = true;
      }
      return;
    }
    if (pages.kept_file_restore) {
      KeptFileRestore kept = std::move(*pages.kept_file_restore);
      pages.kept_file_restore.reset();
      // Built anew from the three kept values and the policy; the other fields take their
      // defaults.
      imaging::RestoreToFileRequest r;
      r.image_path = kept.image_path;
      r.target_path = kept.output_path;
      r.block_size_bytes = kept.block_size_bytes;
      r.hash_policy = imaging::HashPolicy::AcceptMissing;
      local_job_start(page, imaging::LocalJobRequest{r},
                      tr(l, "Unverified restore accepted explicitly; no trusted checksum will be verified.",
                         "Restauración sin verificar aceptada explícitamente; no se verificará una suma confiable."));
      return;
    }
    local_status_set(page, tr(l, "Legacy restore confirmation expired; select the image again.",
                              "La confirmación de restauración heredada caducó; vuelva a seleccionar la imagen."));
    return;
  }
  if (pages.kept_restore_request) {
    pages.kept_restore_request.reset();
    local_status_set(page, tr(l, "Restore cancelled; no device was opened.",
                              "Restauración cancelada; no se abrió ningún dispositivo."));
    return;
  }
  pages.kept_file_restore.reset();
  local_status_set(page, tr(l, "Legacy image restore cancelled; no output was published.",
                            "Restauración de imagen heredada cancelada; no se publicó ninguna salida."));
}

}  // namespace morva::local_pages
