/*
 * Keeps the state behind the image editing page and runs its background work one job at a time. A
 * start function copies what the job needs out of WorkspacePageState and hands it to
 * workspace_job_start, which puts it on a thread. A later workspace_page_poll takes the reply, and
 * reply_apply turns it into new state, so the jobs started here never touch the page state; they
 * share only the cancel flag and the progress record with it. The steps feed each other: the space
 * check yields the plan that creation needs, a ready copy yields the partitions that edits need,
 * and edits and discards wait for a confirmation answer.
 */
#include "workspace_page/workspace_page.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "disk_edit/disk_edit_dialogs.hpp"
#include "disk_list/image_naming.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/working_copy.hpp"
#include "workspace/workspace_discard.hpp"
#include "workspace/workspace_raw.hpp"
#include "workspace/workspace_rebuild.hpp"

namespace morva::workspace_page {
namespace {

// Joins several lambdas into one visitor for std::visit. The using-declaration puts every call
// operator into one overload set, and a variant alternative that no lambda accepts fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Applies a finished job to the page. A failure changes only the status text, so the plan, the
// open copy and its partitions stay as they were before the job.
void reply_apply(WorkspacePageState& s, workspace::WorkspaceReply reply) {
  if (!reply) {
    s.status = reply.error().message();
    return;
  }
  std::visit(Overloaded{
                 [&](workspace::Planned& p) {
                   s.plan = std::move(p.plan);
                   s.status.reset();
                 },
                 [&](workspace::Ready& r) {
                   s.source_image = r.workspace.source;
                   // The directory has to be read before r.workspace is moved from below.
                   // "/work/copy1" gives the working folder "/work"; a bare "copy1" has no parent
                   // path, so the folder is cleared.
                   if (r.workspace.directory.has_parent_path())
                     s.working_folder = r.workspace.directory.parent_path();
                   else
                     s.working_folder.reset();
                   s.workspace = std::move(r.workspace);
                   s.partitions = std::move(r.partitions);
                   // Computed from s.partitions, because r.partitions has just been moved from.
                   s.selected_partition = workspace_first_editable_partition(s.partitions);
                   s.edit_path = "/new-folder";
                   s.edit_destination = "/new-file";
                   s.status = kReadyText;
                 },
                 [&](workspace::Edited& e) {
                   s.status = e.outcome + " \u00b7 persisted and verified";
                   // The selected index is kept across an edit, so the page stays on the same list
                   // position. If the new list is shorter, selected_partition returns null instead
                   // of reading past its end.
                   s.partitions = std::move(e.partitions);
                 },
                 [&](workspace::Rebuilt& r) {
                   s.status = "New image verified and saved: " + r.image.string() + ". Working copy retained.";
                 },
                 [&](workspace::Discarded&) {
                   // The source image and working folder are kept, so a new space check can start
                   // at once. The plan goes, so another copy needs a fresh check first.
                   s.workspace.reset();
                   s.partitions.clear();
                   s.plan.reset();
                   s.status = kDiscardedText;
                 },
             },
             *reply);
}

// Null when the index is past the end, which includes index 0 of an empty list. The pointer goes
// into s.partitions and is valid only until that vector changes.
const browse::BrowsePartition* selected_partition(const WorkspacePageState& s) {
  return s.selected_partition < s.partitions.size() ? &s.partitions[s.selected_partition] : nullptr;
}

}  // namespace

void workspace_job_start(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn, std::string label,
                         WorkspaceJobBody body) {
  if (s.worker) return;
  s.status.reset();
  workspace::WorkspaceJobShared shared;
  auto [sender, receiver] = channel<workspace::WorkspaceReply>(1);
  // The closure takes its own copy of shared, whose cancel flag and progress record are held by
  // shared pointers, so the page and the thread see the same objects. It is mutable because the
  // sender is moved out when the body runs.
  auto run = [body = std::move(body), sender = std::move(sender), shared]() mutable {
    body(std::move(sender), shared);
  };
  auto thread = spawn(std::string(workspace::kWorkspaceThreadName), std::move(run));
  if (!thread) {
    s.status = thread.error().message();
    return;
  }
  // Reached only once the thread exists, so a set worker always has a thread to join. The job may
  // already have replied by now; the reply is picked up at the next poll.
  s.worker.emplace(
      WorkspaceWorker{std::move(receiver), std::move(label), std::move(*thread), shared.cancel, shared.progress});
}

void workspace_worker_poll(WorkspacePageState& s) {
  if (!s.worker) return;
  auto received = s.worker->reply.try_recv();
  // A closed channel means the job ended without sending anything. It is turned into an error
  // reply below, since otherwise the page would stay busy forever. Any other receive error means
  // there is no reply yet.
  if (!received && received.error() != RecvError::Closed) return;
  workspace::WorkspaceReply reply =
      received ? std::move(*received) : workspace::WorkspaceReply(fail(ErrorKind::Other, kWorkerStoppedText));
  WorkspaceWorker worker = std::move(*s.worker);
  // Moving out of an optional leaves it engaged, so it is cleared explicitly. The join comes
  // before the reply is applied, so the thread has ended by the time the page state changes.
  s.worker.reset();
  page_parts::worker_thread_join(worker.thread);
  reply_apply(s, std::move(reply));
}

// The worker stays set after the flag is raised. A job that completes despite the cancel still has
// its result applied by the next workspace_worker_poll.
void workspace_cancel_pending(WorkspacePageState& s) {
  s.pending_edit.reset();
  s.discard_confirm_open = false;
  if (s.worker) s.worker->cancel->store(true);
}

// The flag is raised before the join so that a job which checks it can end early. The reply is
// dropped unread, so no result reaches the page state.
void workspace_worker_stop(WorkspacePageState& s) {
  workspace_cancel_pending(s);
  if (!s.worker) return;
  page_parts::worker_thread_join(s.worker->thread);
  s.worker.reset();
}

void workspace_select_source_image(WorkspacePageState& s, const std::filesystem::path& image) {
  if (s.workspace) {
    // Handing the open copy's own raw file back must not close that copy. Paths are compared as
    // written, not by looking at the files on disk.
    if (image == s.workspace->working_raw_path()) return;
    s.status = "Previous working files retained at " + s.workspace->directory.string();
    s.workspace.reset();
  }
  s.source_image = image;
  s.plan.reset();
  s.partitions.clear();
}

std::optional<float> workspace_progress_fraction(const WorkspacePageState& s) {
  if (!s.worker) return std::nullopt;
  auto counts = shared_progress_get(*s.worker->progress);
  // A zero total would divide by zero, so it counts as no known progress. Otherwise 50 of 200
  // gives 0.25, and 150 of 100 is held at 1.0.
  if (!counts || counts->total == 0) return std::nullopt;
  const double f = static_cast<double>(counts->done) / static_cast<double>(counts->total);
  return static_cast<float>(f > 1.0 ? 1.0 : f);
}

// --- jobs ----------------------------------------------------------------------

void workspace_space_check_start(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn) {
  if (!s.source_image || !s.working_folder) return;
  // The paths are captured by value because the user can choose others while the job runs.
  workspace_job_start(s, spawn, kSpaceCheckLabel,
                      [image = *s.source_image, folder = *s.working_folder](auto sender, auto shared) {
                        workspace::workspace_space_check_run(image, folder, std::move(sender), std::move(shared));
                      });
}

void workspace_create_start(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn) {
  if (!s.plan) return;
  workspace_job_start(s, spawn, kCreateLabel, [plan = *s.plan](auto sender, auto shared) {
    workspace::workspace_create_run(plan, std::move(sender), std::move(shared));
  });
}

// The copy already open stays in the state until a ready reply replaces it, so a failed open
// leaves it usable.
void workspace_open_start(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn,
                          const std::filesystem::path& folder) {
  workspace_job_start(s, spawn, kOpenLabel, [folder](auto sender, auto shared) {
    workspace::workspace_open_run(folder, std::move(sender), std::move(shared));
  });
}

void workspace_rebuild_start(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn) {
  if (!s.workspace || !s.rebuild_output) return;
  workspace_job_start(
      s, spawn, kRebuildLabel,
      [ws = *s.workspace, out = *s.rebuild_output, format = s.rebuild_format](auto sender, auto shared) {
        workspace::workspace_rebuild_run(std::move(sender), ws, out, format, std::move(shared));
      });
}

// --- decisions -----------------------------------------------------------------

bool workspace_check_enabled(const WorkspacePageState& s) { return s.source_image && s.working_folder; }

bool workspace_prepare_enabled(const WorkspacePageState& s) {
  // Exactly enough space is accepted: 10 GiB available for 10 GiB required enables the step.
  return s.plan && s.plan->available_bytes >= s.plan->required_bytes;
}

namespace {

// A file system that needs recovery counts too, otherwise the journal recovery action could not be
// reached for it.
bool ext4_partition(const browse::BrowsePartition& p) {
  using Tag = browse::FilesystemKind::Tag;
  return p.filesystem.tag == Tag::Ext4 || p.filesystem.tag == Tag::Ext4NeedsRecovery;
}

}  // namespace

bool workspace_review_enabled(const WorkspacePageState& s) {
  const browse::BrowsePartition* p = selected_partition(s);
  return p && ext4_partition(*p);
}

// For Fat32, Ntfs, Ext4 the result is 2. Without an ext4 partition it is 0, and
// workspace_review_enabled then stays false, for an empty list as well.
std::size_t workspace_first_editable_partition(const std::vector<browse::BrowsePartition>& partitions) {
  const auto found = std::find_if(partitions.begin(), partitions.end(), ext4_partition);
  return found == partitions.end() ? 0 : static_cast<std::size_t>(found - partitions.begin());
}

bool workspace_rebuild_enabled(const WorkspacePageState& s) { return s.rebuild_output.has_value(); }

// Unlike workspace_select_source_image, this leaves an open copy and its partitions alone. The
// plan was made for the earlier image and no longer applies.
void workspace_source_chosen(WorkspacePageState& s, const std::filesystem::path& image) {
  s.source_image = image;
  s.plan.reset();
}

void workspace_folder_chosen(WorkspacePageState& s, const std::filesystem::path& folder) {
  s.working_folder = folder;
  s.plan.reset();
}

// Import and replace write to edit_destination and ignore edit_path; they differ only in the
// replace flag. The typed paths are passed on unchecked.
std::expected<workspace::Ext4EditOperation, std::string> workspace_edit_operation(const WorkspacePageState& s) {
  switch (static_cast<EditAction>(s.selected_action)) {
    case EditAction::RecoverJournal: return workspace::RecoverJournal{};
    case EditAction::CreateFolder: return workspace::CreateDirectory{s.edit_path};
    case EditAction::RenameOrMove: return workspace::Rename{s.edit_path, s.edit_destination};
    case EditAction::ImportFile:
    case EditAction::ReplaceFile:
      if (!s.import_source) return std::unexpected(std::string(kChooseImportSourceText));
      return workspace::Import{*s.import_source, s.edit_destination,
                               static_cast<EditAction>(s.selected_action) == EditAction::ReplaceFile};
    case EditAction::Delete: break;
  }
  return workspace::Delete{s.edit_path};
}

void workspace_review_press(WorkspacePageState& s) {
  if (!workspace_review_enabled(s)) return;
  auto built = workspace_edit_operation(s);
  if (!built) {
    s.status = built.error();
    return;
  }
  // Nothing runs yet. The operation is a snapshot, so later typing in the path fields does not
  // alter what is confirmed.
  s.pending_edit = std::move(*built);
}

void workspace_edit_confirm_answer(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn, bool confirm) {
  // Taken out before any check, so either answer clears the pending change and a second answer
  // finds nothing to start.
  std::optional<workspace::Ext4EditOperation> operation = std::exchange(s.pending_edit, std::nullopt);
  if (!confirm || !operation || !s.workspace) return;
  const browse::BrowsePartition* p = selected_partition(s);
  if (!p) return;
  // The job receives the partition's own number, not its index in the list.
  workspace_job_start(s, spawn, kEditLabel,
                      [ws = *s.workspace, op = std::move(*operation), number = p->number](auto sender, auto shared) {
                        workspace::workspace_ext4_edit_run(std::move(sender), ws, op, number, std::move(shared));
                      });
}

void workspace_discard_answer(WorkspacePageState& s, const page_parts::ThreadSpawner& spawn, bool confirm) {
  s.discard_confirm_open = false;
  if (!confirm || !s.workspace) return;
  // The copy stays open on the page until the discarded reply arrives, so a failed discard does
  // not lose track of it.
  workspace_job_start(s, spawn, kDiscardLabel, [ws = *s.workspace](auto sender, auto shared) {
    workspace::workspace_discard_run(std::move(sender), ws, std::move(shared));
  });
}

void workspace_copy_close(WorkspacePageState& s) {
  s.workspace.reset();
  s.partitions.clear();
}

void workspace_format_choose(WorkspacePageState& s, imaging::ImageFormat format) {
  if (format == s.rebuild_format) return;
  s.rebuild_format = format;
  // The cast carries over only the numeric value, so the two ImageFormat enumerations must give
  // the same formats the same values.
  if (s.rebuild_output)
    s.rebuild_output =
        page_parts::image_path_with_format_extension(*s.rebuild_output, static_cast<page_parts::ImageFormat>(format));
}

void workspace_rebuild_output_choose(WorkspacePageState& s, const std::filesystem::path& path) {
  s.rebuild_output =
      page_parts::image_path_with_format_extension(path, static_cast<page_parts::ImageFormat>(s.rebuild_format));
}

// --- texts ---------------------------------------------------------------------

std::string filesystem_variant_name(const browse::FilesystemKind& kind) {
  using Tag = browse::FilesystemKind::Tag;
  switch (kind.tag) {
    case Tag::Fat32: return "Fat32";
    case Tag::Ntfs: return "Ntfs";
    case Tag::Ext4: return "Ext4";
    case Tag::Ext4NeedsRecovery: return "Ext4NeedsRecovery";
    case Tag::Unsupported: break;
  }
  // A reason of "xfs" is shown as Unsupported("xfs"); the reason is inserted without escaping.
  return "Unsupported(\"" + kind.reason + "\")";
}

std::string workspace_partition_preview(const WorkspacePageState& s) {
  const browse::BrowsePartition* p = selected_partition(s);
  if (!p) return "No partitions";
  return "Partition " + std::to_string(p->number) + " \u00b7 " + filesystem_variant_name(p->filesystem);
}

std::string workspace_partition_entry(const browse::BrowsePartition& p) {
  return "Partition " + std::to_string(p.number) + " \u00b7 " + filesystem_variant_name(p.filesystem) + " \u00b7 " +
         page_parts::gib_text(p.length_bytes);
}

const char* workspace_action_name(std::size_t action) {
  // The label table is indexed in EditAction order, so both must change together. Index 6 and
  // above gives an empty text.
  return action < 6 ? page_parts::kDiskExt4ActionLabels[action] : "";
}

const char* workspace_format_label(imaging::ImageFormat format) {
  switch (format) {
    case imaging::ImageFormat::Raw: return "Raw";
    case imaging::ImageFormat::Gzip: return "Gzip";
    case imaging::ImageFormat::Zstandard: return "Zstandard";
    case imaging::ImageFormat::Lz4: return "LZ4";
  }
  return "";
}

// std::visit needs the same return type from every lambda, which is why the fixed text is wrapped
// in std::string.
std::string workspace_edit_description(const workspace::Ext4EditOperation& operation) {
  return std::visit(
      Overloaded{
          [](const workspace::RecoverJournal&) { return std::string("Recover the selected ext4 journal"); },
          [](const workspace::CreateDirectory& c) { return "Create folder " + c.path; },
          [](const workspace::Rename& r) { return "Move " + r.from + " \u2192 " + r.to; },
          [](const workspace::Import& i) {
            return std::string(i.replace ? "Replace from " : "Import ") + i.source.string() + " \u2192 " +
                   i.destination;
          },
          [](const workspace::Delete& d) { return "Delete " + d.path; },
      },
      operation);
}

std::string workspace_plan_sizes_line(const workspace::WorkspaceSpacePlan& plan) {
  return "Compressed image: " + page_parts::gib_text(plan.stored_bytes) +
         " \u00b7 Working copy: " + page_parts::gib_text(plan.decoded_bytes);
}

std::string workspace_plan_space_line(const workspace::WorkspaceSpacePlan& plan) {
  return "Required in working folder: " + page_parts::gib_text(plan.required_bytes) +
         " \u00b7 Available: " + page_parts::gib_text(plan.available_bytes);
}

std::string workspace_rebuild_budget_line(std::uint64_t decoded_bytes) {
  auto budget = workspace::rebuild_space_estimate(decoded_bytes);
  // A decoded size of 10 GiB shows a budget of 20 GiB plus 64 MiB. If the estimate overflows, the
  // largest 64-bit value is shown, so the line never understates the need.
  const std::uint64_t shown = budget ? *budget : std::numeric_limits<std::uint64_t>::max();
  return "Free space budget at save destination: " + page_parts::gib_text(shown);
}

// --- the face ------------------------------------------------------------------

WorkspacePage::~WorkspacePage() { workspace_worker_stop(state); }

void workspace_page_poll(WorkspacePage& page) {
  // The exchange empties the cell, so a request is handled once. It runs before the worker poll,
  // so a ready reply taken in the same call has the last word on the source image.
  if (auto image = std::exchange(page.window.workspace_source_request, std::nullopt))
    workspace_select_source_image(page.state, *image);
  workspace_worker_poll(page.state);
}

// An unanswered confirmation counts as busy too, not only a running job.
bool workspace_page_busy(const WorkspacePage& page) {
  const WorkspacePageState& s = page.state;
  return s.worker.has_value() || s.pending_edit.has_value() || s.discard_confirm_open;
}

// Only signals and returns; the wait for the thread happens in the destructor.
void workspace_page_cancel_on_close(WorkspacePage& page) { workspace_cancel_pending(page.state); }

void workspace_page_browse_hand_over(WorkspacePage& page) {
  // Clearing the request here makes it switch the window once rather than on each later call.
  auto path = std::exchange(page.browse_request, std::nullopt);
  if (!path) return;
  page.window.operation = ui::OperationKind::BrowseImage;
  page.window.browse_image_request = std::move(*path);
}

}  // namespace morva::workspace_page
