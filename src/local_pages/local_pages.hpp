// The local operation pages (disk to disk, disk to image, image to disk) as the
// shell sees them: their state and their face.
//
// Holds: `LocalPages`, everything the three pages own (the setup choices, the
// disk inventory and its selections, the two partition previews, the job, the
// confirmation and restore questions, the destination preparation), and the
// face the shell calls each frame: poll, busy, cancel on close, draw.
// Not here: the shell's own state (the wizard, the header, the event-log panel,
// the device watcher), which reaches the pages only through `WindowContext`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk_list/image_naming.hpp"
#include "disk_list/partition_preview_slot.hpp"
#include "local_pages/local_job.hpp"
#include "local_pages/local_pages_state.hpp"
#include "window/window_context.hpp"

namespace morva::local_pages {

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
  page_parts::ImageFormat image_format = page_parts::ImageFormat::Zstandard;
  bool repair_gpt = true;
  bool verify_destination = false;
  bool validate_image = true;
  bool verify_image_hash = true;
  imaging::UsbTransportPreference source_usb = imaging::UsbTransportPreference::Auto;
  imaging::UsbTransportPreference destination_usb = imaging::UsbTransportPreference::Auto;
  std::optional<std::filesystem::path> source_file_path;
};

struct LocalPages {
  // The shell's context, shared with the other pages; it outlives the page.
  explicit LocalPages(page_parts::WindowContext& context) : window(context) {}
  LocalPages(const LocalPages&) = delete;
  LocalPages& operator=(const LocalPages&) = delete;
  ~LocalPages();

  page_parts::WindowContext& window;

  LocalSetup setup;

  std::vector<disk::LocalDisk> local_disks;
  // The clone and image pages share the source; each page that writes a disk
  // keeps its own destination, so a disk chosen on one page is never the
  // destination of another (destination_choice).
  std::optional<std::size_t> selected_source_disk;
  std::optional<std::size_t> selected_destination_disk;          // the clone's
  std::optional<std::size_t> selected_restore_destination_disk;  // the restore's

  page_parts::WorkerSlot<page_parts::InventoryResult> local_inventory_worker;
  std::optional<std::string> local_inventory_error;
  bool inventory_access_denied = false;
  bool first_inventory_started = false;

  LocalJobController local_job;
  // The last refusal, answer or job note, and the page it belongs to; a page
  // shows it only when it is its own (local_status_shown). Written through
  // local_status_set; an owner-less message (set directly) shows on every page.
  std::optional<std::string> local_status_message;
  std::optional<ui::OperationKind> local_status_owner;
  bool pending_confirmed_request = false;
  bool restore_without_checksum_open = false;

  std::optional<page_parts::ElevationRequest> pending_reselection_request;
  bool elevation_handed_off = false;  // an elevated window took over the setup

  bool source_preview_running = false;       // mirrors source_preview's worker
  bool destination_preview_running = false;  // mirrors destination_preview's worker
  page_parts::PreviewWorkerSlot source_preview;
  page_parts::PreviewWorkerSlot destination_preview;
  bool destination_preparation_busy = false;
  LocalPagesState pages;  // the dialogs, the running job's request and the restore page
};

// The pages' start values: the default image path.
void local_pages_init(LocalPages& page);

// Restores the page side of a validated elevated request: the page's paths,
// the setup choices and the re-selection request; starts the inventory unless
// the request came from the SSH page.
void local_pages_restore_handoff(LocalPages& page, const elevation::HandoffRestorePlan& plan);

// --- the face the shell calls -------------------------------------------------

// Takes every worker result of this frame without waiting (previews, job,
// destination preparation, inventory).
void local_pages_poll(LocalPages& page);

// A job, a preparation, an open question or a confirmed request holds the
// window open.
bool local_pages_busy(const LocalPages& page);

// The window is closing: drop what waits for an answer and cancel the job.
void local_pages_cancel_on_close(LocalPages& page);

// Whether a debounced device refresh may run now (no worker of the page runs).
bool local_pages_refresh_idle(const LocalPages& page);

// A device change settled: a new inventory.
void local_pages_refresh(LocalPages& page);

// Entering the setup step: the first inventory of a local operation.
void local_pages_setup_entered(LocalPages& page);

// The Setup and Progress steps of the three local operations, and the dialogs
// drawn at the end of every frame.
void local_pages_setup_ui(LocalPages& page, float width);
void local_pages_progress_ui(LocalPages& page, float width);
void local_pages_dialogs_ui(LocalPages& page);

// The Progress step's "New transfer": the status message goes.
void local_pages_new_transfer(LocalPages& page);

// --- per-page choices and outcomes --------------------------------------------

// The destination choice of an operation's page: the clone's or the
// restore's; none for an operation without a destination disk.
std::optional<std::size_t>* destination_choice(LocalPages& page, ui::OperationKind operation);
const std::optional<std::size_t>* destination_choice(const LocalPages& page, ui::OperationKind operation);

// The disk a destination list never chooses by itself: the source chosen on
// the clone and image pages, on the clone page and on the restore page alike
// (the disk an image was just taken from is the likeliest such source; the
// image's metadata names no source disk).
std::optional<std::size_t> destination_never_preselected(const LocalPages& page);

// Sets the status message as the outcome of `owner`'s page (by default the
// current operation's).
void local_status_set(LocalPages& page, std::string text);
void local_status_set(LocalPages& page, std::string text, ui::OperationKind owner);
// The status message when it belongs to the current operation's page.
const std::string* local_status_shown(const LocalPages& page);

// --- the pages' inventory and job ---------------------------------------------

// The pages' disk inventory on the thread "morva-disk-inventory".
void local_inventory_start(LocalPages& page);
void local_inventory_poll(LocalPages& page);

void local_job_poll(LocalPages& page);

}  // namespace morva::local_pages
