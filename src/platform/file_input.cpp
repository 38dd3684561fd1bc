/*
 * Opens user-named inputs and reads small files under a size limit. input_file_open_regular
 * examines the path, opens it and compares the two results before it hands out a locked handle.
 * file_read_bounded builds on it and applies the limit by path, by handle and by the bytes that
 * arrive.
 */
#include "platform/file_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "core/windows_path.hpp"
#include "platform/file_share_lock.hpp"

namespace morva::platform {

Result<FileHandle> input_file_open_regular(const std::filesystem::path& path) {
  MORVA_CHECK(windows_path_check(path.native()));

  // The user named this file: a system error about it names it too.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return fail_errno(errno, path.string());
  if (!S_ISREG(before.st_mode))
    return fail(ErrorKind::InvalidInput, "input must be an existing regular file, not a link or device");

  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Replaced by a link between the lstat and the open.
    if (errno == ELOOP) return fail(ErrorKind::InvalidInput, "input must be a regular file");
    return fail_errno(errno, path.string());
  }
  FileHandle file(fd);

  struct stat opened;
  if (::fstat(fd, &opened) != 0) return fail_errno(errno);
  // The path can be given to another file between lstat and open. Only an equal device and inode
  // show that the opened file is the one examined.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return fail(ErrorKind::InvalidInput, "input must be a regular file");

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
  // Readers share; a working copy opened for writing admits no one else.
  MORVA_CHECK(file_share_lock(file, FileShareMode::ReadOnly));
  return file;
}

Result<std::string> file_read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      const BoundedReadMessages& messages) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  // A FIFO or device passes this test and is refused by input_file_open_regular with that
  // function's own text.
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
    return fail(ErrorKind::InvalidData, messages.not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return fail(ErrorKind::InvalidData, messages.too_large);

  FileHandle file = MORVA_TRY(input_file_open_regular(path));
  std::uint64_t size = MORVA_TRY(file_size(file));
  if (size > max_bytes) return fail(ErrorKind::InvalidData, messages.too_large);
  // The read below asks for one byte more than the limit, so a limit at the top of size_t would
  // wrap to 0.
  if (max_bytes >= std::numeric_limits<std::size_t>::max())
    return fail(ErrorKind::InvalidInput, "read limit is too large");
  std::string bytes =
      MORVA_TRY(file_read_to_end_limited(file, static_cast<std::size_t>(max_bytes) + 1, 65536));
  // With a limit of 100, up to 101 bytes are requested; a 101st byte proves that the file grew
  // after its size was taken.
  if (bytes.size() > max_bytes) return fail(ErrorKind::InvalidData, messages.grew);
  MORVA_CHECK(file.close());
  return bytes;
}

}  // namespace morva::platform
