// DecodeAhead: reads a byte source (a decoder, a source disk) one block ahead on a thread of its own, so that
// decoding the next block overlaps writing the last one. Two block buffers
// take turns; blocks come out in the order they were decoded, so what is
// written is byte for byte what a plain loop over the decoder writes.
//
// Each block is filled to the block size (a decoder hands out less per read),
// so the writer gets few large writes. Interrupted reads without a stop
// payload are repeated on the reading thread; the first other error ends the
// reading and is handed out after the bytes read before it. Without a thread
// the source is read in next().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"

namespace morva {

class DecodeAhead {
 public:
  // `thread_name` names the reading thread.
  DecodeAhead(ByteReader& source, std::size_t block_size, std::string thread_name);
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;
  // Stops the decoding thread and waits for it.
  ~DecodeAhead();

  // The next decoded block (valid until the next call), an empty span at the
  // end of the stream, or the decoder's error.
  Result<std::span<const std::uint8_t>> next();

 private:
  struct Item {
    std::size_t buffer = 0;
    std::size_t bytes = 0;
    std::optional<Error> error;
  };
  void produce();
  // Reads until `buffer` is full or the source ends or fails; appends the
  // filled block (when any) and then the end or the error.
  void fill(std::size_t buffer, std::deque<Item>& out);

  ByteReader& source_;
  std::string thread_name_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> ready_;
  std::vector<std::size_t> free_;
  std::optional<std::size_t> held_;
  bool quit_ = false;
  bool started_ = false;
  bool threaded_ = false;
  bool ended_ = false;
  std::optional<WorkerHandle<Status>> worker_;
};

}  // namespace morva
