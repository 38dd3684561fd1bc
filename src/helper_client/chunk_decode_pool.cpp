#include "helper_client/chunk_decode_pool.hpp"

#include <algorithm>
#include <thread>

#include "helper_client/stream_receiver.hpp"

namespace morva::ssh {
namespace {

Error not_decoded() { return Error(ErrorKind::Other, "device stream chunk was not decoded"); }

}  // namespace

unsigned chunk_decoders_for_machine() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u); }

Result<RemoteBlock> ChunkDecodeTicket::take() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return result_.has_value(); });
  auto result = std::move(*result_);
  result_ = std::unexpected(not_decoded());
  return result;
}

void ChunkDecodeTicket::fulfil(Result<RemoteBlock> result) {
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  done_.notify_all();
}

Result<std::unique_ptr<ChunkDecodePool>> ChunkDecodePool::start(unsigned workers) {
  std::unique_ptr<ChunkDecodePool> pool(new ChunkDecodePool());
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
    auto worker = spawn_named(kChunkDecodeThreadName, [p = pool.get()]() -> Status {
      p->work();
      return {};
    });
    if (!worker) {
      pool->stop();
      return fail(std::move(worker).error());
    }
    pool->workers_.push_back(std::move(*worker));
  }
  return pool;
}

ChunkDecodePool::~ChunkDecodePool() { stop(); }

std::shared_ptr<ChunkDecodeTicket> ChunkDecodePool::submit(HelperFrame frame, const StreamCursor& cursor) {
  auto ticket = std::make_shared<ChunkDecodeTicket>();
  {
    std::lock_guard lock(mutex_);
    if (!discarding_ && !stopping_) {
      jobs_.push_back(Job{std::move(frame), cursor, ticket});
      wake_.notify_one();
      return ticket;
    }
  }
  ticket->fulfil(std::unexpected(not_decoded()));
  return ticket;
}

void ChunkDecodePool::discard() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    discarding_ = true;
    dropped.swap(jobs_);
  }
  for (auto& job : dropped) job.ticket->fulfil(std::unexpected(not_decoded()));
}

void ChunkDecodePool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  discard();
  for (auto& worker : workers_) (void)worker.join();
  workers_.clear();
}

void ChunkDecodePool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Result<RemoteBlock> block = std::unexpected(not_decoded());
    try {
      block = stream_chunk_decode(job.frame, job.cursor);
    } catch (...) {
      block = std::unexpected(Error(ErrorKind::Other, std::string(kChunkDecodeThreadName) + " worker panicked"));
    }
    // The frame's payload is no longer needed once the block holds its data.
    std::vector<uint8_t>().swap(job.frame.payload);
    job.ticket->fulfil(std::move(block));
  }
}

}  // namespace morva::ssh
