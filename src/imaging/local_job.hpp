// The local job worker "morva-image-job": the request of a local job
// (imaging/local_job_request.hpp), its one completion message, and the fixed
// order of steps around the job bodies (destination lock, sleep inhibition,
// fresh disk records, cancellation tests, dispatch) with the release of the
// inhibitor and then the lock on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "disk/local_disk.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/image_create.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/job_progress.hpp"
#include "imaging/local_job_request.hpp"
#include "imaging/restore_to_disk_report.hpp"

namespace morva::imaging {

// The completion message: Failed, or the body's report.
struct JobFailed {
  Error error;
};
struct ImageWritten {
  ImageWriteReport report;
};
// What a re-check of a stored image found.
struct RecheckReport {
  std::optional<std::string> stored_sha256;  // present only when verified
};
struct Rechecked {
  RecheckReport report;
};
struct DiskWritten {
  DiskWriteReport report;
};
using JobOutcome = std::variant<JobFailed, ImageWritten, Rechecked, DiskWritten>;

// Whatever keeps the system awake while it lives.
class SleepInhibition {
 public:
  virtual ~SleepInhibition() = default;
};
using SleepInhibitorAcquire = std::function<Result<std::unique_ptr<SleepInhibition>>()>;

// A fresh record of a confirmed disk from a new inventory, with the USB
// transport the user chose for it.
using LocalDiskResolve =
    std::function<Result<disk::LocalDisk>(const disk::LocalDisk& confirmed, UsbTransportPreference)>;

// What the window shares with the worker.
struct LocalJobHandles {
  std::shared_ptr<JobProgress> progress = std::make_shared<JobProgress>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_checksum = std::make_shared<std::atomic<bool>>(false);
  SleepInhibitorAcquire acquire_sleep_inhibitor;
};

// The facilities a job runs on; the defaults are the product's.
struct LocalJobEnvironment {
  const platform::Clock* clock = &platform::system_clock();
  CaptureSettings capture{capture_default_encoder_threads()};
  // Empty: a fresh inventory of this machine's disks.
  LocalDiskResolve resolve_source;
  LocalDiskResolve resolve_destination;
};

// Runs the request on the calling thread and sends exactly one outcome.
void local_job_worker(LocalJobRequest request, LocalJobHandles handles, Sender<JobOutcome> completion,
                      LocalJobEnvironment environment = {});

// Starts local_job_worker on the thread "morva-image-job".
Result<WorkerHandle<Status>> local_job_start(LocalJobRequest request, LocalJobHandles handles,
                                             Sender<JobOutcome> completion, LocalJobEnvironment environment = {});

// Fails only when the fresh record is a slow USB link (known, not a lower
// bound, at most 480,000 kbit/s) and the confirmed one was not.
Status usb_speed_unchanged_check(const disk::LocalDisk& confirmed, const disk::LocalDisk& fresh);

// The job's error, or, when the plan's staging cleanup fails, "<error>;
// replacement staging cleanup failed: <cleanup error>" (kind other).
Error job_error_with_staging_cleanup(const std::optional<ReplacementPlan>& plan, Error error);

// "background worker panicked: <text>; destination may be incomplete", the
// text with control characters as spaces and cut after 1,024 characters.
Error worker_panic_error(std::optional<std::string_view> text);

}  // namespace morva::imaging
