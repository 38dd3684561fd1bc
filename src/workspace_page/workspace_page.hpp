// The page of "Repair or edit image": its state, its one worker, and the face
// the shell calls (poll, busy, cancel on close, stop, draw).
//
// Holds: `WorkspacePageState` (what the page keeps between frames), the
// running job (`WorkspaceWorker`: its reply channel, label, thread, cancel
// flag and progress record), how a job starts on its own "morva-image-workspace"
// thread, how its one reply is taken and applied each frame, cancellation and
// stop, the choice of another source image, and every decision of the page
// without the toolkit (enabling rules, the operation a Review builds, the
// texts the page composes).
// Not here: the jobs' work (src/workspace), drawing (workspace_page_ui.cpp),
// the browse page (reached only through the window context's hand-over cells).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browse/image_browser_open.hpp"
#include "core/channel.hpp"
#include "core/shared_progress.hpp"
#include "imaging/format/image_format.hpp"
#include "ui/language.hpp"
#include "window/window_context.hpp"
#include "workspace/ext4_edit_types.hpp"
#include "workspace/workspace_job.hpp"
#include "workspace/workspace_manifest.hpp"

namespace morva::workspace_page {

inline constexpr const char* kWorkerStoppedText =
    "Image workspace worker stopped unexpectedly; working files retained.";
inline constexpr const char* kChooseImportSourceText = "Choose the source file to import.";
inline constexpr const char* kReadyText = "Working copy ready. Original archive unchanged.";
inline constexpr const char* kDiscardedText = "Working copy discarded; original archive unchanged.";

// The activity labels of the six jobs.
inline constexpr const char* kSpaceCheckLabel = "Checking image metadata and working space";
inline constexpr const char* kCreateLabel = "Verifying and decoding working copy";
inline constexpr const char* kOpenLabel = "Opening working copy";
inline constexpr const char* kEditLabel = "Verifying original backup and applying ext4 change";
inline constexpr const char* kRebuildLabel = "Compressing and verifying new image";
inline constexpr const char* kDiscardLabel = "Discarding working copy";

inline constexpr const char* kDiscardDialogId = "discard-image-working-copy";
inline constexpr const char* kEditConfirmDialogId = "workspace-edit-confirm";

struct WorkspaceWorker {
  Receiver<workspace::WorkspaceReply> reply;
  std::string label;
  std::optional<page_parts::WorkerThread> thread;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<SharedProgress> progress;
};

// The actions of the editing step ("ext4 journal recovery and editing"), in
// list order.
enum class EditAction : std::uint8_t { RecoverJournal, CreateFolder, RenameOrMove, ImportFile, ReplaceFile, Delete };

struct WorkspacePageState {
  std::optional<WorkspaceWorker> worker;
  std::vector<browse::BrowsePartition> partitions;
  std::string edit_path;
  std::string edit_destination;
  std::optional<std::filesystem::path> source_image;
  std::optional<std::filesystem::path> working_folder;
  std::optional<workspace::WorkspaceSpacePlan> plan;
  std::optional<workspace::ImageWorkspace> workspace;
  std::optional<std::filesystem::path> import_source;
  std::optional<std::filesystem::path> rebuild_output;
  std::optional<std::string> status;
  std::optional<workspace::Ext4EditOperation> pending_edit;
  std::size_t selected_partition = 0;
  std::size_t selected_action = 1;  // 0..5, EditAction
  bool discard_confirm_open = false;
  imaging::ImageFormat rebuild_format = imaging::ImageFormat::Zstandard;
};

// A job's work: sends its one reply over the sender (or drops it unsent).
using WorkspaceJobBody = std::function<void(workspace::WorkspaceReplySender, workspace::WorkspaceJobShared)>;

// Starts `body` on a new "morva-image-workspace" thread through `spawn`.
// Ignored while a job runs; a thread that cannot start leaves its error text
// in `status`.
void workspace_job_start(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn, std::string label,
                         WorkspaceJobBody body);

// Takes the running job's reply without waiting and applies it.
void workspace_worker_poll(WorkspacePageState& state);
// Drops the pending change, closes the discard confirmation and sets the
// running job's cancel flag. Does not wait.
void workspace_cancel_pending(WorkspacePageState& state);
// workspace_cancel_pending, then waits for the running job and drops it.
void workspace_worker_stop(WorkspacePageState& state);
// A newly chosen source image: the open copy's own working.raw is ignored;
// another image closes the open copy (its files stay).
void workspace_select_source_image(WorkspacePageState& state, const std::filesystem::path& image);

// The progress of the running job as a fraction, when it has a nonzero total.
std::optional<float> workspace_progress_fraction(const WorkspacePageState& state);

// --- the jobs the buttons start -----------------------------------------------

void workspace_space_check_start(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn);
void workspace_create_start(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn);
void workspace_open_start(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn,
                          const std::filesystem::path& folder);
void workspace_rebuild_start(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn);

// --- decisions -----------------------------------------------------------------

bool workspace_check_enabled(const WorkspacePageState& state);
bool workspace_prepare_enabled(const WorkspacePageState& state);
bool workspace_review_enabled(const WorkspacePageState& state);
// The partition the change section starts on: the first ext4 partition (one
// that needs journal recovery counts), else the first of all.
std::size_t workspace_first_editable_partition(const std::vector<browse::BrowsePartition>& partitions);
bool workspace_rebuild_enabled(const WorkspacePageState& state);

// A chosen source image or working folder: the plan goes.
void workspace_source_chosen(WorkspacePageState& state, const std::filesystem::path& image);
void workspace_folder_chosen(WorkspacePageState& state, const std::filesystem::path& folder);

// The operation of the selected action, or the missing-source text.
std::expected<workspace::Ext4EditOperation, std::string> workspace_edit_operation(const WorkspacePageState& state);
// "Review change…": the operation becomes the pending change, or the
// missing-source text becomes the status.
void workspace_review_press(WorkspacePageState& state);
// The change confirmation's answer: the pending change goes; a confirmed one
// starts the ext4 change job on the selected partition when it still exists.
void workspace_edit_confirm_answer(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn, bool confirm);
// The discard confirmation's answer: closes it; a confirmed one starts the discard job.
void workspace_discard_answer(WorkspacePageState& state, const page_parts::ThreadSpawner& spawn, bool confirm);
// "Close and keep working files".
void workspace_copy_close(WorkspacePageState& state);

// The format choice of the rebuild step ("Build a new image"); an already
// chosen output takes the new suffix.
void workspace_format_choose(WorkspacePageState& state, imaging::ImageFormat format);
// The chosen new image, given the format's suffix.
void workspace_rebuild_output_choose(WorkspacePageState& state, const std::filesystem::path& path);

// --- texts ---------------------------------------------------------------------

// "Fat32", "Ntfs", "Ext4", "Ext4NeedsRecovery", "Unsupported(\"{reason}\")".
std::string filesystem_variant_name(const browse::FilesystemKind& kind);
// "Partition {number} · {filesystem}" of the selected partition, or "No partitions".
std::string workspace_partition_preview(const WorkspacePageState& state);
// "Partition {number} · {filesystem} · {size}".
std::string workspace_partition_entry(const browse::BrowsePartition& partition);
// The action names, in list order.
const char* workspace_action_name(std::size_t action);
// The rebuild step's format labels: "Raw", "Gzip", "Zstandard", "LZ4".
const char* workspace_format_label(imaging::ImageFormat format);
// The change as the confirmation states it ("Create folder /x", "Move a → b", …).
std::string workspace_edit_description(const workspace::Ext4EditOperation& operation);
// "Compressed image: {stored} · Working copy: {decoded}" and its second line.
std::string workspace_plan_sizes_line(const workspace::WorkspaceSpacePlan& plan);
std::string workspace_plan_space_line(const workspace::WorkspaceSpacePlan& plan);
// "Free space budget at save destination: {budget}".
std::string workspace_rebuild_budget_line(std::uint64_t decoded_bytes);

// --- the page as the shell holds it -------------------------------------------

struct WorkspacePage {
  explicit WorkspacePage(page_parts::WindowContext& context) : window(context) {}
  WorkspacePage(const WorkspacePage&) = delete;
  WorkspacePage& operator=(const WorkspacePage&) = delete;
  // Stops the running job (waits for it).
  ~WorkspacePage();

  page_parts::WindowContext& window;
  WorkspacePageState state;
  // The actions row asked to browse the copy this frame.
  std::optional<std::filesystem::path> browse_request;
  // Why the last native dialog could not be shown.
  std::optional<std::string> dialog_unavailable;
};

// The face: the poll also takes an image another page handed over.
void workspace_page_poll(WorkspacePage& page);
bool workspace_page_busy(const WorkspacePage& page);
void workspace_page_cancel_on_close(WorkspacePage& page);
// The browse request of this frame: the operation becomes "Browse image" and
// the copy's working.raw goes to the browse page's hand-over cell.
void workspace_page_browse_hand_over(WorkspacePage& page);

// The page, drawn on the Setup and Progress steps of operation 5.
void workspace_page_ui(WorkspacePage& page, float width);

}  // namespace morva::workspace_page
