/*
 * Opens first and then checks the type with fstat on the descriptor itself, so the object checked
 * is the object returned, and the caller must close it.
 */
#include "disk/device_file_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace morva::disk {

Result<int> open_file_or_block_device(const std::filesystem::path& path, int flags, std::string_view what) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno(errno, "cannot open " + std::string(what) + " " + path.string());
  struct stat st {};
  // A rejected descriptor is closed here, since the error result cannot hand it on.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    return fail(ErrorKind::InvalidInput,
                std::string(what) + " " + path.string() + " is neither a regular file nor a block device");
  }
  return fd;
}

}  // namespace morva::disk
