// The dialog and job state of the local operation pages: the pending
// confirmation, the running job's request, plan and progress, the kept
// requests for the restore questions and the elevation retry, the restore
// page's image check, and the destination preparation block.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "disk/destination_offline.hpp"
#include "disk_list/disk_selection.hpp"
#include "imaging/job_progress.hpp"
#include "imaging/local_job.hpp"
#include "imaging/restore_to_disk.hpp"
#include "local_pages/local_job_plan.hpp"
#include "local_pages/progress_texts.hpp"
#include "window/worker_slot.hpp"

namespace morva::local_pages {

struct KeptFileRestore {
  std::filesystem::path image_path;
  std::filesystem::path output_path;
  std::uint64_t block_size_bytes = 0;
};

// The stored-image check of the restore page's source image.
struct ImageCheckState {
  enum class Kind { NotChecked, Checked, Error } kind = Kind::NotChecked;
  bool trusted_checksum = false;  // Checked: a metadata digest or a manifest was found
  std::string error;              // Error: the sidecar error text
};

// The choice a restore fit was asked for (restore_fit.hpp).
struct RestoreFitAsk {
  std::filesystem::path image;
  std::string serial;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t sector_bytes = 0;
  bool repair_gpt = true;
  bool operator==(const RestoreFitAsk&) const = default;
};

// What the destination preparation must lock and take offline.
using DestinationOfflinePlan = disk::WindowsOfflinePlan;

// The pair of operations the window calls to release a destination disk.
struct DestinationPreparer {
  std::function<Result<std::optional<DestinationOfflinePlan>>(const disk::LocalDisk&)> assess;
  std::function<Status(const disk::LocalDisk&, const DestinationOfflinePlan&)> take_offline;
};

struct AssessmentMessage {
  Result<std::optional<DestinationOfflinePlan>> result;
};
struct OfflineMessage {
  Status result;
};
using PreparationMessage = std::variant<AssessmentMessage, OfflineMessage>;

enum class PreparationPhase { None, Assessing, TakingOffline };

struct DestinationPreparation {
  std::optional<disk::LocalDisk> disk;
  std::optional<imaging::LocalJobRequest> request;
  std::string status;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<Sender<PreparationMessage>> sender;
  std::optional<Receiver<PreparationMessage>> receiver;
  std::optional<page_parts::WorkerThread> thread;
  PreparationPhase phase = PreparationPhase::None;
};

// The disks the pages had chosen when an inventory started, found again in
// its result: the shared source and each page's own destination.
struct SelectionHints {
  std::optional<page_parts::DiskSelectionHint> source;
  std::optional<page_parts::DiskSelectionHint> clone_destination;
  std::optional<page_parts::DiskSelectionHint> restore_destination;
};

struct LocalPagesState {
  // Confirmation (the request waiting for Yes or No).
  std::optional<imaging::LocalJobRequest> pending_request;
  bool pending_shown = false;
  bool restore_question_focus_taken = false;
  bool skip_question_focus_taken = false;

  // The running or last job.
  std::optional<imaging::LocalJobRequest> running_request;
  std::vector<PhaseRowPlan> row_plan;
  std::shared_ptr<imaging::JobProgress> progress = std::make_shared<imaging::JobProgress>();
  std::optional<LocalJobClass> job_class;
  std::optional<imaging::LocalJobRequest> kept_disk_request;
  std::optional<imaging::LocalJobRequest> kept_restore_request;
  std::optional<KeptFileRestore> kept_file_restore;

  // Hints of the selections while an inventory runs.
  std::optional<SelectionHints> pending_selection_hints;
  // The report lines last logged for each disk of the last inventory, by path.
  std::map<std::string, std::vector<std::string>> logged_disk_reports;

  // Restore page.
  std::optional<std::filesystem::path> restore_image_path;
  ImageCheckState restore_image_check;
  std::optional<std::string> restore_image_note;
  bool restore_sfdisk_declared = false;
  std::optional<std::filesystem::path> restore_target_file;
  std::optional<RestoreFitAsk> restore_fit_asked;
  std::optional<imaging::RestoreFit> restore_fit;  // the answer for restore_fit_asked
  page_parts::WorkerSlot<imaging::RestoreFit> restore_fit_worker;
  std::optional<std::string> dialog_unavailable;    // the file dialog could not be shown
  std::map<std::string, std::string> path_entries;  // typed paths in place of the dialog, by field id
  DestinationPreparation preparation;
  DestinationPreparer preparer;
  imaging::SleepInhibitorAcquire sleep_inhibitor;

  ~LocalPagesState() {
    if (preparation.cancel) preparation.cancel->store(true);
    page_parts::worker_thread_join(preparation.thread);
  }
};

}  // namespace morva::local_pages
