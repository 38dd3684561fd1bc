// The two dialogs of the disk browser that lead to a disk change: the disk
// ext4 edit dialog (choose one of six actions on an ext4 partition of a local
// disk, the paths, a source file, the partition-backup folder; review;
// confirm) and the confirmation of a file deletion.
//
// Holds: the dialogs' state and every rule they follow as plain code (what is
// preselected, what Review and Confirm build, the texts they show), the
// content of each dialog (`*_ui`, drawn through the recording widgets) and a
// modal host for each with the ids "disk-ext4-edit-review" and
// "ext4-delete-confirmation", where Escape or a click outside counts as
// Cancel.
// Not here: the browser worker that runs the confirmed change
// (disk_change_runners.hpp turns a confirmation into its request), the page
// that opens and hosts the dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "disk/local_disk.hpp"
#include "ui/language.hpp"
#include "window/window_context.hpp"
#include "workspace/ext4_edit_types.hpp"

namespace morva::page_parts {

inline constexpr const char* kDiskExt4EditDialogId = "disk-ext4-edit-review";
inline constexpr const char* kDiskFileDeleteDialogId = "ext4-delete-confirmation";
inline constexpr const char* kChooseSourceFileText = "Choose a source file.";

// The action labels in list order (the same in both languages).
inline constexpr const char* kDiskExt4ActionLabels[6] = {"Recover journal",       "Create folder",
                                                         "Rename / move",         "Import file",
                                                         "Replace file contents", "Delete file / empty folder"};

struct DiskExt4EditDialog {
  LocalDisk disk;
  std::uint32_t partition_number = 0;
  std::uint64_t partition_bytes = 0;
  std::string first_path;
  std::string second_path;
  std::size_t action = 1;  // 0 to 5, kDiskExt4ActionLabels
  bool review = false;
  std::optional<std::filesystem::path> source_file;
  std::optional<std::filesystem::path> backup_folder;
  std::optional<std::string> error;
};

// What the user confirmed: left for the page, which starts the change.
struct DiskExt4EditConfirmed {
  LocalDisk disk;
  std::filesystem::path backup_folder;
  workspace::Ext4EditOperation operation;
  std::uint32_t partition_number = 0;
};

// Replaces any open dialog: a copy of the disk, the partition, the first
// path, "/new-file" as the second, "Recover journal" preselected with the
// recovery flag and "Create folder" without it, editing, no source file.
void disk_ext4_edit_dialog_open(std::optional<DiskExt4EditDialog>& slot, const LocalDisk& disk,
                                std::uint32_t partition_number, std::uint64_t partition_bytes, std::string first_path,
                                bool recovery);

// The operation of the chosen action, paths as typed; "Choose a source
// file." for an import or a replacement without a source file.
std::expected<workspace::Ext4EditOperation, std::string> disk_ext4_edit_build_operation(
    const DiskExt4EditDialog& dialog);

// "Review disk change": only with a backup folder; a built operation moves to
// reviewing and clears the error, a failure shows its text and stays.
void disk_ext4_edit_review_press(DiskExt4EditDialog& dialog);
// "Back": editing again; the folder and the paths stay.
void disk_ext4_edit_back_press(DiskExt4EditDialog& dialog);
// "Confirm backup and disk change": the operation built again; the request
// when it is built and a backup folder is chosen, else nothing.
std::optional<DiskExt4EditConfirmed> disk_ext4_edit_confirm_press(const DiskExt4EditDialog& dialog);

// Bytes / 2^30 with two decimals, followed by " GiB" ("1.93 GiB").
std::string gib_text(std::uint64_t bytes);
// 2 x partition + 64 MiB, or the largest unsigned 64-bit value when that overflows.
std::uint64_t disk_backup_budget_bytes(std::uint64_t partition_bytes);

// The texts of the edit dialog's header.
std::string disk_ext4_edit_disk_line(const LocalDisk& disk);                  // "{path} · {model} · {serial}"
std::string disk_ext4_edit_partition_line(const DiskExt4EditDialog& dialog);  // "Partition {n} · {size} GiB"
std::string disk_ext4_edit_budget_line(const DiskExt4EditDialog& dialog);

struct DiskFileDeleteDialog {
  LocalDisk disk;
  std::uint32_t partition_number = 0;
  std::string path;
};

enum class DeleteDecision { None, Cancel, Delete };

std::string disk_file_delete_disk_line(const LocalDisk& disk);    // "{path} · {model}"
std::string disk_file_delete_detail_line(const LocalDisk& disk);  // "{serial} · {capacity} · {sectors}"
std::string disk_file_delete_partition_line(ui::Language l, std::uint32_t number);

// --- drawing -------------------------------------------------------------------

enum class DialogOutcome { Open, Cancelled, Confirmed };

// The edit dialog's content; Confirmed leaves the request in `confirmed`.
DialogOutcome disk_ext4_edit_review_ui(DiskExt4EditDialog& dialog, ui::Language l, const AppServices& services,
                                       std::optional<DiskExt4EditConfirmed>& confirmed);
// The deletion's content: the decision of this frame.
DeleteDecision disk_file_delete_confirm_ui(const DiskFileDeleteDialog& dialog, ui::Language l);
// The same content under the name the shell's browse step knows it by: the
// answer cell is set when a button answered this frame.
inline void ext4_delete_confirmation_ui(const DiskFileDeleteDialog& dialog, ui::Language l, DeleteDecision& answer) {
  if (DeleteDecision d = disk_file_delete_confirm_ui(dialog, l); d != DeleteDecision::None) answer = d;
}

// Modal hosts: draw the dialog while its slot is set and clear the slot when
// it closes. The edit host returns the confirmed request; the delete host the
// dialog that was answered with "Delete file".
std::optional<DiskExt4EditConfirmed> disk_ext4_edit_modal_ui(std::optional<DiskExt4EditDialog>& slot, ui::Language l,
                                                             const AppServices& services);
std::optional<DiskFileDeleteDialog> disk_file_delete_modal_ui(std::optional<DiskFileDeleteDialog>& slot,
                                                              ui::Language l);

}  // namespace morva::page_parts
