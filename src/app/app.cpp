/*
 * Joins the program's pages into one window: it builds the App, runs one poll per frame and tells
 * the shell whether to close and when to draw again. Each frame acknowledges an elevated start,
 * notes device changes and polls the pages, and only then decides on refresh, closing and repaint,
 * so those decisions see the busy state the polls left. Wizard functions move the step and
 * operation between frames. Flags, the hand-off path and the start-up slot are process-wide and
 * guarded by atomics or a mutex; the App itself has no lock here.
 */
#include "app/app.hpp"

#include <utility>

#include "core/cancellation.hpp"
#include "disk/device_events.hpp"
#include "disk/windows_storage.hpp"
#include "disk_edit/disk_change_runners.hpp"
#include "disk_list/disk_texts.hpp"
#include "elevation/elevation_request.hpp"
#include "elevation/elevation_startup.hpp"
#include "platform/elevation_ready_event.hpp"

namespace morva::app {
namespace {

// Quiet time required after the last device change. With changes at 0 ms and 200 ms the deadline
// moves from 300 to 500, so the pair costs one refresh.
constexpr auto kDeviceDebounce = std::chrono::milliseconds(300);

std::atomic<bool> g_ready_acknowledged{false};
// Null until a handler is set; a wake before that does nothing.
std::atomic<void (*)()> g_wake_handler{nullptr};

struct HandoffPathCell {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};
HandoffPathCell& handoff_path_cell() {
  static HandoffPathCell cell;
  return cell;
}

// Lets a reader learn that the slot was never asked for without creating it by looking.
std::atomic<bool> g_slot_created{false};

// The disk inventory and its per-disk verification report.
page_parts::InventoryResult platform_inventory() {
  // Filled by the report callback below and read right after the call, so only a report delivered
  // before the worker returns counts; if it is still empty, that becomes an error.
  std::optional<page_parts::InventoryResult> out;
  page_parts::disk_inventory_report_worker(
      [] { return disk::windows_disk_inventory(); },
      [&](page_parts::DiskInventoryReport report) {
        if (report.disks)
          out = page_parts::InventoryReport{std::move(*report.disks), std::move(report.disk_reports)};
        else
          out = std::unexpected(std::move(report.disks).error());
      });
  if (!out) return fail(ErrorKind::Other, "disk inventory sent no report");
  return std::move(*out);
}

// The disk layer's device-event watcher; dropping it stops the thread.
class SystemDeviceWatcher final : public page_parts::DeviceWatcher {
 public:
  explicit SystemDeviceWatcher(disk::DeviceEventWatcher watcher) : watcher_(std::move(watcher)) {}
  ~SystemDeviceWatcher() override { disk::device_event_watcher_stop(std::move(watcher_)); }

 private:
  disk::DeviceEventWatcher watcher_;
};

// Null when the watcher cannot start. The App then runs without one: device changes schedule no
// refresh and the 400 ms repaint is not requested.
std::unique_ptr<page_parts::DeviceWatcher> system_device_watcher_start() {
  auto started = disk::device_event_watcher_start();
  if (!started) return nullptr;
  return std::make_unique<SystemDeviceWatcher>(std::move(*started));
}

}  // namespace

page_parts::AppServices default_app_services() {
  page_parts::AppServices s;
  s.inventory = platform_inventory;
  s.device_watcher_start = system_device_watcher_start;
  s.elevation_start = [](const page_parts::ElevationRequest& request) {
    return elevation::elevation_request_start(request);
  };
  s.signal_ready_event = [](const std::filesystem::path& path) {
    platform::ready_event_signal(elevation::handoff_ready_event_name(path));
  };
  return s;
}

// Each access marks the slot as created, reads included, so callers that must not mark it check
// startup_handoff_slot_created first.
StartupHandoffSlot& startup_handoff_slot() {
  static StartupHandoffSlot slot;
  g_slot_created.store(true);
  return slot;
}

bool startup_handoff_slot_created() { return g_slot_created.load(); }

// The first path wins: setting A and then B leaves A, until the test reset empties the cell.
void handoff_path_cell_set(const std::filesystem::path& path) {
  auto& cell = handoff_path_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.path) cell.path = path;
}

std::optional<std::filesystem::path> handoff_path_cell_get() {
  auto& cell = handoff_path_cell();
  std::lock_guard lock(cell.mutex);
  return cell.path;
}

std::atomic<bool>& handoff_close_flag() { return elevation::handoff_close_flag(); }

// Consumed by the frame poll while a device watcher is running; several sets between two frames
// count as one change.
std::atomic<bool>& device_changed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The handler is loaded once, so the pointer tested is the pointer called even if another thread
// replaces it in between.
void window_wake() {
  if (auto handler = g_wake_handler.load()) handler();
}

void window_wake_set_handler(void (*handler)()) { g_wake_handler.store(handler); }

void process_state_reset_for_test() {
  g_ready_acknowledged.store(false);
  handoff_close_flag().store(false);
  device_changed_flag().store(false);
  {
    auto& cell = handoff_path_cell();
    std::lock_guard lock(cell.mutex);
    cell.path.reset();
  }
  auto& slot = startup_handoff_slot();
  std::lock_guard lock(slot.mutex);
  slot.poisoned = false;
  slot.request.reset();
  // Must come after the slot was reached above, because that access itself sets the flag to true.
  g_slot_created.store(false);
}

PageId app_page_of(ui::OperationKind operation) {
  switch (operation) {
    case ui::OperationKind::LocalDiskToLocalDisk:
    case ui::OperationKind::LocalDiskToLocalImage:
    case ui::OperationKind::LocalImageToLocalDisk: return PageId::Local;
    case ui::OperationKind::BrowseImage:
    case ui::OperationKind::BrowseDisk: return PageId::Browse;
    case ui::OperationKind::RepairOrEditImage: return PageId::Workspace;
    case ui::OperationKind::RemoteDiskToLocalDisk:
    case ui::OperationKind::RemoteDiskToLocalImage: return PageId::Ssh;
  }
  // Reached only by a value outside the enumerators, which is possible because the hand-off
  // restore casts a number to the kind.
  return PageId::Local;
}

namespace {

// The face of every page, as the shell calls it.
void page_poll(local_pages::LocalPages& page) { local_pages::local_pages_poll(page); }
bool page_busy(const local_pages::LocalPages& page) { return local_pages::local_pages_busy(page); }
void page_cancel_on_close(local_pages::LocalPages& page) { local_pages::local_pages_cancel_on_close(page); }
void page_poll(ssh_page::SshPage& page) { ssh_page::ssh_worker_events_poll(page); }
bool page_busy(const ssh_page::SshPage& page) { return ssh_page::ssh_page_busy(page); }
void page_cancel_on_close(ssh_page::SshPage& page) { ssh_page::ssh_cancel_pending_operations(page); }
void page_poll(browse_page::BrowsePage& page) { browse_page::browse_page_poll(page); }
bool page_busy(const browse_page::BrowsePage& page) { return browse_page::browse_page_busy(page); }
void page_cancel_on_close(browse_page::BrowsePage& page) { browse_page::browse_page_cancel_on_close(page); }
void page_poll(workspace_page::WorkspacePage& page) { workspace_page::workspace_page_poll(page); }
bool page_busy(const workspace_page::WorkspacePage& page) { return workspace_page::workspace_page_busy(page); }
void page_cancel_on_close(workspace_page::WorkspacePage& page) { workspace_page::workspace_page_cancel_on_close(page); }

// Hands the request out at most once: the exchange leaves the slot empty, so a second App starts
// without it. A slot that was never created or is poisoned gives nothing.
std::optional<page_parts::ElevationRequest> startup_handoff_take() {
  if (!startup_handoff_slot_created()) return std::nullopt;
  auto& slot = startup_handoff_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned) return std::nullopt;
  return std::exchange(slot.request, std::nullopt);
}

}  // namespace

// The order matters: the services are in place before the language, watcher and event log read
// them, and the hand-off comes last so that its language and operation replace the defaults set
// here.
std::unique_ptr<App> app_create_state(page_parts::AppServices services) {
  auto app = std::make_unique<App>();
  if (!services.inventory) services.inventory = platform_inventory;
  app->window.services = std::move(services);
  page_parts::AppServices& s = app->window.services;
  app->window.language = ui::system_default_language(s.environment);
  if (s.device_watcher_start) app->device_watcher = s.device_watcher_start();
  local_pages::local_pages_init(app->local);
  app_disk_changes_connect(*app);
  app->window.event_log = page_parts::event_log_create(s.filetime);
  if (auto request = startup_handoff_take()) app_restore_handoff(*app, *request);
  return app;
}

void app_restore_handoff(App& app, const page_parts::ElevationRequest& request) {
  page_parts::WindowContext& w = app.window;
  // The plan is made with the system language; the language carried by the request, if there is
  // one, takes over only afterwards.
  const elevation::HandoffRestorePlan plan = elevation::handoff_restore_plan(request, w.language);
  w.operation = static_cast<ui::OperationKind>(plan.operation);
  w.step = ui::WizardStep::Setup;
  if (plan.setup && plan.setup->language) w.language = *plan.setup->language;
  local_pages::local_pages_restore_handoff(app.local, plan);
  ssh_page::ssh_page_restore_handoff(app.ssh, plan);
}

bool app_is_busy(const App& app) {
  bool busy = false;
  // The generic lambda picks the page_busy overload by page type, so a new page needs its own
  // poll, busy and cancel overloads to compile. Once one page is busy the others are not asked.
  app_for_each_page(app, [&](const auto& page) { busy = busy || page_busy(page); });
  return busy;
}

void app_disk_changes_connect(App& app) {
  app.browse.worker_services.disk_ext4_edit_run = page_parts::disk_ext4_edit_runner();
  app.browse.worker_services.disk_file_delete_run = page_parts::disk_file_delete_runner();
  // The callbacks below keep this pointer into the App, so the App must stay at its address while
  // they can run; app_create_state allocates it on the heap before connecting them.
  DiskChangeDialogs* dialogs = &app.disk_dialogs;
  app.browse.disk_dialogs.ext4_edit_open = [dialogs](const browse_page::DiskExt4EditDialogOpen& o) {
    page_parts::disk_ext4_edit_dialog_open(dialogs->edit, o.disk, o.partition_number, o.partition_bytes, o.first_path,
                                           o.recovery);
    return Status{};
  };
  app.browse.disk_dialogs.delete_open = [dialogs](const browse_page::DeleteConfirmationOpen& o) {
    dialogs->del = page_parts::DiskFileDeleteDialog{o.disk, o.partition_number, o.path};
    return Status{};
  };
}

// The browse page hears of every choice, not just its own operations, and while the window still
// holds the previous kind.
void wizard_select_operation(App& app, ui::OperationKind kind) {
  browse_page::browse_operation_selected(app.browse, kind);
  app.window.operation = kind;
}

// The two requests are independent, and one call can carry both.
void app_browse_requests_apply(App& app, const browse_page::BrowseShellRequests& requests) {
  if (requests.refresh_disks) local_pages::local_inventory_start(app.local);
  if (requests.repair_copy_image) {
    app.window.workspace_source_request = *requests.repair_copy_image;
    app.window.operation = ui::OperationKind::RepairOrEditImage;
    app.window.step = ui::WizardStep::Setup;
  }
}

namespace {
// Entering the setup of a remote operation picks the destination kind and
// shows the new-transfer setup.
void ssh_setup_entered(App& app) {
  if (app_page_of(app.window.operation) != PageId::Ssh) return;
  app.ssh.image_mode = app.window.operation == ui::OperationKind::RemoteDiskToLocalImage;
  app.ssh.show_pending = false;
}
}  // namespace

void wizard_enter_setup(App& app) {
  app.window.step = ui::WizardStep::Setup;
  ssh_setup_entered(app);
  local_pages::local_pages_setup_entered(app.local);
}

void wizard_step_clicked(App& app, ui::WizardStep step) {
  // The SSH page lets go of its transfer view, which would hold the wizard on
  // Progress.
  ssh_page::ssh_page_back_to_setup(app.ssh);
  app.window.step = step;
  if (step == ui::WizardStep::Setup) {
    local_pages::local_pages_setup_entered(app.local);
    ssh_setup_entered(app);
  }
}

void progress_back_to_setup(App& app) {
  ssh_page::ssh_page_back_to_setup(app.ssh);
  app.window.step = ui::WizardStep::Setup;
}

void progress_new_transfer(App& app) {
  local_pages::local_pages_new_transfer(app.local);
  ssh_page::ssh_page_new_transfer(app.ssh);
  app.window.step = ui::WizardStep::Operation;
}

// Closing can span frames. A request cancels pending work first; if a page is still busy the close
// is held back, and a later frame without a request returns CloseWindow once all is idle, because
// the closing mark stays set. When idle at once, a request from the window itself needs no action,
// while one from the hand-off flag has to ask for the close.
CloseAction app_close_decision(App& app, bool close_requested) {
  bool requested = close_requested;
  bool told_by_flag = false;
  if (handoff_close_flag().exchange(false)) {
    requested = true;
    told_by_flag = true;
  }
  if (requested) {
    app.window.closing = true;
    app_for_each_page(app, [](auto& page) { page_cancel_on_close(page); });
  }
  const bool busy = app_is_busy(app);
  if (requested) {
    if (busy) return CloseAction::CancelClose;
    return told_by_flag ? CloseAction::CloseWindow : CloseAction::None;
  }
  if (app.window.closing && !busy) return CloseAction::CloseWindow;
  return CloseAction::None;
}

// The shortest wish wins: busy on Setup with a watcher asks for 100, 250 and 400 ms and gets 100.
// Empty means that nothing needs a timed frame.
std::optional<std::chrono::milliseconds> app_repaint_delay(const App& app) {
  std::optional<std::chrono::milliseconds> delay;
  auto ask = [&](std::chrono::milliseconds d) {
    if (!delay || d < *delay) delay = d;
  };
  if (app_is_busy(app)) ask(std::chrono::milliseconds(100));
  if (app.window.step == ui::WizardStep::Setup) ask(std::chrono::milliseconds(250));
  if (app.device_watcher) ask(std::chrono::milliseconds(400));
  if (auto d = ssh_page::ssh_page_repaint_after(app.ssh)) ask(*d);
  return delay;
}

namespace {

// An elevated start signals its ready event once per process.
void elevated_start_acknowledge(App& app) {
  // The path is tested first, so frames before a path is set do not use up the single
  // acknowledgement.
  if (auto path = handoff_path_cell_get(); path && !g_ready_acknowledged.exchange(true))
    app.window.services.signal_ready_event(*path);
}

// Every device change moves the deadline of one refresh. The watcher's own
// flag and the shell's are both taken, every frame.
void device_changes_note(App& app, std::chrono::steady_clock::time_point now) {
  // Taken into a local first, since the condition below could skip the call and leave the mark for
  // a later frame.
  const bool watcher_saw = disk::devices_changed_take();
  if (app.device_watcher && (device_changed_flag().exchange(false) || watcher_saw)) {
    app.refresh_pending = true;
    app.refresh_deadline = now + kDeviceDebounce;
  }
}

// The debounced refresh runs once its deadline passed and nothing is busy.
void device_refresh_when_settled(App& app, std::chrono::steady_clock::time_point now) {
  if (!app.refresh_deadline || now < *app.refresh_deadline) return;
  // The deadline is kept while work runs, so the overdue refresh starts in the first idle frame
  // instead of being lost.
  if (app_is_busy(app) || !local_pages::local_pages_refresh_idle(app.local)) return;
  app.refresh_pending = false;
  app.refresh_deadline.reset();
  local_pages::local_pages_refresh(app.local);
}

}  // namespace

FrameDecision app_frame_poll(App& app, const FrameInput& input) {
  elevated_start_acknowledge(app);
  const auto now = app.window.services.now();
  device_changes_note(app, now);
  app_for_each_page(app, [](auto& page) { page_poll(page); });
  // A shown SSH transfer keeps the wizard on its operation's Progress step.
  if (ssh_page::ssh_page_holds_progress(app.ssh)) {
    // Runs after the polls, so a transfer state they changed moves the wizard within the same
    // frame, before the repaint delay looks at the step.
    app.window.operation = ssh_page::ssh_page_operation(app.ssh);
    app.window.step = ui::WizardStep::Progress;
  }
  // The workspace's "Browse / extract files": the browse page opens the copy.
  if (auto image = std::exchange(app.window.browse_image_request, std::nullopt))
    browse_page::browse_open_image(app.browse, *image);
  device_refresh_when_settled(app, now);
  FrameDecision decision;
  // Decided after the refresh, so a refresh that makes a page busy already counts when closing is
  // weighed.
  decision.close = app_close_decision(app, input.close_requested);
  decision.repaint_after = app_repaint_delay(app);
  return decision;
}

}  // namespace morva::app
