// Turning the SSH page's choices into a running transfer: the job settings
// the page keeps, when Start may be pressed, what a Start click prepares, the
// job configuration of a new transfer, the start of the job runner (new or
// resumed), "Cancel and discard", the page's local inventory start and what
// the shell asks of the page around the Progress step.
//
// Not here: the drawing (start_card_ui.cpp), the confirmation window
// (confirm_transfer), the settings' own controls, the progress view.
//
// Every starter looks at the worker slot before anything else: a start that
// finds the slot occupied changes nothing (no consent taken, no staging
// folder made, no transfer view set).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "ssh_jobs/ssh_job_types.hpp"
#include "transfer/ssh_job_config.hpp"
#include "ui/language.hpp"
#include "ui/operation_kind.hpp"

namespace morva::ssh_page {

struct SshPage;
struct TransferProgressSample;

inline constexpr const char* kSelectRemoteSource = "select an eligible remote source";
inline constexpr const char* kSelectImagePath = "select an output image path";
inline constexpr const char* kSelectLocalDisk = "select an eligible local disk destination";
inline constexpr const char* kSavedConfigUnavailable = "pending SSH job config is unavailable";
inline constexpr const char* kConnectFirst = "Connect to the remote machine before starting a transfer.";
inline constexpr const char* kResumePreflight =
    "Saved transfer preflight: connect to the saved endpoint, or edit its address, connect, then select Resume "
    "again. Source and checkpoint validation will run before transfer bytes resume.";

// What the start keeps between the Start click, the confirmation and the run.
struct SshStartState {
  std::optional<imaging::ReplacementConsent> prepared_consent;
  // The saved transfer whose endpoint was last copied into the form.
  std::optional<std::string> form_filled_from;
  // Asks the running job to discard its saved state once cancelled.
  std::shared_ptr<std::atomic<bool>> discard = std::make_shared<std::atomic<bool>>(false);
  std::optional<transfer::SshJobConfig> last_started_job;
  // How the saved state of the last started job is told apart from the
  // others: the saved transfer it resumed, or the ones saved before it (a new
  // job's folder is none of them).
  std::optional<std::string> last_resume_id;
  std::vector<std::string> saved_before_start;
  // Set only by a local inventory that really started.
  bool local_inventory_started = false;
};

// Start may be pressed: a connected session matching the form, a remote
// source in the list (a USB one when Force Bulk is asked for it), and an image
// path, or an eligible local disk without Force Bulk on the destination.
bool ssh_transfer_start_ready(const SshPage& page);

// The Start button's click: only when ready, the slot is empty and no speed
// test or preview runs. An image path's existing set becomes the prepared
// consent (its error becomes the notice and nothing else happens); then the
// confirmation is requested.
void ssh_start_clicked(SshPage& page);

// The configuration of a new job from the page: the form's endpoint, the
// selected source and destination, the settings. Errors (invalid input):
// the select-texts above, or the endpoint's error.
Result<transfer::SshJobConfig> ssh_job_config_build(const SshPage& page);

// The destination disk as a job saves it: the sector size 0 and the serial
// empty when unknown, no bus without connection facts.
transfer::LocalDiskSelection ssh_disk_selection_of(const disk::LocalDisk& disk);

// Starts a new transfer (no id) or resumes the saved one. Failures become
// the notice, redacted; while disconnected a resume fills the form from the
// saved endpoint once and shows the preflight notice.
void ssh_transfer_start(SshPage& page, const std::optional<std::string>& resume_id);

// "Cancel and discard": sets the discard flag and cancels every pending
// operation. Only while a transfer runs and the flag is clear.
bool ssh_cancel_discard_allowed(const SshPage& page);
void ssh_cancel_discard(SshPage& page);
// Its hover text, for the running job's kind: an image's partial file and
// checkpoint go; a disk keeps what was written and loses its checkpoint.
const char* ssh_cancel_discard_hover(const SshPage& page, ui::Language language);

// The page's local inventory ("morva-local-disk-inventory", in the slot as
// DiskRefresh): nothing while the slot holds any worker, a speed test runs or
// the window closes; remembers the selected destination as a hint.
void ssh_local_inventory_start(SshPage& page);
// The setup panel's own first inventory, in disk mode once discovery
// succeeded on a session that matches the form; it waits for a free slot.
void ssh_local_inventory_auto_start(SshPage& page);

// While the transfer view is shown the wizard stays on Progress, of the
// operation the page is in (6 for a disk, 7 for an image).
bool ssh_page_holds_progress(const SshPage& page);
ui::OperationKind ssh_page_operation(const SshPage& page);
// What "Back · Setup" and a step-indicator click clear: the transfer view,
// the prepared consent and the pending-list tab.
void ssh_page_back_to_setup(SshPage& page);
// What "New transfer" clears besides: the progress snapshot, the notice and
// the elevation offer of the last transfer.
void ssh_page_new_transfer(SshPage& page);

// Whether the last started job writes an image (else a disk); before any
// start, the operation of the page.
bool ssh_last_job_is_image(const SshPage& page);

// The job runner's progress record as the page's snapshot.
TransferProgressSample transfer_progress_sample_from_job(const ssh_jobs::SshTransferSample& sample);

}  // namespace morva::ssh_page
