// The browse page's decisions that draw nothing: the typed-path rule, the
// full path of a listed entry, the breadcrumb's layout (with an injected text
// measurer), the toolbar's enabled states, the limits before an entry action
// starts, the recovery prompt's mode and outcomes, and what a click on a
// partition, a toolbar button or a confirmed disk dialog does.
//
// Not here: drawing (the *_ui files), the worker poll (browse_page.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse_page/browse_page.hpp"
#include "core/error.hpp"

namespace morva::browse_page {

inline constexpr std::size_t kTypedPathBytesMax = 4096;
inline constexpr std::size_t kTypedPathComponentsMax = 128;

// A typed folder path as an absolute path inside the partition: '/' and '\'
// separate, empty components and "." are skipped, ".." climbs. Errors (English
// only): "directory path exceeds the size limit", "directory path contains a
// NUL character", "path escapes the image root", "directory path contains an
// unsupported component", "directory path exceeds the component limit".
Result<std::string> browse_folder_path_normalize(std::string_view typed);

// "/" + name in the root, else the folder without trailing '/', '/' and the name.
std::string browse_entry_full_path(std::string_view folder, std::string_view name);

// --- breadcrumb ---------------------------------------------------------------------

struct BreadcrumbSegment {
  std::string label;
  std::string target;
};

// The root "/" and one segment per component of `folder`.
std::vector<BreadcrumbSegment> browse_breadcrumb_segments(std::string_view folder);

struct BreadcrumbMetrics {
  float available = 0;       // the bar's content width
  float item_spacing = 0;    // the toolkit's horizontal item spacing
  float button_padding = 0;  // the toolkit's horizontal frame padding
  std::function<float(std::string_view)> text_width;
};

struct BreadcrumbLayout {
  std::vector<BreadcrumbSegment> segments;
  std::size_t first_visible = 0;
  std::string last_label;                   // the last segment's label, cut from the left when too wide
  std::vector<std::string> hidden_targets;  // deepest first
  float separator_width = 0;
  float overflow_width = 0;
};

// A segment's width is its label's plus twice the button padding.
BreadcrumbLayout browse_breadcrumb_layout(std::string_view folder, const BreadcrumbMetrics& metrics);

// --- toolbar, limits, actions -----------------------------------------------------

struct ToolbarEnabled {
  bool extract = false;
  bool edit_ext4 = false;
  bool delete_file = false;
  bool open_with = false;
  bool open = false;
  bool operator==(const ToolbarEnabled&) const = default;
};

// The listed partition: the entry of browse_partitions with the index of browse_partition.
const browse::BrowsePartition* browse_listed_partition(const BrowsePage& page);
// The selected entry: the listed entry named browse_selected_entry.
const browse::BrowseEntry* browse_selected(const BrowsePage& page);

// `disk_eligible`: a disk is chosen and disk_protection_text calls it eligible.
ToolbarEnabled browse_toolbar_enabled(const BrowsePage& page, bool disk_eligible);

// Why each toolbar button is disabled, in the current language; empty while
// the button is enabled. The first unmet condition is named, the source's
// kind before the partition, the selection and a running action.
struct ToolbarReasons {
  std::string extract;
  std::string edit_ext4;
  std::string delete_file;
  std::string open_with;
  std::string open;
};
ToolbarReasons browse_toolbar_disabled_reasons(const BrowsePage& page, bool disk_eligible);

// A worker start an entry action asks for.
struct EntryActionStart {
  browse::BrowseTarget target;
  browse::BrowserRequest request;
};

// This frame's entry action up to the worker start: the name rule, the
// limits and the dialogs (scripted through AppServices). None when nothing is
// to start (a refusal sets browse_error; a cancelled dialog sets nothing).
std::optional<EntryActionStart> browse_entry_action_prepare(BrowsePage& page);

// Carries out this frame's entry action: prepared, then the messages cleared
// and the worker started.
void browse_entry_action_run(BrowsePage& page);

// Carries out this frame's folder request.
void browse_folder_request_run(BrowsePage& page);

// A click on a supported partition while no worker runs.
void browse_partition_clicked(BrowsePage& page, std::size_t index);

// The entry row's double-click.
void browse_entry_double_clicked(BrowsePage& page, const browse::BrowseEntry& entry);

// Address bar: edit mode from a blank click or Ctrl+L; a target path to list.
void browse_address_edit_begin(BrowsePage& page);
void browse_address_navigate(BrowsePage& page, const std::string& target);
// Enter in the text field (nothing while a worker runs); Escape or focus loss.
void browse_address_commit(BrowsePage& page);
void browse_address_abandon(BrowsePage& page);

// The toolbar's two disk buttons.
void browse_edit_ext4_clicked(BrowsePage& page);
void browse_delete_clicked(BrowsePage& page);

// The disk dialogs' confirmed requests (the dialogs belong to the disk-edit pages).
void browse_disk_edit_confirmed(BrowsePage& page, browse::BrowserRequest::DiskExt4Edit request);
void browse_disk_delete_confirmed(BrowsePage& page, browse::BrowserRequest::DeleteDiskFile request);

// Opening a disk dialog; without a hook the stand-in sets browse_error.
void disk_ext4_edit_dialog_open(BrowsePage& page, DiskExt4EditDialogOpen open);
void disk_delete_confirmation_open(BrowsePage& page, DeleteConfirmationOpen open);

// --- recovery prompt --------------------------------------------------------------

enum class RecoveryMode : std::uint8_t { RecoverDisk = 0, RepairCopy = 1, NotOffered = 2 };
enum class RecoveryOutcome : std::uint8_t { AsIs, Recover, Cancel };

RecoveryMode browse_recovery_mode(const BrowsePage& page, bool disk_eligible);
// Whether the prompt is due; a stale one is dropped here.
bool browse_recovery_prompt_due(BrowsePage& page);
void browse_recovery_outcome_apply(BrowsePage& page, RecoveryOutcome outcome, bool disk_eligible,
                                   BrowseShellRequests& requests);

// The chosen disk is eligible as a destination (disk_protection_text).
bool browse_disk_eligible(const BrowsePage& page);

}  // namespace morva::browse_page
