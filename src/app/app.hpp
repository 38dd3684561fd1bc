// The state of the main window and every decision of a frame that does not draw.
//
// `App` holds every page, dialog and worker slot of the window. Everything with
// an effect outside the window goes through `AppServices`, so tests replace the
// clock, the thread spawner, the inventory, the dialogs, the clipboard, the
// elevation platform and the environment. Drawing lives in the *_ui files;
// this file has no toolkit calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/event_log.hpp"
#include "app/image_naming.hpp"
#include "app/language.hpp"
#include "app/local_job.hpp"
#include "app/local_pages_state.hpp"
#include "app/neighbour_state.hpp"
#include "app/operation_kind.hpp"
#include "app/worker_slot.hpp"
#include "platform/ui_language.hpp"

namespace morva::app {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A running device-event watcher; dropping it stops the watcher.
struct DeviceWatcher {
  virtual ~DeviceWatcher() = default;
};

struct SaveDialogRequest {
  std::filesystem::path folder;
  std::string proposed_name;
  std::string filter_name;     // "Disk image"
  std::string filter_pattern;  // "zstd"
  std::string all_files_name;  // "All files"
};

struct AppServices {
  SteadyClock now = [] { return std::chrono::steady_clock::now(); };
  WallClock wall_now = [] { return std::time(nullptr); };
  FiletimeClock filetime = filetime_now;
  ThreadSpawner spawn = default_thread_spawner();
  std::function<InventoryResult()> inventory;
  // Starts the device-event watcher; none when it could not start.
  std::function<std::unique_ptr<DeviceWatcher>()> device_watcher_start = [] { return nullptr; };
  // A native save dialog: the chosen path, none when cancelled, an error when
  // no dialog could be shown (the page then offers a path field).
  std::function<Result<std::optional<std::filesystem::path>>(const SaveDialogRequest&)> save_dialog;
  std::function<void(const std::string&)> clipboard_set_text;
  // Signals the ready event of an elevated start (named from the hand-off path).
  std::function<void(const std::filesystem::path&)> signal_ready_event = [](const std::filesystem::path&) {};
  // Starts the elevated window with a hand-off of the setup (elevation_request_start).
  std::function<elevation::ElevationResult<elevation::ElevationOutcome>(const ElevationRequest&)> elevation_start =
      [](const ElevationRequest&) { return elevation::elevation_fail(elevation::ElevationError::unavailable()); };
  platform::EnvironmentLookup environment = platform::process_environment();
};

// The services of the running program: the platform's clock, threads, dialogs
// and environment.
AppServices default_app_services();

enum class CopyMode : std::uint8_t { Full, Fast };

struct LocalSetup {
  bool show_all_source_disks = true;
  bool show_all_destination_disks = false;
  bool use_regular_file_source = false;
  bool restore_to_regular_file = false;
  CopyMode read_mode = CopyMode::Fast;
  CopyMode write_mode = CopyMode::Fast;
  std::uint32_t block_size_mib = 4;
  std::optional<std::filesystem::path> image_path;
  ImageFormat image_format = ImageFormat::Zstandard;
  bool repair_gpt = true;
  bool verify_destination = false;
  bool validate_image = true;
  bool verify_image_hash = true;
  UsbTransportPreference source_usb = UsbTransportPreference::Auto;
  UsbTransportPreference destination_usb = UsbTransportPreference::Auto;
  std::optional<std::filesystem::path> source_file_path;
};

struct App {
  AppServices services;

  Language language = Language::English;
  WizardStep step = WizardStep::Operation;
  OperationKind operation = OperationKind::LocalDiskToLocalDisk;

  LocalSetup setup;

  std::vector<LocalDisk> local_disks;
  std::optional<std::size_t> selected_source_disk;
  std::optional<std::size_t> selected_destination_disk;

  WorkerSlot<InventoryResult> local_inventory_worker;
  std::optional<std::string> local_inventory_error;
  bool inventory_access_denied = false;
  bool first_inventory_started = false;

  std::unique_ptr<DeviceWatcher> device_watcher;
  bool refresh_pending = false;
  std::optional<std::chrono::steady_clock::time_point> refresh_deadline;

  LocalJobController local_job;
  std::optional<std::string> local_status_message;
  bool pending_confirmed_request = false;
  bool restore_without_checksum_open = false;

  EventLog event_log;
  bool event_log_visible = false;
  bool event_log_follow = true;
  float event_log_width = 340.0f;

  bool closing = false;

  std::optional<ElevationRequest> pending_reselection_request;
  bool elevation_handed_off = false;  // an elevated window took over the setup

  SshPageState ssh;
  BrowseState browse;  // the chosen browse source (an image or a disk) and its listing
  BrowserWorkerState browser_worker;
  bool source_preview_running = false;
  bool destination_preview_running = false;
  WorkspaceState workspace;
  bool destination_preparation_busy = false;
  LocalPagesState pages;  // the local operation pages, their dialogs and job

  ~App();
};

// Creates the App: the start values, the device-event watcher, the default
// image path, the event log, and a restored elevated setup when the entry left
// one in the start-up slot.
std::unique_ptr<App> app_create_state(AppServices services);

// Restores a validated elevated request into the App (step, operation, paths,
// setup, inventory and the restore notice).
void app_restore_handoff(App& app, const ElevationRequest& request);

bool app_is_busy(const App& app);

// Wizard moves.
void wizard_select_operation(App& app, OperationKind kind);
void wizard_enter_setup(App& app);
// A click on an earlier step of the indicator.
void wizard_step_clicked(App& app, WizardStep step);
// The navigation row under the Progress step.
void progress_back_to_setup(App& app);
void progress_new_transfer(App& app);

// The App's own disk inventory on the thread "morva-disk-inventory".
void local_inventory_start(App& app);
void local_inventory_poll(App& app);
// The SSH page's local-destination inventory on "morva-local-disk-inventory".
void ssh_local_inventory_start(App& app);
void ssh_local_inventory_poll(App& app);
void ssh_cancel_pending_operations(App& app);

void local_job_poll(App& app);

// What the toolkit is told after the non-drawing part of a frame.
enum class CloseAction { None, CancelClose, CloseWindow };

struct FrameInput {
  bool close_requested = false;  // the window's close button, or a signal
};

struct FrameDecision {
  CloseAction close = CloseAction::None;
  std::optional<std::chrono::milliseconds> repaint_after;
};

// Steps 1 to 12 of a frame: acknowledge an elevated start, poll every worker,
// debounce device changes, handle a close request and choose the repaint delay.
FrameDecision app_frame_poll(App& app, const FrameInput& input);

// Handles a close request: sets the closing flag, cancels every worker and
// decides whether the window may close now.
CloseAction app_close_decision(App& app, bool close_requested);

std::optional<std::chrono::milliseconds> app_repaint_delay(const App& app);

// Process-wide one-shot holders of an elevated start.
struct StartupHandoffSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<ElevationRequest> request;
};
StartupHandoffSlot& startup_handoff_slot();
bool startup_handoff_slot_created();
// Set once with the hand-off path; later values are dropped.
void handoff_path_cell_set(const std::filesystem::path& path);
std::optional<std::filesystem::path> handoff_path_cell_get();

// Set by the elevation request once the elevated window signalled; taken by the
// per-frame update to close this window.
std::atomic<bool>& handoff_close_flag();
// Set by the device-event watcher on every disk or volume change.
std::atomic<bool>& device_changed_flag();
// Wakes the window's event loop from another thread (set by the loop).
void window_wake();
void window_wake_set_handler(void (*handler)());

// Test hooks for the process-wide one-shot state.
void process_state_reset_for_test();

}  // namespace morva::app
