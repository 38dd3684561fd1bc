// Reading an open stored image file: its length through the handle, seeking,
// and the readers the decoders pull from (counting every byte into a shared
// counter, optionally limited to a byte range).
//
// The file is an open descriptor that the caller owns. Reads that the system
// interrupts (EINTR) come back as interrupted errors without a cancellation
// payload, which the decode loops repeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/codec_reader.hpp"
#include "core/error.hpp"

namespace morva::imaging {

// The file's current length (fstat through the handle).
Result<std::uint64_t> stored_file_length(int fd);
// Moves the file position to `offset`.
Status stored_file_seek(int fd, std::uint64_t offset);
// The file position.
Result<std::uint64_t> stored_file_position(int fd);

// Reads from the file's current position, adding every byte read to `counter`
// (when given); with a limit, reads at most that many bytes and then answers 0.
class StoredFileReader final : public ByteReader {
 public:
  explicit StoredFileReader(int fd, std::atomic<std::uint64_t>* counter = nullptr) : fd_(fd), counter_(counter) {}
  StoredFileReader(int fd, std::atomic<std::uint64_t>* counter, std::uint64_t limit)
      : fd_(fd), counter_(counter), limited_(true), remaining_(limit) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Bytes of the limit not yet read (0 without a limit).
  std::uint64_t remaining() const { return limited_ ? remaining_ : 0; }

 private:
  int fd_;
  std::atomic<std::uint64_t>* counter_;
  bool limited_ = false;
  std::uint64_t remaining_ = 0;
};

// Reads the byte range [offset, offset + length) of the file with positioned
// reads, leaving the file's own position alone; answers 0 after the range.
class StoredRangeReader final : public ByteReader {
 public:
  StoredRangeReader(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), next_(offset), remaining_(length) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::uint64_t remaining() const { return remaining_; }

 private:
  int fd_;
  std::uint64_t next_;
  std::uint64_t remaining_;
};

}  // namespace morva::imaging
