// What every page receives from the window shell: the services through which
// all outside effects go, the language, the wizard's step and chosen
// operation, the event log and the closing flag.
//
// Holds: `AppServices` (clocks, the thread spawner, the disk inventory, the
// dialogs, the clipboard, the elevated start, the environment), so tests can
// replace every effect; `WindowContext`, the part of the window state that
// pages read and change.
// Not here: any page's own state (each page folder keeps its own), drawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/local_disk.hpp"
#include "elevation/elevation_request.hpp"
#include "elevation/elevation_setup.hpp"
#include "elevation/elevation_startup.hpp"
#include "platform/file_dialog.hpp"
#include "platform/ui_language.hpp"
#include "ui/language.hpp"
#include "ui/operation_kind.hpp"
#include "window/clocks.hpp"
#include "window/event_log.hpp"
#include "window/worker_slot.hpp"

namespace morva::page_parts {

using morva::disk::LocalDisk;

struct InventoryReport {
  std::vector<LocalDisk> disks;
  // The verification report of each disk as log lines, in disk order (a
  // list may be shorter than the disks: the missing disks have no report).
  std::vector<std::vector<std::string>> disk_reports;
};

using InventoryResult = Result<InventoryReport>;

// The elevation request and its setup are the hand-off's own types.
using elevation::ElevationOperation;
using elevation::ElevationRequest;
using elevation::ElevationSetup;

// A running device-event watcher; dropping it stops the watcher.
struct DeviceWatcher {
  virtual ~DeviceWatcher() = default;
};

struct SaveDialogRequest {
  std::filesystem::path folder;
  std::string proposed_name;
  std::string filter_name;     // "Disk image"
  std::string filter_pattern;  // "zstd"
  std::string all_files_name;  // "All files"
};

using FileDialog = std::function<Result<std::optional<std::filesystem::path>>(const platform::FileDialogOptions&)>;

struct AppServices {
  SteadyClock now = [] { return std::chrono::steady_clock::now(); };
  WallClock wall_now = [] { return std::time(nullptr); };
  FiletimeClock filetime = filetime_now;
  ThreadSpawner spawn = default_thread_spawner();
  std::function<InventoryResult()> inventory;
  // Starts the device-event watcher; none when it could not start.
  std::function<std::unique_ptr<DeviceWatcher>()> device_watcher_start = [] { return nullptr; };
  // A native save dialog: the chosen path, none when cancelled, an error when
  // no dialog could be shown (the page then offers a path field).
  std::function<Result<std::optional<std::filesystem::path>>(const SaveDialogRequest&)> save_dialog;
  // The native file-open and file-save dialogs of the file choices (zenity in
  // the program; tests script them). None: the choice buttons do nothing.
  FileDialog open_file_dialog;
  FileDialog save_file_dialog;
  // The native folder-pick dialog (zenity --directory in the program).
  FileDialog pick_folder_dialog;
  std::function<void(const std::string&)> clipboard_set_text;
  // Signals the ready event of an elevated start (named from the hand-off path).
  std::function<void(const std::filesystem::path&)> signal_ready_event = [](const std::filesystem::path&) {};
  // Starts the elevated window with a hand-off of the setup (elevation_request_start).
  std::function<elevation::ElevationResult<elevation::ElevationOutcome>(const ElevationRequest&)> elevation_start =
      [](const ElevationRequest&) { return elevation::elevation_fail(elevation::ElevationError::unavailable()); };
  platform::EnvironmentLookup environment = platform::process_environment();
  // The folder of the running executable (the root of "work/" state); none:
  // the folder of /proc/self/exe. Tests give a private one.
  std::function<Result<std::filesystem::path>()> executable_directory;
};

struct WindowContext {
  AppServices services;
  ui::Language language = ui::Language::English;
  ui::WizardStep step = ui::WizardStep::Operation;
  ui::OperationKind operation = ui::OperationKind::LocalDiskToLocalDisk;
  EventLog event_log;
  bool closing = false;  // the window was asked to close; pages start nothing new
  // The connection form an elevated restart carries over (host, port, user).
  elevation::RemoteConnectionForm ssh_form{.host = "", .port = "22", .username = ""};
  // Hand-overs between pages that do not know each other, each taken by the
  // receiving page on its next poll: an image for the Browse image page to
  // open (the workspace's "Browse / extract files"), and an image for the
  // workspace page to take as its source (the browse page's "Repair a copy…").
  std::optional<std::filesystem::path> browse_image_request;
  std::optional<std::filesystem::path> workspace_source_request;
};

}  // namespace morva::page_parts
