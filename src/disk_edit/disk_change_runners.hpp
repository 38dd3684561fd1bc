// The bridge between the browser worker and the workspace's disk changes: the
// two runners a page hands the worker (the ext4 change after a verified
// partition backup, the deletion of one regular file), and the worker
// requests built from what the user confirmed in the dialogs.
//
// browse never includes the workspace; it carries the operation as an opaque
// value and calls what it is handed. This file is where the two meet.
// Not here: the changes themselves (workspace/disk_ext4_edit.hpp,
// workspace/disk_file_delete.hpp), the dialogs (disk_edit_dialogs.hpp).
#pragma once

#include "browse/browser_worker.hpp"
#include "disk_edit/disk_edit_dialogs.hpp"
#include "workspace/disk_ext4_edit.hpp"

namespace morva::page_parts {

inline constexpr const char* kDiskChangeWithoutOperation = "disk change request carries no ext4 operation";

// The ext4 change: the request's operation and the confirmed one taken out of
// their opaque carriers (a confirmation without one does not match), the
// workspace's progress pair copied into the worker's record as it moves
// (bytes done, total bytes), the outcome's message and the backup path back.
browse::DiskExt4EditRunner disk_ext4_edit_runner(workspace::DiskEditServices services = {});
// The deletion: the deleted path, the disk's stable identity text and the
// size recorded in the deleted inode.
browse::DiskFileDeleteRunner disk_file_delete_runner();

// The worker services with both runners and the program's own openers.
browse::BrowserWorkerServices disk_change_worker_services();

// The worker request of a confirmed ext4 change: the same disk, partition and
// operation as request and as confirmation.
browse::BrowserRequest disk_ext4_edit_browser_request(const DiskExt4EditConfirmed& confirmed);
// The worker request of a confirmed deletion; the confirmation records the
// disk's stable identity text.
browse::BrowserRequest disk_file_delete_browser_request(const DiskFileDeleteDialog& confirmed);

}  // namespace morva::page_parts
