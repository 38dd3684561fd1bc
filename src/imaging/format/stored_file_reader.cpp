/*
 * Wraps the system calls on an open stored file and turns their failures into errors.
 * StoredFileReader advances the descriptor's own offset, so seeks and other reads on it interfere,
 * while StoredRangeReader keeps its own position and leaves that offset alone.
 */
#include "imaging/format/stored_file_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morva::imaging {

Result<std::uint64_t> stored_file_length(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return fail_errno(errno, "stored image length");
  return static_cast<std::uint64_t>(st.st_size);
}

Status stored_file_seek(int fd, std::uint64_t offset) {
  // off_t is signed, so a larger value would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(ErrorKind::InvalidInput, "stored image offset out of range");
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(errno, "stored image seek");
  return {};
}

Result<std::uint64_t> stored_file_position(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return fail_errno(errno, "stored image position");
  return static_cast<std::uint64_t>(pos);
}

Result<std::size_t> StoredFileReader::read(std::span<std::uint8_t> out) {
  std::size_t want = out.size();
  if (limited_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_));
  // A spent limit and an empty buffer both answer 0 without a system call.
  if (want == 0) return 0;
  ssize_t n = ::read(fd_, out.data(), want);
  if (n < 0) return fail_errno(errno);
  if (limited_) remaining_ -= static_cast<std::uint64_t>(n);
  if (counter_) counter_->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> StoredRangeReader::read(std::span<std::uint8_t> out) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  if (want == 0) return 0;
  ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(next_));
  if (n < 0) return fail_errno(errno);
  next_ += static_cast<std::uint64_t>(n);
  // Only bytes received are subtracted: if the file ends inside the range, read answers 0 while
  // remaining() stays above 0.
  remaining_ -= static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace morva::imaging
