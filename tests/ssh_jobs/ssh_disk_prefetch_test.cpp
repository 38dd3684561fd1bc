// labels: unit
// The read-ahead of the disk copy: bounded by its buffers, stopped by a
// cancel, a failed write or a failed read without losing a committed batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "ssh_jobs/fake_job_source.hpp"
#include "ssh_jobs/memory_destination.hpp"
#include "ssh_jobs/ssh_disk_job.hpp"
#include "ssh_jobs/ssh_disk_prefetch.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1u << 20;

// The fake remote disk failing every read at or beyond `fail_from`.
class FailingSource final : public imaging::RemoteSourceAccess {
 public:
  FailingSource(FakeJobSource& inner, std::uint64_t fail_from) : inner_(&inner), fail_from_(fail_from) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (inner_->position() >= fail_from_) return fail(ErrorKind::BrokenPipe, "remote read failed");
    return inner_->read(out);
  }
  std::uint64_t position() const override { return inner_->position(); }
  void set_position(std::uint64_t p) override { inner_->set_position(p); }
  std::uint64_t payload_bytes_received() const override { return inner_->payload_bytes_received(); }
  std::optional<imaging::HelperEncodedFrame> take_encoded_frame() override { return inner_->take_encoded_frame(); }

 private:
  FakeJobSource* inner_;
  std::uint64_t fail_from_;
};

// A 16 MiB raw remote disk read in 1 MiB blocks, so one read is one batch.
class DiskPrefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    content = morva::test::random_bytes(16 * kMiB, 11);
    disk->bytes.assign(content.begin(), content.end());
    disk->codec = helper_protocol::TransportCodec::Raw;
    disk->chunk = kMiB;
    journal = disk_journal_planned(content.size());
  }
  // Waits up to 5 s for the disk to have served `n` reads.
  bool reads_reach(std::uint64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (disk->reads.load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return disk->reads.load() >= n;
  }

  std::string content;
  std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
  FakeJobSource source{disk};
  MemoryDestination destination;
  imaging::TransferJournal journal;
  std::vector<imaging::TransferJournal> stored;
  JournalStore store = [this](const imaging::TransferJournal& j) -> Status {
    stored.push_back(j);
    return {};
  };
};

TEST(DiskPrefetchBuffers, BudgetInWholeBatchesFromTwoToFour) {
  struct Case {
    std::uint64_t budget, batch;
    std::size_t buffers;
  };
  for (const Case c : {Case{0, 4 * kMiB, 2}, Case{40 * kMiB, 16 * kMiB, 2}, Case{64 * kMiB, 16 * kMiB, 4},
                       Case{12 * kMiB, 4 * kMiB, 3}, Case{250 * kMiB, 4 * kMiB, 4}, Case{250 * kMiB, 0, 2}})
    EXPECT_EQ(disk_prefetch_buffers(c.budget, c.batch), c.buffers) << c.budget << " " << c.batch;
}

// The worker reads no further than its buffers while the job holds a batch,
// and goes on as soon as a buffer comes back; batches arrive in order with
// their hashes, read on the named prefetch thread.
TEST_F(DiskPrefetch, ReadAheadStopsAtItsBufferCount) {
  auto prefetch = DiskBatchPrefetch::start(
      source, DiskPrefetchPlan{.remaining = 16 * kMiB, .batch = kMiB, .buffers = 3, .hash = true});
  ASSERT_TRUE(prefetch) << prefetch.error().message();
  auto first = (*prefetch)->next();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(reads_reach(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(disk->reads.load(), 3u);
  const std::span<const std::uint8_t> all(disk->bytes);
  EXPECT_TRUE(std::equal(first->bytes.begin(), first->bytes.end(), all.begin()));
  EXPECT_EQ(first->sha256_hex, sha256_digest_hex(sha256(all.first(kMiB))));
  (*prefetch)->give_back(std::move(first->bytes));
  EXPECT_TRUE(reads_reach(4));
  for (std::uint64_t at = kMiB; at < 16 * kMiB; at += kMiB) {
    auto batch = (*prefetch)->next();
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(batch->sha256_hex, sha256_digest_hex(sha256(all.subspan(at, kMiB)))) << at;
    (*prefetch)->give_back(std::move(batch->bytes));
  }
  EXPECT_FALSE((*prefetch)->next());  // the worker has ended after the last batch
  EXPECT_TRUE((*prefetch)->stop());
  EXPECT_EQ(disk->reads.load(), 16u);
  const std::set<std::pair<std::string, std::string>> names = {{"ssh-disk-prefetch", "ssh-disk-prefet"}};
  EXPECT_EQ(disk->reader_names, names);  // full name in the registry, cut to 15 bytes in the kernel
}

// A cancel between batches ends the copy with "image operation cancelled"
// while the worker is ahead; the journal holds the committed batches and the
// resume from it completes the copy.
TEST_F(DiskPrefetch, CancelLeavesAJournalThatResumesAtTheNextBatch) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  JournalStore cancelling = [&](const imaging::TransferJournal& j) -> Status {
    stored.push_back(j);
    if (j.committed_source_bytes == 2 * kMiB) cancel->store(true);
    return {};
  };
  imaging::TransferJournal j = journal;
  auto run = checkpointed_stream(source, destination, j, cancelling,
                                 CheckpointedStreamInputs{.block_bytes = kMiB, .cancel = cancel, .batch_hash = true});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().has_payload<OperationCancelled>()) << run.error().message();
  EXPECT_EQ(j.committed_source_bytes, 2 * kMiB);
  EXPECT_EQ(stored.back().committed_source_bytes, 2 * kMiB);
  EXPECT_LE(disk->reads.load(), 4u);  // two committed, at most two buffers ahead

  source.set_position(j.committed_source_bytes);
  auto resumed = checkpointed_stream(source, destination, j, store,
                                     CheckpointedStreamInputs{.block_bytes = kMiB, .batch_hash = true});
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->copied_this_run, 14 * kMiB);
  EXPECT_EQ(j.phase, imaging::TransferPhase::finalizing);
  EXPECT_EQ(std::string(destination.bytes.begin(), destination.bytes.end()), content);
}

// A failed write or a failed remote read ends the copy with its error and
// leaves the journal at the last batch stored before it.
TEST_F(DiskPrefetch, FailuresEndTheCopyAtTheLastStoredBatch) {
  {
    destination.fail_write = 3;
    imaging::TransferJournal j = journal;
    auto run = checkpointed_stream(source, destination, j, store, {.block_bytes = kMiB, .batch_hash = true});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "destination write failed");
    EXPECT_EQ(j.committed_source_bytes, 2 * kMiB);
  }
  {
    destination.fail_write = 0;
    source.set_position(0);
    FailingSource failing(source, 5 * kMiB);
    imaging::TransferJournal j = journal;
    auto run = checkpointed_stream(failing, destination, j, store, {.block_bytes = kMiB, .batch_hash = true});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "remote read failed");
    EXPECT_EQ(j.committed_source_bytes, 5 * kMiB);
    EXPECT_EQ(stored.back().committed_source_bytes, 5 * kMiB);
  }
}

}  // namespace
}  // namespace morva::ssh_jobs
