/*
 * Runs one browse request on its own thread, from starting that thread to sending the reply.
 * browser_worker_start bundles the request with the cancel flag, progress record and sender, and
 * the thread body hands the bundle to browser_worker_run. From there a disk change goes straight
 * to its runner, while a read opens the target first and is then dispatched by request type.
 * Errors from the steps travel back as results and become replies in one place, reply_of_error.
 */
#include "browse/browser_worker.hpp"

#include "browse/directory_listing.hpp"
#include "browse/disk_reader.hpp"
#include "browse/image_reader.hpp"
#include "core/cancellation.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_indexed_reader.hpp"

namespace morva::browse {
namespace {

using Reply = BrowserReply;
using Request = BrowserRequest;

// Joins several lambdas into one visitor by inheriting their call operators, so std::visit picks
// the arm through ordinary overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Relaxed order is enough because the flag carries only a yes or no; no other data is published
// through it.
bool cancel_set(const BrowserWorkerInputs& in) { return in.cancel->load(std::memory_order_relaxed); }

Reply failed(std::string message) { return Reply{Reply::Failed{std::move(message)}}; }

// Step of every read request: an error becomes Cancelled when it is a stop or
// the cancel flag is set, else Failed.
Reply reply_of_error(const BrowserWorkerInputs& in, const Error& error) {
  // This test has to come first: with the flag set, the next line would turn a disk change's error
  // into Cancelled and lose its message.
  if (in.changes_disk) return failed(error.message());
  if (cancel_set(in) || is_operation_cancelled(error)) return Reply{Reply::Cancelled{}};
  return failed(error.message());
}

Result<OpenedImage> image_target_open(const BrowserWorkerInputs& in, const std::filesystem::path& path) {
  BrowseImageSource source =
      in.services.image_open ? MORVA_TRY(in.services.image_open(path, in.cancel))
                             : MORVA_TRY(browse_image_source_open(path, in.cancel, browser_request_reads_listing(in.request)));
  // A flag raised while the source was being opened stops the request here, before
  // image_browser_open starts. With the flag set, reply_of_error turns this error into Cancelled.
  if (cancel_set(in)) return fail(operation_cancelled_error(ErrorKind::Other, kImageBrowsingCancelled));
  return image_browser_open(std::move(source.stream), source.length, source.sector_bytes);
}

Result<OpenedImage> disk_target_open(const BrowserWorkerInputs& in, const disk::LocalDisk& disk) {
  disk::RawDisk held =
      in.services.disk_open ? MORVA_TRY(in.services.disk_open(disk)) : MORVA_TRY(browse_disk_open(disk));
  // Both values are copied out now because held is moved into the reader below, and
  // image_browser_open still needs them afterwards.
  const std::uint64_t capacity = held.capacity_bytes;
  const std::uint32_t sector = held.logical_sector_bytes;
  // The sector size is tested before the remainder is taken, so a size of 0 is refused and never
  // divides. A capacity of 1,000,000 bytes with 512-byte sectors leaves 64 bytes over and is
  // refused; 1,048,576 is exactly 2048 sectors and passes.
  if (capacity == 0 || (sector != 512 && sector != 4096) || capacity % sector != 0)
    return fail(ErrorKind::InvalidData, "invalid disk geometry");
  DiskReader reader = MORVA_TRY(DiskReader::make(std::move(held)));
  return image_browser_open(std::make_unique<DiskReader>(std::move(reader)), capacity, sector);
}

Result<OpenedImage> target_open(const BrowserWorkerInputs& in) {
  return std::visit(Overloaded{[&](const BrowseTarget::Image& image) { return image_target_open(in, image.path); },
                               [&](const BrowseTarget::Disk& disk) { return disk_target_open(in, disk.disk); }},
                    in.target.value);
}

Reply listing_serve(const BrowserWorkerInputs& in, const OpenedImage& image, const Request::ListDirectory& r) {
  // Opening a disk target does not look at the flag, so a stop requested during it is first
  // noticed here.
  if (cancel_set(in)) return Reply{Reply::Cancelled{}};
  auto entries = image_browser_list_directory(image, r.partition, r.path, r.as_is_consent);
  if (!entries) return reply_of_error(in, entries.error());
  dir_entries_sort(*entries);
  return Reply{Reply::Listing{r.partition, r.path, std::move(*entries)}};
}

// The progress sink and the stop test hold references into the record and flag that the inputs
// own, so neither may be kept beyond this call.
Reply extract_serve(const BrowserWorkerInputs& in, const OpenedImage& image, const Request::Extract& r) {
  const std::atomic<bool>& cancel = *in.cancel;
  auto done = image_entry_extract_to_folder(image, r.partition, r.path, r.destination, browse_progress_sink(*in.progress),
                                            [&cancel] { return cancel.load(std::memory_order_relaxed); },
                                            r.as_is_consent);
  if (!done) return reply_of_error(in, done.error());
  return Reply{Reply::Extracted{*done}};
}

// The steps depend on their order: the temporary file is created, filled, and only then handed to
// the system. Until the last line the local copy owns the file, so each early return after its
// creation also deletes it.
Reply open_copy_serve(const BrowserWorkerInputs& in, const OpenedImage& image, const Request::OpenCopy& r) {
  auto copy = temp_preview_file_create(r.name, in.services.temp_place);
  if (!copy) return reply_of_error(in, copy.error());
  auto extracted =
      image_entry_extract_for_preview(image, r.partition, r.path, *copy, *in.progress, *in.cancel, r.as_is_consent);
  if (!extracted) return reply_of_error(in, extracted.error());
  // The flag may be raised just after extraction succeeds; without this check the copy would still
  // be opened.
  if (cancel_set(in)) return Reply{Reply::Cancelled{}};
  auto opened = open_with_system(copy->file(), r.chooser, *in.cancel, in.services.open_with);
  if (!opened) return reply_of_error(in, opened.error());
  // Ownership of the file moves into the reply, so the copy lasts as long as whoever holds that
  // reply keeps it.
  return Reply{Reply::Opened{std::move(*copy)}};
}

// The remaining budget is not tested here but passed on to the staging call, whose byte count goes
// back beside the copy.
Reply clipboard_serve(const BrowserWorkerInputs& in, const OpenedImage& image, const Request::CopyToClipboard& r) {
  auto staged = clipboard_stage_copy(image, r.partition, r.path, r.name, r.remaining_budget, *in.cancel,
                                     *in.progress, r.as_is_consent, in.services.temp_place);
  if (!staged) return reply_of_error(in, staged.error());
  return Reply{Reply::ClipboardStaged{std::move(staged->copy), staged->bytes}};
}

// Opens the target, serves the request, and lets the opened image go before
// the reply leaves this function.
Reply read_request_serve(const BrowserWorkerInputs& in) {
  auto image = target_open(in);
  if (!image) return reply_of_error(in, image.error());
  // A named arm wins over the generic one, so the generic arm receives only the two disk changes,
  // which request_serve has already routed elsewhere. It also means that a request type added
  // without its own arm still compiles and answers Failed.
  return std::visit(
      Overloaded{[&](const Request::OpenTarget&) {
                   return Reply{Reply::Partitions{image->partitions, image->image_bytes, image->sector_bytes,
                                                  image->table_kind}};
                 },
                 [&](const Request::ListDirectory& r) { return listing_serve(in, *image, r); },
                 [&](const Request::Extract& r) { return extract_serve(in, *image, r); },
                 [&](const Request::OpenCopy& r) { return open_copy_serve(in, *image, r); },
                 [&](const Request::CopyToClipboard& r) { return clipboard_serve(in, *image, r); },
                 [&](const auto&) { return failed(kBrowserWorkerPanicked); }},
      in.request.value);
}

bool target_is_disk(const BrowserWorkerInputs& in) {
  return std::holds_alternative<BrowseTarget::Disk>(in.target.value);
}

Reply disk_ext4_edit_serve(const BrowserWorkerInputs& in, const Request::DiskExt4Edit& r) {
  // The target is tested only for its kind. The runner works from the request, which carries its
  // own disk and the confirmation.
  if (!target_is_disk(in)) return failed(kBrowserWorkerPanicked);
  if (!in.services.disk_ext4_edit_run) return failed(kDiskChangesUnavailable);
  auto done = in.services.disk_ext4_edit_run(r, *in.cancel, *in.progress);
  if (!done) return reply_of_error(in, done.error());
  return Reply{Reply::DiskExt4Edited{std::move(done->summary), std::move(done->backup_path)}};
}

Reply disk_file_delete_serve(const BrowserWorkerInputs& in, const Request::DeleteDiskFile& r) {
  if (!target_is_disk(in)) return failed(kBrowserWorkerPanicked);
  // This is the only look at the flag for a deletion: the runner is not given it, so a stop
  // requested later does not interrupt the deletion. The ext4 edit differs, as its runner receives
  // the flag.
  if (cancel_set(in)) return Reply{Reply::Cancelled{}};
  if (!in.services.disk_file_delete_run) return failed(kDiskChangesUnavailable);
  auto done = in.services.disk_file_delete_run(r);
  if (!done) return reply_of_error(in, done.error());
  return Reply{Reply::DiskFileDeleted{std::move(done->path), std::move(done->disk_identity), done->bytes}};
}

Reply request_serve(const BrowserWorkerInputs& in) {
  if (const auto* edit = std::get_if<Request::DiskExt4Edit>(&in.request.value)) return disk_ext4_edit_serve(in, *edit);
  if (const auto* del = std::get_if<Request::DeleteDiskFile>(&in.request.value)) return disk_file_delete_serve(in, *del);
  return read_request_serve(in);
}

}  // namespace

bool browser_request_reads_listing(const BrowserRequest& request) {
  return std::holds_alternative<Request::OpenTarget>(request.value) ||
         std::holds_alternative<Request::ListDirectory>(request.value);
}

// The result decides how reply_of_error reports errors, so a new disk-changing request has to be
// added here as well as in request_serve.
bool browser_request_changes_disk(const BrowserRequest& request) {
  return std::holds_alternative<Request::DiskExt4Edit>(request.value) ||
         std::holds_alternative<Request::DeleteDiskFile>(request.value);
}

Result<BrowseImageSource> browse_image_source_open(const std::filesystem::path& path,
                                                   const std::shared_ptr<std::atomic<bool>>& cancel, bool listing) {
  imaging::SeekIndexedReader reader = MORVA_TRY(imaging::SeekIndexedReader::open(path));
  const std::optional<imaging::ImageMetadata> metadata =
      MORVA_TRY(imaging::image_sidecars_load_optional(path.string()));
  BrowseImageSource source;
  // The length must be read before the reader is moved into the stream below.
  source.length = reader.decoded_length();
  // Without metadata the sector size stays empty rather than being filled in here, leaving the
  // default to image_browser_open.
  if (metadata) source.sector_bytes = metadata->logical_sector_bytes;
  source.stream = std::make_unique<CancellableImageReader>(std::move(reader), cancel,
                                                          listing ? kBrowseListingTuning : kBrowseReaderTuning);
  return source;
}

Result<disk::RawDisk> browse_disk_open(const disk::LocalDisk& disk) {
  disk::RawDisk held = MORVA_TRY(disk::raw_disk_open(disk, false, false));
  // A disk that fails revalidation comes back as an error, so callers receive only a handle that
  // passed it.
  MORVA_CHECK(disk::raw_disk_revalidate(held));
  return held;
}

// Both the normal path and the catch fill the reply, so it holds a value when it is sent. The
// catch also keeps an exception from ending the thread without an answer.
void browser_worker_run(BrowserWorkerInputs inputs) {
  std::optional<Reply> reply;
  try {
    reply = request_serve(inputs);
  } catch (...) {
    reply = failed(kBrowserWorkerPanicked);
  }
  // A receiver that is gone hands the reply back; dropping it deletes a copy it holds.
  (void)inputs.reply.send(std::move(*reply));
}

BrowserWorkerThread::~BrowserWorkerThread() {
  // The move constructor empties the source's thread, so a moved-from worker stops here and
  // neither touches its flag nor joins. Otherwise the flag is set before joining, and destruction
  // blocks until the request ends.
  if (!thread) return;
  if (cancel) cancel->store(true, std::memory_order_relaxed);
  (void)join();
}

Status BrowserWorkerThread::join() {
  if (!thread) return {};
  Status verdict = thread->join();
  // Clearing the handle makes a second join return success at once, and lets the destructor skip
  // its own after an explicit join.
  thread.reset();
  return verdict;
}

Result<BrowserWorkerThread> browser_worker_start(BrowseTarget target, BrowserRequest request,
                                                 BrowserWorkerServices services, const BrowserThreadSpawner& spawn) {
  auto [sender, receiver] = channel<BrowserReply>();
  BrowserWorkerThread worker(std::move(receiver));
  worker.cancel = std::make_shared<std::atomic<bool>>(false);
  worker.progress = std::make_shared<BrowseProgress>();
  // Both flags are worked out before the request is moved into the inputs; afterwards its contents
  // could no longer be relied on.
  worker.reads_listing = browser_request_reads_listing(request);
  worker.changes_disk = browser_request_changes_disk(request);
  BrowserWorkerInputs inputs{std::move(target), std::move(request), worker.cancel, worker.progress, std::move(sender),
                             worker.changes_disk, std::move(services)};
  // The body is run at most once; a spawner that drops it unrun drops the
  // sender with it, which the window sees as a worker without a result.
  auto held = std::make_shared<std::optional<BrowserWorkerInputs>>(std::move(inputs));
  // The spawner takes a std::function, which needs a copyable body, so the inputs sit behind a
  // shared pointer. Copies of the body share one holder, and the exchange empties it, so a second
  // run finds nothing to do.
  auto body = [held]() {
    if (auto taken = std::exchange(*held, std::nullopt)) browser_worker_run(std::move(*taken));
  };
  auto thread = spawn ? spawn(kBrowserThreadName, std::move(body)) : spawn_named(kBrowserThreadName, std::move(body));
  // The worker has no thread yet, so its destructor returns without joining and simply releases
  // the flag, record and receiver.
  if (!thread) return fail(thread.error());
  worker.thread.emplace(std::move(*thread));
  return worker;
}

}  // namespace morva::browse
