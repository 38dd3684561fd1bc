// Card 3 of the page: where the remote disk is written. The local destination
// disk (its listing, the busy-disk drop, the automatic choice, the combo box
// text, the hint, the partition preview with the remote source's range, the
// administrator offers) and the local image target (format, file, shown
// name). Plain rules over `SshPage`; the drawing is destination_card_ui.cpp.
//
// Not here: the page's local inventory worker and its reply (ssh_page), the
// elevated hand-off (elevation_handoff), the start (it asks
// image_companion_files_existing itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk/local_disk.hpp"
#include "disk_list/image_naming.hpp"
#include "ui/language.hpp"
#include "window/window_context.hpp"

namespace morva::ssh_page {

struct SshPage;

// What the destination card keeps besides the page's disk list, selection,
// hints and destination preview slot.
struct SshDestination {
  bool show_all = false;             // "Show all"; carried as show_all_destination_disks
  bool elevation_requested = false;  // handed off, or found already elevated
  std::optional<std::filesystem::path> image_path;
  page_parts::ImageFormat image_format = page_parts::ImageFormat::Zstandard;
};

inline constexpr float kDestinationRowHeight = 52.0f;

// A USB disk whose identity the inventory verified.
bool verified_usb_disk(const disk::LocalDisk& disk);
// Indices of the disks listed: all with "Show all", else the verified USB disks.
std::vector<std::size_t> destination_listed(const SshPage& page);
// May be chosen: eligible by its protection class and its destination lock free.
bool destination_selectable(const SshPage& page, const disk::LocalDisk& disk);
const disk::LocalDisk* destination_selected(const SshPage& page);

// "Show all" turned off drops a selection that is not a verified USB disk.
void destination_show_all_changed(SshPage& page);
// A selected disk whose destination lock is held by a running operation, or
// cannot be probed, is deselected.
void destination_busy_drop(SshPage& page);
// With nothing selected, the one listed candidate when it is selectable.
void destination_auto_select(SshPage& page);
// The rows are disabled while a speed test runs.
bool destination_rows_enabled(const SshPage& page);
// "Refresh" also while the page's worker slot is occupied (a start there
// would find it taken).
bool destination_refresh_enabled(const SshPage& page);

// The closed text of "ssh-local-destination".
std::string destination_combo_text(const SshPage& page, ui::Language language);
// The hint while nothing is selected.
std::string destination_hint(const SshPage& page, ui::Language language);
// The card's preview step: no selection or an unselectable disk clears the
// slot; a selectable one asks for its key and starts the local preview while
// the slot holds neither result nor worker.
void destination_preview_step(SshPage& page);
// The range to copy the panel shows: the remote source preview's planned end.
std::optional<std::uint64_t> destination_copy_range(const SshPage& page);
// The administrator retry of an access-denied preview.
bool destination_preview_retry_offered(const SshPage& page);
// The administrator offer of an inventory refused for permission.
bool destination_inventory_elevation_offered(const SshPage& page);

// --- the image target ------------------------------------------------------------

// Up to 64 characters whole; else "…/{name}" for a name of fewer than 63
// characters, the name's first 63 characters and "…" for a longer one, the
// whole text when there is no name.
std::string image_path_display_text(const std::filesystem::path& path);
// Another format; an image path follows it with its suffix.
void image_destination_format_choose(SshPage& page, page_parts::ImageFormat format);
// The save dialog's request: folder, proposed name and the two filters.
page_parts::SaveDialogRequest image_target_dialog_request(const SshPage& page, ui::Language language);
// The chosen file with the current format's suffix becomes the image path.
void image_target_chosen(SshPage& page, const std::filesystem::path& chosen);

}  // namespace morva::ssh_page
