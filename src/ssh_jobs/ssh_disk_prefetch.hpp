// The read-ahead of the SSH disk copy.
//
// Threads: the scoped thread "ssh-disk-prefetch" (disk_prefetch_worker) owns
// the remote source while it runs: it reads the copy's batches in order,
// hashes each one when batch hashes are on, and hands it over a bounded
// channel. The job thread writes, revalidates and flushes each batch and
// stores its journal, then gives the buffer back over a second channel. At
// most `buffers` batch buffers exist (allocated as they are first needed), so
// the read-ahead never holds more than that many batches whatever the disk
// size. Dropping the batch receiver and the buffer sender ends the worker at
// its next send or buffer wait; the owner joins it before it goes away, and
// the source is the caller's again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "imaging/capture_sources.hpp"

namespace morva::ssh_jobs {

// One batch read ahead: its bytes and, with batch hashes, its SHA-256 as 64
// lower-case hexadecimal digits.
struct PrefetchedBatch {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> sha256_hex;
};
using BatchMessage = Result<PrefetchedBatch>;

struct DiskPrefetchPlan {
  std::uint64_t remaining = 0;  // bytes from the source's position to the end of the copy
  std::uint64_t batch = 0;      // bytes per batch; the last one may be shorter
  std::size_t buffers = 2;      // batch buffers at most, in flight and in use together
  bool hash = false;
  std::shared_ptr<std::atomic<std::uint64_t>> payload_bytes;  // updated after every read
};

// Batch buffers for a read-ahead budget: one per whole batch in the budget,
// at least two (one written while the next is read) and at most four. Two
// already keep the destination busy; the receive buffer of the remote source
// (the other half of the local buffer from 80 MiB on) absorbs what the
// network gets ahead.
inline constexpr std::uint64_t kDiskPrefetchBuffersMax = 4;
std::size_t disk_prefetch_buffers(std::uint64_t budget_bytes, std::uint64_t batch_bytes);

// Fills `out` from the source's position; a source that ends first gives
// "remote disk ended before planned boundary" (unexpected end of data).
Status read_source_exact(imaging::RemoteSourceAccess& source, std::span<std::uint8_t> out);

// The body of "ssh-disk-prefetch".
void disk_prefetch_worker(Sender<BatchMessage> batches, Receiver<std::vector<std::uint8_t>> returned,
                          imaging::RemoteSourceAccess& source, const DiskPrefetchPlan& plan);

// The running read-ahead of one copy; the destructor stops and joins it.
class DiskBatchPrefetch {
 public:
  static Result<std::unique_ptr<DiskBatchPrefetch>> start(imaging::RemoteSourceAccess& source, DiskPrefetchPlan plan);
  ~DiskBatchPrefetch();
  DiskBatchPrefetch(const DiskBatchPrefetch&) = delete;
  DiskBatchPrefetch& operator=(const DiskBatchPrefetch&) = delete;

  // The next batch, or the worker's error ("disk prefetch stopped before
  // completing the source" when it ended without one).
  Result<PrefetchedBatch> next();
  // Hands a written batch's buffer back for a later batch.
  void give_back(std::vector<std::uint8_t> buffer);
  // Stops the worker and joins it ("disk prefetch worker panicked" when it
  // ended abnormally).
  Status stop();

 private:
  DiskBatchPrefetch(Receiver<BatchMessage> batches, Sender<std::vector<std::uint8_t>> returned)
      : batches_(std::move(batches)), returned_(std::move(returned)) {}
  std::optional<Receiver<BatchMessage>> batches_;
  std::optional<Sender<std::vector<std::uint8_t>>> returned_;
  std::optional<WorkerHandle<Status>> worker_;
};

}  // namespace morva::ssh_jobs
