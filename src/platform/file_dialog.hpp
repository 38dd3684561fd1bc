// Native file dialogs. Windows uses the common item dialogs; here zenity's
// file selection serves. A cancelled dialog gives no path; a missing zenity or
// another failure is an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace morva::platform {

struct FileDialogFilter {
  std::string name;                   // "Disk image"
  std::vector<std::string> patterns;  // {"zstd"} or {"*"}
};

struct FileDialogOptions {
  std::string title;
  std::filesystem::path folder;
  std::string proposed_name;
  std::vector<FileDialogFilter> filters;
};

// The zenity arguments for a save dialog (kept apart so they can be checked).
std::vector<std::string> file_dialog_save_arguments(const FileDialogOptions& options);

// The zenity arguments for a folder-pick dialog: the start folder, no filters.
std::vector<std::string> file_dialog_pick_folder_arguments(const FileDialogOptions& options);

Result<std::optional<std::filesystem::path>> file_dialog_save(const FileDialogOptions& options);
// A folder-pick dialog (zenity --file-selection --directory).
Result<std::optional<std::filesystem::path>> file_dialog_pick_folder(const FileDialogOptions& options);
Result<std::optional<std::filesystem::path>> file_dialog_open(const FileDialogOptions& options);


}  // namespace morva::platform
