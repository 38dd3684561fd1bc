/*
 * Runs the browse page's state through one background worker at a time. Opening a source or a
 * folder builds a target and a request, spawns a worker and stores its handle in the page. The
 * per-frame poll takes the worker's reply, removes and joins the worker, and passes the reply to
 * the `apply` overload for its type, which updates the fields the page shows. The handle has to be
 * gone before a reply is applied, because replies that change a disk open it again and so start
 * the next worker. Copies that arrive in replies are either kept in the page's lists or dropped,
 * which deletes them.
 */
#include "browse_page/browse_page.hpp"

#include <utility>

#include "disk_list/disk_texts.hpp"
#include "window/event_log.hpp"

namespace morva::browse_page {
namespace {

using browse::BrowserReply;
using browse::BrowserRequest;
using ui::Language;

constexpr const char* kExtractionCategory = "Extraction";

// The reset of both entry points, in the order they make it.
void source_reset(BrowsePage& page) {
  // The image path and the disk are left to the callers, which set or clear them around this call.
  // The notice is also left alone, so the result of a disk change stays visible while the disk is
  // opened again.
  page.browse_table_kind.reset();
  page.browse_partitions.clear();
  page.browse_partition.reset();
  page.browse_as_is_consent.reset();
  page.browse_recovery_prompt.reset();
  page.browse_entries.clear();
  page.browse_selected_entry.reset();
  page.browse_folder.assign(1, '/');  // a literal assignment here trips a false GCC 12 -Wrestrict
  page.browse_pending_folder.reset();
  page.browse_address_editing = false;
  page.browse_error.reset();
}

// Expects no running worker; both callers check that first. If the spawn fails, the source stays
// selected and only the error text tells of it.
void open_target_start(BrowsePage& page, browse::BrowseTarget target) {
  auto started = browser_worker_spawn(page, std::move(target), BrowserRequest{BrowserRequest::OpenTarget{}});
  if (started)
    page.browse_worker.emplace(std::move(*started));
  else
    page.browse_error = started.error().message();
}

void apply(BrowsePage& page, BrowserReply::Partitions r) {
  page.browse_table_kind = r.table_kind;
  page.browse_sector_bytes = r.sector_bytes;
  page.browse_image_bytes = r.image_bytes;
  page.browse_partitions = std::move(r.partitions);
  // Opening a source selects no partition; a Listing reply does that.
  page.browse_partition.reset();
  page.browse_entries.clear();
  page.browse_folder = "/";
  page.browse_error.reset();
}

// The partition and folder change only here, once the listing has succeeded, so a folder that
// fails to open leaves the previous listing in place. Clearing the pending folder keeps a later
// failure from being worded as a folder failure.
void apply(BrowsePage& page, BrowserReply::Listing r) {
  page.browse_partition = r.partition;
  page.browse_folder = std::move(r.path);
  page.browse_pending_folder.reset();
  page.browse_entries = std::move(r.entries);
  page.browse_error.reset();
}

// Entries whose names could not be written: counted in the notice, each
// named in the event log.
void apply(BrowsePage& page, BrowserReply::Extracted r) {
  const Language l = page.window.language;
  std::string notice = std::string(tr(l, "Extracted", "Extraído")) + " \u00b7 " +
                       page_parts::format_byte_size(r.summary.bytes) + " \u00b7 " + std::to_string(r.summary.files);
  if (r.summary.skipped > 0) notice += " \u00b7 " + std::to_string(r.summary.skipped) + tr(l, " skipped", " omitidos");
  if (r.summary.renamed > 0)
    notice += " \u00b7 " + std::to_string(r.summary.renamed) + tr(l, " renamed", " renombrados");
  page.browse_notice = std::move(notice);
  // An extraction that wrote every name as it was adds nothing to the event log.
  if (r.summary.skipped == 0 && r.summary.renamed == 0) return;
  page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Warning, kExtractionCategory,
                             "Extraction skipped " + std::to_string(r.summary.skipped) + " and renamed " +
                                 std::to_string(r.summary.renamed) + " entries whose names cannot be written.");
  for (const std::string& note : r.summary.notes)
    page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Warning, kExtractionCategory, note);
}

void apply(BrowsePage& page, BrowserReply::Opened r) {
  const Language l = page.window.language;
  // Tested before the push, so 32 copies are kept and the next one is refused. Dropping the
  // refused copy deletes its folder right away.
  if (page.browse_temp_copies.size() >= kTempCopiesMax) {
    page.browse_error = tr(l, "Too many temporary files are open. Close and reopen Morva Clone to release them.",
                           "Hay demasiados archivos temporales abiertos. Cierra y vuelve a abrir Morva Clone para "
                           "liberarlos.");
    browse::temp_file_guard_drop(std::move(r.copy));
    return;
  }
  // The stored guard is what keeps the file on disk for the program that opened it; the folder
  // goes when the page is destroyed.
  page.browse_temp_copies.push_back(std::move(r.copy));
  page.browse_notice = tr(l, "Opened a temporary copy; it stays available until this window closes.",
                          "Se abrió una copia temporal; estará disponible hasta cerrar esta ventana.");
}

void apply(BrowsePage& page, BrowserReply::ClipboardStaged r) {
  const Language l = page.window.language;
  const std::uint64_t sum = browse_clipboard_staged_bytes(page);
  // Unsigned addition wraps, so a result below `sum` means overflow. It becomes UINT64_MAX, which
  // the limit below refuses instead of letting a small wrapped total pass.
  const std::uint64_t total = sum + r.bytes < sum ? UINT64_MAX : sum + r.bytes;
  // The byte limit itself is allowed: 1.5 GiB staged plus 0.5 GiB is exactly 2 GiB and is
  // accepted, one byte more is not.
  if (page.browse_clipboard_items.size() >= kClipboardItemsMax || total > kClipboardBytesMax) {
    page.browse_error =
        "Clipboard staging limit reached. Paste existing items and restart Morva Clone to release staged copies.";
    browse::temp_file_guard_drop(std::move(r.copy));
    return;
  }
  // Published before the guard is stored, so a failed publication can drop the copy and leaves no
  // item counting against the limits. Moving the guard afterwards does not change the file's path.
  if (auto published = clipboard_publish_file_drop(page, r.copy); !published) {
    page.browse_error = "Could not publish file to clipboard: " + published.error().message();
    browse::temp_file_guard_drop(std::move(r.copy));
    return;
  }
  page.browse_clipboard_items.push_back(StagedClipboardItem{std::move(r.copy), r.bytes});
  page.browse_notice = tr(l, "Ready to paste. Keep Morva Clone open until your file manager finishes pasting.",
                          "Listo para pegar. Mantenga Morva Clone abierto hasta que el administrador de archivos "
                          "termine de pegar.");
}

// Works only once the finished worker has left the page, since browse_open_disk returns at once
// while one is stored. The disk is passed as a copy because that function assigns browse_disk from
// its argument.
void disk_reopen(BrowsePage& page) {
  page.browse_partition.reset();
  page.browse_entries.clear();
  if (page.browse_disk) browse_open_disk(page, LocalDisk(*page.browse_disk));
}

void apply(BrowsePage& page, BrowserReply::DiskFileDeleted r) {
  const Language l = page.window.language;
  page.browse_notice = std::string(tr(l, "Deleted", "Eliminado")) + " \u00b7 " + r.path + " \u00b7 " + r.disk_identity +
                       " \u00b7 " + page_parts::format_byte_size(r.bytes);
  disk_reopen(page);
}

void apply(BrowsePage& page, BrowserReply::DiskExt4Edited r) {
  page.browse_notice = r.summary + " \u00b7 persisted and verified \u00b7 Backup: " + r.backup_path.string();
  disk_reopen(page);
}

void apply(BrowsePage& page, BrowserReply::Failed r) {
  // browse_open_folder sets the pending folder, so a failure that finds one is shown as a folder
  // failure with the folder on its own line. The exchange also empties the field, so the next
  // failure shows its plain message.
  if (page.browse_pending_folder) {
    const std::string folder = std::exchange(page.browse_pending_folder, std::nullopt).value();
    page.browse_error = std::string(tr(page.window.language, "Could not open folder", "No se pudo abrir la carpeta")) +
                        ": " + r.message + "\n" + folder;
    return;
  }
  page.browse_error = std::move(r.message);
}

void apply(BrowsePage& page, BrowserReply::Cancelled) {
  page.browse_notice = tr(page.window.language, "Action cancelled.", "Acción cancelada.");
}

}  // namespace

// The prefix keeps the two kinds of source apart: a disk at /dev/sdb gives "disk:/dev/sdb", while
// an image path of /dev/sdb gives the bare path.
std::optional<std::string> browse_source_key(const BrowsePage& page) {
  if (page.browse_image_path) return page.browse_image_path->string();
  if (page.browse_disk) return "disk:" + page.browse_disk->path;
  return std::nullopt;
}

// Tests the image before the disk, as browse_source_key does. The two orders must agree, or
// consent recorded for one source could be applied to another.
std::optional<browse::BrowseTarget> browse_target_from_selection(const BrowsePage& page) {
  if (page.browse_image_path) return browse::BrowseTarget{browse::BrowseTarget::Image{*page.browse_image_path}};
  if (page.browse_disk) return browse::BrowseTarget{browse::BrowseTarget::Disk{*page.browse_disk}};
  return std::nullopt;
}

// Consent covers one partition of one source: given for partition 1 of an image, it covers neither
// partition 2 nor partition 1 of another source.
bool browse_as_is_consent_applies(const BrowsePage& page, std::size_t partition) {
  if (!page.browse_as_is_consent) return false;
  const auto key = browse_source_key(page);
  return key && *key == page.browse_as_is_consent->source_key && page.browse_as_is_consent->partition == partition;
}

void browse_open_image(BrowsePage& page, const std::filesystem::path& path) {
  if (page.browse_worker) return;
  page.browse_image_path = path;
  source_reset(page);
  page.browse_disk.reset();
  open_target_start(page, browse::BrowseTarget{browse::BrowseTarget::Image{path}});
}

void browse_open_disk(BrowsePage& page, const LocalDisk& disk) {
  if (page.browse_worker) return;
  // The key and target functions look at the image path first, so one left set here would hide the
  // new disk.
  page.browse_image_path.reset();
  source_reset(page);
  page.browse_disk = disk;
  open_target_start(page, browse::BrowseTarget{browse::BrowseTarget::Disk{disk}});
}

void browse_operation_selected(BrowsePage& page, ui::OperationKind kind) {
  const bool other_kind = (kind == ui::OperationKind::BrowseImage && page.browse_disk) ||
                          (kind == ui::OperationKind::BrowseDisk && page.browse_image_path);
  // Choosing the operation that matches the current source keeps it and everything opened from it.
  if (!other_kind) return;
  page.browse_image_path.reset();
  page.browse_disk.reset();
  source_reset(page);
}

// Returns the handle without storing it; the caller has to put it in browse_worker, or the page
// will neither poll it nor count as busy.
Result<browse::BrowserWorkerThread> browser_worker_spawn(BrowsePage& page, browse::BrowseTarget target,
                                                         BrowserRequest request) {
  if (page.browse_worker) return fail(ErrorKind::WouldBlock, "a browser worker is already running");
  return browse::browser_worker_start(std::move(target), std::move(request), page.worker_services,
                                      page.window.services.spawn);
}

void browse_open_folder(BrowsePage& page, std::size_t partition, const std::string& folder) {
  if (page.browse_worker) return;
  auto target = browse_target_from_selection(page);
  if (!target) return;
  page.browse_error.reset();
  const bool as_is = browse_as_is_consent_applies(page, partition);
  // Only recorded as pending; browse_folder keeps the old folder until the Listing reply arrives.
  page.browse_pending_folder = folder;
  auto started = browser_worker_spawn(page, std::move(*target),
                                      BrowserRequest{BrowserRequest::ListDirectory{folder, partition, as_is}});
  if (started) {
    page.browse_worker.emplace(std::move(*started));
    return;
  }
  // No reply will come for this folder, so the mark is removed before it can colour the text of a
  // later failure.
  page.browse_pending_folder.reset();
  page.browse_error = std::string(tr(page.window.language, "Could not open folder", "No se pudo abrir la carpeta")) +
                      ": " + started.error().message();
}

void browser_reply_apply(BrowsePage& page, BrowserReply reply) {
  // The lambda is compiled for each alternative of the variant, so a new reply type does not build
  // until an `apply` overload accepts it.
  std::visit([&](auto&& r) { apply(page, std::move(r)); }, std::move(reply.value));
}

void browser_worker_poll(BrowsePage& page) {
  if (!page.browse_worker) return;
  auto received = page.browse_worker->reply.try_recv();
  // Empty means the worker is still at work. Any other receive error falls through, so the thread
  // is joined and the missing result reported.
  if (!received && received.error() == RecvError::Empty) return;
  // The handle leaves the page before the thread is joined.
  browse::BrowserWorkerThread worker = std::move(*page.browse_worker);
  // A moved-from optional still holds a value. Without this reset the page would stay busy, and
  // disk_reopen could not start its worker.
  page.browse_worker.reset();
  const Status ended = worker.join();
  if (!received) {
    page.browse_error = "Image browser worker exited without a result";
    return;
  }
  // A reply that did arrive is discarded if the thread ended badly, so its fields never reach the
  // page.
  if (!ended) {
    page.browse_error = "Image browser worker panicked";
    return;
  }
  browser_reply_apply(page, std::move(*received));
}

// Without progress only reads_listing chooses the text; changes_disk matters once there are
// numbers to show. An unknown total appears as an ellipsis after the slash.
std::string browse_busy_text(Language l, bool reads_listing, bool changes_disk,
                             const std::optional<browse::ExtractionProgress>& progress) {
  if (!progress)
    return reads_listing ? tr(l, "Reading image…", "Leyendo imagen…") : tr(l, "Preparing file…", "Preparando archivo…");
  const char* label = changes_disk ? tr(l, "Backup / filesystem change", "Copia / cambio de sistema de archivos")
                                   : tr(l, "Extracting", "Extrayendo");
  const std::string total = progress->total_bytes ? page_parts::format_byte_size(*progress->total_bytes) : "\u2026";
  return std::string(label) + " \u00b7 " + page_parts::format_byte_size(progress->bytes_done) + " / " + total +
         " \u00b7 " + std::to_string(progress->files_done) + " " + tr(l, "files", "archivos");
}

std::string browse_busy_text(Language l, const browse::BrowserWorkerThread& worker) {
  std::optional<browse::ExtractionProgress> progress;
  // Takes one snapshot for the whole line, so the byte and file counts come from the same read. A
  // worker without a progress object gets the text without numbers.
  if (worker.progress) progress = browse::browse_progress_read(*worker.progress);
  return browse_busy_text(l, worker.reads_listing, worker.changes_disk, progress);
}

std::uint64_t browse_clipboard_staged_bytes(const BrowsePage& page) {
  std::uint64_t sum = 0;
  // Saturates at each step: UINT64_MAX - 1 plus 5 wraps to 3, which is below the old sum, so the
  // sum becomes UINT64_MAX and stays there for the remaining items.
  for (const auto& item : page.browse_clipboard_items) sum = sum + item.bytes < sum ? UINT64_MAX : sum + item.bytes;
  return sum;
}

// A file drop names the file by its path, so the staged copy has to stay on disk until the paste
// is finished.
Status clipboard_publish_file_drop(BrowsePage& page, const browse::TempPreviewFile& staged) {
  return browse::clipboard_file_drop_publish(page.clipboard, staged.file());
}

void browse_page_poll(BrowsePage& page) { browser_worker_poll(page); }

bool browse_page_busy(const BrowsePage& page) { return page.browse_worker.has_value(); }

// Only raises the flag and does not wait. The handle stays in the page, to be joined by a later
// poll or when the page is destroyed.
void browse_page_cancel_on_close(BrowsePage& page) {
  if (page.browse_worker && page.browse_worker->cancel) page.browse_worker->cancel->store(true);
}

}  // namespace morva::browse_page
