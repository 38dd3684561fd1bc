/*
 * Implements the owned descriptor and the guarded opening of an input file, which compares the
 * entry before and after the open.
 */
#include "imaging/pending_file_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/windows_path.hpp"

namespace morva {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self-assignment test, reset would close the very descriptor that is about to be
  // taken over.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd> input_file_open_regular(const std::string& path) {
  MORVA_CHECK(windows_path_check(path));
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return fail_errno(errno);
  if (!S_ISREG(before.st_mode))
    return fail(ErrorKind::InvalidInput, "input must be an existing regular file, not a link or device");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW reports ELOOP when a link replaced the file after lstat, so this gets the same
    // message as a link seen earlier.
    if (errno == ELOOP)
      return fail(ErrorKind::InvalidInput, "input must be an existing regular file, not a link or device");
    return fail_errno(errno);
  }
  // Owned from here on, so each later return closes the descriptor.
  UniqueFd file(fd);
  struct stat after {};
  if (::fstat(fd, &after) != 0) return fail_errno(errno);
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return fail(ErrorKind::InvalidInput, "input must be a regular file");
  return file;
}

}  // namespace morva
