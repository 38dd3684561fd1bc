// The browse page of "Browse image" and "Browse disk" as the shell sees it:
// its state and its face.
//
// Holds: `BrowsePage`, everything the page owns (the chosen source, the
// opened partitions and the listed folder, the address bar, the texts, the
// recovery prompt and the as-is consent, the temporary and staged copies,
// the clipboard context, the one browser worker), the two entry points that
// open a source, the folder listing start, the reply poll, and the face the
// shell calls each frame: poll, busy, cancel on close, draw.
// Not here: the shell's own state. The App's local disk list, its inventory
// state and `app_is_busy` reach the page as arguments (`BrowseShellView`);
// what crosses to another page (a disk refresh, "Repair a copy…") goes back
// to the shell as a request (`BrowseShellRequests`).
//
// Drop order: the worker goes first (its cancel flag is set and the thread
// joined, so no worker outlives the page; a reply still queued deletes its
// copy), then the staged and temporary copies (their folders are removed),
// then the clipboard owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browse/browse_entry.hpp"
#include "browse/browser_worker.hpp"
#include "browse/clipboard_publication.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/temp_preview_file.hpp"
#include "disk/local_disk.hpp"
#include "disk_edit/disk_change_runners.hpp"
#include "disk_edit/disk_edit_dialogs.hpp"
#include "window/window_context.hpp"

namespace morva::browse_page {

using morva::disk::LocalDisk;

inline constexpr std::size_t kTempCopiesMax = 32;
inline constexpr std::size_t kClipboardItemsMax = 8;
inline constexpr std::uint64_t kClipboardBytesMax = 2147483648ull;  // 2 GiB

// A source key with a partition index: where the recovery prompt is due, or
// where the user chose "Browse as-is".
struct KeyedPartition {
  std::string source_key;
  std::size_t partition = 0;
  bool operator==(const KeyedPartition&) const = default;
};

struct StagedClipboardItem {
  browse::TempPreviewFile copy;
  std::uint64_t bytes = 0;
};

// What the user asked of one listed entry this frame.
struct BrowseEntryAction {
  enum class Kind : std::uint8_t { ExtractEntry, OpenEntry, OpenEntryWith, CopyEntryToClipboard };
  Kind kind = Kind::ExtractEntry;
  std::string name;
  bool operator==(const BrowseEntryAction&) const = default;
};

// The disk ext4 edit dialog's opening values (the dialog itself belongs to the
// disk-edit pages; until it is handed in, opening it says so).
struct DiskExt4EditDialogOpen {
  LocalDisk disk;
  std::uint32_t partition_number = 0;
  std::uint64_t partition_bytes = 0;
  std::string first_path;
  bool recovery = false;
};

// The delete confirmation's opening values.
struct DeleteConfirmationOpen {
  LocalDisk disk;
  std::uint32_t partition_number = 0;
  std::string path;
};

// The two disk dialogs as the page hosts them. A dialog is opened by its
// opener (empty: the shared dialogs of disk_edit/disk_edit_dialogs.hpp,
// hosted by the page in their modals); an opener that refuses says why, and
// the page shows that reason. A confirmed request comes back through
// browse_disk_edit_confirmed / browse_disk_delete_confirmed.
struct DiskDialogHooks {
  std::function<Status(const DiskExt4EditDialogOpen&)> ext4_edit_open;
  std::function<Status(const DeleteConfirmationOpen&)> delete_open;
};

struct BrowsePage {
  explicit BrowsePage(page_parts::WindowContext& context) : window(context) {}
  BrowsePage(const BrowsePage&) = delete;
  BrowsePage& operator=(const BrowsePage&) = delete;
  ~BrowsePage() = default;

  page_parts::WindowContext& window;

  std::optional<std::filesystem::path> browse_image_path;
  std::optional<LocalDisk> browse_disk;
  std::optional<std::size_t> browse_disk_choice;
  std::vector<browse::BrowsePartition> browse_partitions;
  std::optional<browse::TableKind> browse_table_kind;  // none: not opened
  std::optional<std::uint32_t> browse_sector_bytes;
  std::optional<std::uint64_t> browse_image_bytes;
  std::optional<std::size_t> browse_partition;
  std::string browse_folder = "/";
  std::vector<browse::BrowseEntry> browse_entries;
  std::optional<std::string> browse_selected_entry;
  std::optional<std::string> browse_pending_folder;
  std::string browse_address_text;
  bool browse_address_editing = false;
  bool browse_address_focus = false;
  std::optional<std::string> browse_error;
  std::optional<std::string> browse_notice;
  std::optional<KeyedPartition> browse_recovery_prompt;
  std::optional<KeyedPartition> browse_as_is_consent;

  // The per-frame requests of the panes, carried out after drawing.
  std::optional<std::size_t> folder_request;
  std::optional<BrowseEntryAction> entry_action;
  // The drawing's own state: the entry whose context menu is open.
  std::string context_menu_entry;

  // What the worker is handed besides its request: the disk-change runners
  // (handed in by the workspace side), the openers and the temporary folder.
  browse::BrowserWorkerServices worker_services = page_parts::disk_change_worker_services();
  DiskDialogHooks disk_dialogs;
  std::optional<page_parts::DiskExt4EditDialog> disk_ext4_edit_dialog;
  std::optional<page_parts::DiskFileDeleteDialog> disk_delete_dialog;

  browse::ClipboardContext clipboard;
  std::vector<browse::TempPreviewFile> browse_temp_copies;
  std::vector<StagedClipboardItem> browse_clipboard_items;
  // Last: dropped first, so its thread ends before the copies go.
  std::optional<browse::BrowserWorkerThread> browse_worker;
};

// What the shell hands the page each frame.
struct BrowseShellView {
  const std::vector<LocalDisk>* local_disks = nullptr;
  bool inventory_running = false;
  const std::optional<std::string>* inventory_error = nullptr;
  bool app_busy = false;
};

// What the page asks of the shell after a frame.
struct BrowseShellRequests {
  bool refresh_disks = false;  // local_inventory_start
  // "Repair a copy…": the image goes to the workspace page as its source,
  // the operation becomes "Repair or edit image" on the Setup step.
  std::optional<std::filesystem::path> repair_copy_image;
};

// --- the source -----------------------------------------------------------------

// The image path, else "disk:{path}" of the chosen disk, else none.
std::optional<std::string> browse_source_key(const BrowsePage& page);
std::optional<browse::BrowseTarget> browse_target_from_selection(const BrowsePage& page);
bool browse_as_is_consent_applies(const BrowsePage& page, std::size_t partition);

// Open a source: ignored while a worker runs; otherwise the page is reset and
// an OpenTarget worker starts.
void browse_open_image(BrowsePage& page, const std::filesystem::path& path);
void browse_open_disk(BrowsePage& page, const LocalDisk& disk);

// Choosing "Browse image" while a disk is chosen, or "Browse disk" while an
// image is, forgets the source and what was opened from it.
void browse_operation_selected(BrowsePage& page, ui::OperationKind kind);

// --- the worker -------------------------------------------------------------------

// Starts a worker through the window's spawner; every starter refuses while one runs.
Result<browse::BrowserWorkerThread> browser_worker_spawn(BrowsePage& page, browse::BrowseTarget target,
                                                         browse::BrowserRequest request);

// Lists one folder of a partition (ignored while a worker runs or without a source).
void browse_open_folder(BrowsePage& page, std::size_t partition, const std::string& folder);

// The reply poll: at most one reply a frame, applied to the fields.
void browser_worker_poll(BrowsePage& page);
void browser_reply_apply(BrowsePage& page, browse::BrowserReply reply);

// The busy row's progress text, read under the progress lock.
std::string browse_busy_text(ui::Language language, const browse::BrowserWorkerThread& worker);
std::string browse_busy_text(ui::Language language, bool reads_listing, bool changes_disk,
                             const std::optional<browse::ExtractionProgress>& progress);

// The bytes of every staged clipboard copy, saturating.
std::uint64_t browse_clipboard_staged_bytes(const BrowsePage& page);

// Publishes one staged copy on the clipboard as a file drop.
Status clipboard_publish_file_drop(BrowsePage& page, const browse::TempPreviewFile& staged);

// --- the face the shell calls -----------------------------------------------------

void browse_page_poll(BrowsePage& page);
bool browse_page_busy(const BrowsePage& page);
void browse_page_cancel_on_close(BrowsePage& page);
// The Setup step of both browse operations, with the dialogs it hosts.
BrowseShellRequests browse_page_setup_ui(BrowsePage& page, const BrowseShellView& view, float width);

}  // namespace morva::browse_page
