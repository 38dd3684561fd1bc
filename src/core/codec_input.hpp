// The compressed-input window shared by the streaming decoders.
//
// A decoder either reads a span of memory in place (no copy) or pulls from a
// ByteReader into a buffer of its own. `available()` is what the codec may
// consume next; `consume(n)` drops n bytes from its front; `refill()` asks the
// reader for more once the window is empty. Not part of the public interface of
// the codecs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/codec_reader.hpp"

namespace morva::codec_detail {

class DecoderInput {
 public:
  // Reads from `reader` through a buffer of `buffer_bytes`.
  DecoderInput(ByteReader& reader, std::size_t buffer_bytes);
  // Serves `bytes` in place; the input ends after them.
  explicit DecoderInput(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> available() const { return window_; }
  void consume(std::size_t n) { window_ = window_.subspan(n); }
  bool at_end() const { return ended_ && window_.empty(); }
  // Total bytes handed to the codec so far (consumed).
  std::uint64_t consumed_total() const { return consumed_before_ + (fill_size_ - window_.size()); }

  // When the window is empty and the input has not ended, reads more. Keeps the
  // unconsumed bytes of the window (moved to the front of the buffer) when
  // `at_least` bytes are wanted and fewer are available. Returns the reader's
  // error unchanged.
  Status refill(std::size_t at_least = 1);

 private:
  ByteReader* reader_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  std::span<const std::uint8_t> window_;
  std::size_t fill_size_ = 0;
  std::uint64_t consumed_before_ = 0;
  bool ended_ = false;
};

}  // namespace morva::codec_detail
