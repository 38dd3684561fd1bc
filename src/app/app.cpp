#include "app/app.hpp"

#include <algorithm>
#include <utility>

#include "app/destination_prep.hpp"
#include "app/disk_texts.hpp"
#include "app/local_job_start.hpp"
#include "app/local_setup_start.hpp"
#include "app/replacement_request.hpp"
#include "app/elevation_request.hpp"
#include "app/elevation_startup.hpp"
#include "platform/elevation_ready_event.hpp"
#include "core/cancellation.hpp"
#include "disk/device_events.hpp"
#include "disk/windows_storage.hpp"

namespace morva::app {
namespace {

constexpr auto kDeviceDebounce = std::chrono::milliseconds(300);
constexpr const char* kInventoryCategory = "Local inventory";
constexpr const char* kJobCategory = "Local operation";

std::atomic<bool> g_ready_acknowledged{false};
std::atomic<void (*)()> g_wake_handler{nullptr};

struct HandoffPathCell {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};
HandoffPathCell& handoff_path_cell() {
  static HandoffPathCell cell;
  return cell;
}

std::atomic<bool> g_slot_created{false};

// The disk inventory and its per-disk verification report.
InventoryResult platform_inventory() {
  std::optional<InventoryResult> out;
  disk_inventory_report_worker([] { return windows_disk_inventory(); },
                               [&](DiskInventoryReport report) {
                                 if (report.disks)
                                   out = InventoryReport{std::move(*report.disks), std::move(report.report_lines)};
                                 else
                                   out = std::unexpected(std::move(report.disks).error());
                               });
  if (!out) return fail(ErrorKind::Other, "disk inventory sent no report");
  return std::move(*out);
}

// The disk layer's device-event watcher; dropping it stops the thread.
class SystemDeviceWatcher final : public DeviceWatcher {
 public:
  explicit SystemDeviceWatcher(DeviceEventWatcher watcher) : watcher_(std::move(watcher)) {}
  ~SystemDeviceWatcher() override { device_event_watcher_stop(std::move(watcher_)); }

 private:
  DeviceEventWatcher watcher_;
};

std::unique_ptr<DeviceWatcher> system_device_watcher_start() {
  auto started = device_event_watcher_start();
  if (!started) return nullptr;
  return std::make_unique<SystemDeviceWatcher>(std::move(*started));
}

}  // namespace

AppServices default_app_services() {
  AppServices s;
  s.inventory = platform_inventory;
  s.device_watcher_start = system_device_watcher_start;
  s.elevation_start = [](const ElevationRequest& request) { return elevation::elevation_request_start(request); };
  s.signal_ready_event = [](const std::filesystem::path& path) {
    platform::ready_event_signal(elevation::handoff_ready_event_name(path));
  };
  return s;
}

App::~App() {
  local_inventory_worker.join();
  ssh.local_inventory.join();
  local_job.worker.join();
}

StartupHandoffSlot& startup_handoff_slot() {
  static StartupHandoffSlot slot;
  g_slot_created.store(true);
  return slot;
}

bool startup_handoff_slot_created() { return g_slot_created.load(); }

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

std::atomic<bool>& device_changed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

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
  g_slot_created.store(false);
}

std::unique_ptr<App> app_create_state(AppServices services) {
  auto app = std::make_unique<App>();
  if (!services.inventory) services.inventory = platform_inventory;
  app->services = std::move(services);
  AppServices& s = app->services;
  app->language = system_default_language(s.environment);
  if (s.device_watcher_start) app->device_watcher = s.device_watcher_start();
  app->setup.image_path = default_image_path(s.wall_now);
  app->event_log = event_log_create(s.filetime);

  if (startup_handoff_slot_created()) {
    std::optional<ElevationRequest> request;
    {
      auto& slot = startup_handoff_slot();
      std::lock_guard lock(slot.mutex);
      if (!slot.poisoned) request = std::exchange(slot.request, std::nullopt);
    }
    if (request) app_restore_handoff(*app, *request);
  }
  return app;
}

void app_restore_handoff(App& app, const ElevationRequest& request) {
  const elevation::HandoffRestorePlan plan = elevation::handoff_restore_plan(request, app.language);
  app.operation = static_cast<OperationKind>(plan.operation);
  app.step = WizardStep::Setup;
  const bool remote = plan.inventory == elevation::RestoreInventory::SshLocal;
  if (!remote) {
    app.setup.image_path = plan.image_path;
    if (plan.source_path) app.setup.source_file_path = plan.source_path;
    app.pending_reselection_request = plan.reselection;
  }
  if (plan.setup) {
    const ElevationSetup& e = *plan.setup;
    if (e.language) app.language = *e.language;
    if (e.show_all_source_disks) app.setup.show_all_source_disks = *e.show_all_source_disks;
    if (e.show_all_destination_disks) app.setup.show_all_destination_disks = *e.show_all_destination_disks;
    const auto mode = [](elevation::HandoffCopyMode m) {
      return m == elevation::HandoffCopyMode::Full ? CopyMode::Full : CopyMode::Fast;
    };
    if (e.read_mode) app.setup.read_mode = mode(*e.read_mode);
    if (e.write_mode) app.setup.write_mode = mode(*e.write_mode);
    // The page keeps whole MiB; the request carries bytes (validated to 1 B..64 MiB).
    if (e.block_size_bytes) app.setup.block_size_mib = std::max<std::uint32_t>(1, *e.block_size_bytes >> 20);
    if (e.image_format) app.setup.image_format = static_cast<ImageFormat>(*e.image_format);
    if (e.repair_gpt) app.setup.repair_gpt = *e.repair_gpt;
    if (e.verify_destination) app.setup.verify_destination = *e.verify_destination;
    if (e.validate_image) app.setup.validate_image = *e.validate_image;
    if (e.verify_image_hash) app.setup.verify_image_hash = *e.verify_image_hash;
    const auto usb = [](elevation::HandoffUsbPreference p) {
      return p == elevation::HandoffUsbPreference::ForceBulk ? UsbTransportPreference::ForceBulk
                                                             : UsbTransportPreference::Auto;
    };
    if (e.source_usb_transport_preference) app.setup.source_usb = usb(*e.source_usb_transport_preference);
    if (e.destination_usb_transport_preference)
      app.setup.destination_usb = usb(*e.destination_usb_transport_preference);
  }
  if (plan.ssh_host) app.ssh.host = *plan.ssh_host;
  if (plan.ssh_port) app.ssh.port = *plan.ssh_port;
  if (plan.ssh_username) app.ssh.user = *plan.ssh_username;
  if (remote) {
    app.ssh.destination_kind = SshDestinationKind::Disk;
    ssh_local_inventory_start(app);
  } else {
    local_inventory_start(app);
  }
  app.local_status_message = plan.notice;
}

bool app_is_busy(const App& app) {
  return local_job_is_active(app.local_job) || app.browser_worker.running || app.ssh.local_inventory.running() ||
         app.workspace.worker_running || app.workspace.task_pending || app.workspace.confirmation_open ||
         app.destination_preparation_busy || app.restore_without_checksum_open || app.pending_confirmed_request;
}

namespace {

void reset_browse_state(BrowseState& b) {
  b.image_path.reset();
  b.disk.reset();
  b.source_open = false;
  b.table_kind = PartitionTableKind::None;
  b.partitions.clear();
  b.listing.clear();
  b.selected_entry.reset();
  b.first_message.reset();
  b.remembered_as_is = false;
  b.pending_partition_open.reset();
  b.folder_loading.reset();
  b.current_folder = BrowseState{}.current_folder;
  b.address_editing = false;
}

void clear_ssh_shown_result(SshPageState& ssh) {
  ssh.shown_transfer_result.reset();
  ssh.transfer_result_shown = false;
  ssh.transient_flag = false;
}

void start_first_inventory_if_needed(App& app) {
  if (operation_uses_local_inventory(app.operation) && !app.first_inventory_started) local_inventory_start(app);
}

}  // namespace

void wizard_select_operation(App& app, OperationKind kind) {
  if ((kind == OperationKind::BrowseImage && app.browse.disk) ||
      (kind == OperationKind::BrowseDisk && app.browse.image_path))
    reset_browse_state(app.browse);
  app.operation = kind;
  if (kind == OperationKind::RemoteDiskToLocalDisk || kind == OperationKind::RemoteDiskToLocalImage) {
    app.ssh.destination_kind =
        kind == OperationKind::RemoteDiskToLocalDisk ? SshDestinationKind::Disk : SshDestinationKind::Image;
    app.ssh.transient_flag = false;
  }
}

void wizard_enter_setup(App& app) {
  wizard_select_operation(app, app.operation);
  app.step = WizardStep::Setup;
  start_first_inventory_if_needed(app);
}

void wizard_step_clicked(App& app, WizardStep step) {
  clear_ssh_shown_result(app.ssh);
  app.step = step;
  if (step == WizardStep::Setup) start_first_inventory_if_needed(app);
}

void progress_back_to_setup(App& app) {
  clear_ssh_shown_result(app.ssh);
  app.step = WizardStep::Setup;
}

void progress_new_transfer(App& app) {
  clear_ssh_shown_result(app.ssh);
  app.ssh.transfer_running_shown = false;
  app.local_status_message.reset();
  app.step = WizardStep::Operation;
}

void local_inventory_start(App& app) {
  if (app.local_inventory_worker.running()) return;
  app.first_inventory_started = true;
  event_log_push(app.event_log, EventLevel::Info, kInventoryCategory, "Disk inventory started.");
  local_inventory_hints_capture(app);
  auto inventory = app.services.inventory;
  auto started = app.local_inventory_worker.start(
      app.services.spawn, "morva-disk-inventory",
      [inventory]() -> std::optional<InventoryResult> { return inventory(); });
  if (!started) {
    app.local_inventory_error = started.error().to_string();
    event_log_push(app.event_log, EventLevel::Error, kInventoryCategory, "Could not start disk inventory worker.");
    return;
  }
  app.local_inventory_error.reset();
  app.inventory_access_denied = false;
}

void local_inventory_poll(App& app) {
  std::optional<InventoryResult> result;
  switch (app.local_inventory_worker.poll(result)) {
    case WorkerEnd::Pending: return;
    case WorkerEnd::NoValue:
      app.local_inventory_error = "Disk inventory worker exited without a result";
      app.inventory_access_denied = false;
      event_log_push(app.event_log, EventLevel::Error, kInventoryCategory,
                     "Disk inventory worker exited without a result.");
      return;
    case WorkerEnd::Panicked:
      app.local_inventory_error = "Disk inventory worker panicked";
      event_log_push(app.event_log, EventLevel::Error, kInventoryCategory, "Disk inventory worker stopped unexpectedly.");
      return;
    case WorkerEnd::Value: break;
  }
  if (!*result) {
    app.inventory_access_denied = result->error().kind() == ErrorKind::PermissionDenied;
    app.local_inventory_error = result->error().to_string();
    event_log_push(app.event_log, EventLevel::Error, kInventoryCategory, "Disk inventory failed.");
    return;
  }
  InventoryReport& report = **result;
  for (const std::string& line : report.report_lines)
    event_log_push(app.event_log, EventLevel::Info, kInventoryCategory, line);
  app.local_disks = std::move(report.disks);
  event_log_push(app.event_log, EventLevel::Info, kInventoryCategory,
                 "Disk inventory completed: " + std::to_string(app.local_disks.size()) + " whole disks found.");
  app.selected_source_disk.reset();
  app.selected_destination_disk.reset();
  local_inventory_hints_apply(app);
  app.local_inventory_error.reset();
  app.inventory_access_denied = false;
  app.pending_reselection_request.reset();
}

void ssh_local_inventory_start(App& app) {
  if (app.ssh.hold_back_inventory || app.ssh.local_inventory.running()) return;
  auto inventory = app.services.inventory;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  (void)app.ssh.local_inventory.start(
      app.services.spawn, "morva-local-disk-inventory",
      [inventory]() -> std::optional<InventoryResult> { return inventory(); }, cancel);
}

void ssh_local_inventory_poll(App& app) {
  std::optional<InventoryResult> result;
  switch (app.ssh.local_inventory.poll(result)) {
    case WorkerEnd::Pending: return;
    case WorkerEnd::NoValue:
    case WorkerEnd::Panicked: app.ssh.local_inventory_error = "Local disk inventory worker stopped unexpectedly"; return;
    case WorkerEnd::Value: break;
  }
  if (*result) {
    app.ssh.local_disks = std::move((*result)->disks);
    app.ssh.local_inventory_error.reset();
  } else {
    app.ssh.local_inventory_error = result->error().to_string();
  }
}

void ssh_cancel_pending_operations(App& app) { app.ssh.local_inventory.request_cancel(); }

namespace {

void local_job_finish(App& app, Result<LocalJobOutcome> completion) {
  LocalJobController& job = app.local_job;
  if (completion) {
    job.failure_kind = 255;
    job.last_outcome = *completion;
    job.state = LocalJobState::Completed;
    return;
  }
  const Error& error = completion.error();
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
  }
}

}  // namespace

void local_job_poll(App& app) {
  LocalJobController& job = app.local_job;
  if (job.state != LocalJobState::Running) return;
  const LocalJobState before = job.state;
  if (!job.worker.running()) {
    const std::string text = "running job has no completion receiver";
    app.local_status_message = "Job controller error: " + text;
    event_log_push(app.event_log, EventLevel::Error, kJobCategory, "Job controller reported an error: " + text);
    return;
  }
  std::optional<Result<LocalJobOutcome>> completion;
  switch (job.worker.poll(completion)) {
    case WorkerEnd::Pending: return;
    case WorkerEnd::Value: local_job_finish(app, std::move(*completion)); break;
    case WorkerEnd::Panicked:
      job.state = LocalJobState::Failed;
      job.failure_kind = static_cast<std::uint8_t>(ErrorKind::Other);
      job.failure_text = "background worker panicked";
      break;
    case WorkerEnd::NoValue:
      job.state = LocalJobState::Failed;
      job.failure_kind = static_cast<std::uint8_t>(ErrorKind::Other);
      job.failure_text = "background worker exited without a completion result";
      break;
  }
  if (job.state == before) return;
  switch (job.state) {
    case LocalJobState::Completed:
      event_log_push(app.event_log, EventLevel::Info, kJobCategory,
                     job.last_outcome && job.last_outcome->disk_outcome ? "Disk data operation completed."
                                                                         : "Operation completed.");
      app.local_status_message.reset();
      break;
    case LocalJobState::Cancelled:
      event_log_push(app.event_log, EventLevel::Warning, kJobCategory, "Operation cancelled.");
      break;
    case LocalJobState::Failed:
      event_log_push(app.event_log, EventLevel::Error, kJobCategory,
                     job.failure_text ? "Operation failed. " + *job.failure_text : std::string("Operation failed."));
      break;
    default: break;
  }
  local_job_after_poll(app);
}

CloseAction app_close_decision(App& app, bool close_requested) {
  bool requested = close_requested;
  bool told_by_flag = false;
  if (handoff_close_flag().exchange(false)) {
    requested = true;
    told_by_flag = true;
  }
  if (requested) {
    app.closing = true;
    ssh_cancel_pending_operations(app);
    app.workspace.task_pending = false;
    app.workspace.confirmation_open = false;
    app.workspace.cancel->store(true);
    app.destination_preparation_busy = false;
    pending_request_drop_on_close(app);
    app.restore_without_checksum_open = false;
    local_job_cancel(app.local_job);
    if (app.browser_worker.running) app.browser_worker.cancel->store(true);
  }
  const bool busy = app_is_busy(app);
  if (requested) {
    if (busy) return CloseAction::CancelClose;
    return told_by_flag ? CloseAction::CloseWindow : CloseAction::None;
  }
  if (app.closing && !busy) return CloseAction::CloseWindow;
  return CloseAction::None;
}

std::optional<std::chrono::milliseconds> app_repaint_delay(const App& app) {
  std::optional<std::chrono::milliseconds> delay;
  auto ask = [&](std::chrono::milliseconds d) {
    if (!delay || d < *delay) delay = d;
  };
  if (app_is_busy(app)) ask(std::chrono::milliseconds(100));
  if (app.step == WizardStep::Setup) ask(std::chrono::milliseconds(250));
  if (app.device_watcher) ask(std::chrono::milliseconds(400));
  return delay;
}

FrameDecision app_frame_poll(App& app, const FrameInput& input) {
  // 1. Elevated start: signal the ready event once per process.
  if (auto path = handoff_path_cell_get(); path && !g_ready_acknowledged.exchange(true))
    app.services.signal_ready_event(*path);
  // 2. SSH page workers.
  ssh_local_inventory_poll(app);
  // 4. Device changes become a debounced refresh.
  const auto now = app.services.now();
  // The watcher's own flag and the shell's are both taken, every frame.
  const bool watcher_saw = devices_changed_take();
  if (app.device_watcher && (device_changed_flag().exchange(false) || watcher_saw)) {
    app.refresh_pending = true;
    app.refresh_deadline = now + kDeviceDebounce;
  }
  // 7. Local job completion.
  if (app.local_job.state == LocalJobState::Running) local_job_poll(app);
  // Destination preparation results (before the panels).
  destination_preparation_poll(app);
  // 8. Disk inventory result.
  local_inventory_poll(app);
  // 9. Debounced refresh once nothing is busy.
  if (app.refresh_deadline && now >= *app.refresh_deadline && !app_is_busy(app) &&
      !app.local_inventory_worker.running() && !app.source_preview_running && !app.destination_preview_running &&
      !app.ssh.workers_busy && !app.ssh.hold_back_inventory && !app.ssh.local_inventory.running()) {
    ssh_local_inventory_start(app);
    if (app.ssh.local_inventory.running()) {
      app.refresh_pending = false;
      app.refresh_deadline.reset();
      local_inventory_start(app);
    }
  }
  // 10. A shown SSH transfer keeps the wizard on Progress.
  if (app.ssh.transfer_running_shown) {
    app.step = WizardStep::Progress;
    app.operation = app.ssh.destination_kind == SshDestinationKind::Image ? OperationKind::RemoteDiskToLocalImage
                                                                          : OperationKind::RemoteDiskToLocalDisk;
  }
  FrameDecision decision;
  decision.close = app_close_decision(app, input.close_requested);
  decision.repaint_after = app_repaint_delay(app);
  return decision;
}

}  // namespace morva::app
