/*
 * Reads a remote disk ahead of its consumer on one worker thread, sending filled buffers through
 * one channel and getting emptied ones back through another. start() makes both channels and the
 * thread; the consumer then alternates next() and give_back(), and stop() or the destructor closes
 * both channels and joins. A read error is sent as the worker's last message, so the batches read
 * before it still arrive first.
 */
#include "ssh_jobs/ssh_disk_prefetch.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace morva::ssh_jobs {
namespace {

// A free buffer: a returned one, else a new one while fewer than the plan's
// count exist, else the next one returned. None when the job thread is gone.
std::optional<std::vector<std::uint8_t>> buffer_take(Receiver<std::vector<std::uint8_t>>& returned,
                                                     std::size_t& allocated, std::size_t limit) {
  if (auto free = returned.try_recv()) return std::move(*free);
  // The new vector is empty and gets its memory at the worker's resize, so a short copy may
  // allocate fewer buffers than the limit.
  if (allocated < limit) {
    ++allocated;
    return std::vector<std::uint8_t>();
  }
  if (auto free = returned.recv()) return std::move(*free);
  return std::nullopt;
}

}  // namespace

Status read_source_exact(imaging::RemoteSourceAccess& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = MORVA_TRY(source.read(out.subspan(done)));
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "remote disk ended before planned boundary");
    done += n;
  }
  return {};
}

std::size_t disk_prefetch_buffers(std::uint64_t budget_bytes, std::uint64_t batch_bytes) {
  // Zero would be the divisor below, so it gets the minimum. 100 MiB of budget over 64 MiB batches
  // gives 1, raised to 2; 1 GiB over them gives 16, cut to 4.
  if (batch_bytes == 0) return 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(budget_bytes / batch_bytes, 2, kDiskPrefetchBuffersMax));
}

void disk_prefetch_worker(Sender<BatchMessage> batches, Receiver<std::vector<std::uint8_t>> returned,
                          imaging::RemoteSourceAccess& source, const DiskPrefetchPlan& plan) {
  std::size_t allocated = 0;
  for (std::uint64_t remaining = plan.remaining; remaining > 0;) {
    auto buffer = buffer_take(returned, allocated, std::max<std::size_t>(plan.buffers, 2));
    if (!buffer) return;
    const std::uint64_t n = std::min(remaining, plan.batch);
    buffer->resize(static_cast<std::size_t>(n));
    auto read = read_source_exact(source, *buffer);
    // Stored before the error check, so the count also covers what a failed read received.
    if (plan.payload_bytes) plan.payload_bytes->store(source.payload_bytes_received());
    if (!read) {
      (void)batches.send(BatchMessage(std::unexpected(read.error())));
      return;
    }
    PrefetchedBatch batch;
    // Hashed before the move below empties the buffer.
    if (plan.hash) batch.sha256_hex = sha256_digest_hex(sha256(std::span<const std::uint8_t>(*buffer)));
    batch.bytes = std::move(*buffer);
    if (batches.send(BatchMessage(std::move(batch)))) return;  // the job thread is gone
    remaining -= n;
  }
}

Result<std::unique_ptr<DiskBatchPrefetch>> DiskBatchPrefetch::start(imaging::RemoteSourceAccess& source,
                                                                    DiskPrefetchPlan plan) {
  plan.buffers = std::max<std::size_t>(plan.buffers, 2);
  // Every buffer fits in the channel, so the worker waits only for a buffer.
  auto [sender, receiver] = channel<BatchMessage>(plan.buffers);
  auto [give, returned] = channel<std::vector<std::uint8_t>>();
  std::unique_ptr<DiskBatchPrefetch> prefetch(new DiskBatchPrefetch(std::move(receiver), std::move(give)));
  // The worker holds `source` by reference, so the source must outlive the join in stop().
  auto worker = spawn_named("ssh-disk-prefetch", [batches = std::move(sender), returned = std::move(returned), &source,
                                                  plan = std::move(plan)]() mutable {
    disk_prefetch_worker(std::move(batches), std::move(returned), source, plan);
    return Status{};
  });
  if (!worker) return fail(worker.error());
  prefetch->worker_.emplace(std::move(*worker));
  return prefetch;
}

DiskBatchPrefetch::~DiskBatchPrefetch() { (void)stop(); }

Result<PrefetchedBatch> DiskBatchPrefetch::next() {
  if (!batches_) return fail(ErrorKind::InvalidInput, "disk prefetch stopped before completing the source");
  auto message = batches_->recv();
  if (!message) return fail(ErrorKind::InvalidInput, "disk prefetch stopped before completing the source");
  return std::move(*message);
}

void DiskBatchPrefetch::give_back(std::vector<std::uint8_t> buffer) {
  if (returned_) (void)returned_->send(std::move(buffer));
}

Status DiskBatchPrefetch::stop() {
  // Both channel ends go before the join: the worker may be blocked waiting for a buffer, and
  // closing the channel is what wakes it. A second call finds no worker and returns success, so
  // the destructor may follow an explicit stop().
  batches_.reset();
  returned_.reset();
  if (!worker_) return {};
  auto joined = worker_->join();
  worker_.reset();
  if (!joined && joined.error().message().ends_with("worker panicked"))
    return fail(ErrorKind::InvalidInput, "disk prefetch worker panicked");
  return joined;
}

}  // namespace morva::ssh_jobs
