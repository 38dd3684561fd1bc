#include "platform/file_share_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace morva::platform {

Status file_share_lock(const FileHandle& file, FileShareMode mode) {
  const int op = (mode == FileShareMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(file.fd(), op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail_errno(errno, "file is in use by another opener");
    // A file system without flock (some network and FUSE mounts) cannot hold
    // share modes; the open goes ahead without one rather than failing.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return {};
    return fail_errno(errno);
  }
  return {};
}

}  // namespace morva::platform
