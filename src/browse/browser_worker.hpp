// The browser worker: one thread ("morva-image-browser") per browse request.
// It opens its target anew, serves its one request and sends exactly one
// reply over a core channel; the window shares with it only the cancel flag,
// the progress record and that channel.
//
// Order of one request: a disk change is handed to its runner before any
// opening; anything else opens the target (an image through its seek index,
// a disk read-only, revalidated and with its geometry checked), serves the
// request, and releases the opened image (and with it the image file or the
// disk handle) before the reply is sent. Errors become Failed, or Cancelled
// when the cancel flag is set or the error is a stop, except for the disk
// changes, whose every error is Failed with its message. Anything thrown
// becomes Failed "image browser worker panicked". A reply the window no
// longer takes is dropped, and a temporary copy in it is deleted.
//
// The two disk changes (an ext4 edit, a file deletion) are made by runners
// of the workspace layer that the caller hands in: the operation and the
// confirmation travel as data the worker only passes on, so this layer never
// includes the workspace. Without a runner (a caller that handed none in)
// the worker answers Failed "no runner was handed in for this disk change".
//
// Reads of a disk do not look at the cancel flag (there is no cancellable
// disk reader); reads of an image do.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browse/browse_entry.hpp"
#include "browse/browse_progress.hpp"
#include "browse/browse_stream.hpp"
#include "browse/clipboard_staging.hpp"
#include "browse/extraction.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/open_with_system.hpp"
#include "browse/temp_preview_file.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "disk/local_disk.hpp"
#include "disk/raw_disk.hpp"

namespace morva::browse {

inline constexpr const char* kBrowserThreadName = "morva-image-browser";
inline constexpr const char* kBrowserWorkerPanicked = "image browser worker panicked";
inline constexpr const char* kDiskChangesUnavailable = "no runner was handed in for this disk change";

struct BrowseTarget {
  struct Disk {
    disk::LocalDisk disk;
  };
  struct Image {
    std::filesystem::path path;
  };
  std::variant<Disk, Image> value;
};

// What the user confirmed for a disk ext4 edit. The operation is the
// workspace layer's value, carried untouched.
struct DiskExt4EditConfirmation {
  disk::LocalDisk disk;
  std::uint32_t partition_number = 0;
  std::any operation;
};

// What the user confirmed for a file deletion on a disk.
struct DeleteDiskFileConfirmation {
  std::string disk_identity;
  std::uint32_t partition_number = 0;
  std::string path;
};

struct BrowserRequest {
  struct OpenTarget {};
  struct DiskExt4Edit {
    disk::LocalDisk disk;
    std::uint32_t partition_number = 0;
    std::any operation;
    std::filesystem::path backup_folder;
    DiskExt4EditConfirmation confirmed;
  };
  struct ListDirectory {
    std::string path;
    std::size_t partition = 0;
    bool as_is_consent = false;
  };
  struct Extract {
    std::string path;
    std::filesystem::path destination;
    std::size_t partition = 0;
    bool as_is_consent = false;
  };
  struct OpenCopy {
    std::string path;
    std::string name;
    std::size_t partition = 0;
    bool chooser = false;
    bool as_is_consent = false;
  };
  struct CopyToClipboard {
    std::string path;
    std::string name;
    std::size_t partition = 0;
    std::uint64_t remaining_budget = 0;
    bool as_is_consent = false;
  };
  struct DeleteDiskFile {
    disk::LocalDisk disk;
    std::uint32_t partition_number = 0;
    std::string path;
    DeleteDiskFileConfirmation confirmed;
  };
  std::variant<OpenTarget, DiskExt4Edit, ListDirectory, Extract, OpenCopy, CopyToClipboard, DeleteDiskFile> value;
};

struct BrowserReply {
  struct Partitions {
    std::vector<BrowsePartition> partitions;
    std::uint64_t image_bytes = 0;
    std::uint32_t sector_bytes = 512;
    TableKind table_kind = TableKind::None;
  };
  struct Listing {
    std::size_t partition = 0;
    std::string path;
    std::vector<BrowseEntry> entries;
  };
  struct Extracted {
    ExtractionSummary summary;
  };
  struct Opened {
    TempPreviewFile copy;
  };
  struct ClipboardStaged {
    TempPreviewFile copy;
    std::uint64_t bytes = 0;
  };
  // The deleted path, the disk's stable identity text and the deleted file's size.
  struct DiskFileDeleted {
    std::string path;
    std::string disk_identity;
    std::uint64_t bytes = 0;
  };
  struct DiskExt4Edited {
    std::string summary;
    std::filesystem::path backup_path;
  };
  struct Failed {
    std::string message;
  };
  struct Cancelled {};
  std::variant<Partitions, Listing, Extracted, Opened, ClipboardStaged, DiskFileDeleted, DiskExt4Edited, Failed,
               Cancelled>
      value;
};

// What the disk-change runners give back.
struct DiskExt4EditDone {
  std::string summary;  // the edit outcome's message
  std::filesystem::path backup_path;
};
struct DiskFileDeleteDone {
  std::string path;
  std::string disk_identity;
  std::uint64_t bytes = 0;
};

using DiskExt4EditRunner = std::function<Result<DiskExt4EditDone>(const BrowserRequest::DiskExt4Edit&,
                                                                  const std::atomic<bool>& cancel, BrowseProgress&)>;
using DiskFileDeleteRunner = std::function<Result<DiskFileDeleteDone>(const BrowserRequest::DeleteDiskFile&)>;

// An image ready for image_browser_open: the stream, its decoded length and
// its logical sector size (none: 512).
struct BrowseImageSource {
  std::unique_ptr<BrowseStream> stream;
  std::uint64_t length = 0;
  std::optional<std::uint32_t> sector_bytes;
};

// What a worker is handed besides its request. Every empty member means the
// program's own: no disk-change runners, raw_disk_open in source mode followed
// by raw_disk_revalidate, the seek-indexed image with its sidecars behind the
// cancellable reader, the system temporary folder, this executable as the
// open-with helper.
struct BrowserWorkerServices {
  DiskExt4EditRunner disk_ext4_edit_run;
  DiskFileDeleteRunner disk_file_delete_run;
  std::function<Result<disk::RawDisk>(const disk::LocalDisk&)> disk_open;
  std::function<Result<BrowseImageSource>(const std::filesystem::path&, const std::shared_ptr<std::atomic<bool>>&)>
      image_open;
  TempPreviewPlace temp_place;
  OpenWithOptions open_with;
};

struct BrowserWorkerInputs {
  BrowseTarget target;
  BrowserRequest request;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<BrowseProgress> progress;
  Sender<BrowserReply> reply;
  bool changes_disk = false;
  BrowserWorkerServices services;
};

// The request reads a listing (OpenTarget, ListDirectory) / changes a disk
// (DiskExt4Edit, DeleteDiskFile).
bool browser_request_reads_listing(const BrowserRequest& request);
bool browser_request_changes_disk(const BrowserRequest& request);

// The program's own openers.
// A listing's reader keeps what it reads for the next request (image_reader.hpp).
Result<BrowseImageSource> browse_image_source_open(const std::filesystem::path& path,
                                                   const std::shared_ptr<std::atomic<bool>>& cancel,
                                                   bool listing = false);
Result<disk::RawDisk> browse_disk_open(const disk::LocalDisk& disk);

// The thread body: serves the request and sends its one reply.
void browser_worker_run(BrowserWorkerInputs inputs);

// A started worker as its owner holds it. Dropping it sets the cancel flag
// and joins the thread, so no worker outlives its owner.
struct BrowserWorkerThread {
  Receiver<BrowserReply> reply;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<BrowseProgress> progress;
  std::optional<WorkerHandle<Status>> thread;
  bool reads_listing = false;
  bool changes_disk = false;

  BrowserWorkerThread(Receiver<BrowserReply> r) : reply(std::move(r)) {}
  BrowserWorkerThread(BrowserWorkerThread&& other) noexcept
      : reply(std::move(other.reply)),
        cancel(std::move(other.cancel)),
        progress(std::move(other.progress)),
        thread(std::exchange(other.thread, std::nullopt)),
        reads_listing(other.reads_listing),
        changes_disk(other.changes_disk) {}
  BrowserWorkerThread& operator=(BrowserWorkerThread&&) = delete;
  ~BrowserWorkerThread();
  // Waits for the thread; its guard's verdict (a body that threw past the
  // worker's own catch gives the panicked error).
  Status join();
};

// Starts a named thread running `body`; the window hands in its own so that
// tests see and refuse starts. Empty: spawn_named.
using BrowserThreadSpawner =
    std::function<Result<WorkerHandle<Status>>(const std::string& name, std::function<void()> body)>;

// Makes the cancel flag, the progress record and the channel, and starts the
// named thread through `spawn`. Fails only when no thread can be started; the
// pieces made for it are then released.
Result<BrowserWorkerThread> browser_worker_start(BrowseTarget target, BrowserRequest request,
                                                 BrowserWorkerServices services = {},
                                                 const BrowserThreadSpawner& spawn = {});

}  // namespace morva::browse
