// The page side of the elevation offer: turning the window's current setup
// into an ElevationRequest, asking for the elevated window, and what the
// outcome does to the window (status line, hand-off flag, re-selection,
// inventory).
//
// The window fills an ElevationPageSetup from its App (the mapping point) and
// applies the returned ElevationPageEffect; everything between is plain code
// without the window, so it is tested directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "disk/local_disk.hpp"
#include "elevation/elevation_error.hpp"
#include "elevation/handoff_format.hpp"
#include "ui/language.hpp"
#include "ui/operation_kind.hpp"

namespace morva::elevation {

// The operation codes of the operation chooser, in its order.
using PageOperation = ui::OperationKind;

// What the elevation offer reads of the window's state. The window copies
// its choices in; disks are the records at the selected indices, present
// only when the index lies inside the inventory.
struct ElevationPageSetup {
  PageOperation operation = PageOperation::LocalDiskToLocalDisk;
  bool regular_file_source = false;      // image page: a regular file as the source
  bool restore_to_regular_file = false;  // restore page: a regular file as the destination
  std::optional<disk::LocalDisk> source_disk;
  std::optional<disk::LocalDisk> destination_disk;
  ui::Language language = ui::Language::English;
  bool show_all_source_disks = true;
  bool show_all_destination_disks = false;
  HandoffCopyMode read_mode = HandoffCopyMode::Fast;
  HandoffCopyMode write_mode = HandoffCopyMode::Fast;
  std::uint32_t block_size_mib = 4;
  HandoffImageFormat image_format = HandoffImageFormat::Zstandard;
  bool repair_gpt = true;
  bool verify_destination = false;
  bool validate_image = true;
  bool verify_image_hash = true;
  HandoffUsbPreference source_usb = HandoffUsbPreference::Auto;
  HandoffUsbPreference destination_usb = HandoffUsbPreference::Auto;
  std::optional<std::filesystem::path> image_path;           // image pages
  std::optional<std::filesystem::path> source_file;          // the regular source file
  std::optional<std::filesystem::path> restore_image_path;   // restore page
  std::optional<std::filesystem::path> restore_output_file;  // restore to a regular file
  RemoteConnectionForm ssh_form;                             // host, port and user name only
};

// What the window does after an elevation outcome.
struct ElevationPageEffect {
  std::string status_message;                   // replaces the local status message
  bool handed_off = false;                      // sets elevation_handed_off
  std::optional<ElevationRequest> reselection;  // becomes pending_reselection_request
  bool start_local_inventory = false;           // local_inventory_start
};

using ElevationStarter = std::function<ElevationResult<ElevationOutcome>(const ElevationRequest&)>;

// The request of the current setup for `operation`: version 1, the setup
// members, the block size in bytes (4,294,967,295 from 4096 MiB up), the
// endpoint hint of the SSH form, and the paths the operation uses. The disk
// hints are left for the caller.
ElevationRequest elevation_request_from_setup(const ElevationPageSetup& setup, ElevationOperation operation);

// The operation a setup page asks elevation for; none for the browse and
// repair pages.
std::optional<ElevationOperation> setup_elevation_operation(const ElevationPageSetup& setup);

// The setup page's "continue elevated": none when the page starts no
// elevation.
std::optional<ElevationPageEffect> setup_elevation_request(const ElevationPageSetup& setup,
                                                           const ElevationStarter& start);

// The failed local job, as far as the retry reads it.
enum class FailedJobKind {
  DiskImageReplacing,  // image of a disk replacing an existing image set
  DiskImage,           // image of a disk
  Clone,
  RestoreToDisk,
  Other,  // image of a regular file, restore to a regular file, re-check
};
struct FailedLocalJob {
  FailedJobKind kind = FailedJobKind::Other;
  std::optional<disk::LocalDisk> source_disk;
  std::optional<disk::LocalDisk> destination_disk;
  std::optional<std::filesystem::path> image_path;
};

// Offers a failed local job to an elevated window; the job is never restarted.
// None when there is no job or its kind is not offered.
std::optional<ElevationPageEffect> failed_job_elevation_retry(const ElevationPageSetup& setup,
                                                              const std::optional<FailedLocalJob>& job,
                                                              const ElevationStarter& start);

}  // namespace morva::elevation
