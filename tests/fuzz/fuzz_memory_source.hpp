// A PartitionSource over the fuzzer's input bytes.
#pragma once

#include <cstring>

#include "disk/partition_source.hpp"

namespace morva::fuzz {

// Serves reads from a borrowed byte range, which must outlive the object because only the pointer
// is kept.
class InputSource final : public disk::PartitionSource {
 public:
  InputSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Result<std::uint64_t> size() override { return size_; }
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // Seek accepts any offset, so this test must come first: past the end, size_ - position_ below
    // would wrap to a huge count.
    if (position_ >= size_) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(buffer.size(), size_ - position_);
    std::memcpy(buffer.data(), data_ + position_, n);
    position_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t position_ = 0;
};

}  // namespace morva::fuzz
