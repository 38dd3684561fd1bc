// What an elevated instance restores from the validated hand-off request:
// the operation, the paths, the remembered setup, the SSH form's endpoint,
// which inventory starts, and the restore notice in the restored language.
// The App applies the plan (app_restore_handoff); the entry reads the file
// with handoff_request_read and the first frame signals the ready event.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "elevation/elevation_error.hpp"
#include "elevation/elevation_setup.hpp"
#include "elevation/handoff_format.hpp"
#include "ui/language.hpp"

namespace morva::elevation {

// Which inventory a restored hand-off starts.
enum class RestoreInventory { Local, SshLocal };

// What the App restores from a validated request. The restore never starts an
// operation.
struct HandoffRestorePlan {
  PageOperation operation = PageOperation::LocalDiskToLocalDisk;  // the wizard goes to Setup
  // Paths copied into the local setup (local operations only).
  std::optional<std::filesystem::path> source_path;
  std::optional<std::filesystem::path> destination_path;
  std::optional<std::filesystem::path> image_path;
  // Kept as pending_reselection_request (local operations only).
  std::optional<ElevationRequest> reselection;
  // The fields to copy into the App when set (language first).
  std::optional<ElevationSetup> setup;
  // What the SSH page receives: the connection form (never a password) ...
  std::optional<std::string> ssh_host;
  std::optional<std::string> ssh_port;  // decimal text
  std::optional<std::string> ssh_username;
  // ... and, for remote_to_disk only, its mode and destination hint.
  bool ssh_remote_to_disk = false;
  std::optional<DiskSelectionHint> ssh_destination_hint;
  RestoreInventory inventory = RestoreInventory::Local;
  // The restore notice, in the restored language.
  ui::Language language = ui::Language::English;
  std::string notice;
};

// `current` is the window's language before the restore.
HandoffRestorePlan handoff_restore_plan(const ElevationRequest& request, ui::Language current);

}  // namespace morva::elevation
