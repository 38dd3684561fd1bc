// labels: unit
#include "imaging/local_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "disk/destination_lock.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

// Runs whole local jobs on their worker and judges them by the outcome message, the progress
// history and the files or locks left behind. run_job starts the job, waits for its one message
// and for the channel to close, then joins the worker, so what the worker wrote can be read
// afterwards. Tests pass in their own sleep inhibitor and, for some disk jobs, their own
// resolvers, which lets them fail or throw at a chosen step. RecordingInhibition calls back from
// its destructor, which marks the moment the job lets go of it.
class RecordingInhibition final : public SleepInhibition {
 public:
  explicit RecordingInhibition(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  ~RecordingInhibition() override {
    // Calling an empty std::function throws, and an exception leaving a destructor would end the
    // program.
    if (on_release_) on_release_();
  }

 private:
  std::function<void()> on_release_;
};

SleepInhibitorAcquire inhibitor(std::function<void()> on_release = {}) {
  // The callback is captured by value, so the returned function can be called after the caller's
  // argument is gone.
  return [on_release]() -> Result<std::unique_ptr<SleepInhibition>> {
    return std::unique_ptr<SleepInhibition>(std::make_unique<RecordingInhibition>(on_release));
  };
}

struct JobRun {
  JobOutcome outcome;
  std::shared_ptr<JobProgress> progress;
  bool second_message = false;
};

JobRun run_job(LocalJobRequest request, LocalJobHandles handles, LocalJobEnvironment env = {}) {
  // This replaces whatever capture settings the caller put in env.
  env.capture = CaptureSettings{2};
  auto [tx, rx] = channel<JobOutcome>();
  // Copied before handles is moved from on the next line; afterwards its pointer could be null.
  auto progress = handles.progress;
  auto worker = local_job_start(std::move(request), std::move(handles), std::move(tx), std::move(env));
  EXPECT_TRUE(worker);
  auto first = rx.recv();
  EXPECT_TRUE(first);
  // The sender was moved into the job, so this wait ends either with a second message or when the
  // job drops its sender. Closed therefore proves that exactly one completion was sent.
  auto second = rx.recv();
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error(), RecvError::Closed);
  (void)worker->join();
  return JobRun{std::move(*first), progress, second.has_value()};
}

// The result refers into r, or to the static fallback, so r must outlive it. The fallback has kind
// Other, the same as a panicked job, so for those cases it is the message that tells them apart.
const Error& failure(const JobRun& r) {
  static const Error none(ErrorKind::Other, "job did not fail");
  const auto* f = std::get_if<JobFailed>(&r.outcome);
  return f ? f->error : none;
}

TEST(LocalJob, FileImageEndsWithExactlyOneCompletion) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", test::random_bytes(5 << 20));
  LocalJobHandles handles;
  handles.acquire_sleep_inhibitor = inhibitor();
  JobRun r = run_job(FileImageRequest{dir / "in.bin", dir / "out.dd.zst", ImageFormat::Zstandard, 1 << 20}, handles);
  auto* written = std::get_if<ImageWritten>(&r.outcome);
  ASSERT_TRUE(written) << failure(r).message();
  EXPECT_EQ(written->report.original_size, 5u << 20);
  EXPECT_TRUE(fs::exists(dir / "out.dd.zst.seek"));
  auto s = *job_progress_snapshot(*r.progress);
  std::vector<JobPhase> phases;
  // Samples in a row of one phase share a history entry, so this list does not depend on how many
  // samples the image write sent.
  for (const auto& [sample, elapsed] : s.history) phases.push_back(sample.phase);
  EXPECT_EQ(phases, (std::vector<JobPhase>{JobPhase::PrepareEndpoints, JobPhase::ImageWrite, JobPhase::Flush,
                                           JobPhase::WriteMetadata, JobPhase::Publish}));
  EXPECT_EQ(s.history.front().first, (JobSample{std::nullopt, 1, 1, true, JobPhase::PrepareEndpoints}));
}

TEST(LocalJob, CancelledBeforeTheBodyStarts) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", "abc");
  for (bool stop_checksum : {false, true}) {
    // New handles for each pass, so the flag raised in the first does not carry over into the
    // second.
    LocalJobHandles handles;
    handles.acquire_sleep_inhibitor = inhibitor();
    (stop_checksum ? *handles.stop_checksum : *handles.cancel) = true;
    JobRun r = run_job(FileImageRequest{dir / "in.bin", dir / "out.img", ImageFormat::Raw, 1 << 20}, handles);
    EXPECT_TRUE(is_operation_cancelled(failure(r)));
    EXPECT_EQ(failure(r).kind(), ErrorKind::Interrupted);
    EXPECT_FALSE(fs::exists(dir / "out.img"));
    // Only the preparation row was reported.
    auto s = *job_progress_snapshot(*r.progress);
    ASSERT_EQ(s.history.size(), 1u);
    EXPECT_EQ(s.history[0].first, (JobSample{std::nullopt, 0, 1, false, JobPhase::PrepareEndpoints}));
  }
}

struct ExistingSet {
  test::TempDir dir;
  fs::path image;
  ReplacementPlan plan;
  std::string old_source = test::random_bytes(3 << 20, 8);
  std::string new_source = test::random_bytes((5 << 20) + 7, 9);
  // The order matters: the old set must be on disk before consent to replace it is captured, and
  // the folders are allocated from that consent. The set is made by calling the job body directly,
  // without a worker.
  ExistingSet() {
    image = dir / "disk.dd.zst";
    test::write_file(dir / "old.bin", old_source);
    test::write_file(dir / "new.bin", new_source);
    ImageJobContext ctx;
    EXPECT_TRUE(file_image_job(dir / "old.bin", image, ImageFormat::Zstandard, 1 << 20, ctx));
    auto consent = replacement_consent_capture(image);
    EXPECT_TRUE(consent) << consent.error().message();
    auto allocated = replacement_directories_allocate(std::move(*consent));
    EXPECT_TRUE(allocated) << allocated.error().message();
    plan = std::move(*allocated);
  }
};

TEST(LocalJob, ReplacingAnImageSetCommitsTheNewSet) {
  ExistingSet set;
  LocalJobHandles handles;
  handles.acquire_sleep_inhibitor = inhibitor();
  JobRun r = run_job(FileImageReplacingRequest{set.dir / "new.bin", ImageFormat::Zstandard, 1 << 20, set.plan}, handles);
  auto* written = std::get_if<ImageWritten>(&r.outcome);
  ASSERT_TRUE(written) << failure(r).message();
  // The zstd program decodes the image, so the check does not lean on the project's own reader.
  auto decoded = test::run_child({"zstd", "-dc", set.image.string()});
  EXPECT_TRUE(decoded.out == set.new_source);
  auto meta = image_sidecars_load(set.image.string(), SidecarRequirement::required);
  ASSERT_TRUE(meta) << meta.error().message();
  // The new source is 5 MiB + 7 bytes and the old one 3 MiB, so the size shows which set the
  // metadata belongs to.
  EXPECT_EQ(std::get<ImageMetadata>(*meta).original_size, set.new_source.size());
  auto s = *job_progress_snapshot(*r.progress);
  EXPECT_EQ(s.history.back().first, (JobSample{std::nullopt, 1, 1, true, JobPhase::CommitReplacement}));
}

TEST(LocalJob, ACancelledReplacingJobRemovesItsStagingFolder) {
  ExistingSet set;
  // Without this, the check below that the folder is gone would also pass if it had never been
  // made.
  ASSERT_TRUE(fs::exists(set.plan.stage_dir));
  LocalJobHandles handles;
  handles.acquire_sleep_inhibitor = inhibitor();
  *handles.cancel = true;
  JobRun r = run_job(FileImageReplacingRequest{set.dir / "new.bin", ImageFormat::Zstandard, 1 << 20, set.plan}, handles);
  EXPECT_TRUE(is_operation_cancelled(failure(r)));
  EXPECT_FALSE(fs::exists(set.plan.stage_dir));
  EXPECT_FALSE(fs::exists(set.plan.backup_dir));
  auto decoded = test::run_child({"zstd", "-dc", set.image.string()});
  EXPECT_TRUE(decoded.out == set.old_source);
}

TEST(LocalJob, AFailingSleepInhibitorEndsTheJob) {
  LocalJobHandles handles;
  handles.acquire_sleep_inhibitor = []() -> Result<std::unique_ptr<SleepInhibition>> {
    return fail(ErrorKind::PermissionDenied, "SetThreadExecutionState refused");
  };
  // The image path does not exist, so getting PermissionDenied shows that the inhibitor's failure
  // ends the job before a missing image is reported.
  JobRun r = run_job(RecheckRequest{"/nowhere.img", HashPolicy::Skip}, handles);
  EXPECT_EQ(failure(r).kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(failure(r).message(), "could not prevent system sleep during transfer: SetThreadExecutionState refused");
}

TEST(LocalJob, AThrowingStepIsReportedAsAPanicAndReleasesInOrder) {
  struct Case {
    std::function<void()> thrower;
    std::string message;
  };
  const std::string long_text(2000, 'x');
  // In the first text the tab, the newline, the 0x7f byte and the two-byte character C2 85 each
  // become one space, which gives two spaces before "end". The literal is split there because
  // "\x85end" would take the e as another hex digit. A thrown int has no text to show, and 2000
  // characters are cut to 1024.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("bad\tthing\nhere\x7f" "\xc2\x85" "end"); },
       "background worker panicked: bad thing here  end; destination may be incomplete"},
      {[] { throw 42; }, "background worker panicked: no diagnostic message; destination may be incomplete"},
      {[&] { throw std::runtime_error(long_text); },
       "background worker panicked: " + std::string(1024, 'x') + "; destination may be incomplete"},
  };
  for (const auto& c : cases) {
    // The process id keeps test programs running side by side off each other's lock, and the
    // message length, different in each case, gives each case its own.
    const std::string serial = "PANIC-" + std::to_string(::getpid()) + "-" + std::to_string(c.message.size());
    const std::string key = *disk::destination_lock_key(serial);
    std::vector<std::string> order;
    LocalJobHandles handles;
    handles.acquire_sleep_inhibitor = inhibitor([&] {
      // The inhibitor goes first: the lock is still held when it does.
      order.push_back(*disk::destination_lock_probe_key(key) ? "inhibitor released, lock held" : "lock already gone");
    });
    LocalJobEnvironment env;
    // The lambda refers to c and is run by the worker; that holds because run_job joins the worker
    // before the loop moves on.
    env.resolve_source = [&](const disk::LocalDisk&, UsbTransportPreference) -> Result<disk::LocalDisk> {
      c.thrower();
      return disk::LocalDisk{};
    };
    // Both ends throw, so the result does not depend on which disk is resolved first.
    env.resolve_destination = env.resolve_source;
    CloneRequest clone;
    clone.source.serial = "SRC";
    clone.destination.serial = serial;
    JobRun r = run_job(clone, handles, env);
    EXPECT_EQ(failure(r).kind(), ErrorKind::Other);
    EXPECT_EQ(failure(r).message(), c.message);
    // One entry means the inhibitor was released once, and its text that the lock was still held.
    // The probe below finds the lock free once the job has ended.
    EXPECT_EQ(order, (std::vector<std::string>{"inhibitor released, lock held"}));
    EXPECT_FALSE(*disk::destination_lock_probe_key(key));
  }
}

TEST(LocalJob, ABusyDestinationStopsTheJobBeforeAnythingElse) {
  const std::string serial = "BUSY-" + std::to_string(::getpid());
  auto held = disk::destination_lock_acquire(serial);
  ASSERT_TRUE(held) << held.error().message();
  bool inhibited = false;
  LocalJobHandles handles;
  handles.acquire_sleep_inhibitor = [&]() -> Result<std::unique_ptr<SleepInhibition>> {
    inhibited = true;
    return std::unique_ptr<SleepInhibition>(std::make_unique<RecordingInhibition>(nullptr));
  };
  RestoreToDiskRequest restore;
  restore.destination.serial = serial;
  JobRun r = run_job(restore, handles);
  EXPECT_EQ(failure(r).message(), disk::kDestinationBusyText);
  // The job took the lock first and stopped there, so it never asked for the inhibitor.
  EXPECT_FALSE(inhibited);
}

TEST(LocalJob, RecheckAndRestoreToFileRunTheirBodies) {
  test::TempDir dir;
  const std::string source = test::random_bytes((9 << 20) + 123);
  test::write_file(dir / "in.bin", source);
  const fs::path image = dir / "in.dd.zst";
  {
    LocalJobHandles handles;
    handles.acquire_sleep_inhibitor = inhibitor();
    JobRun made = run_job(FileImageRequest{dir / "in.bin", image, ImageFormat::Zstandard, 1 << 20}, handles);
    ASSERT_TRUE(std::holds_alternative<ImageWritten>(made.outcome)) << failure(made).message();
  }
  // This is the digest of the image file's own bytes, not of the data it decodes to.
  const std::string stored_digest = sha256_hex_of_text(test::read_file(image));

  LocalJobHandles check_handles;
  check_handles.acquire_sleep_inhibitor = inhibitor();
  JobRun checked = run_job(RecheckRequest{image, HashPolicy::Verify}, check_handles);
  auto* rechecked = std::get_if<Rechecked>(&checked.outcome);
  ASSERT_TRUE(rechecked) << failure(checked).message();
  EXPECT_EQ(rechecked->report.stored_sha256, stored_digest);

  LocalJobHandles restore_handles;
  restore_handles.acquire_sleep_inhibitor = inhibitor();
  JobRun restored =
      run_job(RestoreToFileRequest{image, dir / "back.bin", 1 << 20, HashPolicy::Verify}, restore_handles);
  auto* written = std::get_if<ImageWritten>(&restored.outcome);
  ASSERT_TRUE(written) << failure(restored).message();
  EXPECT_TRUE(test::read_file(dir / "back.bin") == source);

  // A damaged stored byte is caught by the re-check.
  std::string damaged = test::read_file(image);
  // One flipped bit leaves the file's length as it was, so the damage can show only in the
  // content.
  damaged[damaged.size() / 2] ^= 0x40;
  test::write_file(image, damaged);
  LocalJobHandles bad_handles;
  bad_handles.acquire_sleep_inhibitor = inhibitor();
  JobRun bad = run_job(RecheckRequest{image, HashPolicy::Verify}, bad_handles);
  EXPECT_TRUE(std::holds_alternative<JobFailed>(bad.outcome));
}

TEST(LocalJob, UsbSpeedCheck) {
  auto usb = [](std::optional<std::uint64_t> kbps, bool lower_bound = false) {
    disk::LocalDisk d;
    ConnectionInfo c;
    c.bus = ConnectionBus::Usb;
    c.usb_speed_kbps = kbps;
    c.usb_speed_is_lower_bound = lower_bound;
    d.connection = c;
    return d;
  };
  // The confirmed disk comes first, the fresh one second. A drop from 5,000,000 to 480,000 is
  // refused, while 480,001 passes, and so does 480,000 when it is just a lower bound. A disk
  // confirmed at 480,000 may slow down to 12,000. With no connection known at confirmation, a
  // fresh 480,000 is still refused.
  EXPECT_EQ(usb_speed_unchanged_check(usb(5'000'000), usb(480'000)).error().message(),
            "USB connection speed changed; refresh disks and confirm again");
  EXPECT_EQ(usb_speed_unchanged_check(usb(5'000'000), usb(480'000)).error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(usb_speed_unchanged_check(usb(5'000'000), usb(480'001)));
  EXPECT_TRUE(usb_speed_unchanged_check(usb(5'000'000), usb(480'000, true)));
  EXPECT_TRUE(usb_speed_unchanged_check(usb(480'000), usb(12'000)));
  EXPECT_TRUE(usb_speed_unchanged_check(usb(std::nullopt), usb(std::nullopt)));
  EXPECT_FALSE(usb_speed_unchanged_check(disk::LocalDisk{}, usb(480'000)));
  EXPECT_TRUE(usb_speed_unchanged_check(usb(480'000), disk::LocalDisk{}));
}

TEST(LocalJob, SlowedDownDiskIsRefusedAfterResolution) {
  LocalJobHandles handles;
  handles.acquire_sleep_inhibitor = inhibitor();
  LocalJobEnvironment env;
  // The resolver returns the confirmed disk with a slower connection, so the speed is the one
  // thing that differs.
  env.resolve_source = [](const disk::LocalDisk& confirmed, UsbTransportPreference) -> Result<disk::LocalDisk> {
    disk::LocalDisk fresh = confirmed;
    fresh.connection = ConnectionInfo{ConnectionBus::Usb, 480'000, false, std::nullopt, std::nullopt, std::nullopt};
    return fresh;
  };
  DiskImageRequest request;
  request.source.connection = ConnectionInfo{ConnectionBus::Usb, 5'000'000, false, std::nullopt, std::nullopt, std::nullopt};
  JobRun r = run_job(request, handles, env);
  EXPECT_EQ(failure(r).message(), "USB connection speed changed; refresh disks and confirm again");
}

}  // namespace
}  // namespace morva::imaging
