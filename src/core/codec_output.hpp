// A growable byte buffer for encoders that is reused from call to call: it
// only grows, and growing does not clear what it does not keep, so a long run
// of encodes allocates and fills nothing per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace morva {

class EncodeBuffer {
 public:
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {data_.get(), data_.get() + size_}; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for at least `bytes`, keeping the first `keep` bytes.
  void reserve(std::size_t bytes, std::size_t keep) {
    if (bytes <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    if (keep != 0) std::memcpy(grown.get(), data_.get(), keep);
    data_ = std::move(grown);
    capacity_ = bytes;
  }
  std::uint8_t* data() { return data_.get(); }
  void set_size(std::size_t size) { size_ = size; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// One encode with a fresh encoder, for callers that encode a single buffer.
template <typename Encoder, typename Settings>
Result<std::vector<std::uint8_t>> encode_once(std::span<const std::uint8_t> input, const Settings& settings) {
  auto encoder = MORVA_TRY(Encoder::create(settings));
  EncodeBuffer out;
  MORVA_CHECK(encoder.encode(input, out));
  return out.to_vector();
}

}  // namespace morva
