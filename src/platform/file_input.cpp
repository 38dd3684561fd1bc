#include "platform/file_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/windows_path.hpp"

namespace morva {

Result<FileHandle> input_file_open_regular(const std::filesystem::path& path) {
  MORVA_CHECK(windows_path_check(path.native()));

  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return fail_errno(errno);
  if (!S_ISREG(before.st_mode))
    return fail(ErrorKind::InvalidInput, "input must be an existing regular file, not a link or device");

  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Replaced by a link between the lstat and the open.
    if (errno == ELOOP) return fail(ErrorKind::InvalidInput, "input must be a regular file");
    return fail_errno(errno);
  }
  FileHandle file(fd);

  struct stat opened;
  if (::fstat(fd, &opened) != 0) return fail_errno(errno);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return fail(ErrorKind::InvalidInput, "input must be a regular file");

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
  return file;
}

}  // namespace morva
