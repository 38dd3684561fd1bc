// labels: unit slow
// Crash injection over an image job: a child process runs the job through
// the real runner and ends at one named fault point (before any thread of
// the job exists the child is forked, so no running thread is ever copied);
// the parent then checks what the crash left, resumes the job to the end
// and compares the result with an uninterrupted run of the same job.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/resumable_fault_point.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "ssh_jobs/ssh_job_leftovers.hpp"
#include "transfer/pending_transfers.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr int kCrashed = 77;

const char* g_point = nullptr;
int g_left = 0;

void crash_hook(const char* name) {
  if (g_point && std::string_view(name) == g_point && --g_left == 0) ::_exit(kCrashed);
}

struct JobKind {
  const char* name;
  ImageFormat format;
  transfer::TransferCompression transport;
  std::int32_t level;
  bool hash_image;
  bool verify_decoded;
  const char* file;
};

const JobKind kKinds[] = {
    {"raw", ImageFormat::Raw, transfer::TransferCompression::Lz4, 0, false, false, "disk.img"},
    {"zstd_hash_image", ImageFormat::Zstandard, transfer::TransferCompression::Zstd, 0, true, false, "disk.img.zst"},
    {"gzip", ImageFormat::Gzip, transfer::TransferCompression::Gzip, 6, false, false, "disk.img.gz"},
    {"lz4_verify_decoded", ImageFormat::Lz4, transfer::TransferCompression::Lz4, 0, true, true, "disk.img.lz4"},
};

struct FaultPoint {
  const char* name;
  int occurrence;
};

const FaultPoint kPoints[] = {
    {"resumable.frame_written", 2},     {"resumable.frame_appended", 2},    {"resumable.image_flushed", 2},
    {"resumable.index_flushed", 2},     {"journal.temporary_written", 3},   {"resumable.journal_stored", 2},
    {"finalize.journal_finalizing", 1}, {"publish.temporaries_written", 1}, {"publish.journal_publishing", 1},
    {"publish.sidecar_renamed", 1},     {"publish.image_renamed", 1},
};

transfer::SshJobConfig config_of(const JobHarness& h, const JobKind& kind) {
  auto c = h.image_config(kind.format, kind.file);
  c.transfer.compression = kind.transport;
  c.transfer.compression_level = kind.level;
  c.hash_image = kind.hash_image;
  c.image_checkpoint.verify_decoded_contents = kind.verify_decoded;
  return c;
}

// Runs the job in a child that ends at the point; the child's exit status.
int run_until(JobHarness& h, const transfer::SshJobConfig& config, const FaultPoint& point,
              std::optional<std::string> resume_id = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_point = point.name;
    g_left = point.occurrence;
    fault_point_hook_set(crash_hook);
    const JobRun run = h.run(config, resume_id);
    const auto* outcome = transfer_outcome(run);
    ::_exit(outcome && *outcome ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> source_disk() {
  const std::string bytes = morva::test::random_bytes(12 * kMiB + 512, 21);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

using CrashCase = std::tuple<std::size_t, std::size_t>;

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashMatrix, JobResumesToTheUninterruptedResult) {
  const JobKind& kind = kKinds[std::get<0>(GetParam())];
  const FaultPoint& point = kPoints[std::get<1>(GetParam())];
  JobHarness h;
  h.disk_->bytes = source_disk();
  const auto config = config_of(h, kind);
  ASSERT_EQ(run_until(h, config, point), kCrashed) << "the job did not reach " << point.name;

  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  auto journal = transfer::transfer_journal_load(h.state_root(), ids[0]);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_TRUE(transfer::transfer_journal_validate(*journal));

  const JobRun resumed = h.run(config, ids[0]);
  const auto* outcome = transfer_outcome(resumed);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_TRUE(h.saved_ids().empty());

  JobHarness whole;
  whole.disk_->bytes = h.disk_->bytes;
  const JobRun uninterrupted = whole.run(config_of(whole, kind));
  ASSERT_TRUE(transfer_outcome(uninterrupted) && *transfer_outcome(uninterrupted));
  expect_same_image_set(h.out_ / kind.file, whole.out_ / kind.file);
}

std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  for (std::size_t k = 0; k < std::size(kKinds); ++k)
    for (std::size_t p = 0; p < std::size(kPoints); ++p) cases.emplace_back(k, p);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Points, CrashMatrix, ::testing::ValuesIn(crash_cases()), [](const auto& info) {
  std::string n = std::string(kKinds[std::get<0>(info.param)].name) + "_" + kPoints[std::get<1>(info.param)].name;
  for (char& c : n)
    if (c == '.') c = '_';
  return n;
});

fs::path incomplete_of(const JobHarness& h, const JobKind& kind) {
  return (h.out_ / kind.file).string() + ".incomplete";
}

// A crash after the ".incomplete" file exists but before the partial index:
// the job file written first makes it a saved transfer, whose Discard deletes
// the (still empty) ".incomplete" and the folder.
TEST(CrashStates, CrashBeforeThePartialIndexIsASavedTransferThatDiscards) {
  JobHarness h;
  h.disk_->bytes = source_disk();
  const auto config = config_of(h, kKinds[1]);
  ASSERT_EQ(run_until(h, config, {"resumable.incomplete_created", 1}), kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  const auto rows = transfer::pending_transfers_list(h.exe_);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].problem, std::string(transfer::kNoCheckpointProblem));
  EXPECT_TRUE((*rows)[0].config) << "the row shows what the transfer wrote to";
  EXPECT_FALSE((*rows)[0].usable());
  ASSERT_TRUE(fs::exists(incomplete_of(h, kKinds[1])));
  const Status discarded = ssh_job_discard(h.exe_, ids[0]);
  ASSERT_TRUE(discarded) << discarded.error().message();
  EXPECT_TRUE(h.saved_ids().empty());
  EXPECT_TRUE(fs::is_empty(h.out_));
}

// A crash after the partial index is created but before the first journal:
// the folder holds the job file and the index, which Discard removes with
// the ".incomplete".
TEST(CrashStates, CrashBeforeTheFirstJournalIsASavedTransferThatDiscards) {
  JobHarness h;
  h.disk_->bytes = source_disk();
  const auto config = config_of(h, kKinds[1]);
  ASSERT_EQ(run_until(h, config, {"resumable.index_created", 1}), kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  auto journal = transfer::transfer_journal_load(h.state_root(), ids[0]);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(fs::exists(h.state_root() / ids[0] / "job.json"));
  ASSERT_TRUE(ssh_job_discard(h.exe_, ids[0]));
  EXPECT_TRUE(h.saved_ids().empty());
  EXPECT_TRUE(fs::is_empty(h.out_));
}

// A crash right after the first journal: the job file came first, so the
// saved transfer resumes.
TEST(CrashStates, CrashAfterTheFirstJournalResumes) {
  JobHarness h;
  h.disk_->bytes = source_disk();
  const auto config = config_of(h, kKinds[1]);
  ASSERT_EQ(run_until(h, config, {"runner.first_journal_stored", 1}), kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(fs::exists(h.state_root() / ids[0] / "job.json"));
  const JobRun resumed = h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(resumed));
  ASSERT_TRUE(*transfer_outcome(resumed)) << transfer_outcome(resumed)->error().message();
  EXPECT_TRUE(h.saved_ids().empty());
}

// A saved transfer whose job file is missing (as an earlier version left a
// crash between the first journal and the job file): Discard goes by the
// journal, which names the ".incomplete" it wrote.
TEST(CrashStates, ATransferWithoutItsJobFileIsDiscardedByItsJournal) {
  JobHarness h;
  h.disk_->bytes = source_disk();
  const auto config = config_of(h, kKinds[1]);
  ASSERT_EQ(run_until(h, config, {"runner.first_journal_stored", 1}), kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  fs::remove(h.state_root() / ids[0] / "job.json");
  const auto rows = transfer::pending_transfers_list(h.exe_);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].problem, std::string(transfer::kNoJobFileProblem));
  const Status discarded = ssh_job_discard(h.exe_, ids[0]);
  ASSERT_TRUE(discarded) << discarded.error().message();
  EXPECT_TRUE(h.saved_ids().empty());
  EXPECT_TRUE(fs::is_empty(h.out_));
}

// An ".incomplete" whose saved state was removed: a new capture names it and,
// once the user agreed, deletes it and starts again; while a saved transfer
// still uses it the capture names that transfer instead.
TEST(CrashStates, ANewCaptureNamesALeftoverIncompleteAndDeletesItOnRequest) {
  JobHarness h;
  h.disk_->bytes = source_disk();
  const auto config = config_of(h, kKinds[1]);
  ASSERT_EQ(run_until(h, config, {"resumable.journal_stored", 2}), kCrashed);
  const auto ids = h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  const fs::path incomplete = incomplete_of(h, kKinds[1]);

  const JobRun taken = h.run(config);
  ASSERT_TRUE(transfer_outcome(taken) && !*transfer_outcome(taken));
  const Error& in_use = transfer_outcome(taken)->error();
  EXPECT_EQ(in_use.kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(in_use.message(), incomplete.string() + " belongs to saved transfer " + ids[0] +
                                  "; resume or discard that transfer under Pending transfers");
  EXPECT_FALSE(in_use.has_payload<LeftoverIncompleteImage>());

  ASSERT_TRUE(transfer::transfer_state_remove(h.exe_, ids[0]));
  const JobRun refused = h.run(config);
  ASSERT_TRUE(transfer_outcome(refused) && !*transfer_outcome(refused));
  const Error& left = transfer_outcome(refused)->error();
  EXPECT_EQ(left.message(), incomplete.string() +
                                " is left from an interrupted transfer that has no saved state; delete " +
                                incomplete.filename().string() + " to start again");
  const auto* leftover = left.payload<LeftoverIncompleteImage>();
  ASSERT_TRUE(leftover);
  EXPECT_EQ(leftover->path, incomplete);
  EXPECT_TRUE(h.saved_ids().empty()) << "a refused capture writes nothing";

  ASSERT_TRUE(leftover_incomplete_delete(h.exe_, *leftover));
  EXPECT_FALSE(fs::exists(incomplete));
  const JobRun again = h.run(config);
  ASSERT_TRUE(transfer_outcome(again));
  ASSERT_TRUE(*transfer_outcome(again)) << transfer_outcome(again)->error().message();
}

// The deletion proves the file first: another file put at the name since the
// refusal is kept.
TEST(CrashStates, ALeftoverReplacedSinceItWasFoundIsKept) {
  JobHarness h;
  h.disk_->bytes = source_disk();
  const fs::path incomplete = incomplete_of(h, kKinds[1]);
  morva::test::write_file(incomplete, "left");
  const JobRun refused = h.run(config_of(h, kKinds[1]));
  ASSERT_TRUE(transfer_outcome(refused) && !*transfer_outcome(refused));
  const auto* leftover = transfer_outcome(refused)->error().payload<LeftoverIncompleteImage>();
  ASSERT_TRUE(leftover);
  fs::remove(incomplete);
  morva::test::write_file(incomplete, "someone else's");
  const Status deleted = leftover_incomplete_delete(h.exe_, *leftover);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), incomplete.string() + " changed since it was found; it was not deleted");
  EXPECT_EQ(morva::test::read_file(incomplete), "someone else's");
}

}  // namespace
}  // namespace morva::ssh_jobs
