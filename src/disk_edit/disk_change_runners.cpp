/*
 * Carries a confirmed disk change from the dialogs to the workspace and its result back. The
 * request builders copy what the user confirmed into a worker request, once as the request and
 * once as its confirmation. The runners, called by the worker, take that request apart, hand both
 * halves to the workspace and repack the outcome. For an ext4 change a relay thread forwards
 * progress for as long as the workspace call lasts.
 */
#include "disk_edit/disk_change_runners.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/named_thread.hpp"
#include "core/shared_progress.hpp"
#include "workspace/disk_file_delete.hpp"

namespace morva::page_parts {
namespace {

// The pointer form of any_cast gives null for an empty carrier or another type instead of
// throwing. The result points into the carrier, so it is valid only while the request lives.
const workspace::Ext4EditOperation* operation_in(const std::any& carried) {
  return std::any_cast<workspace::Ext4EditOperation>(&carried);
}

void progress_copy(SharedProgress& from, browse::BrowseProgress& to) {
  if (auto counts = shared_progress_get(from))
    browse::browse_progress_store(to, browse::ExtractionProgress{counts->total, std::nullopt, counts->done, 0});
}

// Copies the workspace's progress pair into the worker's record every few
// milliseconds while a change runs, and once more when it ends.
class ProgressRelay {
 public:
  // If the thread cannot be started, thread_ stays empty and the change still runs; the record
  // then gets its counts only from the destructor's copy.
  ProgressRelay(SharedProgress& from, browse::BrowseProgress& to) : from_(from), to_(to) {
    auto started = spawn_named("morva-disk-change-progress", [this]() -> Status {
      std::unique_lock lock(mutex_);
      while (!stop_) {
        // Copying without the lock keeps the destructor from waiting for a copy to finish before
        // it can set stop_. A stop set meanwhile is seen by the wait's predicate, which is tested
        // before sleeping.
        lock.unlock();
        progress_copy(from_, to_);
        lock.lock();
        woken_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
      }
      return {};
    });
    if (started) thread_.emplace(std::move(*started));
  }
  ~ProgressRelay() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    woken_.notify_all();
    // Joining first means no older counts can overwrite the final copy below, and the thread no
    // longer uses the members when they are destroyed.
    if (thread_) (void)thread_->join();
    progress_copy(from_, to_);
  }
  // The thread holds this object's address, so the relay must stay where it was built.
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

 private:
  SharedProgress& from_;
  browse::BrowseProgress& to_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
  std::optional<WorkerHandle<Status>> thread_;
};

}  // namespace

browse::DiskExt4EditRunner disk_ext4_edit_runner(workspace::DiskEditServices services) {
  return
      [services = std::move(services)](const browse::BrowserRequest::DiskExt4Edit& r, const std::atomic<bool>& cancel,
                                       browse::BrowseProgress& record) -> Result<browse::DiskExt4EditDone> {
        const workspace::Ext4EditOperation* operation = operation_in(r.operation);
        if (!operation) return fail(ErrorKind::InvalidInput, kDiskChangeWithoutOperation);
        const workspace::Ext4EditOperation* confirmed = operation_in(r.confirmed.operation);
        if (!confirmed) return fail(ErrorKind::InvalidInput, workspace::kDiskEditConfirmationText);
        workspace::DiskExt4EditRequest request{r.disk,
                                               r.partition_number,
                                               *operation,
                                               r.backup_folder,
                                               {r.confirmed.disk, r.confirmed.partition_number, *confirmed}};
        SharedProgress progress;
        // The inner scope destroys the relay before the result is looked at, so the last progress
        // copy is made on success and on failure alike. The relay only refers to progress, which
        // therefore has to be declared outside.
        Result<workspace::DiskExt4Edited> edited = [&] {
          ProgressRelay relay(progress, record);
          return workspace::disk_ext4_edit_run(request, cancel, progress, services);
        }();
        if (!edited) return std::unexpected(std::move(edited).error());
        return browse::DiskExt4EditDone{std::move(edited->outcome.message), std::move(edited->backup_path)};
      };
}

browse::DiskFileDeleteRunner disk_file_delete_runner() {
  return [](const browse::BrowserRequest::DeleteDiskFile& r) -> Result<browse::DiskFileDeleteDone> {
    workspace::DiskFileDeleteRequest request{
        r.disk,
        r.partition_number,
        r.path,
        {r.confirmed.disk_identity, r.confirmed.partition_number, r.confirmed.path}};
    auto deleted = MORVA_TRY(workspace::disk_file_delete_run(request));
    return browse::DiskFileDeleteDone{std::move(deleted.path), std::move(deleted.identity), deleted.bytes};
  };
}

browse::BrowserWorkerServices disk_change_worker_services() {
  browse::BrowserWorkerServices services;
  services.disk_ext4_edit_run = disk_ext4_edit_runner();
  services.disk_file_delete_run = disk_file_delete_runner();
  return services;
}

browse::BrowserRequest disk_ext4_edit_browser_request(const DiskExt4EditConfirmed& c) {
  browse::BrowserRequest::DiskExt4Edit edit;
  edit.disk = c.disk;
  edit.partition_number = c.partition_number;
  // The carrier must hold exactly an Ext4EditOperation. Storing a bare RecoverJournal, for
  // example, would make operation_in return null and the runner refuse the request.
  edit.operation = c.operation;
  edit.backup_folder = c.backup_folder;
  edit.confirmed = browse::DiskExt4EditConfirmation{c.disk, c.partition_number, c.operation};
  return browse::BrowserRequest{std::move(edit)};
}

browse::BrowserRequest disk_file_delete_browser_request(const DiskFileDeleteDialog& c) {
  browse::BrowserRequest::DeleteDiskFile del;
  del.disk = c.disk;
  del.partition_number = c.partition_number;
  del.path = c.path;
  // The confirmation keeps the identity text taken from the disk at this moment, while the request
  // carries the whole disk record.
  del.confirmed =
      browse::DeleteDiskFileConfirmation{workspace::disk_stable_identity(c.disk), c.partition_number, c.path};
  return browse::BrowserRequest{std::move(del)};
}

}  // namespace morva::page_parts
