// PartitionSource: what every partition-table reader needs of a disk or image
// (its size, and exact reads at a byte offset), plus a file-backed source for
// image files and block devices. The held raw disk, the opened remote disk, the
// preview reader and the captured image window implement the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace morva::disk {

using Bytes = std::vector<std::uint8_t>;

class PartitionSource {
 public:
  virtual ~PartitionSource() = default;

  // Size of the source in bytes.
  virtual Result<std::uint64_t> size() = 0;
  // Positions the next read at a byte offset from the start.
  virtual Status seek(std::uint64_t offset) = 0;
  // One read at the current position: the count of bytes read (0 at the end).
  // May fail with kind interrupted, which exact reads retry.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Positions at `offset`, then reads until `buffer` is full, retrying reads that
// fail with kind interrupted. A read that returns no bytes before the buffer is
// full fails with kind unexpected end of data; other source errors pass through.
Status partition_source_read_exact(PartitionSource& source, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer);

// The same into a new buffer of `length` bytes.
Result<Bytes> partition_source_read_at(PartitionSource& source, std::uint64_t offset,
                                       std::size_t length);

// A read-only PartitionSource over a regular file or a block device, read with
// pread. Its size is taken by seeking to the end of the open descriptor.
class FilePartitionSource final : public PartitionSource {
 public:
  static Result<FilePartitionSource> open(const std::filesystem::path& path);
  FilePartitionSource(FilePartitionSource&& other) noexcept;
  FilePartitionSource& operator=(FilePartitionSource&&) = delete;
  FilePartitionSource(const FilePartitionSource&) = delete;
  ~FilePartitionSource() override;

  Result<std::uint64_t> size() override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  explicit FilePartitionSource(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t position_ = 0;
};

}  // namespace morva::disk
