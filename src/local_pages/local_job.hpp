// The local pages' controller of their one local job: the worker "morva-image-job", its
// shared cancel and stop-checksum flags, the single completion and the state it
// becomes. The job bodies themselves belong to the imaging engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "imaging/image_create.hpp"
#include "imaging/local_job.hpp"
#include "window/worker_slot.hpp"

namespace morva::local_pages {

enum class LocalJobState : std::uint8_t {
  Idle = 0,
  Running = 1,
  AwaitingSkipConfirmation = 2,
  Completed = 3,
  Cancelled = 4,
  Failed = 5,
};

struct LocalJobOutcome {
  bool disk_outcome = false;              // a clone or a restore to a disk
  bool recheck_outcome = false;           // a re-check of a stored image
  std::optional<imaging::ImageWriteReport> image;  // an image or file outcome's report
  std::optional<imaging::RecheckReport> recheck;   // a re-check's report
  std::optional<imaging::DiskWriteReport> disk;    // a clone's or disk restore's report
};

struct LocalJobFlags {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_checksum = std::make_shared<std::atomic<bool>>(false);
};

// What the worker runs; it tests the flags once per block or frame.
using LocalJobBody = std::function<Result<LocalJobOutcome>(const LocalJobFlags& flags)>;

struct LocalJobController {
  LocalJobState state = LocalJobState::Idle;
  LocalJobFlags flags;
  page_parts::WorkerSlot<Result<LocalJobOutcome>> worker;
  bool restore_running = false;
  std::optional<LocalJobOutcome> last_outcome;
  std::optional<std::string> failure_text;
  std::uint8_t failure_kind = 255;
  // The failure carried RequiredManifestMissing: the image had no SHA-256
  // metadata or manifest when the job asked for one.
  bool failure_manifest_missing = false;
};

// Starts the worker. The flags are cleared first; a failed start leaves the
// state unchanged.
Status local_job_spawn(LocalJobController& job, const page_parts::ThreadSpawner& spawn, LocalJobBody body,
                       bool is_restore = false);

// Sets the cancel flag of a running job; a job waiting for the skip-checksum
// answer becomes cancelled.
void local_job_cancel(LocalJobController& job);

bool local_job_is_active(const LocalJobController& job);

}  // namespace morva::local_pages
