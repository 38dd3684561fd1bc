// The byte source the streaming decoders pull their compressed input from.
//
// A ByteReader hands out up to the size of the buffer it is given and answers 0
// at the end of its input. Errors are values; an interrupted error leaves the
// reader able to be asked again. SpanReader serves bytes held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace morva {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Bytes placed at the front of `out`; 0 only at the end of the input (or for
  // an empty `out`).
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Reads a span of memory from its first byte to its last.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace morva

#include <vector>

namespace morva {

// Reads `reader` until it ends or `limit` bytes were produced, whichever comes
// first, into a list that never holds more than `limit` bytes. Interrupted
// errors are returned like any other.
Result<std::vector<std::uint8_t>> read_up_to(ByteReader& reader, std::size_t limit);

// Reads `reader` to its end; more than `bound` bytes is invalid data
// "<what> decodes to more than <bound> bytes".
Result<std::vector<std::uint8_t>> read_bounded(ByteReader& reader, std::size_t bound, std::string_view what);

}  // namespace morva
