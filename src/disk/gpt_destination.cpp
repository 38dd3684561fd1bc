/*
 * Implements the destination interface over one POSIX descriptor that the object owns. The
 * kernel's file offset is the only position kept: seek sets it, and read and write continue from
 * it and move it on. Each read or write is a single system call that may move fewer bytes than
 * asked, so completing a transfer is left to the caller's loop.
 */
#include "disk/gpt_destination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "disk/device_file_open.hpp"

namespace morva::disk {

Result<FileGptDestination> FileGptDestination::open(const std::filesystem::path& path) {
  int fd = MORVA_TRY(open_file_or_block_device(path, O_RDWR, "destination"));
  return FileGptDestination(fd, path);
}

FileGptDestination::FileGptDestination(FileGptDestination&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // Without this both destructors would close the same descriptor number.
  other.fd_ = -1;
}

FileGptDestination::~FileGptDestination() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> FileGptDestination::stream_len() {
  // The position is remembered and restored, so measuring between a seek and a transfer does not
  // disturb that transfer.
  off_t here = ::lseek(fd_, 0, SEEK_CUR);
  off_t end = here < 0 ? -1 : ::lseek(fd_, 0, SEEK_END);
  if (end < 0 || ::lseek(fd_, here, SEEK_SET) < 0) return fail_errno(errno, "cannot measure destination " + path_.string());
  return static_cast<std::uint64_t>(end);
}

Status FileGptDestination::seek(std::uint64_t offset) {
  // off_t is signed, so a larger offset would not survive the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(ErrorKind::InvalidInput, "destination offset is out of range");
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail_errno(errno, "cannot seek destination " + path_.string());
  return {};
}

Result<std::size_t> FileGptDestination::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) {
    // An interrupted call is reported, not repeated; the transfer loops of GPT finalisation decide
    // on the retry.
    if (errno == EINTR) return fail_errno(EINTR, "destination read interrupted");
    return fail_errno(errno, "cannot read destination " + path_.string());
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> FileGptDestination::write(std::span<const std::uint8_t> bytes) {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) {
    if (errno == EINTR) return fail_errno(EINTR, "destination write interrupted");
    return fail_errno(errno, "cannot write destination " + path_.string());
  }
  return static_cast<std::size_t>(n);
}

Status FileGptDestination::flush() {
  if (::fsync(fd_) != 0) return fail_errno(errno, "cannot flush destination " + path_.string());
  return {};
}

Status FileGptDestination::flush_buffers() {
  if (::fsync(fd_) != 0) return fail_errno(errno);
  return {};
}

}  // namespace morva::disk
