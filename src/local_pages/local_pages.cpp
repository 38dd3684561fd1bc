/*
 * Owns the life of the local pages: setting them up, polling their workers each frame, refusing or
 * cancelling work, and closing down. Two workers report through it, the disk inventory and the
 * job, and each is started on the window's thread, polled without blocking and turned into page
 * fields and log lines. An inventory result replaces the disk list and with it the selected
 * indexes, which are then set again from hints captured at the start. A job result passes through
 * local_job_finish for its state, then the log, and last local_job_after_poll for the kept
 * requests. Status messages carry the operation they belong to, so another operation's page
 * doesn't show them.
 */
#include "local_pages/local_pages.hpp"

#include <algorithm>
#include <utility>

#include "core/cancellation.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "local_pages/destination_prep.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/restore_fit.hpp"
#include "local_pages/local_previews.hpp"
#include "local_pages/local_setup_start.hpp"
#include "local_pages/replacement_request.hpp"

namespace morva::local_pages {
namespace {

constexpr const char* kInventoryCategory = "Local inventory";
constexpr const char* kJobCategory = "Local operation";

void restore_handoff_paths(LocalPages& page, const elevation::HandoffRestorePlan& plan) {
  // The image page and the restore page keep their image paths apart; the
  // restore page's destination file is its only destination path.
  if (plan.operation == elevation::PageOperation::LocalImageToLocalDisk) {
    page.pages.restore_image_path = plan.image_path;
    page.pages.restore_target_file = plan.destination_path;
  } else if (plan.operation == elevation::PageOperation::LocalDiskToLocalImage) {
    page.setup.image_path = plan.image_path;
  }
  if (plan.source_path) page.setup.source_file_path = plan.source_path;
  // Stays on the page until an inventory succeeds; local_inventory_poll clears it after the hints
  // were applied. A failed scan leaves it for the next one.
  page.pending_reselection_request = plan.reselection;
}

// Copies just the values that the handoff carries. An absent one leaves the setup as it is, so
// defaults need not be sent.
void restore_handoff_setup(LocalSetup& setup, const page_parts::ElevationSetup& e) {
  if (e.show_all_source_disks) setup.show_all_source_disks = *e.show_all_source_disks;
  if (e.show_all_destination_disks) setup.show_all_destination_disks = *e.show_all_destination_disks;
  // Anything other than Full becomes Fast.
  const auto mode = [](elevation::HandoffCopyMode m) {
    return m == elevation::HandoffCopyMode::Full ? CopyMode::Full : CopyMode::Fast;
  };
  if (e.read_mode) setup.read_mode = mode(*e.read_mode);
  if (e.write_mode) setup.write_mode = mode(*e.write_mode);
  // The page keeps whole MiB; the request carries bytes (validated to 1 B..64 MiB).
  if (e.block_size_bytes) setup.block_size_mib = std::max<std::uint32_t>(1, *e.block_size_bytes >> 20);
  // The number is cast directly, so the values of ImageFormat must stay in step with what the
  // handoff carries.
  if (e.image_format) setup.image_format = static_cast<page_parts::ImageFormat>(*e.image_format);
  if (e.repair_gpt) setup.repair_gpt = *e.repair_gpt;
  if (e.verify_destination) setup.verify_destination = *e.verify_destination;
  if (e.validate_image) setup.validate_image = *e.validate_image;
  if (e.verify_image_hash) setup.verify_image_hash = *e.verify_image_hash;
  const auto usb = [](elevation::HandoffUsbPreference p) {
    return p == elevation::HandoffUsbPreference::ForceBulk ? imaging::UsbTransportPreference::ForceBulk
                                                           : imaging::UsbTransportPreference::Auto;
  };
  if (e.source_usb_transport_preference) setup.source_usb = usb(*e.source_usb_transport_preference);
  if (e.destination_usb_transport_preference) setup.destination_usb = usb(*e.destination_usb_transport_preference);
}

// Logs a disk's report when the disk first appears or its report changed
// since the last inventory; an unchanged disk adds nothing, so a re-scan in
// which nothing changed leaves only its start and summary lines in the log.
void inventory_report_log(LocalPages& page, const page_parts::InventoryReport& report) {
  // Static because lines is a reference and needs an object that outlives the loop step.
  static const std::vector<std::string> kNoReport;
  // Filled from the present disks alone and then swapped in for the old map. A disk that is gone
  // is forgotten this way, and its report is logged again when it comes back.
  std::map<std::string, std::vector<std::string>> logged;
  for (std::size_t i = 0; i < report.disks.size(); ++i) {
    // The reports are matched to the disks by index. If there are fewer reports than disks, the
    // remaining disks count as having an empty report.
    const std::vector<std::string>& lines = i < report.disk_reports.size() ? report.disk_reports[i] : kNoReport;
    const std::string& path = report.disks[i].path;
    const auto before = page.pages.logged_disk_reports.find(path);
    if (before == page.pages.logged_disk_reports.end() || before->second != lines)
      for (const std::string& line : lines)
        page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Info, kInventoryCategory, line);
    logged[path] = lines;
  }
  page.pages.logged_disk_reports = std::move(logged);
}

// Turns the worker's result into the job's final state. A success ends as Completed without a look
// at the flags, so a cancel that came too late doesn't hide finished work. The failure fields are
// filled for Failed alone; a cancelled or waiting job keeps the cleared values from its spawn.
void local_job_finish(LocalPages& page, Result<LocalJobOutcome> completion) {
  LocalJobController& job = page.local_job;
  if (completion) {
    job.failure_kind = 255;
    job.last_outcome = *completion;
    job.state = LocalJobState::Completed;
    return;
  }
  const Error& error = completion.error();
  // Read after the worker has ended, so they include a request raised at any time during the job.
  const bool c = job.flags.cancel->load(), s = job.flags.stop_checksum->load();
  const bool e = is_operation_cancelled(error), v = is_verification_cancelled(error);
  LocalJobState next = LocalJobState::Failed;
  switch (local_job_finish_state(c, s, e, v, job.restore_running)) {
    case FinishState::AwaitingSkip: next = LocalJobState::AwaitingSkipConfirmation; break;
    case FinishState::Cancelled: next = LocalJobState::Cancelled; break;
    case FinishState::Failed: next = LocalJobState::Failed; break;
  }
  job.state = next;
  if (next == LocalJobState::Failed) {
    job.failure_kind = static_cast<std::uint8_t>(error.kind());
    job.failure_text = error.to_string();
    job.failure_manifest_missing = imaging::is_required_manifest_missing(error);
  }
}

// Logs one line for each of the three final states. A job waiting for the skip answer has not
// ended and adds nothing.
void local_job_end_logged(LocalPages& page) {
  const LocalJobController& job = page.local_job;
  switch (job.state) {
    case LocalJobState::Completed:
      page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Info, kJobCategory,
                                 job.last_outcome && job.last_outcome->disk_outcome ? "Disk data operation completed."
                                                                                    : "Operation completed.");
      // Removes the start message, which would otherwise still say that the job is under way.
      page.local_status_message.reset();
      break;
    case LocalJobState::Cancelled:
      page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Warning, kJobCategory,
                                 "Operation cancelled.");
      break;
    case LocalJobState::Failed:
      page_parts::event_log_push(
          page.window.event_log, page_parts::EventLevel::Error, kJobCategory,
          job.failure_text ? "Operation failed. " + *job.failure_text : std::string("Operation failed."));
      break;
    default: break;
  }
}

}  // namespace

// The joins run in the destructor's body, before any member is destroyed, and wait for threads
// that have not ended yet.
LocalPages::~LocalPages() {
  local_inventory_worker.join();
  local_job.worker.join();
}

void local_pages_init(LocalPages& page) {
  page.setup.image_path = page_parts::default_image_path(page.window.services.wall_now);
}

// A handoff for SshLocal takes over the setup and the notice but neither paths nor a local scan.
// For the others the paths and the reselection come first, because local_inventory_start captures
// its hints from the page at once. The notice is set last, so it is the message that stays.
void local_pages_restore_handoff(LocalPages& page, const elevation::HandoffRestorePlan& plan) {
  const bool remote = plan.inventory == elevation::RestoreInventory::SshLocal;
  if (!remote) restore_handoff_paths(page, plan);
  if (plan.setup) restore_handoff_setup(page.setup, *plan.setup);
  if (!remote) local_inventory_start(page);
  local_status_set(page, plan.notice);
}

// Takes in finished work without waiting for any of it. The job is polled just while it is
// Running: one that waits for the skip answer has no result to collect.
void local_pages_poll(LocalPages& page) {
  local_previews_poll(page);
  restore_fit_poll(page);
  if (page.local_job.state == LocalJobState::Running) local_job_poll(page);
  // Destination preparation results come before the panels draw.
  destination_preparation_poll(page);
  local_inventory_poll(page);
}

// Counts open decisions as work too. An unanswered checksum question or a confirmed request not
// yet started makes the pages busy though no thread is running.
bool local_pages_busy(const LocalPages& page) {
  return local_job_is_active(page.local_job) || page.destination_preparation_busy ||
         page.restore_without_checksum_open || page.pending_confirmed_request;
}

// Drops the open preparation, request and question first, so nothing is left that could start a
// new job. A running job is asked to stop and keeps its Running state until a poll or the
// destructor's join sees it end.
void local_pages_cancel_on_close(LocalPages& page) {
  page.destination_preparation_busy = false;
  pending_request_drop_on_close(page);
  page.restore_without_checksum_open = false;
  local_job_cancel_from_page(page);
}

// Stricter than not being busy: a running inventory or preview also rules out a refresh, though
// neither counts as busy.
bool local_pages_refresh_idle(const LocalPages& page) {
  return !local_pages_busy(page) && !page.local_inventory_worker.running() && !page.source_preview_running &&
         !page.destination_preview_running;
}

void local_pages_refresh(LocalPages& page) { local_inventory_start(page); }

// Scans on the first entry alone. The flag is set by local_inventory_start itself, so a scan begun
// by a handoff counts, and so does one whose thread could not start.
void local_pages_setup_entered(LocalPages& page) {
  if (operation_uses_local_inventory(page.window.operation) && !page.first_inventory_started)
    local_inventory_start(page);
}

void local_pages_new_transfer(LocalPages& page) { page.local_status_message.reset(); }

// Gives a pointer into the page so that callers can read and change the selection, or null for an
// operation without a destination disk. A clone and a restore have separate selections, so
// changing the operation doesn't carry one over to the other.
std::optional<std::size_t>* destination_choice(LocalPages& page, ui::OperationKind operation) {
  switch (operation) {
    case ui::OperationKind::LocalDiskToLocalDisk: return &page.selected_destination_disk;
    case ui::OperationKind::LocalImageToLocalDisk: return &page.selected_restore_destination_disk;
    default: return nullptr;
  }
}

const std::optional<std::size_t>* destination_choice(const LocalPages& page, ui::OperationKind operation) {
  // The cast lets both overloads share one switch. The called function just takes an address, and
  // the result is const again.
  return destination_choice(const_cast<LocalPages&>(page), operation);
}

// Gives the index of the chosen source disk, or nothing when the operation has no destination disk
// or no source is selected.
std::optional<std::size_t> destination_never_preselected(const LocalPages& page) {
  if (!destination_choice(page, page.window.operation)) return std::nullopt;
  return page.selected_source_disk;
}

void local_status_set(LocalPages& page, std::string text) {
  local_status_set(page, std::move(text), page.window.operation);
}

void local_status_set(LocalPages& page, std::string text, ui::OperationKind owner) {
  page.local_status_message = std::move(text);
  page.local_status_owner = owner;
}

// A message without an owner is shown under every operation. One owned by another operation is
// hidden and not erased, so it appears again when the user returns there. The pointer is valid
// until the message is next changed.
const std::string* local_status_shown(const LocalPages& page) {
  if (!page.local_status_message) return nullptr;
  if (page.local_status_owner && *page.local_status_owner != page.window.operation) return nullptr;
  return &*page.local_status_message;
}

void local_inventory_start(LocalPages& page) {
  if (page.local_inventory_worker.running()) return;
  page.first_inventory_started = true;
  page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Info, kInventoryCategory,
                             "Disk inventory started.");
  // Must come before the scan's result is taken in, because a successful poll clears the
  // selections. While the scan runs, the old list and its selections stay in place.
  local_inventory_hints_capture(page);
  // Copied so that the worker's lambda holds the function itself and not a reference to the page.
  auto inventory = page.window.services.inventory;
  auto started = page.local_inventory_worker.start(
      page.window.services.spawn, "morva-disk-inventory",
      [inventory]() -> std::optional<page_parts::InventoryResult> { return inventory(); });
  if (!started) {
    page.local_inventory_error = started.error().to_string();
    page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Error, kInventoryCategory,
                               "Could not start disk inventory worker.");
    return;
  }
  page.local_inventory_error.reset();
  page.inventory_access_denied = false;
}

// Returns at once while the scan is pending. The disks and selections are replaced on success
// alone; each kind of failure sets the error text and leaves the last list in view.
void local_inventory_poll(LocalPages& page) {
  page_parts::EventLog& log = page.window.event_log;
  std::optional<page_parts::InventoryResult> result;
  switch (page.local_inventory_worker.poll(result)) {
    case page_parts::WorkerEnd::Pending: return;
    case page_parts::WorkerEnd::NoValue:
      page.local_inventory_error = "Disk inventory worker exited without a result";
      page.inventory_access_denied = false;
      page_parts::event_log_push(log, page_parts::EventLevel::Error, kInventoryCategory,
                                 "Disk inventory worker exited without a result.");
      return;
    case page_parts::WorkerEnd::Panicked:
      page.local_inventory_error = "Disk inventory worker panicked";
      page_parts::event_log_push(log, page_parts::EventLevel::Error, kInventoryCategory,
                                 "Disk inventory worker stopped unexpectedly.");
      return;
    case page_parts::WorkerEnd::Value: break;
  }
  // Two layers are opened here: the optional says that the worker delivered something, and the
  // Result inside says whether the scan worked. The access-denied flag is set apart from the error
  // text, so callers need not read the text to recognise that case.
  if (!*result) {
    page.inventory_access_denied = result->error().kind() == ErrorKind::PermissionDenied;
    page.local_inventory_error = result->error().to_string();
    page_parts::event_log_push(log, page_parts::EventLevel::Error, kInventoryCategory, "Disk inventory failed.");
    return;
  }
  page_parts::InventoryReport& report = **result;
  // Needs report.disks for the paths, so it has to run before the disks are moved out on the next
  // line.
  inventory_report_log(page, report);
  page.local_disks = std::move(report.disks);
  page_parts::event_log_push(
      log, page_parts::EventLevel::Info, kInventoryCategory,
      "Disk inventory completed: " + std::to_string(page.local_disks.size()) + " whole disks found.");
  // The selections are indexes into the list just replaced, and the same number may now mean
  // another disk. They are cleared before the hints are applied, so a disk that isn't found again
  // stays unselected.
  page.selected_source_disk.reset();
  page.selected_destination_disk.reset();
  page.selected_restore_destination_disk.reset();
  local_inventory_hints_apply(page);
  page.local_inventory_error.reset();
  page.inventory_access_denied = false;
  page.pending_reselection_request.reset();
}

// Collects the result of a running job once and carries out what follows from its end. The order
// matters: the state is settled first, then the destination preview is dropped, and the log and
// the kept requests are handled last, as both go by the new state.
void local_job_poll(LocalPages& page) {
  LocalJobController& job = page.local_job;
  if (job.state != LocalJobState::Running) return;
  const LocalJobState before = job.state;
  if (!job.worker.running()) {
    const std::string text = "running job has no completion receiver";
    local_status_set(page, "Job controller error: " + text);
    page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Error, kJobCategory,
                               "Job controller reported an error: " + text);
    return;
  }
  std::optional<Result<LocalJobOutcome>> completion;
  switch (job.worker.poll(completion)) {
    case page_parts::WorkerEnd::Pending: return;
    case page_parts::WorkerEnd::Value: local_job_finish(page, std::move(*completion)); break;
    case page_parts::WorkerEnd::Panicked:
      // No error object exists here, so the failure fields are set by hand.
      // failure_manifest_missing keeps the false from the spawn, and a crash of the worker
      // therefore doesn't open the checksum question.
      job.state = LocalJobState::Failed;
      job.failure_kind = static_cast<std::uint8_t>(ErrorKind::Other);
      job.failure_text = "background worker panicked";
      break;
    case page_parts::WorkerEnd::NoValue:
      job.state = LocalJobState::Failed;
      job.failure_kind = static_cast<std::uint8_t>(ErrorKind::Other);
      job.failure_text = "background worker exited without a completion result";
      break;
  }
  if (job.state == before) return;
  // A clone or restore may have written the destination disk, also when it
  // failed or was cancelled: the held layout is the one from before the copy,
  // so the destination preview reads the disk again when it next shows.
  page_parts::preview_slot_clear(page.destination_preview);
  // Read back from the slot after the clear, so the flag agrees with whether a preview worker is
  // still held.
  page.destination_preview_running = page.destination_preview.worker.has_value();
  local_job_end_logged(page);
  local_job_after_poll(page);
}

}  // namespace morva::local_pages
