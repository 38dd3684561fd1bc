/*
 * Runs one local job from its confirmed request to a single completion message. The worker opens
 * the preparation row, then run_steps locks the destination, acquires the sleep inhibition and
 * calls run_prepared, which resolves the disks again, sweeps old leftovers and hands the request
 * to the body for its kind. A replacing job writes to a staged image that is committed only after
 * the body succeeds. The lock and the inhibitor belong to the worker's frame and outlive every
 * step, while errors and exceptions both end as a JobFailed outcome.
 */
#include "imaging/local_job.hpp"

#include <exception>

#include "core/cancellation.hpp"
#include "core/utf8.hpp"
#include "disk/destination_lock.hpp"
#include "disk/device_connection.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/image_set_replace_commit.hpp"
#include "imaging/local_output_leftovers.hpp"
#include "imaging/restore_to_disk.hpp"
#include "imaging/restore_to_file.hpp"
#include "imaging/stored_image_verify.hpp"

namespace morva::imaging {
namespace {

constexpr std::size_t kPanicTextMaxChars = 1024;

// Only a speed that is known exactly can make a link slow: 480,000 kbit/s counts, 5,000,000 does
// not, and neither does a missing speed or a lower bound of 480,000.
bool slow_usb(const disk::LocalDisk& disk) {
  if (!disk.connection) return false;
  const ConnectionInfo& c = *disk.connection;
  return c.bus == ConnectionBus::Usb && c.usb_speed_kbps && !c.usb_speed_is_lower_bound &&
         *c.usb_speed_kbps <= 480'000;
}

// The pieces of the request the steps need, whatever its kind.
struct Endpoints {
  disk::LocalDisk* source = nullptr;       // re-resolved with the source preference
  disk::LocalDisk* destination = nullptr;  // locked, then re-resolved
  UsbTransportPreference source_pref = UsbTransportPreference::Auto;
  UsbTransportPreference destination_pref = UsbTransportPreference::Auto;
  const ReplacementPlan* plan = nullptr;  // the replacing kinds
};

// The pointers lead into the request itself, so a record written through them is the one run_body
// later passes to the job. The request must outlive them and must not be assigned another kind
// meanwhile.
Endpoints endpoints_of(LocalJobRequest& request) {
  return Endpoints{.source = source_disk_of(request),
                   .destination = destination_disk_of(request),
                   .source_pref = source_usb_preference_of(request),
                   .destination_pref = destination_usb_preference_of(request),
                   .plan = replacement_plan_of(request)};
}

// Picks the body by the type of the request record and wraps its report in the matching outcome.
// The report callback holds the sink by reference, so the sink has to live until the body returns;
// run_prepared keeps it on its stack for that long.
Result<JobOutcome> run_body(LocalJobRequest& request, JobCancelFlags flags, JobProgressSink& sink,
                            const LocalJobEnvironment& env) {
  ImageJobContext ctx;
  ctx.flags = flags;
  ctx.report = [&sink](const JobSample& s) { sink.report(s); };
  ctx.clock = env.clock;
  ctx.capture = env.capture;
  return std::visit(
      [&](auto& r) -> Result<JobOutcome> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, FileImageRequest>) {
          ImageWriteReport report =
              MORVA_TRY(file_image_job(r.source_path, r.output_path, r.image_format, r.block_size_bytes, ctx));
          return JobOutcome(ImageWritten{std::move(report)});
        } else if constexpr (std::is_same_v<T, FileImageReplacingRequest>) {
          // The output is the staged image, not the image being replaced; run_steps calls
          // replacement_commit once this has succeeded.
          ImageWriteReport report = MORVA_TRY(
              file_image_job(r.source_path, r.replacement.stage_image, r.image_format, r.block_size_bytes, ctx));
          return JobOutcome(ImageWritten{std::move(report)});
        } else if constexpr (std::is_same_v<T, DiskImageReplacingRequest>) {
          ImageWriteReport report = MORVA_TRY(partition_boundary_image_job(r.source, r.replacement.stage_image,
                                                                           r.image_format, r.block_size_bytes, ctx));
          return JobOutcome(ImageWritten{std::move(report)});
        } else if constexpr (std::is_same_v<T, DiskImageRequest>) {
          ImageWriteReport report =
              MORVA_TRY(partition_boundary_image_job(r.source, r.output_path, r.image_format, r.block_size_bytes, ctx));
          return JobOutcome(ImageWritten{std::move(report)});
        } else if constexpr (std::is_same_v<T, RestoreToFileRequest>) {
          return JobOutcome(ImageWritten{MORVA_TRY(restore_to_file_job(r, ctx))});
        } else if constexpr (std::is_same_v<T, RecheckRequest>) {
          return JobOutcome(Rechecked{MORVA_TRY(recheck_job(r, ctx))});
        } else if constexpr (std::is_same_v<T, CloneRequest>) {
          // The stop test copies the flag pointers, not their values, so a flag set while the
          // clone runs is seen at the next call.
          DiskWriteReport report =
              MORVA_TRY(disk_clone(r.source, r.destination, r.block_size_bytes, {r.repair_gpt, r.verify_destination},
                                   [flags] { return job_should_stop(flags); }, ctx.report));
          return JobOutcome(DiskWritten{std::move(report)});
        } else if constexpr (std::is_same_v<T, RestoreToDiskRequest>) {
          DiskWriteReport report = MORVA_TRY(restore_to_disk(
              r.image_path, r.destination, r.block_size_bytes, r.hash_policy,
              {r.repair_gpt, r.verify_destination, r.validate_image}, [flags] { return job_should_stop(flags); },
              ctx.report));
          return JobOutcome(DiskWritten{std::move(report)});
        } else {
          // The condition depends on T, so it fails only when a request kind reaches this branch:
          // a new record without a body stops the build.
          static_assert(sizeof(T) == 0, "every request kind has a body");
        }
      },
      request);
}

Result<JobOutcome> run_prepared(LocalJobRequest& request, LocalJobHandles& handles, const LocalJobEnvironment& env,
                                Endpoints& endpoints, const JobCancelFlags& flags);

// Keeps the system awake for the job. A failure cleans the replacement staging
// up and is told as a sleep failure.
Result<std::unique_ptr<SleepInhibition>> sleep_inhibition_acquire(LocalJobHandles& handles,
                                                                  const std::optional<ReplacementPlan>& kept_plan) {
  // A job without an acquire function fails here as unsupported instead of running with sleep
  // allowed.
  auto inhibition = handles.acquire_sleep_inhibitor
                        ? handles.acquire_sleep_inhibitor()
                        : Result<std::unique_ptr<SleepInhibition>>(std::unexpected(
                              Error(ErrorKind::Unsupported, "no sleep inhibitor was handed to the job")));
  if (!inhibition) {
    // Read before the error is moved away. The staging cleanup can turn the error into kind Other,
    // and the caller should still get the kind of the sleep failure itself.
    const ErrorKind kind_of_error = inhibition.error().kind();
    const Error combined = job_error_with_staging_cleanup(kept_plan, std::move(inhibition).error());
    return fail(kind_of_error, "could not prevent system sleep during transfer: " + combined.message());
  }
  return std::move(*inhibition);
}

// Commits a replacement once its body has succeeded; the reported sfdisk
// reference then names the replaced image's sidecar.
Status replacement_commit(const Endpoints& endpoints, const LocalJobRequest& request, LocalJobHandles& handles,
                          JobOutcome& body) {
  if (!endpoints.plan) return {};
  // The sink ended with run_prepared, so this row is written straight to the record. It closes as
  // 1 of 1 only after the commit succeeds; a failed commit leaves it at 0 of 1.
  job_progress_update(*handles.progress, JobSample{std::nullopt, 0, 1, false, JobPhase::CommitReplacement});
  MORVA_TRY(image_replacement_commit(*endpoints.plan));
  job_progress_update(*handles.progress, JobSample{std::nullopt, 1, 1, true, JobPhase::CommitReplacement});
  // Only a reference the body reported is rewritten, and only for a disk image; an absent one
  // stays absent.
  if (auto* written = std::get_if<ImageWritten>(&body);
      written && written->report.sfdisk_reference && kind_of(request) == LocalJobKind::DiskImageReplacing)
    written->report.sfdisk_reference = sfdisk_sidecar_path(endpoints.plan->consent.image.string());
  return {};
}

// The whole job after its preparation row; the lock and the inhibitor are
// handed out so that the caller releases them in order on every path, a thrown
// failure included.
Result<JobOutcome> run_steps(LocalJobRequest& request, LocalJobHandles& handles, const LocalJobEnvironment& env,
                             std::optional<disk::DestinationLock>& lock, std::unique_ptr<SleepInhibition>& inhibitor) {
  // Raw pointers into the shared flags; the handles keep these alive for the whole call.
  const JobCancelFlags flags{handles.cancel.get(), handles.stop_checksum.get()};
  Endpoints endpoints = endpoints_of(request);
  // The plan is kept for the staging cleanup.
  std::optional<ReplacementPlan> kept_plan;
  // Stays empty for a job that replaces nothing, and the cleanup helper then returns the error
  // unchanged.
  if (endpoints.plan) kept_plan = *endpoints.plan;
  // Taken before the disk is resolved again, so the fresh record is read while the lock is held.
  // It is stored in the caller's variable and therefore survives the return from here.
  if (endpoints.destination) lock.emplace(MORVA_TRY(disk::destination_lock_acquire(endpoints.destination->serial.value_or(""))));
  // A failure here has already been through the staging cleanup, so it is returned directly;
  // wrapping it again would run the cleanup twice.
  inhibitor = MORVA_TRY(sleep_inhibition_acquire(handles, kept_plan));

  // Errors of the prepared body go through the staging cleanup.
  auto body = run_prepared(request, handles, env, endpoints, flags);
  if (!body) return fail(job_error_with_staging_cleanup(kept_plan, std::move(body).error()));
  // A commit that failed and was rolled back leaves the plan as before its
  // commit: its folders go as after any other failure.
  if (auto committed = replacement_commit(endpoints, request, handles, *body); !committed)
    return fail(job_error_with_staging_cleanup(kept_plan, std::move(committed).error()));
  return body;
}

// Resolves the confirmed endpoints again and adopts the fresh records, refusing
// a USB connection that became slow since the confirmation.
Status endpoints_refresh(Endpoints& endpoints, const LocalJobEnvironment& env) {
  // The speed test comes before the assignment, so a refused record leaves the confirmed one as it
  // was. An accepted one replaces the disk inside the request.
  auto adopt = [](disk::LocalDisk& confirmed, disk::LocalDisk fresh) -> Status {
    MORVA_CHECK(usb_speed_unchanged_check(confirmed, fresh));
    confirmed = std::move(fresh);
    return {};
  };
  auto bulk = [](UsbTransportPreference p) { return p == UsbTransportPreference::ForceBulk; };
  // With two disks and no resolver of the caller's, both are resolved in one call. If only one
  // resolver is set, as for a clone with resolve_source alone, the steps below take each disk
  // separately and use the default for the other.
  if (endpoints.source && endpoints.destination && !env.resolve_source && !env.resolve_destination) {
    auto fresh = MORVA_TRY(disk::local_source_destination_resolve(*endpoints.source, bulk(endpoints.source_pref),
                                                                  *endpoints.destination, bulk(endpoints.destination_pref)));
    MORVA_CHECK(adopt(*endpoints.source, std::move(fresh.first)));
    MORVA_CHECK(adopt(*endpoints.destination, std::move(fresh.second)));
    return {};
  }
  if (endpoints.source) {
    disk::LocalDisk fresh = env.resolve_source
                                ? MORVA_TRY(env.resolve_source(*endpoints.source, endpoints.source_pref))
                                : MORVA_TRY(disk::local_source_resolve(*endpoints.source, bulk(endpoints.source_pref)));
    MORVA_CHECK(adopt(*endpoints.source, std::move(fresh)));
  }
  if (endpoints.destination) {
    disk::LocalDisk fresh =
        env.resolve_destination
            ? MORVA_TRY(env.resolve_destination(*endpoints.destination, endpoints.destination_pref))
            : MORVA_TRY(disk::local_destination_resolve(*endpoints.destination, bulk(endpoints.destination_pref)));
    MORVA_CHECK(adopt(*endpoints.destination, std::move(fresh)));
  }
  return {};
}

// The folder a job writes its output into, for the kinds that have one.
std::optional<std::filesystem::path> output_folder_of(const LocalJobRequest& request) {
  // A bare file name has no parent: "disk.img" gives ".", while "/data/disk.img" gives "/data".
  auto parent = [](const std::filesystem::path& p) {
    return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  };
  const LocalJobKind kind = kind_of(request);
  // Both kinds have an output path, so the pointer is not null. The replacing kinds take their
  // folder from the plan instead, and a re-check, a clone or a restore to a disk has none.
  if (kind == LocalJobKind::FileImage || kind == LocalJobKind::DiskImage) return parent(*image_path_of(request));
  if (const ReplacementPlan* plan = replacement_plan_of(request)) return plan->consent.parent;
  if (const auto* r = std::get_if<RestoreToFileRequest>(&request)) return parent(r->target_path);
  return std::nullopt;
}

// What jobs killed earlier left in the output folder goes before this job
// writes there; a leftover that cannot be removed now is found again later.
void interrupted_outputs_sweep(const LocalJobRequest& request) {
  if (auto folder = output_folder_of(request)) (void)interrupted_local_outputs_remove(*folder);
}

// The endpoints refreshed between two stop checks, then the body.
Result<JobOutcome> run_prepared(LocalJobRequest& request, LocalJobHandles& handles, const LocalJobEnvironment& env,
                                Endpoints& endpoints, const JobCancelFlags& flags) {
  // The first test spares a cancelled job the disk lookup. The second catches a cancel that
  // arrived during it, before the sweep removes anything and before the body starts writing.
  MORVA_CHECK(job_cancel_check(flags));
  MORVA_CHECK(endpoints_refresh(endpoints, env));
  MORVA_CHECK(job_cancel_check(flags));
  interrupted_outputs_sweep(request);
  // One sink per job, since its first sample closes the preparation row. A job that stops before
  // this point leaves that row unfinished.
  JobProgressSink sink(*handles.progress);
  return run_body(request, flags, sink, env);
}

// Counts characters rather than bytes and copies each one whole, so the cut does not split a
// multi-byte character: 1,024 two-byte characters give 2,048 bytes. A control character becomes
// one space, so "a", tab, "b" gives "a b".
std::string panic_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < kPanicTextMaxChars; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8_scalar_bytes(text, i);
    // The bytes C2 80 to C2 9F encode the control characters U+0080 to U+009F. The length is
    // tested first, so the second byte is read only when it belongs to the character.
    const bool c1_control = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1_control)
      out.push_back(' ');
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

// When the cleanup succeeds the error keeps its kind, so a cancelled job is still told as
// interrupted. Call it only on a failure path, because it gives up the staged files.
Error job_error_with_staging_cleanup(const std::optional<ReplacementPlan>& plan, Error error) {
  if (!plan) return error;
  auto cleaned = replacement_staging_cleanup(*plan);
  if (cleaned) return error;
  return Error(ErrorKind::Other,
               error.message() + "; replacement staging cleanup failed: " + cleaned.error().message());
}

Error worker_panic_error(std::optional<std::string_view> text) {
  return Error(ErrorKind::Other, "background worker panicked: " + panic_text(text.value_or("no diagnostic message")) +
                                     "; destination may be incomplete");
}

// Only a change to slow is refused. Confirmed at 5,000,000 and now at 480,000 fails, and so does
// an unknown speed that is now 480,000; a disk already slow when confirmed passes.
Status usb_speed_unchanged_check(const disk::LocalDisk& confirmed, const disk::LocalDisk& fresh) {
  if (slow_usb(fresh) && !slow_usb(confirmed))
    return fail(ErrorKind::InvalidData, "USB connection speed changed; refresh disks and confirm again");
  return {};
}

void local_job_worker(LocalJobRequest request, LocalJobHandles handles, Sender<JobOutcome> completion,
                      LocalJobEnvironment environment) {
  // Declared outside the try block so that an exception does not release them during unwinding;
  // the order below the handlers then holds for it too.
  std::optional<disk::DestinationLock> lock;
  std::unique_ptr<SleepInhibition> inhibitor;
  std::optional<JobOutcome> outcome;
  try {
    // The preparation row starts before anything else.
    job_progress_update(*handles.progress, JobSample{std::nullopt, 0, 1, false, JobPhase::PrepareEndpoints});
    auto result = run_steps(request, handles, environment, lock, inhibitor);
    if (result)
      outcome.emplace(std::move(*result));
    else
      outcome.emplace(JobFailed{std::move(result).error()});
  } catch (const std::exception& e) {
    // The text is copied into the error here, while the exception that owns it is still alive.
    outcome.emplace(JobFailed{worker_panic_error(std::string_view(e.what()))});
  } catch (...) {
    outcome.emplace(JobFailed{worker_panic_error(std::nullopt)});
  }
  // The inhibitor goes first, then the lock, on every path.
  try {
    inhibitor.reset();
  } catch (...) {
  }
  // Released before the outcome is sent, so a receiver that reacts by starting another job does
  // not find this one's lock still held.
  lock.reset();
  // Exactly one message; a window that is gone loses it.
  (void)completion.send(std::move(*outcome));
}

Result<WorkerHandle<Status>> local_job_start(LocalJobRequest request, LocalJobHandles handles,
                                             Sender<JobOutcome> completion, LocalJobEnvironment environment) {
  // The lambda is mutable so that its captures can be moved on into the worker. Its Status is
  // success even when the job failed; the failure itself travels through the completion channel.
  return spawn_named("morva-image-job",
                     [request = std::move(request), handles = std::move(handles), completion = std::move(completion),
                      environment = std::move(environment)]() mutable -> Status {
                       local_job_worker(std::move(request), std::move(handles), std::move(completion),
                                        std::move(environment));
                       return {};
                     });
}

}  // namespace morva::imaging
