// The SSH page of the two remote operations as the shell sees it: its state
// and its face.
//
// Holds: `SshPage`, everything the page keeps from frame to frame (the
// connection form and its session-only secrets, the persistent session, the
// one worker slot with its reply, the event, stage and prompt channels, the
// remote disk list, the saved transfers, the speed-test panel, the prompt
// windows' buffers), the replaceable services the page reaches the transport
// through, and the face the shell calls each frame: poll, busy, cancel on
// close, draw, drop.
// Not here: the drawing (the *_ui.cpp files), the texts of the progress events
// (progress_texts), the form rules (connection_form), the prompt windows'
// answers (prompt_answers), the remote card (remote_source), the speed panel
// (speed_panel).
//
// Threads: only the GUI thread touches `SshPage`. The workers own copies of
// their inputs and share with the page only their cancel flag, their progress
// record and the sending ends of the channels. The slot holds at most one
// worker; a start is taken only while it is empty, so no thread is ever left
// without an owner that joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/poison_lock.hpp"
#include "disk/local_disk.hpp"
#include "disk_list/partition_preview_slot.hpp"
#include "helper_client/connect_worker.hpp"
#include "imaging/resumable_image.hpp"
#include "ssh/prompt_bridge.hpp"
#include "ssh/secret_buffer.hpp"
#include "ssh/ssh_session.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "ssh_page/destination.hpp"
#include "ssh_page/previews.hpp"
#include "ssh_page/speed_control.hpp"
#include "ssh_page/speed_panel.hpp"
#include "ssh_page/transfer_settings.hpp"
#include "ssh_page/transfer_start.hpp"
#include "transfer/pending_transfers.hpp"
#include "transfer/ssh_endpoint_config.hpp"
#include "window/window_context.hpp"

namespace morva::ssh_page {

using disk::LocalDisk;
using helper_protocol::RemoteDisk;
using transfer::SshEndpointConfig;

inline constexpr const char* kWorkerThreadName = "morva-ssh-transfer";
inline constexpr const char* kLocalInventoryThreadName = "morva-local-disk-inventory";
inline constexpr const char* kWorkerPanicked = "SSH worker panicked";

enum class SshWorkerKind : std::uint8_t { Connect = 0, DiskRefresh = 1, Transfer = 2, SavedState = 3 };

// The transfer progress record a job runner fills and the page copies.
struct TransferProgressSample {
  std::uint8_t phase = 6;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // done, total
  std::uint64_t copied_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::optional<std::uint64_t> payload_bytes;
  std::optional<std::chrono::steady_clock::time_point> phase_began;
  std::optional<std::string> cipher_name;
  std::optional<std::string> note;
};
// The record itself is the job runner's; the drain copies it as a sample.
using TransferProgressRecord = ssh_jobs::SshTransferProgress;

struct TransferReport {
  std::string id;
  std::uint64_t bytes = 0;
};

namespace reply {
struct Connected {
  SshEndpointConfig endpoint;
  std::filesystem::path helper_path;
  std::variant<Error, ssh::ConnectedOutcome> outcome = Error(ErrorKind::Other, "no outcome");
  std::uint64_t generation = 0;
};
struct DisksRediscovered {
  SshEndpointConfig endpoint;
  std::filesystem::path helper_path;
  Result<std::vector<RemoteDisk>> disks = std::vector<RemoteDisk>{};
  std::uint64_t generation = 0;
};
struct LocalDisksListed {
  Result<std::vector<LocalDisk>> disks = std::vector<LocalDisk>{};
};
struct SavedTransfersListed {
  Result<std::vector<transfer::PendingTransfer>> rows = std::vector<transfer::PendingTransfer>{};
};
struct SavedStateRemoved {
  std::string id;
  Status outcome;
};
struct TransferFinished {
  Result<TransferReport> outcome = TransferReport{};
};
struct TransferDiscarded {
  Status outcome;
};
struct SavedTransferDiscarded {
  std::string id;
  Status outcome;
};
struct LeftoverIncompleteDeleted {
  std::filesystem::path path;
  Status outcome;
};
}  // namespace reply
using SshWorkerReply =
    std::variant<reply::Connected, reply::DisksRediscovered, reply::LocalDisksListed, reply::SavedTransfersListed,
                 reply::SavedStateRemoved, reply::TransferFinished, reply::TransferDiscarded,
                 reply::SavedTransferDiscarded, reply::LeftoverIncompleteDeleted>;

// The one worker of the page.
struct SshWorker {
  page_parts::WorkerSlot<SshWorkerReply> slot;
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::duration elapsed{};
  ssh::CancelFlag cancel;
  std::shared_ptr<TransferProgressRecord> progress;
  std::uint64_t value = 0;
  SshWorkerKind kind = SshWorkerKind::Connect;
};

// What a worker body receives besides its own request.
struct WorkerTools {
  ssh::CancelFlag cancel;
  std::shared_ptr<TransferProgressRecord> progress;
};
// The body returns its one reply, or none when it ended without replying.
using WorkerBody = std::function<std::optional<SshWorkerReply>(const WorkerTools&)>;

// How the page reaches the transport, the saved-state store and the files;
// tests replace any of them.
struct SshPageServices {
  std::function<Result<std::filesystem::path>()> executable_directory;
  std::function<void(ssh::ConnectJob, const ssh::PromptTiming&)> connect_worker;
  std::function<Result<std::vector<RemoteDisk>>(const ssh::SshSession&)> inventory;
  std::function<Result<std::vector<transfer::PendingTransfer>>(const std::filesystem::path&)> saved_scan;
  std::function<bool(const ssh::SshSession&)> session_is_connected;
  std::function<ssh::SshSessionSnapshot(const ssh::SshSession&)> session_snapshot;
  std::function<void(const ssh::SshSession&)> session_disconnect;
  std::function<ssh::SshSession(const ssh::SshSession&, ssh::CancelFlag)> session_clone_with;
  // Whether the connected session was opened with this endpoint, secret and
  // helper file (the recorded identity).
  std::function<bool(const ssh::SshSession&, const SshEndpointConfig&, const ssh::SshAuthSecret&,
                     const std::string& helper_path)>
      session_identity_matches;
  // The embedded helper as a file below the executable folder.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> helper_materialize;
  SpeedTestStarter speed_test_start;
  ssh::PromptTiming prompt_timing;
  // Destination, settings and previews: the remote preview thread's body.
  RemotePreviewRunner remote_preview_run;
  // Start and job configuration: the body of a transfer worker.
  std::function<void(ssh_jobs::SshJobRequest)> job_runner;
};

// The real services: the transport's entry points; the executable folder is
// the window's (see WindowContext).
SshPageServices default_ssh_page_services();

// "Executable has no parent directory" and the like, from /proc/self/exe.
Result<std::filesystem::path> executable_directory_of_process();

struct ConnectionForm {
  std::string host;
  std::string port = "22";
  std::string username;
  std::string password;
  std::string key_path;
  std::string passphrase;
  bool show_password = false;
  bool show_passphrase = false;
  std::uint8_t auth_kind = 0;  // 0 password, 1 private key
  bool ignore_host_key = false;
  std::string helper_path_text;  // blank: the embedded helper
  transfer::SshCipherPreference cipher = transfer::SshCipherPreference::Auto;
};

struct RemoteSelectionHint {
  std::string path;
  std::string prefix_fingerprint;
};

struct RetryCountdown {
  std::chrono::steady_clock::time_point at{};
  std::uint64_t wait_seconds = 0;
  bool reconnect = false;
  std::uint8_t attempt = 0;
  std::uint8_t maximum = 0;
};

struct ReconnectRetry {
  bool active = false;
  std::uint8_t attempt = 0;
  std::uint8_t maximum = 0;
};

// What the saved transfers hold of a transfer that failed or was stopped, as
// the scan after its end found them.
struct TransferKept {
  bool scanned = false;           // the scan after the end has answered
  std::optional<std::string> id;  // the resumable saved transfer it left
  std::uint64_t committed_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// The host-key answer given within the current connect request, repeated for
// the same key without a second window.
struct HostKeyAnswerMemo {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  bool cancelled = false;  // else `decision`
  ssh::HostKeyDecision decision = ssh::HostKeyDecision::Reject;
};

// The memoised outcome of the per-frame session check.
struct SessionCheckMemo {
  std::string key;
  bool same = false;
};

struct SshPage {
  explicit SshPage(page_parts::WindowContext& context, SshPageServices services = default_ssh_page_services());
  SshPage(const SshPage&) = delete;
  SshPage& operator=(const SshPage&) = delete;
  ~SshPage();

  page_parts::WindowContext& window;
  SshPageServices services;

  // Connection.
  ConnectionForm form;
  std::optional<ssh::SshSession> session;
  std::uint64_t session_generation = 0;
  std::optional<SshEndpointConfig> session_endpoint;
  std::optional<std::filesystem::path> session_helper_path;  // empty path: the embedded helper
  std::optional<std::string> connection_error;
  std::optional<std::string> notice;
  // The notice as last written as a result (a finished transfer, a listing,
  // a restored setup) rather than a failure: while `notice` still holds this
  // text it is drawn plain; any other text is a failure, drawn in light red.
  std::optional<std::string> notice_result;

  // Worker and channels.
  std::optional<SshWorker> worker;
  Sender<ssh::SshProgressEvent> event_tx;
  Receiver<ssh::SshProgressEvent> event_rx;
  Sender<ssh::SshPromptMessage> prompt_tx;
  Receiver<ssh::SshPromptMessage> prompt_rx;
  std::optional<ssh::SshPromptMessage> current_prompt;
  Sender<ssh_jobs::ResumeStage> stage_tx;
  Receiver<ssh_jobs::ResumeStage> stage_rx;
  std::optional<std::uint8_t> resume_stage;
  std::optional<HostKeyAnswerMemo> host_key_memo;
  // The changed host key the transport asked about in this connect request:
  // a connect that then fails was refused for it.
  std::optional<ssh::HostKeyPromptRequest> host_key_changed;

  // Sudo window: the typed text, its show flag, and one wiping copy of the
  // last answer kept for redaction only.
  std::string sudo_password;
  bool show_sudo_password = false;
  ssh::SecretBuffer sudo_redaction;
  // Set by the windows' drawing when the sudo field's edit buffer must go.
  bool sudo_field_wipe = false;
  // The toolkit label of the prompt window shown last (a new one takes the focus).
  std::string prompt_window_label;

  // Remote source.
  std::vector<RemoteDisk> remote_disks;
  std::optional<std::size_t> remote_selection;
  std::optional<RemoteSelectionHint> remote_selection_hint;
  bool show_all = true;
  std::optional<std::string> remote_preview_key;
  page_parts::PreviewWorkerSlot remote_preview;

  // Local destination.
  std::vector<LocalDisk> local_disks;
  std::optional<std::size_t> local_selection;
  std::optional<elevation::DiskSelectionHint> pending_destination_hint;
  std::optional<elevation::DiskSelectionHint> inventory_destination_hint;
  bool inventory_access_denied = false;
  bool saved_destination_changed = false;
  page_parts::PreviewWorkerSlot destination_preview;

  // Saved transfers.
  std::vector<transfer::PendingTransfer> saved_transfers;
  std::optional<std::string> saved_transfers_error;
  bool saved_transfers_loaded = false;
  std::optional<std::string> pending_removal;
  std::optional<std::string> pending_discard;
  // The ".incomplete" a new capture refused, which no saved transfer uses.
  std::optional<imaging::LeftoverIncompleteImage> leftover_incomplete;
  bool show_pending = false;

  // Transfer progress and result.
  std::optional<TransferProgressSample> progress;
  std::optional<std::pair<std::uint8_t, std::chrono::steady_clock::time_point>> phase_started;
  std::optional<RetryCountdown> retry_countdown;
  ReconnectRetry reconnect_retry;
  std::optional<std::string> stage_text;
  // The last event's own stage (without a retry suffix) when it is an outcome
  // the session stays in ("Connected", "Read-only access denied"), kept by the
  // stage line's reset while the session is usable.
  std::optional<std::string> stage_settled;
  // From a lost connection or a stalled read until the link works again: the
  // transfer waits, so no remaining time is estimated.
  bool link_waiting = false;
  bool transfer_view = false;
  bool transfer_succeeded = false;
  bool transfer_cancelled = false;
  bool transfer_needs_elevation = false;
  // What a transfer that ended without success left to resume.
  std::optional<TransferKept> transfer_kept;
  bool image_mode = false;
  bool start_confirmation_requested = false;

  // Destination, settings and previews: card 3's own state and the advanced
  // transfer settings.
  SshDestination destination;
  SshTransferSettings settings;
  // Start and job configuration: what a start keeps from the click to the run.
  SshStartState start;

  SpeedPanel speed;
  SessionCheckMemo session_check;
  bool dropped = false;
};

// --- the face the shell calls -------------------------------------------------

// The per-frame drain: events, stages, the progress snapshot, the worker's
// reply, speed-test messages, a lost session, previews, the next prompt and
// the automatic saved-transfer scan.
void ssh_worker_events_poll(SshPage& page);
// An occupied worker slot holds the window open.
bool ssh_page_busy(const SshPage& page);
// Cancel connection, Disconnect, Cancel operation and the window's close.
void ssh_cancel_pending_operations(SshPage& page);
// The window goes: stop the speed test, cancel, close the session, wait for
// the worker. Runs once (the destructor calls it too).
void ssh_page_state_drop(SshPage& page);
// Draws the setup of operations 6 and 7 and the windows of pending questions.
void ssh_page_ui(SshPage& page, float width);

// The page asks for a repaint while a retry counts down (100 ms) or a speed
// test runs (33 ms).
std::optional<std::chrono::milliseconds> ssh_page_repaint_after(const SshPage& page);

// Copies the connection form an elevated restart carried and, for the SSH
// page's own hand-off, starts the local inventory with the destination hint.
void ssh_page_restore_handoff(SshPage& page, const elevation::HandoffRestorePlan& plan);

// --- workers ------------------------------------------------------------------

bool ssh_worker_running(const SshPage& page, SshWorkerKind kind);
// Starts `body` in the empty slot on a thread named `name`; an occupied slot
// or a thread that cannot start is an error (the slot stays as it was).
Status ssh_worker_start(SshPage& page, SshWorkerKind kind, const std::string& name, WorkerBody body);

void ssh_connect_start(SshPage& page);
void ssh_saved_transfers_scan_start(SshPage& page);
void ssh_local_inventory_start(SshPage& page);
void ssh_remote_discovery_reset(SshPage& page);
bool ssh_preview_workers_running(const SshPage& page);

// Sets the notice to a result line, drawn plain.
void ssh_notice_result_set(SshPage& page, std::string text);
// Whether the notice is a failure: any notice but the result line written last.
bool ssh_notice_failed(const SshPage& page);

// A worker's error or start failure as the page shows and logs it: the
// secrets of the session redacted, cut to 320 characters.
std::string ssh_page_redacted(const SshPage& page, std::string_view text);

// The notice of a transfer the user stopped ("Cancel and keep checkpoint"):
// a stop, not a failure.
const char* ssh_transfer_stopped_text(ui::Language language);
// The notice as shown now: a stop's notice in the current language.
std::string ssh_notice_shown(const SshPage& page, ui::Language language);

// Applies one reply, as the drain does once the worker has been joined.
void ssh_worker_reply_apply(SshPage& page, SshWorkerReply reply, SshWorkerKind kind, bool cancelled);

}  // namespace morva::ssh_page
