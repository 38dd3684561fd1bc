// The hand-off paths of the program entry, the application start-up and the
// first frame of an elevated instance, as calls the window makes:
//
//   entry:      elevated_start_read (before any window), and on failure the
//               message of elevated_start_failure_text, exit status 1;
//   start-up:   handoff_restore_plan, which says what the App restores;
//   each frame: elevated_start_acknowledge, which signals the starting
//               window's ready event once per process.
//
// The process-wide slot and path cell that carry the request and its path
// from the entry to the App belong to the window; this file holds only the
// one-shot acknowledgement flag.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/elevation_error.hpp"
#include "app/elevation_setup.hpp"
#include "app/handoff_format.hpp"
#include "disk/text_language.hpp"

namespace morva::elevation {

// Reads, validates and removes the hand-off file (handoff_request_read).
ElevationResult<ElevationRequest> elevated_start_read(const std::filesystem::path& path);

// "Morva Clone could not restore elevated setup:", a line break and the
// error's display text (not shortened).
std::string elevated_start_failure_text(const ElevationError& error);

// On the first call with a path, signals the ready event named after it and
// returns true; every later call does nothing and returns false. A call
// without a path (not an elevated start) does nothing.
bool elevated_start_acknowledge(const std::optional<std::filesystem::path>& handoff_path);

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
  Language language = Language::English;
  std::string notice;
};

// `current` is the window's language before the restore.
HandoffRestorePlan handoff_restore_plan(const ElevationRequest& request, Language current);

}  // namespace morva::elevation
