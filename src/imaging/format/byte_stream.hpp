// Writable byte streams as the image formats and the capture pipeline see
// them, the exact-read and write-all loops they share, and streams over an
// open file descriptor and into memory. The readable stream is the codecs'
// ByteReader.
//
// Reads return the number of bytes delivered (0 at the end of the stream).
// Interrupted system calls are retried by read_exact and write_all (the
// is_retryable_interruption rule of core/cancellation.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"

namespace morva::imaging {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Accepts some prefix of the bytes and returns its length (0 means the
  // sink accepted nothing).
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
};

// Fills the buffer completely. A read of 0 bytes before it is full gives
// unexpected end of data "failed to fill whole buffer".
Status read_exact(ByteReader& reader, std::span<uint8_t> buffer);

// Writes every byte. A write that accepts 0 bytes gives write zero "failed to
// write whole buffer".
Status write_all(ByteWriter& writer, std::span<const uint8_t> bytes);
inline Status write_all(ByteWriter& writer, std::string_view text) {
  return write_all(writer, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads from / writes to a file descriptor the caller owns.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<uint8_t> buffer) override;

 private:
  int fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
};

// Reads from a byte range that outlives the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<uint8_t> buffer) override;
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appends everything to a vector.
class VectorWriter final : public ByteWriter {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace morva::imaging
