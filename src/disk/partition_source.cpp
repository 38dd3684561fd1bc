/*
 * Builds exact reads at a byte offset from a source's seek and read, and provides a file-backed
 * source that keeps its position in the object.
 */
#include "disk/partition_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "disk/device_file_open.hpp"
#include "disk/exact_io.hpp"

namespace morva::disk {

Status partition_source_read_exact(PartitionSource& source, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) {
  MORVA_CHECK(source.seek(offset));
  // There is one seek only, so later pieces rely on read having advanced the position.
  return read_exact_with(buffer, "partition source ended before the requested bytes were read",
                         [&](std::span<std::uint8_t> rest) { return source.read(rest); });
}

Result<Bytes> partition_source_read_at(PartitionSource& source, std::uint64_t offset,
                                       std::size_t length) {
  Bytes bytes(length);
  MORVA_CHECK(partition_source_read_exact(source, offset, bytes));
  return bytes;
}

Result<FilePartitionSource> FilePartitionSource::open(const std::filesystem::path& path) {
  int fd = MORVA_TRY(open_file_or_block_device(path, O_RDONLY, "partition source"));
  return FilePartitionSource(fd);
}

FilePartitionSource::FilePartitionSource(FilePartitionSource&& other) noexcept
    : fd_(other.fd_), position_(other.position_) {
  // Leaves a single owner, so the descriptor is closed once.
  other.fd_ = -1;
}

FilePartitionSource::~FilePartitionSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> FilePartitionSource::size() {
  // Moves the kernel's file offset, which pread ignores. Seeking also measures block devices.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return fail_errno(errno, "cannot measure partition source");
  return static_cast<std::uint64_t>(end);
}

Status FilePartitionSource::seek(std::uint64_t offset) {
  // Keeps the cast in read from going negative. A position past the end is accepted and shows up
  // as a read of 0 bytes.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(ErrorKind::InvalidInput, "partition source offset is out of range");
  position_ = offset;
  return {};
}

Result<std::size_t> FilePartitionSource::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(position_));
  if (n < 0) {
    // The position is unchanged on failure, so a retry reads the same bytes.
    if (errno == EINTR) return fail_errno(EINTR, "partition source read interrupted");
    return fail_errno(errno, "cannot read partition source");
  }
  position_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace morva::disk
