// labels: unit
// The order in which data becomes durable, watched at the file operations
// themselves: a crash test cannot show a missing flush.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "imaging/resumable_fault_point.hpp"
#include "platform/file_handle.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "ssh_jobs/memory_destination.hpp"
#include "ssh_jobs/ssh_disk_job.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1u << 20;

// Guards `g_events` because the hooks run on whichever thread does the sync or passes the fault
// point. The test itself clears and reads the list without the lock, so it must do that only while
// no hook is set.
std::mutex g_events_mutex;
std::vector<std::string> g_events;

void record(std::string event) {
  std::lock_guard lock(g_events_mutex);
  g_events.push_back(std::move(event));
}

// The hook is given just a descriptor, so the file's name comes from the link under /proc/self/fd.
// readlink() does not terminate its output, so the length is taken from `n`; on failure the path
// becomes "?", which matches no branch and records nothing.
void on_file_sync(int fd) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  const std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  const std::string name = fs::path(path).filename().string();
  // While the job writes "d.img.zst", its image carries the name "d.img.zst.incomplete". Syncs of
  // files outside the three name patterns are ignored, so they cannot disturb the order being
  // checked.
  if (name.ends_with(".incomplete"))
    record("sync image");
  else if (name == "image.seek.partial")
    record("sync index");
  else if (name.starts_with("resume."))
    record("sync journal");
}

void on_fault_point(const char* name) {
  if (std::string_view(name) == "resumable.journal_stored") record("journal stored");
}

// Every image checkpoint flushes the image, then the partial index, then
// stores the journal.
TEST(DurabilityOrder, ImageCheckpointFlushesImageThenIndexThenStoresTheJournal) {
  JobHarness h;
  const std::string content = morva::test::random_bytes(12 * kMiB, 2);
  h.disk_->bytes.assign(content.begin(), content.end());
  // The list is global and would keep events from an earlier run in the same process, so it is
  // emptied before the hooks go in.
  g_events.clear();
  platform::file_sync_hook_set(on_file_sync);
  imaging::fault_point_hook_set(on_fault_point);
  const JobRun run = h.run(h.image_config(imaging::ImageFormat::Zstandard, "d.img.zst"));
  // Both hooks are removed before the first assertion: a failing ASSERT returns from the test at
  // once and would leave them set for later tests.
  platform::file_sync_hook_set(nullptr);
  imaging::fault_point_hook_set(nullptr);
  ASSERT_TRUE(transfer_outcome(run) && *transfer_outcome(run));

  std::size_t checkpoints = 0;
  // Collects the syncs seen since the last "journal stored"; each such event closes one
  // checkpoint's group. Syncs after the last store stay in here unchecked.
  std::vector<std::string> since;
  for (const auto& e : g_events) {
    if (e != "journal stored") {
      since.push_back(e);
      continue;
    }
    ++checkpoints;
    // std::find gives the first match or end(). A missing image or index sync breaks one of the
    // two "less than" checks, but a missing journal sync gives end(), which still compares greater
    // than `index`, hence the separate test against end().
    const auto image = std::find(since.begin(), since.end(), "sync image");
    const auto index = std::find(since.begin(), since.end(), "sync index");
    const auto journal = std::find(since.begin(), since.end(), "sync journal");
    EXPECT_TRUE(image < index && index < journal && journal != since.end()) << ::testing::PrintToString(since);
    since.clear();
  }
  // The count also keeps the loop from passing on an empty event list: 12 MiB of source in 4 MiB
  // frames makes three checkpoints.
  EXPECT_EQ(checkpoints, 3u);  // one per 4 MiB frame with interval_mib 1
}

// Every disk batch is written, revalidated and flushed before its journal is
// stored; the finalizing journal follows one more revalidation and flush.
TEST(DurabilityOrder, DiskBatchIsWrittenRevalidatedAndFlushedBeforeItsJournal) {
  auto disk = std::make_shared<FakeDisk>();
  // Three whole 1 MiB batches and one of a single 512-byte sector, so the committed offsets end at
  // 3145728 + 512 = 3146240.
  const std::string content = morva::test::random_bytes(3 * kMiB + 512, 6);
  disk->bytes.assign(content.begin(), content.end());
  FakeJobSource source(disk);
  std::vector<std::string> log;
  // The destination writes its calls into the same log as the store callback below, which makes
  // the order between the two visible as one sequence.
  test::MemoryDestination destination(&log);
  imaging::TransferJournal journal = test::disk_journal_planned(content.size());
  std::vector<imaging::TransferJournal> stored;
  const JournalStore store = [&](const imaging::TransferJournal& j) -> Status {
    log.push_back("store " + std::to_string(j.committed_source_bytes) + " " +
                  std::to_string(static_cast<int>(j.phase)));
    stored.push_back(j);
    return {};
  };
  auto report = checkpointed_stream(source, destination, journal, store,
                                    CheckpointedStreamInputs{.block_bytes = kMiB, .batch_hash = true});
  ASSERT_TRUE(report) << report.error().message();
  const std::vector<std::string> expected = {
      "store 0 1",                                                      // planned to copying
      "write",      "revalidate", "flush",          "store 1048576 1",  //
      "write",      "revalidate", "flush",          "store 2097152 1",  //
      "write",      "revalidate", "flush",          "store 3145728 1",  //
      "write",      "revalidate", "flush",          "store 3146240 1",  // the short last batch
      "revalidate", "flush",      "store 3146240 2"};                   // finalizing
  EXPECT_EQ(log, expected);
  EXPECT_EQ(std::string(destination.bytes.begin(), destination.bytes.end()), content);
  EXPECT_EQ(report->copied_this_run, content.size());
  // The digest covers the last batch alone, here the 512 bytes from 3 MiB on, and is still present
  // in the finalizing journal, the last one stored.
  EXPECT_EQ(stored.back().last_batch_sha256, sha256_digest_hex(sha256(std::span(disk->bytes).subspan(3 * kMiB))));
}

// Resume rules of the batch copy: offsets off a batch boundary below the
// total are refused, equal to the total accepted; a finalizing journal must
// cover the whole source.
TEST(DurabilityOrder, BatchResumeOffsets) {
  auto disk = std::make_shared<FakeDisk>();
  disk->bytes.assign(2 * kMiB + 512, 1);
  FakeJobSource source(disk);
  std::vector<std::string> log;
  test::MemoryDestination destination(&log);
  imaging::TransferJournal j = test::disk_journal_planned(disk->bytes.size());
  j.phase = imaging::TransferPhase::copying;
  j.source_identity = "dev|x";
  const JournalStore store = [](const imaging::TransferJournal&) -> Status { return {}; };
  auto off = j;
  // 1049088 is below the total of 2097664 and no multiple of 1 MiB. Both offsets are equal, so the
  // batch boundary is the one rule broken.
  off.committed_source_bytes = off.committed_output_bytes = kMiB + 512;
  auto refused = checkpointed_stream(source, destination, off, store, {.block_bytes = kMiB});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk resume offsets must match and end on a batch boundary or total");
  auto at_total = j;
  // The total is off a batch boundary too, because of the short last batch, yet it is a valid
  // place to resume.
  at_total.committed_source_bytes = at_total.committed_output_bytes = j.total_source_bytes;
  EXPECT_TRUE(checkpointed_stream(source, destination, at_total, store, {.block_bytes = kMiB}));
  auto early_final = j;
  early_final.phase = imaging::TransferPhase::finalizing;
  // 1 MiB is a batch boundary and would pass in the copying phase, so the refusal comes from the
  // finalizing phase alone.
  early_final.committed_source_bytes = early_final.committed_output_bytes = kMiB;
  auto final_refused = checkpointed_stream(source, destination, early_final, store, {.block_bytes = kMiB});
  ASSERT_FALSE(final_refused);
  EXPECT_EQ(final_refused.error().message(), "finalization checkpoint does not cover the complete source");
}

}  // namespace
}  // namespace morva::ssh_jobs
