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
  imaging::ImageFormat format;
  transfer::TransferCompression transport;
  std::int32_t level;
  bool hash_image;
  bool verify_decoded;
  const char* file;
};

const JobKind kKinds[] = {
    {"raw", imaging::ImageFormat::Raw, transfer::TransferCompression::Lz4, 0, false, false, "disk.img"},
    {"zstd_hash_image", imaging::ImageFormat::Zstandard, transfer::TransferCompression::Zstd, 0, true, false,
     "disk.img.zst"},
    {"gzip", imaging::ImageFormat::Gzip, transfer::TransferCompression::Gzip, 6, false, false, "disk.img.gz"},
    {"lz4_verify_decoded", imaging::ImageFormat::Lz4, transfer::TransferCompression::Lz4, 0, true, true,
     "disk.img.lz4"},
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
    imaging::fault_point_hook_set(crash_hook);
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

// A job of the hashing kind crashed at the point, and the one saved transfer
// it left.
struct Crashed {
  JobHarness h;
  transfer::SshJobConfig config;
  std::string id;
};

void crash_job_at(Crashed& c, const FaultPoint& point) {
  c.h.disk_->bytes = source_disk();
  c.config = config_of(c.h, kKinds[1]);
  ASSERT_EQ(run_until(c.h, c.config, point), kCrashed);
  const auto ids = c.h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);
  c.id = ids[0];
}

// A crash after the ".incomplete" file exists but before the first journal
// (before or after the partial index): the job file written first makes it a
// saved transfer that shows what it wrote to, whose Discard deletes the
// (still empty) ".incomplete" and the folder.
TEST(CrashStates, CrashBeforeTheFirstJournalIsASavedTransferThatDiscards) {
  for (const FaultPoint point : {FaultPoint{"resumable.incomplete_created", 1}, FaultPoint{"resumable.index_created", 1}}) {
    SCOPED_TRACE(point.name);
    Crashed c;
    ASSERT_NO_FATAL_FAILURE(crash_job_at(c, point));
    const auto rows = transfer::pending_transfers_list(c.h.exe_);
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ((*rows)[0].problem, std::string(transfer::kNoCheckpointProblem));
    EXPECT_TRUE((*rows)[0].config);
    EXPECT_FALSE((*rows)[0].usable());
    ASSERT_TRUE(fs::exists(incomplete_of(c.h, kKinds[1])));
    const Status discarded = ssh_job_discard(c.h.exe_, c.id);
    ASSERT_TRUE(discarded) << discarded.error().message();
    EXPECT_TRUE(c.h.saved_ids().empty());
    EXPECT_TRUE(fs::is_empty(c.h.out_));
  }
}

// A crash right after the first journal: the job file came first, so the
// saved transfer resumes; without its job file (as an earlier version left
// such a crash) Discard goes by the journal, which names the ".incomplete".
TEST(CrashStates, CrashAfterTheFirstJournalResumesOrDiscardsByTheJournal) {
  Crashed resumed;
  ASSERT_NO_FATAL_FAILURE(crash_job_at(resumed, {"runner.first_journal_stored", 1}));
  EXPECT_TRUE(fs::exists(resumed.h.state_root() / resumed.id / "job.json"));
  const JobRun run = resumed.h.run(resumed.config, resumed.id);
  ASSERT_TRUE(transfer_outcome(run));
  ASSERT_TRUE(*transfer_outcome(run)) << transfer_outcome(run)->error().message();
  EXPECT_TRUE(resumed.h.saved_ids().empty());

  Crashed discarded;
  ASSERT_NO_FATAL_FAILURE(crash_job_at(discarded, {"runner.first_journal_stored", 1}));
  fs::remove(discarded.h.state_root() / discarded.id / "job.json");
  const auto rows = transfer::pending_transfers_list(discarded.h.exe_);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].problem, std::string(transfer::kNoJobFileProblem));
  const Status done = ssh_job_discard(discarded.h.exe_, discarded.id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(discarded.h.saved_ids().empty());
  EXPECT_TRUE(fs::is_empty(discarded.h.out_));
}

// A saved transfer whose ".incomplete" is gone cannot resume: the refusal
// names the file and says what to do, and Discard still clears the rest.
TEST(CrashStates, AMissingIncompleteIsNamedAndTheTransferDiscards) {
  Crashed c;
  ASSERT_NO_FATAL_FAILURE(crash_job_at(c, {"resumable.journal_stored", 2}));
  const fs::path incomplete = incomplete_of(c.h, kKinds[1]);
  fs::remove(incomplete);
  const JobRun resumed = c.h.run(c.config, c.id);
  ASSERT_TRUE(transfer_outcome(resumed) && !*transfer_outcome(resumed));
  EXPECT_EQ(transfer_outcome(resumed)->error().message(),
            incomplete.string() + " is missing, so this transfer cannot resume; discard it to start again");
  EXPECT_EQ(transfer_outcome(resumed)->error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(ssh_job_discard(c.h.exe_, c.id));
  EXPECT_TRUE(c.h.saved_ids().empty());
  EXPECT_TRUE(fs::is_empty(c.h.out_));
}

// An ".incomplete" whose saved state was removed: a new capture names it and,
// once the user agreed, deletes it and starts again; while a saved transfer
// still uses it the capture names that transfer instead.
TEST(CrashStates, ANewCaptureNamesALeftoverIncompleteAndDeletesItOnRequest) {
  Crashed c;
  ASSERT_NO_FATAL_FAILURE(crash_job_at(c, {"resumable.journal_stored", 2}));
  JobHarness& h = c.h;
  const auto& config = c.config;
  const std::vector<std::string> ids = {c.id};
  const fs::path incomplete = incomplete_of(h, kKinds[1]);

  const JobRun taken = h.run(config);
  ASSERT_TRUE(transfer_outcome(taken) && !*transfer_outcome(taken));
  const Error& in_use = transfer_outcome(taken)->error();
  EXPECT_EQ(in_use.kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(in_use.message(), incomplete.string() + " belongs to saved transfer " + ids[0] +
                                  "; resume or discard that transfer under Pending transfers");
  EXPECT_FALSE(in_use.has_payload<imaging::LeftoverIncompleteImage>());

  ASSERT_TRUE(transfer::transfer_state_remove(h.exe_, ids[0]));
  const JobRun refused = h.run(config);
  ASSERT_TRUE(transfer_outcome(refused) && !*transfer_outcome(refused));
  const Error& left = transfer_outcome(refused)->error();
  EXPECT_EQ(left.message(), incomplete.string() +
                                " is left from an interrupted transfer that has no saved state; delete " +
                                incomplete.filename().string() + " to start again");
  const auto* leftover = left.payload<imaging::LeftoverIncompleteImage>();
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
  const auto* leftover = transfer_outcome(refused)->error().payload<imaging::LeftoverIncompleteImage>();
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
