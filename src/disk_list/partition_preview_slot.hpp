// One partition-preview slot of a page: the result the panel draws (a preview,
// or an error with its class), the running worker and the key it was started
// for, the key the slot's preview is for, and a failure text waiting for the
// event log. Touched only by the GUI thread; a worker shares only its cancel
// flag and the sending end of its reply channel, and is joined only after its
// reply arrived or its channel closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "browse/partition_preview.hpp"
#include "core/channel.hpp"
#include "disk/local_disk.hpp"
#include "disk_list/partition_layout_panel.hpp"
#include "window/event_log.hpp"
#include "window/worker_slot.hpp"

namespace morva::page_parts {

// The error classes a failed preview is drawn with.
enum class PreviewErrorClass : std::uint8_t { InvalidData = 0, Other = 1, AccessDenied = 2 };

struct PreviewFailure {
  PreviewErrorClass error_class = PreviewErrorClass::Other;
  std::string message;
};

struct PreviewWorker {
  WorkerThread thread;
  Receiver<browse::PreviewReply> receiver;
  std::string key;
  browse::PreviewCancel cancel;
};

struct PreviewWorkerSlot {
  std::optional<std::variant<browse::PartitionPreview, PreviewFailure>> result;
  std::optional<PreviewWorker> worker;
  std::optional<std::string> key;
  std::optional<std::string> log_text;

  PreviewWorkerSlot() = default;
  PreviewWorkerSlot(PreviewWorkerSlot&&) = default;
  PreviewWorkerSlot& operator=(PreviewWorkerSlot&&) = delete;
  // A worker still running when the window goes is cancelled and detached.
  ~PreviewWorkerSlot();
};

inline constexpr const char* kPreviewExitedWithoutResult = "Partition preview worker exited without returning a result";
inline constexpr const char* kLocalSourcePreviewCategory = "Local source preview";
inline constexpr const char* kLocalDestinationPreviewCategory = "Local destination preview";

PreviewErrorClass preview_error_class(const Error& error);
// "Partition preview failed: {error} (kind {kind}, OS code {code})".
std::string preview_failure_log_text(const Error& error);

// Passes a failure text before it is kept or logged (a page's redaction).
using PreviewTextFilter = std::function<std::string(std::string_view)>;

// Takes a finished worker's reply without waiting, then writes a waiting log
// text under `category` in pieces of at most 240 characters. `filter`, when
// given, is applied to a failure's message and log text first.
void preview_worker_poll(PreviewWorkerSlot& slot, const EventLog& log, std::string_view category,
                         const PreviewTextFilter& filter = {});
// Forgets the key, the result and a waiting log text; a running worker is
// cancelled and stays until its reply is taken (and dropped).
void preview_slot_clear(PreviewWorkerSlot& slot);
// Makes the slot's preview one for `key`: a different key resets the slot.
void preview_slot_request(PreviewWorkerSlot& slot, const std::string& key);
// Starts the local worker for the slot's key when the slot holds neither a
// result nor a worker. A thread that cannot start leaves the slot without worker.
void preview_slot_start_local(PreviewWorkerSlot& slot, const disk::LocalDisk& disk, const ThreadSpawner& spawn);

// "local|{path}|{model}|{capacity}|{sector}|{connection}".
std::string local_preview_key(const disk::LocalDisk& disk);

// What the partition layout panel draws of a slot.
PreviewSlot preview_panel_slot(const PreviewWorkerSlot& slot);

}  // namespace morva::page_parts
