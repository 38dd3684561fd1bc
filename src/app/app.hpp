// The window shell: the state it owns beside its pages, and every decision of
// a frame that does not draw.
//
// `App` owns the context every page receives (`WindowContext`: services,
// language, wizard step, operation, event log), the pages themselves (the
// local pages, the SSH page, the browse page and the workspace page), the
// event-log panel and the device watcher. The shell
// calls each page's face (poll, busy, cancel on close, draw); it never reaches
// into a page's fields. Everything with an effect outside the window goes
// through `AppServices`, so tests replace it. Drawing lives in the *_ui files;
// this file has no toolkit calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "browse_page/browse_page.hpp"
#include "disk_edit/disk_edit_dialogs.hpp"
#include "local_pages/local_pages.hpp"
#include "ssh_page/ssh_page.hpp"
#include "window/window_context.hpp"
#include "workspace_page/workspace_page.hpp"

namespace morva::app {

// The services of the running program: the platform's clock, threads, dialogs
// and environment.
page_parts::AppServices default_app_services();

// The two disk change dialogs the browse page opens (through its hooks) and
// the shell draws over it; what they confirm goes back to the browse page,
// whose worker runs the change with the workspace's runners.
struct DiskChangeDialogs {
  std::optional<page_parts::DiskExt4EditDialog> edit;
  std::optional<page_parts::DiskFileDeleteDialog> del;
};

struct App {
  page_parts::WindowContext window;

  local_pages::LocalPages local{window};
  ssh_page::SshPage ssh{window};
  browse_page::BrowsePage browse{window};
  workspace_page::WorkspacePage workspace{window};
  DiskChangeDialogs disk_dialogs;

  std::unique_ptr<page_parts::DeviceWatcher> device_watcher;
  bool refresh_pending = false;
  std::optional<std::chrono::steady_clock::time_point> refresh_deadline;

  bool event_log_visible = false;
  bool event_log_follow = true;
  float event_log_width = 340.0f;
};

// Which page draws the Setup and Progress steps of an operation.
enum class PageId : std::uint8_t { Local, Ssh, Browse, Workspace };
PageId app_page_of(ui::OperationKind operation);

// Calls `visit` with each page in turn.
template <typename Visit>
void app_for_each_page(App& app, Visit&& visit) {
  visit(app.local);
  visit(app.ssh);
  visit(app.browse);
  visit(app.workspace);
}
template <typename Visit>
void app_for_each_page(const App& app, Visit&& visit) {
  visit(app.local);
  visit(app.ssh);
  visit(app.browse);
  visit(app.workspace);
}

// Creates the App: the start values, the device-event watcher, the default
// image path, the event log, and a restored elevated setup when the entry left
// one in the start-up slot.
std::unique_ptr<App> app_create_state(page_parts::AppServices services);

// Restores a validated elevated request: the shell's step, operation, language
// and connection form, and the local pages' side (paths, setup, inventory and
// the restore notice).
void app_restore_handoff(App& app, const page_parts::ElevationRequest& request);

bool app_is_busy(const App& app);

// Hands the browse page the disk-change runners and the openers of the two
// disk change dialogs.
void app_disk_changes_connect(App& app);
// The disk change dialogs over the browse page; a confirmed one starts the
// browse page's worker.
void app_disk_dialogs_ui(App& app);

// What the browse page asked of the shell in a frame: a disk refresh, or the
// hand-over of an image to the workspace page on operation 5's Setup step.
void app_browse_requests_apply(App& app, const browse_page::BrowseShellRequests& requests);

// Wizard moves.
void wizard_select_operation(App& app, ui::OperationKind kind);
void wizard_enter_setup(App& app);
// A click on an earlier step of the indicator.
void wizard_step_clicked(App& app, ui::WizardStep step);
// The navigation row under the Progress step.
void progress_back_to_setup(App& app);
void progress_new_transfer(App& app);

// What the toolkit is told after the non-drawing part of a frame.
enum class CloseAction { None, CancelClose, CloseWindow };

struct FrameInput {
  bool close_requested = false;  // the window's close button, or a signal
};

struct FrameDecision {
  CloseAction close = CloseAction::None;
  std::optional<std::chrono::milliseconds> repaint_after;
};

// The part of a frame that does not draw: acknowledge an elevated start, poll
// every page, debounce device changes, handle a close request and choose the
// repaint delay.
FrameDecision app_frame_poll(App& app, const FrameInput& input);

// Handles a close request: sets the closing flag, tells every page to cancel
// and decides whether the window may close now.
CloseAction app_close_decision(App& app, bool close_requested);

std::optional<std::chrono::milliseconds> app_repaint_delay(const App& app);

// Process-wide one-shot holders of an elevated start.
struct StartupHandoffSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<page_parts::ElevationRequest> request;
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
