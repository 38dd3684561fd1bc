// ChunkDecodePool: the decoders of one device stream's chunks, so that the
// decompression and the SHA-256 checks of consecutive chunks run side by side
// while the consumer still takes the blocks in stream order.
//
// Threads and bounds: N "ssh-chunk-decode" workers take submitted chunks in
// submission order; each submission returns a ticket that the consumer waits
// on. The pool holds no chunk of its own beyond those its tickets stand for,
// so whoever bounds the tickets in flight (the receiver's chunk channel)
// bounds the pool's memory. Every ticket is always fulfilled: decoded, or,
// once the pool is discarding or stopped, with "device stream chunk was not
// decoded" (kind other), which no consumer takes as a block; a decode that
// throws gives "ssh-chunk-decode worker panicked". stop() (and the
// destructor) fulfils what is left and joins the workers; it must not be
// called from a worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"

namespace morva::ssh {

inline constexpr const char* kChunkDecodeThreadName = "ssh-chunk-decode";

// The decoders a stream uses on this machine: a quarter of the processors,
// from 1 to 4.
unsigned chunk_decoders_for_machine();

// One submitted chunk's result.
class ChunkDecodeTicket {
 public:
  // Waits until the chunk is decoded (or dropped) and moves the result out.
  Result<RemoteBlock> take();

 private:
  friend class ChunkDecodePool;
  void fulfil(Result<RemoteBlock> result);

  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<RemoteBlock>> result_;
};

class ChunkDecodePool {
 public:
  static Result<std::unique_ptr<ChunkDecodePool>> start(unsigned workers);
  ChunkDecodePool(const ChunkDecodePool&) = delete;
  ChunkDecodePool& operator=(const ChunkDecodePool&) = delete;
  ~ChunkDecodePool();

  // The frame is decoded as the chunk `cursor` expects (stream_chunk_decode).
  std::shared_ptr<ChunkDecodeTicket> submit(HelperFrame frame, const StreamCursor& cursor);
  // Chunks not yet started are dropped from now on.
  void discard();
  void stop();

 private:
  struct Job {
    HelperFrame frame;
    StreamCursor cursor;
    std::shared_ptr<ChunkDecodeTicket> ticket;
  };
  ChunkDecodePool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool discarding_ = false;
  bool stopping_ = false;
  std::vector<WorkerHandle<Status>> workers_;
};

}  // namespace morva::ssh
