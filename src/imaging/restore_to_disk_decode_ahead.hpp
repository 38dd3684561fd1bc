// DecodeAhead: reads a byte source (a decoder, a source disk) ahead on a
// thread of its own, so that decoding the next block overlaps writing the
// last one. A fixed ring of block buffers (two by default) takes turns; blocks
// come out in the order they were decoded, so what is written is byte for
// byte what a plain loop over the decoder writes.
//
// Each block is filled to the block size (a decoder hands out less per read),
// so the writer gets few large writes. Interrupted reads without a stop
// payload are repeated on the reading thread; the first other error ends the
// reading and is handed out after the bytes read before it. Without a thread
// the source is read in next().
//
// With a digest, every block read is also added to that running SHA-256 on a
// third thread, in read order; a buffer goes back to the reader only once both
// the caller and the digest are done with it. The digest is complete once
// next() has handed out the end and digest_wait() has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "core/sha256.hpp"

namespace morva::imaging {

// The digest DecodeAhead keeps: every block into `running`; and when `fork`
// is set, the state after exactly `fork_at` bytes is copied there (once the
// stream reaches that far).
struct DecodeAheadDigest {
  Sha256* running = nullptr;
  std::optional<Sha256>* fork = nullptr;
  std::uint64_t fork_at = std::numeric_limits<std::uint64_t>::max();
};

// Ring depth for blocks of `block_size`: about 64 MiB in flight, 3 to 8 blocks.
std::size_t decode_ahead_ring_buffers(std::size_t block_size);

class DecodeAhead {
 public:
  // `thread_name` names the reading thread.
  DecodeAhead(ByteReader& source, std::size_t block_size, std::string thread_name);
  DecodeAhead(ByteReader& source, std::size_t block_size, std::string thread_name, std::size_t buffers,
              DecodeAheadDigest digest);
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;
  // Stops the decoding and digest threads and waits for them.
  ~DecodeAhead();

  // The next decoded block (valid until the next call), an empty span at the
  // end of the stream, or the decoder's error.
  Result<std::span<const std::uint8_t>> next();

  // Waits until the digest has taken every block read so far.
  void digest_wait();

 private:
  struct Item {
    std::size_t buffer = 0;
    std::size_t bytes = 0;
    std::optional<Error> error;
  };
  struct HashJob {
    std::size_t buffer = 0;
    std::size_t bytes = 0;
  };
  void produce();
  void hash_loop();
  // Adds one block to the digest, taking the fork on the way.
  void absorb(std::span<const std::uint8_t> bytes);
  // Under the lock: one user of `buffer` is done with it.
  void release(std::size_t buffer);
  // Reads until `buffer` is full or the source ends or fails; appends the
  // filled block (when any) and then the end or the error.
  void fill(std::size_t buffer, std::deque<Item>& out);

  ByteReader& source_;
  std::string thread_name_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<unsigned> users_;
  DecodeAheadDigest digest_;
  std::uint64_t hashed_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> ready_;
  std::deque<HashJob> hashing_;
  std::size_t hash_pending_ = 0;
  bool producing_done_ = false;
  std::vector<std::size_t> free_;
  std::optional<std::size_t> held_;
  bool quit_ = false;
  bool started_ = false;
  bool threaded_ = false;
  bool hash_threaded_ = false;
  bool ended_ = false;
  std::optional<WorkerHandle<Status>> worker_;
  std::optional<WorkerHandle<Status>> hasher_;
};

}  // namespace morva::imaging
