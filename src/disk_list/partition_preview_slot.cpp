/*
 * Runs a slot's partition scan on a worker thread and turns its outcome into what the panel draws.
 * preview_slot_request sets the key, preview_slot_start_local starts a worker if the slot is idle,
 * preview_worker_poll collects the reply, and preview_panel_slot translates the state. The key
 * ties these together: a reply is kept only if its key still equals the slot's, so a late answer
 * for another disk is dropped.
 */
#include "disk_list/partition_preview_slot.hpp"

#include <utility>

#include "disk/debug_text.hpp"

namespace morva::page_parts {
namespace {

constexpr std::size_t kLogPieceChars = 240;

// Consecutive pieces of at most `limit` Unicode scalar values.
std::vector<std::string> scalar_pieces(const std::string& text, std::size_t limit) {
  std::vector<std::string> pieces;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // A piece is closed only when a further character arrives, so 480 characters make two pieces
    // and no empty third. Cutting at a lead byte keeps each UTF-8 character whole.
    if (count == limit) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// The worker has sent its reply or dropped its channel: it is ending.
void worker_release(PreviewWorker& worker) { (void)worker.thread.join(); }

}  // namespace

// A preview never holds the window open: a worker still running when its slot
// goes is told to stop and left to end by itself. It owns everything it uses
// (its disk, its cancel flag and the sending end of its channel).
PreviewWorkerSlot::~PreviewWorkerSlot() {
  if (worker) {
    if (worker->cancel) worker->cancel->store(true);
    worker.reset();  // an unjoined worker thread is detached
  }
}

PreviewErrorClass preview_error_class(const Error& error) {
  if (error.kind() == ErrorKind::PermissionDenied) return PreviewErrorClass::AccessDenied;
  if (error.kind() == ErrorKind::InvalidData) return PreviewErrorClass::InvalidData;
  return PreviewErrorClass::Other;
}

std::string preview_failure_log_text(const Error& error) {
  return "Partition preview failed: " + disk::error_with_kind_text(error);
}

void preview_worker_poll(PreviewWorkerSlot& slot, const EventLog& log, std::string_view category,
                         const PreviewTextFilter& filter) {
  const auto filtered = [&](std::string text) { return filter ? filter(text) : text; };
  if (slot.worker) {
    auto reply = slot.worker->receiver.try_recv();
    if (reply) {
      PreviewWorker worker = std::move(*slot.worker);
      // Moving from an optional leaves it engaged, so the reset is what marks the slot as free for
      // the next worker.
      slot.worker.reset();
      worker_release(worker);
      if (slot.key && *slot.key == reply->key) {
        if (reply->result) {
          slot.result = std::move(*reply->result);
        } else {
          const Error& e = reply->result.error();
          slot.result = PreviewFailure{preview_error_class(e), filtered(e.message())};
          slot.log_text = filtered(preview_failure_log_text(e));
        }
      }
    } else if (reply.error() == RecvError::Closed) {
      PreviewWorker worker = std::move(*slot.worker);
      slot.worker.reset();
      worker_release(worker);
      if (slot.key && *slot.key == worker.key) {
        // Storing a failure as the result also stops preview_slot_start_local from starting the
        // same scan again on its next call.
        slot.log_text = kPreviewExitedWithoutResult;
        slot.result = PreviewFailure{PreviewErrorClass::Other, kPreviewExitedWithoutResult};
      }
    }
  }
  // Stands outside the worker branch so that a waiting text is written even if no worker is left.
  // It is reset before the push, so it is logged once.
  if (slot.log_text) {
    const std::string text = std::move(*slot.log_text);
    slot.log_text.reset();
    for (const auto& piece : scalar_pieces(text, kLogPieceChars))
      event_log_push(log, EventLevel::Error, category, piece);
  }
}

void preview_slot_clear(PreviewWorkerSlot& slot) {
  slot.key.reset();
  slot.result.reset();
  slot.log_text.reset();
  // The worker stays in the slot after being cancelled, which holds back a new start until
  // preview_worker_poll has removed it. A slot thus never has two scans.
  if (slot.worker && slot.worker->cancel) slot.worker->cancel->store(true);
}

void preview_slot_request(PreviewWorkerSlot& slot, const std::string& key) {
  // Asking again for the same key keeps the result and the running worker, so repeated calls do
  // not restart the scan.
  if (slot.key && *slot.key == key) return;
  preview_slot_clear(slot);
  slot.key = key;
}

void preview_slot_start_local(PreviewWorkerSlot& slot, const disk::LocalDisk& disk, const ThreadSpawner& spawn) {
  if (!slot.key || slot.result || slot.worker) return;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = channel<browse::PreviewReply>(1);
  auto thread =
      spawn(browse::kPreviewThreadName, [disk, key = *slot.key, cancel, sender = std::move(sender)]() mutable {
        browse::partition_preview_local_run(disk, key, cancel, std::move(sender));
      });
  // The key stays set without a result or a worker, so a later call tries again.
  if (!thread) return;
  slot.worker = PreviewWorker{std::move(*thread), std::move(receiver), *slot.key, std::move(cancel)};
}

// A change in any of these fields makes a new key and so a new scan. A missing model is written as
// empty text and a missing sector size as 0.
std::string local_preview_key(const disk::LocalDisk& disk) {
  return "local|" + disk.path + "|" + disk.model.value_or("") + "|" + std::to_string(disk.size_bytes) + "|" +
         std::to_string(disk.logical_sector_bytes.value_or(0)) + "|" +
         (disk.connection ? disk::connection_info_to_json(*disk.connection) : std::string("None"));
}

PreviewSlot preview_panel_slot(const PreviewWorkerSlot& slot) {
  PreviewSlot out;
  out.asked_for = slot.key;
  if (slot.worker) out.scanning = slot.worker->key;
  if (!slot.result) {
    out.kind = PreviewSlot::Kind::Pending;
    return out;
  }
  if (const auto* failure = std::get_if<PreviewFailure>(&*slot.result)) {
    out.kind = PreviewSlot::Kind::Failed;
    out.failure = static_cast<std::uint8_t>(failure->error_class);
    return out;
  }
  out.kind = PreviewSlot::Kind::Ready;
  out.preview = std::get<browse::PartitionPreview>(*slot.result);
  return out;
}

}  // namespace morva::page_parts
