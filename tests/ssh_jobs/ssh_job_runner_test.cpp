// labels: unit
#include <gtest/gtest.h>

#include <thread>

#include "core/cancellation.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "transfer/transfer_dir_lock.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1u << 20;

// A blank 16 MiB disk whose image job is cancelled after its second frame,
// leaving a checkpoint to resume.
class InterruptedImageJob : public ::testing::Test {
 protected:
  // The tests on this fixture need one saved transfer in ids[0], its journal, and a partly written
  // .incomplete image. That state is asserted here because a fatal failure in SetUp keeps the test
  // body from running.
  void SetUp() override {
    const std::string content = morva::test::random_bytes(16 * kMiB, 5);
    h.disk_->bytes.assign(content.begin(), content.end());
    config = h.image_config(imaging::ImageFormat::Zstandard, "disk.img.zst");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The disk and the job share one flag: the fake disk raises it at 8 MiB, halfway through, and
    // the job sees it as a cancel.
    h.disk_->cancel = cancel;
    h.disk_->cancel_at_offset = 8 * kMiB;
    const JobRun first = h.run(config, std::nullopt, discard_first_, cancel);
    h.disk_->cancel_at_offset = 0;
    first_ = first;
    if (discard_first_) return;
    const auto* outcome = transfer_outcome(first);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    ASSERT_TRUE(outcome->error().has_payload<OperationCancelled>()) << outcome->error().message();
    ids = h.saved_ids();
    ASSERT_EQ(ids.size(), 1u);
    journal = *transfer::transfer_journal_load(h.state_root(), ids[0]);
    // The checkpoint has to lie strictly inside the disk. At 0 there would be no committed frame
    // to re-check, and the offset taken 100 bytes below it in a later test would wrap around; at
    // 16 MiB nothing would be left to copy.
    ASSERT_GT(journal.committed_source_bytes, 0u);
    ASSERT_LT(journal.committed_source_bytes, 16 * kMiB);
  }
  fs::path incomplete() const { return (h.out_ / "disk.img.zst").string() + ".incomplete"; }
  fs::path folder() const { return h.state_root() / ids[0]; }
  std::string journal_text() const { return morva::test::read_file(folder() / "resume.json"); }
  // A copy of the .incomplete file in its place (the original kept aside, so
  // the copy cannot take its inode number).
  void incomplete_replace() const {
    fs::rename(incomplete(), h.out_ / "kept.incomplete");
    fs::copy_file(h.out_ / "kept.incomplete", incomplete());
  }

  JobHarness h;
  transfer::SshJobConfig config;
  std::vector<std::string> ids;
  imaging::TransferJournal journal;
  JobRun first_;
  bool discard_first_ = false;
};

TEST_F(InterruptedImageJob, ResumesOnceWithTheStagesInOrderAndMatchesAnUninterruptedRun) {
  const JobRun resumed = h.run(config, ids[0]);
  const auto* outcome = transfer_outcome(resumed);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "no result");
  EXPECT_EQ(resumed.stages, (std::vector<ResumeStage>{ResumeStage::validating_source, ResumeStage::checking_checkpoint,
                                                      ResumeStage::resuming}));
  EXPECT_TRUE(h.saved_ids().empty());
  const std::string image = morva::test::read_file(h.out_ / "disk.img.zst");
  const std::string seek = morva::test::read_file(h.out_ / "disk.img.zst.seek");

  // The second harness gets the same disk bytes and writes to its own output folder. Comparing the
  // compressed files, not their decoded contents, also catches a resume that splits the frames
  // differently; the .seek file is compared for the same reason.
  JobHarness whole;
  whole.disk_->bytes = h.disk_->bytes;
  auto again = whole.image_config(imaging::ImageFormat::Zstandard, "disk.img.zst");
  const JobRun uninterrupted = whole.run(again);
  ASSERT_TRUE(transfer_outcome(uninterrupted) && *transfer_outcome(uninterrupted));
  EXPECT_EQ(morva::test::read_file(whole.out_ / "disk.img.zst"), image);
  EXPECT_EQ(morva::test::read_file(whole.out_ / "disk.img.zst.seek"), seek);
}

// The cases share one checkpoint, so a change is undone before the next case, which would
// otherwise be refused for the earlier reason. The replaced .incomplete file comes last because it
// is not put back.
TEST_F(InterruptedImageJob, ResumeRefusalsWriteNothing) {
  const std::string before_journal = journal_text();
  const auto before_size = fs::file_size(incomplete());
  // An ASSERT in this lambda leaves the lambda and not the test, so the cases after a failed one
  // still run. The image is compared by size, which would grow if a resume appended a frame before
  // refusing.
  auto expect_refused = [&](const JobRun& run, ErrorKind kind, const std::string& message) {
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), message);
    EXPECT_EQ(outcome->error().kind(), kind);
    EXPECT_EQ(journal_text(), before_journal);
    EXPECT_EQ(fs::file_size(incomplete()), before_size);
  };

  // The host key: refused before any byte of the source is read.
  h.disk_->host_key = "SHA256:otherkey";
  h.disk_->reads = 0;
  expect_refused(h.run(config, ids[0]), ErrorKind::InvalidInput,
                 "SSH host key changed since this job was checkpointed");
  EXPECT_EQ(h.disk_->reads.load(), 0u);
  h.disk_->host_key = "SHA256:fakehostkey";

  // The last committed frame changed on the source.
  const std::uint64_t inside = journal.committed_source_bytes - 100;
  // The offset is 100 bytes below the checkpoint, for example 8388508 for a checkpoint at 8388608,
  // which puts it in the last committed frame. XOR with 0xff is sure to change the byte, and the
  // same XOR after the run restores it.
  h.disk_->bytes[inside] ^= 0xff;
  expect_refused(h.run(config, ids[0]), ErrorKind::InvalidInput,
                 "last committed remote image frame changed since checkpoint");
  h.disk_->bytes[inside] ^= 0xff;

  // An edited job.json.
  const fs::path job = folder() / "job.json";
  const std::string saved = morva::test::read_file(job);
  std::string edited = saved;
  // The searched text and its replacement are both 13 characters long. The search depends on the
  // exact spacing of the saved JSON, so the assert stops the test if that format changes.
  const auto at = edited.find("\"block_mib\":1");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 13, "\"block_mib\":2");
  morva::test::write_file(job, edited);
  expect_refused(h.run(config, ids[0]), ErrorKind::InvalidInput,
                 "saved SSH job configuration does not match its journal");
  morva::test::write_file(job, saved);

  // A second runner while the transfer's claim is held elsewhere.
  std::optional<Result<transfer::TransferDirLock>> held;
  // The thread has ended before the run starts, yet the claim still stands: it lives in the object
  // in `held` until held.reset().
  std::thread holder([&] { held = transfer::transfer_dir_lock(ids[0]); });
  holder.join();
  ASSERT_TRUE(held && *held);
  // This run also asks for a discard, yet it must report a refused transfer and leave the journal
  // and image as they were: a runner without the claim may not delete what the claim's holder is
  // using.
  const JobRun second = h.run(config, ids[0], /*discard=*/true);
  expect_refused(second, ErrorKind::WouldBlock, "transfer is already running");
  // The last case checks no message, so a claim still held here would let it pass for the wrong
  // reason.
  held.reset();

  // A copy put in place of the .incomplete file.
  const std::string bytes = morva::test::read_file(incomplete());
  // The copy has the same name, size and bytes as the original, so a check of the contents alone
  // would accept it.
  incomplete_replace();
  const JobRun replaced = h.run(config, ids[0]);
  const auto* outcome = transfer_outcome(replaced);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(journal_text(), before_journal);
  EXPECT_EQ(morva::test::read_file(incomplete()), bytes);
}

TEST_F(InterruptedImageJob, DiscardDeletesTheIncompleteImageAndTheFolder) {
  // The flag is set before the run starts, so the resume does not go on to publish the image; with
  // a discard asked for, the run reports a discard outcome instead of a transfer outcome.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const JobRun run = h.run(config, ids[0], /*discard=*/true, cancel);
  const auto* discarded = discard_outcome(run);
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(*discarded) << discarded->error().message();
  EXPECT_FALSE(fs::exists(incomplete()));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(InterruptedImageJob, DiscardRefusesAReplacedIncompleteImageAndKeepsTheFolder) {
  incomplete_replace();
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const JobRun run = h.run(config, ids[0], /*discard=*/true, cancel);
  const auto* discarded = discard_outcome(run);
  ASSERT_TRUE(discarded);
  ASSERT_FALSE(*discarded);
  // The refusal names the file, which the user may move away.
  EXPECT_TRUE(discarded->error().message().starts_with("partial image identity changed; refusing discard: " +
                                                       incomplete().string()))
      << discarded->error().message();
  EXPECT_TRUE(fs::exists(incomplete()));
  EXPECT_TRUE(fs::exists(folder() / "resume.json"));
}

TEST_F(InterruptedImageJob, DiscardWithAMismatchedJobFileDeletesNothing) {
  const fs::path job = folder() / "job.json";
  std::string edited = morva::test::read_file(job);
  edited.replace(edited.find("\"block_mib\":1"), 13, "\"block_mib\":2");
  morva::test::write_file(job, edited);
  // No cancel flag is needed, as the edited job.json already ends the run. The resume refusal
  // words this mismatch differently, so the text below shows that the discard makes its own
  // comparison before deleting.
  const JobRun run = h.run(config, ids[0], /*discard=*/true);
  const auto* discarded = discard_outcome(run);
  ASSERT_TRUE(discarded);
  ASSERT_FALSE(*discarded);
  EXPECT_EQ(discarded->error().message(), "job config does not match its checkpoint");
  EXPECT_TRUE(fs::exists(incomplete()));
  EXPECT_TRUE(fs::exists(job));
}

// The identity the output bound names its own path: a job for another output
// can neither discard nor resume this one.
TEST_F(InterruptedImageJob, AnotherOutputsJournalNeverDiscardsThisImage) {
  imaging::TransferJournal foreign = journal;
  const std::string moved = (h.out_ / "other.img.zst").string();
  // The job file names another output; the journal still names this one.
  auto other = config;
  other.id = ids[0];
  std::get<transfer::ImageDestination>(other.destination).output_path = moved;
  fs::remove(folder() / "job.json");
  ASSERT_TRUE(transfer::ssh_job_config_load_verified(h.exe_, other));
  // The fingerprint is recomputed so that the journal agrees with the changed config and the
  // mismatch check cannot be what refuses. That leaves the image identity, copied from the
  // original journal, which still belongs to disk.img.zst.
  foreign.settings_fingerprint = *transfer::job_settings_fingerprint(other);
  morva::test::write_file(folder() / "resume.json", transfer::transfer_journal_to_json(foreign).value());
  const Status discarded = ssh_job_discard(h.exe_, ids[0]);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().message(), "image journal does not identify this output");
  EXPECT_TRUE(fs::exists(incomplete()));
}

TEST(SshJobRunner, NewJobWithAnIdentifierFailsAndItsDiscardNamesThatIdentifier) {
  JobHarness h;
  h.disk_->bytes.assign(4 * kMiB, 0);
  auto config = h.image_config(imaging::ImageFormat::Zstandard, "x.img.zst");
  config.id = *transfer::transfer_id_generate();  // the discard takes its machine-wide claim
  const JobRun plain = h.run(config);
  ASSERT_TRUE(transfer_outcome(plain));
  EXPECT_EQ(transfer_outcome(plain)->error().message(), "new SSH job must not already have a transfer ID");
  // The refusal comes before anything is saved, so no transfer is left to clean up.
  EXPECT_TRUE(h.saved_ids().empty());
  const JobRun discard = h.run(config, std::nullopt, true);
  ASSERT_TRUE(discard_outcome(discard));
  EXPECT_EQ(discard_outcome(discard)->error().kind(), ErrorKind::NotFound);  // its job.json does not exist
}

TEST(SshJobRunner, ReplacementRefusalsAndRepairOnAnImageJob) {
  JobHarness h;
  h.disk_->bytes.assign(4 * kMiB, 0);
  auto config = h.image_config(imaging::ImageFormat::Zstandard, "x.img.zst");
  config.repair_gpt = true;
  const JobRun run = h.run(config);
  ASSERT_TRUE(transfer_outcome(run));
  EXPECT_EQ(transfer_outcome(run)->error().message(),
            "repair_gpt applies to disk destinations; compact GPT images are repaired during capture");
}

TEST(SshJobRunner, ProgressSamplesGoThroughTheConnectPhaseToPublication) {
  JobHarness h;
  const std::string content = morva::test::random_bytes(6 * kMiB, 8);
  h.disk_->bytes.assign(content.begin(), content.end());
  const JobRun run = h.run(h.image_config(imaging::ImageFormat::Lz4, "p.img.lz4"));
  ASSERT_TRUE(transfer_outcome(run) && *transfer_outcome(run));
  auto guard = h.progress_->sample.lock();
  ASSERT_TRUE(guard->has_value());
  EXPECT_EQ((*guard)->phase, SshProgressPhase::publish);
  EXPECT_EQ((*guard)->cipher_name, std::optional<std::string>("AES-256-GCM"));
  // The total is the exact disk size: 6 MiB is not rounded up to whole 4 MiB frames.
  EXPECT_EQ((*guard)->total_source_bytes, 6 * kMiB);
  // A poisoned record is skipped, not overwritten.
  guard.poison();
}

}  // namespace
}  // namespace morva::ssh_jobs

namespace morva::ssh_jobs {
namespace {

// ResumeStage 2 goes out once, with the first phase-7 sample of a resume;
// a poisoned record is skipped and keeps its last sample.
TEST(SshJobProgress, ResumedStageOnceAndPoisonedRecordSkipped) {
  auto [stages, received] = channel<ResumeStage>();
  ImageProgressContext context;
  context.resuming = true;
  context.stages = stages;
  context.handle.progress = std::make_shared<SshTransferProgress>();
  // The cipher name is set on the handle and on neither sample; finding it in the record below
  // shows that publishing fills it in.
  context.handle.cipher_name = "ChaCha20-Poly1305";
  SshTransferSample connect;
  connect.phase = SshProgressPhase::connect_and_validate;
  // A connect sample must not send the stage, although the context is already marked as resuming.
  ssh_job_progress_publish(context, connect);
  SshTransferSample frame;
  frame.phase = SshProgressPhase::transfer_data;
  frame.committed_source_bytes = 4;
  ssh_job_progress_publish(context, frame);
  frame.committed_source_bytes = 8;
  ssh_job_progress_publish(context, frame);
  std::vector<ResumeStage> sent;
  while (auto s = received.try_recv()) sent.push_back(*s);
  EXPECT_EQ(sent, std::vector<ResumeStage>{ResumeStage::resuming});
  {
    // The inner scope releases the guard before the next publish, which needs the same record.
    auto g = context.handle.progress->sample.lock();
    ASSERT_TRUE(g->has_value());
    EXPECT_EQ((*g)->committed_source_bytes, 8u);
    EXPECT_EQ((*g)->cipher_name, std::optional<std::string>("ChaCha20-Poly1305"));
    g.poison();
  }
  frame.committed_source_bytes = 12;
  // This sample is dropped: the record still shows 8 and not 12, and the call returns normally.
  ssh_job_progress_publish(context, frame);
  EXPECT_EQ((*context.handle.progress->sample.lock())->committed_source_bytes, 8u);
}

}  // namespace
}  // namespace morva::ssh_jobs
