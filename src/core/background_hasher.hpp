// BackgroundHasher: a running SHA-256 fed on a thread of its own.
//
// Blocks are hashed one at a time, in the order they are handed in, so that
// the caller's next block (decoding, reading, writing it) overlaps the digest
// of the last one. The caller keeps each block alive until wait() returns,
// which is why callers alternate two buffers. The thread is a named worker;
// when it cannot start (start() false) the caller hashes on its own thread.
// Not here: the digest itself (sha256.hpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "core/sha256.hpp"

namespace morva {

class BackgroundHasher {
 public:
  explicit BackgroundHasher(Sha256& digest) : digest_(digest) {}
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;
  // Hashes the block handed in last, then stops the thread.
  ~BackgroundHasher();

  // Starts the worker named `name`; false when no thread could be started.
  bool start(std::string name);
  // Hands in a block; the one before must be finished (wait()).
  void submit(std::span<const std::uint8_t> bytes);
  // Returns once the block handed in last is in the digest.
  void wait();

 private:
  void run();

  Sha256& digest_;
  std::optional<WorkerHandle<Status>> worker_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::span<const std::uint8_t> pending_;
  bool busy_ = false;
  bool stop_ = false;
};

}  // namespace morva
